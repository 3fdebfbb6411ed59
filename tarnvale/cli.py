"""Command line of tarnvale: ``python -m tarnvale {encode,decode,inspect,demo}``.

Every subcommand reads FILE, or standard input when FILE is missing or
``-``, and writes standard output, or ``-o FILE``.  An output file is written
to a temporary file in the same directory and renamed over FILE only once
everything succeeded, so a failed run leaves no partial file behind
(``--no-atomic`` writes FILE in place instead).

encode, decode and inspect work a piece at a time: text is parsed a chunk
at a time, cut between tokens, and streams are read a chunk at a time, cut
after the last byte of a varint, the last value decoded carried over as the
next chunk's ``start``.  Memory stays flat whatever the input's size.

Exit status: 0 on success, 1 for bad input or an I/O error (one line on
standard error says what and where), 2 for a usage error, 130 for Ctrl-C.
SIGTERM and SIGHUP remove the temporary file as Ctrl-C does, and the process
then ends by the signal itself.
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import re
import signal
import stat
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from types import ModuleType
from typing import Any, BinaryIO, NoReturn

from . import __version__

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

# Text is read this many bytes at a time, streams a quarter of it: about
# 6,000 and 16,000 numbers.  Small pieces stay in the CPU's caches through
# the several passes over each; measured, 64 KiB and 16 KiB are faster than
# larger ones, and the memory in use is a few hundred KB.
TEXT_CHUNK = 64 << 10
STREAM_CHUNK = 16 << 10
# TARNVALE_CHUNK_BYTES=N reads N bytes at a time instead (tests use it to
# put chunk boundaries anywhere in small inputs).
# TARNVALE_PROGRESS_AFTER=SECONDS sets when the progress display comes up
# (default 1; tests use 0, which also redraws it for every piece).

# The built-in id generator's mean step is about 555, so this many ids stay
# below 2^31 for any seed, with a margin of several standard deviations;
# tests check the bound against the generator.
DEMO_MAX_COUNT = 3_750_000

GRAMMAR = (
    "Integers are separated by white space and/or commas, one comma at most "
    "between two integers (a trailing comma is allowed; an empty field, as "
    "in '1,,2', is refused). An integer is an optional sign and ASCII digits, "
    "which may be grouped with single underscores as in Python (1_000_000); "
    "leading zeros are fine. A JSON array of integers ('[1, 2, 3]') is read "
    "too: the brackets are dropped and the same rules apply inside. A UTF-8 "
    "byte order mark at the very start is skipped."
)


class CliError(Exception):
    """Bad input or an I/O failure: reported on one line, exit status 1."""


class UsageError(Exception):
    """The command line itself is wrong: exit status 2."""


class _Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: the output is cleaned up, then the process
    ends by that signal."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# The signals that end a run as Ctrl-C does, cleaning up its temporary file
# (`kill`, `timeout`, a closed terminal).
_TERMINATING = (signal.SIGTERM, signal.SIGHUP)


def _on_terminating_signal(signum: int, frame: Any) -> None:
    # One clean-up: a second signal while it runs is not to cut it short.
    for s in _TERMINATING:
        signal.signal(s, signal.SIG_IGN)
    raise _Terminated(signum)


@contextmanager
def _signals_held() -> Iterator[None]:
    """Holds SIGTERM, SIGHUP and SIGINT back (they wait, pending) while a
    temporary file is made, named or removed, so that none is left unnamed."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, (*_TERMINATING, signal.SIGINT))
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def _say(line: str) -> None:
    """Print a line on standard error, if there is one: with `2>&-` there is none."""
    if sys.stderr is None:
        return
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass  # standard error went away (a closed terminal): nowhere to say it


def _is_terminal(stream: Any) -> bool:
    return stream is not None and stream.isatty()


def _env_number(name: str, default: float) -> float:
    text = os.environ.get(name)
    if not text:
        return default
    try:
        return float(text)
    except ValueError:
        raise UsageError(f"{name}={text!r} is not a number") from None


# --------------------------------------------------------------------------
# progress


class Progress:
    """A one-line display on standard error, for runs longer than about a second.

    Shown only when standard error is a terminal and --quiet is not given;
    redrawn at most ten times a second and cleared at the end, so nothing
    of it stays on the screen.
    """

    def __init__(self, label: str, total: int | None, enabled: bool) -> None:
        self.label = label
        self.total = total
        self.enabled = enabled
        self.start = time.monotonic()
        self.after = _env_number("TARNVALE_PROGRESS_AFTER", 1.0) if enabled else 0.0
        self.last_draw = 0.0
        self.shown = False
        self.bytes = 0
        self.ids = 0

    def update(self, nbytes: int = 0, nids: int = 0) -> None:
        self.bytes += nbytes
        self.ids += nids
        if not self.enabled:
            return
        now = time.monotonic()
        elapsed = now - self.start
        # Ten redraws a second at most; with TARNVALE_PROGRESS_AFTER=0 (tests)
        # one for every piece.
        if elapsed < self.after or (self.shown and now - self.last_draw < min(0.1, self.after)):
            return
        self.last_draw = now
        self.shown = True
        # The rate in ids, whatever is read: a stream's MB/s says little.
        id_rate = self.ids / elapsed if elapsed > 0 else 0.0
        text = f"{self.ids:,} ids, {id_rate / 1e6:.1f} M ids/s"
        if self.total:
            share = min(self.bytes / self.total, 1.0)
            text = f"{_mb(self.bytes)} of {_mb(self.total)} MB ({share:.0%}), {text}"
        text = f"{self.label}: {text}"
        sys.stderr.write(f"\r{text}\x1b[K")
        sys.stderr.flush()

    def clear(self) -> None:
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self.shown = False


