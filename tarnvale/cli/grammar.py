"""Integers as text: the grammar encode reads, parsed a chunk at a time."""

from __future__ import annotations

import json
import re
from collections.abc import Callable, Iterator

from .errors import CliError

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

GRAMMAR = (
    "Integers are separated by white space and/or commas, one comma at most "
    "between two integers (a trailing comma is allowed; an empty field, as "
    "in '1,,2', is refused). An integer is an optional sign and ASCII digits, "
    "which may be grouped with single underscores as in Python (1_000_000); "
    "leading zeros are fine. A JSON array of integers ('[1, 2, 3]') is read "
    "too: the brackets are dropped and the same rules apply inside. A UTF-8 "
    "byte order mark at the very start is skipped."
)


DIGITS = b"0123456789"
_WHITESPACE = b" \t\n\r\x0b\x0c"  # what bytes.split() and \s split on
_INTEGER = re.compile(rb"([+-]?)([0-9]+(?:_[0-9]+)*)")
_TOKEN_OR_COMMA = re.compile(rb"[^\s,]+|,")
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
