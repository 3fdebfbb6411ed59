"""Command line of tarnvale: ``python -m tarnvale {encode,decode,inspect,demo}``.

Every subcommand reads FILE, or standard input when FILE is missing or
``-``, and writes standard output, or ``-o FILE``.  An output file is written
to a temporary file in the same directory and renamed over FILE only once
everything succeeded, so a failed run leaves no partial file behind.

Exit status: 0 on success, 1 for bad input or an I/O error (one line on
standard error says what and where), 2 for a usage error.
"""

from __future__ import annotations

import argparse
import errno
import json
import os
import re
import stat
import sys
import tempfile
from collections.abc import Sequence
from types import ModuleType
from typing import Any, NoReturn

from . import __version__

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

# Anything but digits, signs, commas and ASCII white space is never valid;
# finding one is a quick test done in C before the per-token parse.
_NOT_NUMERIC_TEXT = re.compile(rb"[^0-9\s,+-]")
_TOKEN = re.compile(rb"[^\s,]+")
_INTEGER = re.compile(rb"[+-]?[0-9]+")


class CliError(Exception):
    """Bad input or an I/O failure: reported on one line, exit status 1."""


class UsageError(Exception):
    """The command line itself is wrong: exit status 2."""


# --------------------------------------------------------------------------
# input and output


def _display_name(path: str | None) -> str:
    return "<stdin>" if path in (None, "-") else str(path)


def _read_input(path: str | None) -> bytes:
    if path in (None, "-"):
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise CliError(f"cannot read {path}: {e.strerror or e}") from None


def _write_all(out: Any, data: bytes) -> None:
    # A buffered write can return a short count instead of raising, e.g. when
    # the reader of a pipe goes away midway; writing the rest then raises.
    view = memoryview(data)
    while view:
        written = out.write(view)
        if not written:
            raise OSError(errno.EIO, "the output accepted no more data")
        view = view[written:]
    out.flush()


def _write_output(path: str | None, data: bytes) -> None:
    if path in (None, "-"):
        try:
            _write_all(sys.stdout.buffer, data)
        except BrokenPipeError:
            raise
        except OSError as e:
            raise CliError(f"cannot write standard output: {e.strerror or e}") from None
        return
    assert path is not None
    try:
        st: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror or e}") from None

    if st is not None and not stat.S_ISREG(st.st_mode):
        # A device or FIFO (/dev/null, /dev/stdout, ...): write into it, as a
        # rename would replace it; a directory fails here with a clear error.
        try:
            with open(path, "wb") as f:
                _write_all(f, data)
        except OSError as e:
            raise CliError(f"cannot write {path}: {e.strerror or e}") from None
        return

    # A regular file, or none yet: write a temporary file beside it and rename
    # it over the target (through a symlink, to the file it points to).
    target = os.path.realpath(path)
    if st is not None:
        mode = st.st_mode & 0o7777
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(
            dir=os.path.dirname(target), prefix=f".{os.path.basename(target)}.", suffix=".tmp"
        )
        with os.fdopen(fd, "wb") as f:
            _write_all(f, data)
        os.chmod(tmp, mode)
        os.replace(tmp, target)
        tmp = None
    except OSError as e:
        raise CliError(f"cannot write {path}: {e.strerror or e}") from None
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass


# --------------------------------------------------------------------------
# integers as text


def _describe_token(token: bytes) -> str:
    text = token.decode("ascii", "backslashreplace")
    return repr(text if len(text) <= 40 else text[:37] + "...")


def _line_of_token(data: bytes, index: int) -> int:
    """1-based line number of the `index`-th (0-based) token in `data`."""
    seen = 0
    for number, line in enumerate(data.split(b"\n"), start=1):
        n = len(_TOKEN.findall(line))
        if seen + n > index:
            return number
        seen += n
    raise IndexError(index)


def _text_fault(data: bytes, name: str) -> str:
    """The first token of `data` that is not a 32-bit integer, as a message."""
    for number, line in enumerate(data.split(b"\n"), start=1):
        for match in _TOKEN.finditer(line):
            token = match.group()
            where = f"{name}, line {number}, column {match.start() + 1}"
            if not _INTEGER.fullmatch(token):
                return f"{where}: {_describe_token(token)} is not an integer"
            value = int(token) if len(token) < 30 else None
            if value is None or not INT32_MIN <= value <= INT32_MAX:
                return (
                    f"{where}: {_describe_token(token)} is out of range "
                    f"(integers must fit in 32 bits: {INT32_MIN} .. {INT32_MAX})"
                )
    return f"{name}: the text is not a list of integers"  # not reached


def parse_integers(data: bytes, name: str) -> list[int]:
    """Integers separated by ASCII white space and/or commas, range-checked."""
    if _NOT_NUMERIC_TEXT.search(data) is None:
        try:
            values = list(map(int, data.replace(b",", b" ").split()))
        except ValueError:
            pass
        else:
            if not values or (INT32_MIN <= min(values) and max(values) <= INT32_MAX):
                return values
    raise CliError(_text_fault(data, name))


def _undecodable_reason(values: list[int], data: bytes, name: str) -> str:
    if values[0] < 0:
        return f"{name}, line {_line_of_token(data, 0)}: the first value {values[0]} is negative"
    for i in range(1, len(values)):
        if values[i] < values[i - 1]:
            return (
                f"{name}, line {_line_of_token(data, i)}: {values[i]} is smaller "
                f"than the value before it ({values[i - 1]}), the list is not sorted"
            )
    return f"{name}: the list is not sorted"  # not reached


# --------------------------------------------------------------------------
# subcommands