def _mb(n: float) -> str:
    return f"{n / 1e6:,.1f}"


# --------------------------------------------------------------------------
# input and output


def _display_name(path: str | None) -> str:
    return "<stdin>" if path in (None, "-") else str(path)


def _open_input(path: str | None) -> tuple[BinaryIO, int | None]:
    """The input as a binary file, and its size when it is a regular file."""
    if path in (None, "-"):
        if sys.stdin is None:  # `<&-`
            raise CliError("cannot read standard input: it is closed")
        f: BinaryIO = sys.stdin.buffer
    else:
        try:
            f = open(path, "rb")
        except OSError as e:
            raise CliError(f"cannot read {path}: {e.strerror or e}") from None
    try:
        st = os.fstat(f.fileno())
    except (OSError, ValueError):
        return f, None
    return f, st.st_size if stat.S_ISREG(st.st_mode) else None


class _Reader:
    """Reads from a file, turning a read error into a CliError.

    A buffered read(n) returns fewer than n bytes only at the end of the
    file; after that, no more reads: a terminal would wait for input again.
    """

    def __init__(self, f: BinaryIO, name: str, progress: Progress) -> None:
        self.f, self.name, self.progress = f, name, progress
        self.ended = False

    def read(self, n: int) -> bytes:
        if self.ended:
            return b""
        try:
            data = self.f.read(n)
        except OSError as e:
            raise CliError(f"cannot read {self.name}: {e.strerror or e}") from None
        self.ended = len(data) < n
        self.progress.update(len(data))
        return data


def _write_all(out: Any, data: bytes) -> None:
    # A buffered write can return a short count instead of raising, e.g. when
    # the reader of a pipe goes away midway; writing the rest then raises.
    view = memoryview(data)
    while view:
        written = out.write(view)
        if not written:
            raise OSError(errno.EIO, "the output accepted no more data")
        view = view[written:]


_HOLD_BACK = 1 << 20


class Output:
    """Where a command writes: standard output, a file in place, or a
    temporary file renamed over the target by commit()."""

    def __init__(self, path: str | None, atomic: bool = True) -> None:
        self.path = path
        self.file: Any = None
        self.tmp: str | None = None
        self.target = ""
        self.mode = 0
        # Standard output gets nothing until the first MiB is ready, so a
        # run that fails early (most bad input does) writes nothing there,
        # as with -o; past that, the output streams.
        self.held: bytearray | None = None
        self.to_stdout = path in (None, "-")
        if self.to_stdout:
            if sys.stdout is None:  # `>&-`
                raise CliError("cannot write standard output: it is closed")
            self.file = sys.stdout.buffer
            self.what = "standard output"
            self.held = bytearray()
            return
        assert path is not None
        self.what = path
        try:
            st: os.stat_result | None = os.stat(path)
        except FileNotFoundError:
            st = None
        except OSError as e:
            raise CliError(f"cannot write {path}: {e.strerror or e}") from None
        if (st is not None and not stat.S_ISREG(st.st_mode)) or not atomic:
            # A device or FIFO (/dev/null, /dev/stdout, ...): write into it, as
            # a rename would replace it; a directory fails here with a clear
            # error.  --no-atomic writes a regular file in place the same way.
            try:
                self.file = open(path, "wb")
            except OSError as e:
                raise CliError(f"cannot write {path}: {e.strerror or e}") from None
            return
        # A regular file, or none yet: write a temporary file beside it and
        # rename it over the target (through a symlink, to the file it points to).
        self.target = os.path.realpath(path)
        if st is not None:
            self.mode = st.st_mode & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            self.mode = 0o666 & ~umask
        directory = os.path.dirname(self.target)
        try:
            with _signals_held():  # the name kept as soon as the file exists
                fd, self.tmp = tempfile.mkstemp(
                    dir=directory, prefix=f".{os.path.basename(self.target)}.", suffix=".tmp"
                )
                self.file = os.fdopen(fd, "wb")
        except (_Terminated, KeyboardInterrupt):
            # Held until here, while no caller has this object yet to clean up.
            self.abort()
            raise
        except OSError as e:
            if st is None:  # no file, so no directory to blame either (or a missing one)
                raise CliError(f"cannot write {path}: {e.strerror or e}") from None
            # The file exists: its directory is what refused (/proc says ENOENT).
            message = (
                f"cannot write {path}: cannot create a temporary file in {directory} "
                f"to replace it safely ({e.strerror or e})"
            )
            if os.access(path, os.W_OK):  # say how to write it all the same
                message += (
                    f"; use --no-atomic to write {path} in place, or write to standard "
                    f"output and redirect it (> {path})"
                )
            raise CliError(message) from None

    def write(self, data: bytes) -> None:
        if self.held is not None:
            self.held += data
            if len(self.held) < _HOLD_BACK:
                return
            data, self.held = bytes(self.held), None
        try:
            _write_all(self.file, data)
        except BrokenPipeError:
            raise
        except OSError as e:
            raise CliError(f"cannot write {self.what}: {e.strerror or e}") from None

    def commit(self) -> None:
        if self.held is not None:
            data, self.held = bytes(self.held), None
            self.write(data)
        try:
            self.file.flush()
            if self.tmp is not None:
                self.file.close()
                os.chmod(self.tmp, self.mode)
                with _signals_held():
                    os.replace(self.tmp, self.target)
                    self.tmp = None
            elif not self.to_stdout:
                self.file.close()
        except BrokenPipeError:
            raise
        except OSError as e:
            raise CliError(f"cannot write {self.what}: {e.strerror or e}") from None

    def abort(self) -> None:
        """Drop a temporary file; an in-place file keeps what was written."""
        with _signals_held():  # a signal now waits until the file is gone
            if self.file is not None and not self.to_stdout:
                try:
                    self.file.close()
                except OSError:
                    pass  # the run already failed: its first error is the one to report
            if self.tmp is not None:
                try:
                    os.unlink(self.tmp)
                except FileNotFoundError:
                    pass
                self.tmp = None


def _write_whole(path: str | None, data: bytes, atomic: bool = True) -> None:
    out = Output(path, atomic)
    try:
        out.write(data)
        out.commit()
    finally:
        out.abort()


# --------------------------------------------------------------------------
# integers as text

DIGITS = b"0123456789"
_WHITESPACE = b" \t\n\r\x0b\x0c"  # what bytes.split() and \s split on
_TEXT_BYTES = DIGITS + _WHITESPACE + b",+-_"
_INTEGER = re.compile(rb"([+-]?)([0-9]+(?:_[0-9]+)*)")
_TOKEN_OR_COMMA = re.compile(rb"[^\s,]+|,")
_SEPARATORS = re.compile(rb"[\s,]*")
_UTF8_BOM = b"\xef\xbb\xbf"


def _json_table(commas: bool) -> bytes:
    table = bytearray(b"x" * 256)
    for c in DIGITS + b"-+_":
        table[c] = c
    for c in _WHITESPACE:
        # With commas in the text, white space stays white space around them.
        table[c] = c if commas or c == ord("\r") else ord(",")
    table[ord(",")] = ord(",")
    return bytes(table)


_AS_JSON = _json_table(commas=False)
_AS_JSON_WITH_COMMAS = _json_table(commas=True)


def parse_integer(token: bytes, exact: bool = False) -> int | None:
    """The value of one integer token, or None when it is not one.

    Past 11 significant digits the value is out of range for the codec
    anyway, and INT32_MAX + 1 stands for it, unless `exact`.
    """
    m = _INTEGER.fullmatch(token)
    if m is None:
        return None
    digits = m.group(2).replace(b"_", b"").lstrip(b"0") or b"0"
    if len(digits) > (1000 if exact else 11):  # out of range however it is written
        return INT32_MAX + 1 if not exact else 10**1000
    value = int(digits)
    return -value if m.group(1) == b"-" else value


def _describe_token(token: bytes) -> str:
    """The token, quoted once, readable: UTF-8 shown as text, other bytes as \\xNN."""
    text = token.decode("utf-8", "backslashreplace")
    shown = "".join(
        c if c.isprintable() or c == "\\" else c.encode("unicode_escape").decode("ascii")
        for c in (text if len(text) <= 40 else text[:37] + "...")
    )
    return f"'{shown}'"


def _encoding_note(token: bytes) -> str:
    if token.startswith(_UTF8_BOM) or "\ufeff" in token.decode("utf-8", "replace"):
        return " (U+FEFF, a byte order mark, is not part of an integer)"
    return ""


def looks_like_utf16(head: bytes) -> str | None:
    """Why `head`, the start of a file, looks like UTF-16 text, or None."""
    if head.startswith((b"\xff\xfe", b"\xfe\xff")):
        return "starts with a UTF-16 byte order mark"
    sample = head[:1024]
    if len(sample) >= 2 and sample.count(0) * 4 >= len(sample):
        return "has a NUL byte in every other position"
    return None