def _load_codec() -> ModuleType:
    try:
        from . import quillseq
    except ImportError as e:
        raise CliError(f"cannot load the extension tarnvale.quillseq: {e}") from None
    return quillseq


def _stream_error(codec_error: Exception, data: bytes, name: str) -> CliError:
    from ._stream import find_fault

    fault = find_fault(data)
    if fault is None:  # the extension and this reading disagree: say what it said
        return CliError(f"{name}: the stream does not decode: {codec_error}")
    return CliError(f"{name}, byte offset {fault.offset}: {fault.message}")


def _decode_stream(data: bytes, name: str) -> list[int]:
    codec = _load_codec()
    try:
        values: list[int] = codec.decode_sorted_integers(data)
    except (ValueError, OverflowError) as e:
        raise _stream_error(e, data, name) from None
    return values


def cmd_encode(args: argparse.Namespace, warn: Any) -> None:
    codec = _load_codec()
    name = _display_name(args.file)
    data = _read_input(args.file)
    values = parse_integers(data, name)
    stream: bytes = codec.encode_sorted_integers(values)
    try:
        decodes = codec.decode_sorted_integers(stream) == values
    except (ValueError, OverflowError):
        decodes = False
    if not decodes:
        warn(
            f"{_undecodable_reason(values, data, name)}; encoded anyway, "
            "but the stream will not decode"
        )
    _write_output(args.output, stream)


def cmd_decode(args: argparse.Namespace, warn: Any) -> None:
    name = _display_name(args.file)
    values = _decode_stream(_read_input(args.file), name)
    text = "\n".join(map(str, values)) + "\n" if values else ""
    _write_output(args.output, text.encode("ascii"))


def inspect_stream(data: bytes, name: str) -> dict[str, Any]:
    from ._stream import varint_lengths

    values = _decode_stream(data, name)
    return {
        "bytes": len(data),
        "count": len(values),
        "min": min(values) if values else None,
        "max": max(values) if values else None,
        "bytes_per_integer": len(data) / len(values) if values else None,
        "varint_lengths": varint_lengths(data),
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


def cmd_inspect(args: argparse.Namespace, warn: Any) -> None:
    name = _display_name(args.file)
    info = inspect_stream(_read_input(args.file), name)
    if args.json:
        text = json.dumps(info, indent=2) + "\n"
    else:
        text = format_inspection(info, name)
    _write_output(args.output, text.encode())


def cmd_demo(args: argparse.Namespace, warn: Any) -> None:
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
        _write_output(args.stream, stream)
    _write_output(args.output, text.encode())
    if not report["round_trip_ok"]:
        raise CliError("the decoded ids differ from the generated ones")


# --------------------------------------------------------------------------
# argument parsing


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {message}\n")


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text!r}")
    return value


def _positive(text: str) -> int:
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def build_parser(prog: str | None = None) -> argparse.ArgumentParser:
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

    def add(name: str, help: str, description: str) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help, description=description)
        p.add_argument(
            "-o", "--output", metavar="FILE",
            help="write to FILE instead of standard output (replaced only on success)",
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
        "Read integers separated by white space and/or commas and write them "
        "as one encoded stream. Each must fit in a signed 32-bit integer. A "
        "list that is not sorted, or starts with a negative value, is encoded "
        "all the same, with a warning: such a stream does not decode.",
    )
    add_input(p, "text file of integers")
    p.set_defaults(run=cmd_encode, binary_output=True)

    p = add(
        "decode",
        "encoded stream -> integers, one a line",
        "Read an encoded stream and write its integers, one a line.",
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
        "--count", type=_count, default=DEFAULT_COUNT, metavar="N",
        help=f"number of ids (default {DEFAULT_COUNT:,})",
    )  # fmt: skip
    p.add_argument(
        "--seed", type=int, default=DEFAULT_SEED,
        help=f"seed of the id generator (default {DEFAULT_SEED})",
    )  # fmt: skip
    p.add_argument(
        "--repeat", type=_positive, default=DEFAULT_REPEAT, metavar="N",
        help=f"time each step N times and report the best (default {DEFAULT_REPEAT})",
    )  # fmt: skip
    p.add_argument("--json", action="store_true", help="print the figures as JSON")
    p.add_argument("--stream", metavar="FILE", help="also save the encoded ids to FILE")
    p.set_defaults(run=cmd_demo)
    return parser


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    parser = build_parser(prog)
    args = parser.parse_args(argv)
    command_prog = f"{parser.prog} {args.command}"

    def warn(message: str) -> None:
        print(f"{command_prog}: warning: {message}", file=sys.stderr, flush=True)

    try:
        if (
            getattr(args, "binary_output", False)
            and args.output in (None, "-")
            and sys.stdout.isatty()
        ):
            raise UsageError(
                "refusing to write a binary stream to a terminal; "
                "redirect standard output or use -o FILE"
            )
        args.run(args, warn)
    except UsageError as e:
        print(f"{command_prog}: error: {e}", file=sys.stderr)
        return 2
    except CliError as e:
        print(f"{command_prog}: error: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): stop quietly, and keep Python
        # from complaining again when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        print(f"{command_prog}: interrupted", file=sys.stderr)
        return 130
    except MemoryError:
        print(f"{command_prog}: error: out of memory", file=sys.stderr)
        return 1
    except Exception as e:  # never a traceback, unless asked for one
        if os.environ.get("TARNVALE_DEBUG"):
            raise
        print(
            f"{command_prog}: error: unexpected {type(e).__name__}: {e} "
            "(set TARNVALE_DEBUG=1 for a traceback)",
            file=sys.stderr,
        )
        return 1
    return 0