class TextParser:
    """Parses text a chunk at a time, each chunk cut between tokens.

    Holds what a chunk needs from the ones before it: where it starts (line
    and column, for messages) and whether a comma is waiting for its integer.
    """

    def __init__(self, name: str) -> None:
        self.name = name
        self.line = 1  # line of the chunk's first byte
        self.column = 0  # characters before it on that line
        self.seen_number = False
        self.comma_pending = False  # a comma since the last integer
        self.first = True
        self.leading = True  # no byte but white space seen yet
        self.json = False  # the text is a JSON array: '[' seen, ']' awaited
        self.closed = False  # its ']' seen
        self.last_chunk = b""  # as parsed, brackets and byte order mark dropped

    # -- positions

    def where(self, chunk: bytes, pos: int) -> str:
        line_start = chunk.rfind(b"\n", 0, pos) + 1
        prefix = len(chunk[line_start:pos].decode("utf-8", "replace"))
        line = self.line + chunk.count(b"\n", 0, pos)
        column = prefix + 1 + (self.column if line_start == 0 else 0)
        return f"{self.name}, line {line}, column {column}"

    def _advance(self, chunk: bytes) -> None:
        newlines = chunk.count(b"\n")
        tail = chunk[chunk.rfind(b"\n") + 1 :].decode("utf-8", "replace")
        self.column = len(tail) + (self.column if not newlines else 0)
        self.line += newlines

    # -- chunks

    def parse(self, chunk: bytes) -> list[int]:
        """The integers of `chunk`: all of the text that lies between two cuts."""
        if self.first:
            chunk = self._start(chunk)
        if self.leading and chunk.strip():
            self.leading = False
            lead = len(chunk) - len(chunk.lstrip())
            if chunk[lead : lead + 1] == b"[":
                self.json = True
                chunk = chunk[:lead] + b" " + chunk[lead + 1 :]
        if self.json:
            chunk = self._brackets(chunk)
        values = self._fast(chunk)
        if values is None:
            values = self._exact(chunk)
        self._advance(chunk)
        self.last_chunk = chunk
        return values

    def finish(self) -> None:
        """Checks due at the end of the text."""
        if self.json and not self.closed:
            raise CliError(f"{self.name}: the JSON array is not closed (no ']' at the end)")

    def _start(self, chunk: bytes) -> bytes:
        self.first = False
        reason = looks_like_utf16(chunk)
        if reason is not None:
            raise CliError(
                f"{self.name}: the file {reason}, so it looks like UTF-16 text; "
                "integers are read as ASCII or UTF-8: convert it first "
                "(e.g. iconv -f UTF-16 -t UTF-8)"
            )
        if chunk.startswith(_UTF8_BOM):
            chunk = chunk[len(_UTF8_BOM) :]
        return chunk

    def _brackets(self, chunk: bytes) -> bytes:
        # Only integers inside, and everything after the closing ']' white space.
        nested = chunk.find(b"[")
        end = chunk.find(b"]")
        if nested >= 0 and (end < 0 or nested < end) and not self.closed:
            raise CliError(
                f"{self.where(chunk, nested)}: '[' inside the JSON array: only integers are read"
            )
        if self.closed:
            if chunk.strip():
                pos = len(chunk) - len(chunk.lstrip())
                raise CliError(f"{self.where(chunk, pos)}: text after the JSON array's ']'")
            return chunk
        if end < 0:
            return chunk
        rest = chunk[end + 1 :]
        if rest.strip():
            pos = end + 1 + len(rest) - len(rest.lstrip())
            raise CliError(f"{self.where(chunk, pos)}: text after the JSON array's ']'")
        self.closed = True
        return chunk[:end] + b" " + rest

    def _fast(self, chunk: bytes) -> list[int] | None:
        """The common layouts, integers each after one separator (a newline,
        a space, a comma and spaces, ...), parsed by the json module's C
        scanner; None when it cannot tell, for the exact path to decide."""
        if self.comma_pending:
            return None
        # One pass: white space becomes the comma JSON wants (but for CR,
        # as in CRLF), and every byte no integer has becomes 'x', which
        # JSON refuses, as it refuses '+', '_' and leading zeros.
        text = chunk.translate(_AS_JSON if b"," not in chunk else _AS_JSON_WITH_COMMAS)
        text = text.lstrip()
        if text[:1] == b",":
            # The separator after the chunk before's last integer: a 0 in
            # front makes it valid JSON, and is dropped.
            if not self.seen_number and b"," in chunk.lstrip()[:1]:
                return None  # a comma before the first integer
            head = b"[0"
        else:
            head = b"["
        try:
            values: list[int] = json.loads(head + text + b"]")
        except ValueError:  # blank lines, signs, underscores, leading zeros, ...
            return None
        if head == b"[0":
            del values[0]
        # Only integers in range get through: the encoder raises
        # OverflowError for the others, and range_error() names the token.
        if values:
            self.seen_number = True
        return values

    def _exact(self, chunk: bytes) -> list[int]:
        values: list[int] = []
        append = values.append
        for m in _TOKEN_OR_COMMA.finditer(chunk):
            token = m.group()
            if token == b",":
                if not self.seen_number:
                    raise CliError(
                        f"{self.where(chunk, m.start())}: a comma before the first integer"
                    )
                if self.comma_pending:
                    raise CliError(
                        f"{self.where(chunk, m.start())}: empty field "
                        "(two commas with no integer between them)"
                    )
                self.comma_pending = True
                continue
            value = parse_integer(token)
            if value is None:
                raise CliError(
                    f"{self.where(chunk, m.start())}: {_describe_token(token)} is not an "
                    f"integer{_encoding_note(token)}"
                )
            if not INT32_MIN <= value <= INT32_MAX:
                raise CliError(
                    f"{self.where(chunk, m.start())}: {_describe_token(token)} is out of range "
                    f"(integers must fit in 32 bits: {INT32_MIN} .. {INT32_MAX})"
                )
            append(value)
            self.seen_number = True
            self.comma_pending = False
        return values

    def range_error(self, start: tuple[int, int]) -> CliError:
        """The error for the first integer out of range in the chunk parsed
        last, which started at `start` (line, column)."""
        self.line, self.column = start
        chunk = self.last_chunk
        for m in _TOKEN_OR_COMMA.finditer(chunk):
            value = parse_integer(m.group())
            if value is not None and not INT32_MIN <= value <= INT32_MAX:
                return CliError(
                    f"{self.where(chunk, m.start())}: {_describe_token(m.group())} is out of "
                    f"range (integers must fit in 32 bits: {INT32_MIN} .. {INT32_MAX})"
                )
        return CliError(f"{self.name}: an integer is out of range")  # not reached

    def line_of(self, index: int, start_line: int) -> int:
        """Line of the `index`-th (0-based) integer of the chunk parsed last,
        which started on line `start_line`."""
        chunk = self.last_chunk
        for m in _TOKEN_OR_COMMA.finditer(chunk):
            if m.group() != b",":
                if index == 0:
                    return start_line + chunk.count(b"\n", 0, m.start())
                index -= 1
        raise IndexError(index)


_SEPARATOR_BYTES = _WHITESPACE + b","
_TOKEN_BYTES = DIGITS + b"+-_"
_LONG_TOKEN = 1 << 16  # a token longer than this that is not an integer is cut
_NOT_SEPARATOR_BYTES = bytes(c for c in range(256) if c not in _SEPARATOR_BYTES)


def _cut(data: bytes) -> int:
    """Where the last run of separators in `data` starts; -1 if there is none."""
    # Tokens are short: look at the end first, so as not to copy it all.
    window = data[-256:]
    body = window.rstrip(_NOT_SEPARATOR_BYTES)
    if body:
        before = body.rstrip(_SEPARATOR_BYTES)
        if before or len(window) == len(data):
            return len(data) - len(window) + len(before)
    body = data.rstrip(_NOT_SEPARATOR_BYTES)
    if not body:
        return -1
    return len(body.rstrip(_SEPARATOR_BYTES))


def text_chunks(read: Callable[[int], bytes], chunk_size: int) -> Iterator[bytes]:
    """Text in chunks of about `chunk_size` bytes, cut before a run of separators.

    A token cut by a read stays whole: the bytes from the last separator run
    on go to the next chunk.  So does that run itself, so that a comma is
    always seen in one chunk with the white space around it.
    """
    carry = b""
    while True:
        block = read(chunk_size)
        if not block:
            break
        data = carry + block if carry else block
        cut = _cut(data)
        if cut < 0:  # one token so far: keep reading
            carry = data
            if len(carry) > max(chunk_size, _LONG_TOKEN) and carry.translate(None, _TOKEN_BYTES):
                # Not an integer, whatever follows: out with it, for the
                # parser to name, rather than hold a file without separators.
                yield carry
                carry = b""
            continue
        if cut == 0:
            carry = data
            if len(carry) > chunk_size:
                # Only separators so far, and a token after them: hand the
                # separators on alone, so that they are not held without end.
                body = data.rstrip(_NOT_SEPARATOR_BYTES)
                yield body
                carry = data[len(body) :]
            continue
        yield data[:cut]
        carry = data[cut:]
    if carry:
        yield carry


# --------------------------------------------------------------------------
# codecs


def _not_loaded(name: str, e: ImportError) -> CliError:
    from . import _source_tree

    tree = _source_tree()
    if tree is not None:
        # The clone's tarnvale/ folder, found first from its root, holds no
        # build, and this Python has no installed tarnvale to fall back on.
        return CliError(
            f"cannot load the extension tarnvale.{name}: the folder {tree} is the "
            "source, not a build, and this Python has no tarnvale installed: run "
            "'make install', then .venv/bin/python -m tarnvale"
        )
    return CliError(f"cannot load the extension tarnvale.{name}: {e}")


def _load_codec() -> ModuleType:
    try:
        from . import quillseq
    except ImportError as e:
        raise _not_loaded("quillseq", e) from None
    return quillseq


class Codec:
    """Encodes and decodes a stream a piece at a time: each piece continues
    from `start`, the last value of the piece before."""

    def __init__(self) -> None:
        self.quillseq = _load_codec()
        try:
            from . import arrays
        except ImportError as e:
            raise _not_loaded("arrays", e) from None
        self.arrays = arrays

    def encode(self, values: list[int], start: int) -> bytes:
        # The text parser makes a list: the list codec takes it as it is,
        # five times faster than building an array for tarnvale.arrays.  It
        # stores its first value whole, so `start` goes first and its varint
        # is dropped from the result.  OverflowError for a value out of range.
        values.insert(0, start)
        try:
            stream: bytes = self.quillseq.encode_sorted_integers(values)
        finally:
            del values[0]
        skip = 1
        while stream[skip - 1] & 0x80:
            skip += 1
        return stream[skip:]

    def decode(self, data: bytes, start: int) -> Any:
        """The numbers of `data` as an int32 array."""
        return self.arrays.decode(data, start=start)


# --------------------------------------------------------------------------
# subcommands


def _chunk_size(default: int) -> int:
    # TARNVALE_CHUNK_BYTES (see the top of this module) overrides it.
    n = int(_env_number("TARNVALE_CHUNK_BYTES", 0))
    return n if n > 0 else default


def _input_with_progress(args: argparse.Namespace, label: str, what: str) -> tuple[str, _Reader]:
    """The input's name and a reader of it with a progress display; on a
    terminal, a hint on how to end the input, and no progress over the typing."""
    name = _display_name(args.file)
    f, total = _open_input(args.file)
    typed = args.file in (None, "-") and f.isatty()
    if typed:
        how = "Ctrl-D on a line of its own" if what == "integers" else "Ctrl-D"
        _say(
            f"{args.command_prog}: reading {what} from the terminal; end with {how}, "
            "or give a FILE (see --help)"
        )
    progress = Progress(label, total, not (typed or args.quiet) and _is_terminal(sys.stderr))
    return name, _Reader(f, name, progress)


def _undecodable_reason(
    stream: bytes, values: list[int], prev: int, ids_before: int, parser: TextParser,
    start_line: int, name: str,
) -> str | None:
    """Why `stream`, the encoding of `values` after `prev`, will not decode; None if it will."""
    from ._stream import overflow_fault

    fault = overflow_fault(stream)
    if fault is None:
        return None
    i = fault.position
    where = f"{name}, line {parser.line_of(i, start_line)}"
    value = values[i]
    if ids_before + i == 0:
        return f"{where}: the first value {value} is negative"
    before = values[i - 1] if i else prev
    if value < before:
        return (
            f"{where}: {value} is smaller than the value before it ({before}), "
            "the list is not sorted"
        )
    return f"{where}: {value} is 2^31 or more above the value before it ({before})"


def encode_text(
    read: Callable[[int], bytes],
    name: str,
    write: Callable[[bytes], None],
    chunk_size: int = TEXT_CHUNK,
    on_ids: Callable[[int], None] | None = None,
) -> str | None:
    """Encode the integers of a text, read a chunk at a time, into `write`.

    Raises CliError for text that is not a list of 32-bit integers; returns
    why the stream will not decode, if it will not (it is written anyway).
    """
    from ._stream import has_long_varint

    codec = Codec()
    parser = TextParser(name)
    prev = 0
    ids = 0
    problem = None
    for chunk in text_chunks(read, chunk_size):
        start = (parser.line, parser.column)
        values = parser.parse(chunk)
        if not values:
            continue
        try:
            stream = codec.encode(values, prev)
        except OverflowError:
            raise parser.range_error(start) from None
        if problem is None and has_long_varint(stream):
            problem = _undecodable_reason(stream, values, prev, ids, parser, start[0], name)
        prev = values[-1]
        ids += len(values)
        if on_ids is not None:
            on_ids(len(values))
        write(stream)
    parser.finish()
    return problem


def cmd_encode(args: argparse.Namespace, warn: Any, out: Output) -> None:
    name, reader = _input_with_progress(args, "encode", "integers")
    progress = reader.progress
    try:
        problem = encode_text(
            reader.read, name, out.write, _chunk_size(TEXT_CHUNK),
            lambda n: progress.update(nids=n),
        )  # fmt: skip
    finally:
        progress.clear()
    if problem is not None:
        warn(f"{problem}; encoded anyway, but the stream will not decode")


_TEXT_LIKE = DIGITS + _WHITESPACE + b",+-"


def _decoded_pieces(
    args: argparse.Namespace, label: str, on_values: Callable[[Any, Any], None]
) -> tuple[int, int]:
    """Decode the input a piece at a time, handing each piece and its values
    to `on_values`; the stream's size and count of numbers."""
    from ._stream import StreamEnd, piece_fault, stream_pieces

    codec = Codec()
    name, reader = _input_with_progress(args, label, "an encoded stream")
    progress = reader.progress
    prev = 0
    fault = None
    text_like = True
    try:
        for piece in stream_pieces(reader, _chunk_size(STREAM_CHUNK)):
            if isinstance(piece, StreamEnd):
                end = piece
                break
            if fault is not None:
                continue  # read on: a stream cut short is the fault to report
            text_like = text_like and not piece.data.translate(None, _TEXT_LIKE)
            try:
                values = codec.decode(piece.data, prev)
            except (ValueError, OverflowError) as e:
                fault = piece_fault(piece) or e
                continue
            if values:
                prev = values[-1]
                progress.update(nids=len(values))
                on_values(piece, values)
    finally:
        progress.clear()
    if end.truncated is not None:
        fault = end.truncated
    if isinstance(fault, Exception):  # the codec and this reading disagree: say what it said
        raise CliError(f"{name}: the stream does not decode: {fault}")
    if fault is not None:
        raise CliError(f"{name}, byte offset {fault.offset}: {fault.message}")
    if text_like and end.size:
        args.warn(
            f"{name} looks like text (only digits, signs, commas and white space), "
            "not an encoded stream; decoded anyway: was 'encode' meant?"
        )
    return end.size, end.numbers


def cmd_decode(args: argparse.Namespace, warn: Any, out: Output) -> None:
    def write(piece: Any, values: Any) -> None:
        # The fastest way to decimal text in Python: one format over a tuple.
        out.write(b"%d\n" * len(values) % tuple(values))

    _decoded_pieces(args, "decode", write)


def _most_a_piece_adds(lengths: dict[int, int]) -> int:
    """An upper bound of the sum of the numbers a piece stores, from how many
    varints of each length it holds: under 2**(7 * length) each, and under
    2**31 each in a stream that decodes."""
    return sum(n * min(1 << 7 * length, INT32_MAX + 1) for length, n in lengths.items())


def inspect_stream(args: argparse.Namespace) -> dict[str, Any]:
    from ._stream import add_varint_lengths

    lengths: dict[int, int] = {}
    low: list[int] = []
    high: list[int] = []
    prev = 0

    def look(piece: Any, values: Any) -> None:
        nonlocal prev
        here: dict[int, int] = {}
        add_varint_lengths(here, piece.data)
        for length, n in here.items():
            lengths[length] = lengths.get(length, 0) + n
        if piece.dropped:  # a long varint stands shortened to 6 bytes
            lengths[6] -= 1
            if not lengths[6]:
                del lengths[6]
            lengths[6 + piece.dropped] = lengths.get(6 + piece.dropped, 0) + 1
        # Each value is the one before plus a stored number of 0 .. 2**31-1,
        # in 32-bit wrap-around.  Where the piece's numbers add up to less
        # than 2**32, a wrap would leave its last value below `prev`: a last
        # value at or above it means no wrap, so the values are sorted and
        # the first and last are the least and the greatest.  Else one pass.
        first, last = values[0], values[-1]
        if last >= prev and _most_a_piece_adds(here) < 1 << 32:
            low.append(first)
            high.append(last)
        else:
            low.append(min(values))
            high.append(max(values))
        prev = last

    size, count = _decoded_pieces(args, "inspect", look)
    return {
        "bytes": size,
        "count": count,
        "min": min(low) if low else None,
        "max": max(high) if high else None,
        "bytes_per_integer": size / count if count else None,
        "varint_lengths": dict(sorted(lengths.items())),
    }


def format_inspection(info: dict[str, Any], name: str) -> str:
    count = info["count"]
    lines = [
        f"stream         {name}",
        f"bytes          {info['bytes']:,}",
        f"integers       {count:,}",
    ]
    if count:
        lines += [
            f"range          {info['min']:,} .. {info['max']:,}",
            f"bytes/integer  {info['bytes_per_integer']:.3f}  (a raw 32-bit array takes 4)",
            "varint lengths",
        ]
        for length, n in info["varint_lengths"].items():
            share = n / count
            bar = "#" * max(1, round(share * 40))
            lines.append(
                f"  {length} byte{'s' if length != 1 else ' '}  {n:>12,}  {share:6.1%}  {bar}"
            )
    return "\n".join(lines) + "\n"


def cmd_inspect(args: argparse.Namespace, warn: Any, out: Output) -> None:
    info = inspect_stream(args)
    if args.json:
        text = json.dumps(info, indent=2) + "\n"
    else:
        text = format_inspection(info, _display_name(args.file))
    out.write(text.encode())


def cmd_demo(args: argparse.Namespace, warn: Any, out: Output) -> None:
    _load_codec()
    from ._demo import format_report, run_demo

    try:
        report = run_demo(args.count, args.seed, args.repeat)
    except ValueError as e:  # more ids than fit below 2**31
        raise CliError(f"--count {args.count}: {e}") from None
    stream = report.pop("stream")
    if args.json:
        text = json.dumps(report, indent=2) + "\n"
    else:
        text = format_report(report)
    if args.stream:
        _write_whole(args.stream, stream, not args.no_atomic)
    out.write(text.encode())
    if not report["round_trip_ok"]:
        raise CliError("the decoded ids differ from the generated ones")


# --------------------------------------------------------------------------
# argument parsing


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {message}\n")


def _integer(text: str) -> int:
    # The same integers as in the text encode reads (underscores included).
    value = parse_integer(text.encode("utf-8", "surrogateescape"), exact=True)
    if value is None:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}")
    return value


def _count(text: str) -> int:
    value = _integer(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text!r}")
    return value


def _demo_count(text: str) -> int:
    value = _count(text)
    if value > DEMO_MAX_COUNT:
        raise argparse.ArgumentTypeError(
            f"the built-in generator makes at most {DEMO_MAX_COUNT:,} ids "
            f"(they must stay below 2^31): {text!r}"
        )
    return value


def _positive(text: str) -> int:
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _file_name(text: str) -> str:
    if text == "":
        raise argparse.ArgumentTypeError("the file name is empty")
    return text


def build_parser(prog: str | None = None) -> tuple[argparse.ArgumentParser, dict[str, Any]]:
    """The parser, and the parser of each subcommand by name."""
    from ._demo import DEFAULT_COUNT, DEFAULT_REPEAT, DEFAULT_SEED

    parser = _Parser(
        prog=prog,
        description=(
            "Pack sorted lists of integers into compact byte streams (the first "
            "value, then each difference from its predecessor, as varints) and "
            "back."
        ),
        epilog="Run '%(prog)s COMMAND --help' for the options of each command.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    commands: dict[str, Any] = {}

    def add(name: str, help: str, description: str) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help, description=description)
        commands[name] = p
        p.add_argument(
            "-o", "--output", metavar="FILE", type=_file_name,
            help="write to FILE instead of standard output (replaced only on success)",
        )  # fmt: skip
        p.add_argument(
            "--no-atomic", action="store_true",
            help="write FILE in place instead of replacing it at the end (where its "
                 "directory is not writable); a failed run leaves a partial FILE",
        )  # fmt: skip
        p.add_argument(
            "-q", "--quiet", action="store_true",
            help="no progress display (shown on a terminal for runs over a second)",
        )  # fmt: skip
        return p

    def add_input(p: argparse.ArgumentParser, what: str) -> None:
        p.add_argument(
            "file", nargs="?", metavar="FILE",
            help=f"{what} (default, or '-': standard input)",
        )  # fmt: skip

    p = add(
        "encode",
        "integers as text -> encoded stream",
        "Read integers as text and write them as one encoded stream. "
        + GRAMMAR
        + " Each must fit in a signed 32-bit integer. A list that is not sorted, "
        "or starts with a negative value, is encoded all the same, with a "
        "warning: such a stream does not decode.",
    )
    add_input(p, "text file of integers")
    p.set_defaults(run=cmd_encode, binary_output=True)

    p = add(
        "decode",
        "encoded stream -> integers, one a line",
        "Read an encoded stream and write its integers, one a line. On a bad "
        "stream the integers before the fault have been written already "
        "(to standard output; with -o nothing is left).",
    )
    add_input(p, "encoded stream")
    p.set_defaults(run=cmd_decode)

    p = add(
        "inspect",
        "encoded stream -> count, range, bytes per integer, varint lengths",
        "Decode a stream and describe it: how many integers, their range, the "
        "bytes per integer and a histogram of the varint lengths.",
    )
    add_input(p, "encoded stream")
    p.add_argument("--json", action="store_true", help="print the figures as JSON")
    p.set_defaults(run=cmd_inspect)

    p = add(
        "demo",
        "encode, decode and check a built-in id set; compare sizes and times",
        "Generate a sorted id set (deterministic, a million ids by default), "
        "encode it, decode it, check the round trip and set the stream's size "
        "beside the same ids as JSON, pickle and a raw 32-bit array, with the "
        "time each step took.",
    )
    p.add_argument(
        "--count", type=_demo_count, default=DEFAULT_COUNT, metavar="N",
        help=f"number of ids (default {DEFAULT_COUNT:,}, at most {DEMO_MAX_COUNT:,}; "
             "underscores may group digits, as in 1_000_000)",
    )  # fmt: skip
    p.add_argument(
        "--seed", type=_integer, default=DEFAULT_SEED,
        help=f"seed of the id generator (default {DEFAULT_SEED})",
    )  # fmt: skip
    p.add_argument(
        "--repeat", type=_positive, default=DEFAULT_REPEAT, metavar="N",
        help=f"time each step N times and report the best (default {DEFAULT_REPEAT})",
    )  # fmt: skip
    p.add_argument("--json", action="store_true", help="print the figures as JSON")
    p.add_argument(
        "--stream", metavar="FILE", type=_file_name, help="also save the encoded ids to FILE"
    )
    p.set_defaults(run=cmd_demo)
    return parser, commands


def _hold_closed_descriptors() -> None:
    """Put /dev/null on standard descriptors closed at start (`>&-`, `2>&-`).

    Python then has None for that stream, which is what the commands look
    at; left free, the descriptor would go to the next file opened, and
    anything written to it (a fatal error on fd 2) would land in that file.
    """
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free descriptor: this one


def _refuse_the_input_as_output(args: argparse.Namespace) -> None:
    """Refuses to write in place into the file being read (as `-o FILE
    --no-atomic`, or standard output redirected to it with >> or <>):
    opened for writing, it would be emptied before it is read, or grow as
    it is read.  A replacing -o FILE is safe, and allowed: the input is
    read whole before the new file is renamed over it."""
    if not hasattr(args, "file"):
        return
    try:
        if args.file in (None, "-"):
            if sys.stdin is None:
                return
            source = os.fstat(sys.stdin.fileno())
        else:
            source = os.stat(args.file)
        if args.output in (None, "-"):
            if sys.stdout is None:
                return
            target, what = os.fstat(sys.stdout.fileno()), "standard output"
        elif args.no_atomic:
            target, what = os.stat(args.output), args.output
        else:
            return
    except (OSError, ValueError):
        return  # no such file (yet): opening it says what is wrong
    if stat.S_ISREG(source.st_mode) and (source.st_dev, source.st_ino) == (
        target.st_dev, target.st_ino,
    ):  # fmt: skip
        raise CliError(f"cannot write {what}: input and output are the same file")


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    """The command line: its exit status (0, 1 or 2).

    SIGTERM and SIGHUP clean up as Ctrl-C does; the process then ends by
    that signal, so that its parent sees why.
    """
    caught: list[signal.Signals] = []
    if threading.current_thread() is threading.main_thread():
        for s in _TERMINATING:
            if signal.getsignal(s) == signal.SIG_DFL:  # not when ignored (nohup)
                signal.signal(s, _on_terminating_signal)
                caught.append(s)
    try:
        return _run(argv, prog)
    except _Terminated as e:
        signal.signal(e.signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [e.signum])
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum  # not reached: the signal ends the process
    finally:
        for s in caught:
            signal.signal(s, signal.SIG_DFL)


def _run(argv: Sequence[str] | None, prog: str | None) -> int:
    _hold_closed_descriptors()
    parser, commands = build_parser(prog)
    args, extra = parser.parse_known_args(argv)
    if extra:
        # Left over after the subcommand: its usage, not the top-level one.
        commands[args.command].error(f"unrecognized arguments: {' '.join(extra)}")
    command_prog = f"{parser.prog} {args.command}"
    args.command_prog = command_prog

    def warn(message: str) -> None:
        _say(f"{command_prog}: warning: {message}")

    args.warn = warn
    out = None
    try:
        if (
            getattr(args, "binary_output", False)
            and args.output in (None, "-")
            and _is_terminal(sys.stdout)
        ):
            raise UsageError(
                "refusing to write a binary stream to a terminal; "
                "redirect standard output or use -o FILE"
            )
        _refuse_the_input_as_output(args)
        out = Output(args.output, not args.no_atomic)
        args.run(args, warn, out)
        out.commit()
    except UsageError as e:
        _say(f"{command_prog}: error: {e}")
        return 2
    except CliError as e:
        _say(f"{command_prog}: error: {e}")
        return 1
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): stop quietly, and keep Python
        # from complaining again when it flushes stdout at exit.
        if sys.stdout is not None:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        _say(f"{command_prog}: interrupted")
        return 130
    except MemoryError:
        _say(f"{command_prog}: error: out of memory")
        return 1
    except Exception as e:  # never a traceback, unless asked for one
        if os.environ.get("TARNVALE_DEBUG"):
            raise
        _say(
            f"{command_prog}: error: unexpected {type(e).__name__}: {e} "
            "(set TARNVALE_DEBUG=1 for a traceback)"
        )
        return 1
    finally:
        if out is not None:
            out.abort()
    return 0
