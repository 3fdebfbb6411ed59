"""The subcommands encode, decode, inspect and demo, and the codec they share
(intersect, union and difference are in setops.py)."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable
from types import ModuleType
from typing import Any

from .errors import CliError, _env_number
from .grammar import _WHITESPACE, DIGITS, INT32_MAX, TextParser, text_chunks
from .io import Output, _display_name, _is_terminal, _open_input, _Reader, _say, _write_whole
from .progress import Progress

# Text is read this many bytes at a time, streams a quarter of it: about
# 6,000 and 16,000 numbers.  Small pieces stay in the CPU's caches through
# the several passes over each; measured, 64 KiB and 16 KiB are faster than
# larger ones, and the memory in use is a few hundred KB.
TEXT_CHUNK = 64 << 10
STREAM_CHUNK = 16 << 10
# TARNVALE_CHUNK_BYTES=N reads N bytes at a time instead (tests use it to
# put chunk boundaries anywhere in small inputs).


def _not_loaded(name: str, e: ImportError) -> CliError:
    from .. import _source_tree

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
        from .. import quillseq
    except ImportError as e:
        raise _not_loaded("quillseq", e) from None
    return quillseq


class Codec:
    """Encodes and decodes a stream a piece at a time: each piece continues
    from `start`, the last value of the piece before."""

    def __init__(self) -> None:
        self.quillseq = _load_codec()
        try:
            from .. import arrays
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
    stream: bytes,
    values: list[int],
    prev: int,
    ids_before: int,
    parser: TextParser,
    start_line: int,
    name: str,
) -> str | None:
    """Why `stream`, the encoding of `values` after `prev`, will not decode; None if it will."""
    from .._stream import overflow_fault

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
    from .._stream import has_long_varint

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


def cmd_encode(args: argparse.Namespace, out: Output) -> None:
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
        args.warn(f"{problem}; encoded anyway, but the stream will not decode")


_TEXT_LIKE = DIGITS + _WHITESPACE + b",+-"


def _decoded_pieces(
    args: argparse.Namespace, label: str, on_values: Callable[[Any, Any], None]
) -> tuple[int, int]:
    """Decode the input a piece at a time, handing each piece and its values
    to `on_values`; the stream's size and count of numbers."""
    from .._stream import StreamEnd, piece_fault, stream_pieces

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


def cmd_decode(args: argparse.Namespace, out: Output) -> None:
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
    from .._stream import add_varint_lengths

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


def cmd_inspect(args: argparse.Namespace, out: Output) -> None:
    info = inspect_stream(args)
    if args.json:
        text = json.dumps(info, indent=2) + "\n"
    else:
        text = format_inspection(info, _display_name(args.file))
    out.write(text.encode())


def cmd_demo(args: argparse.Namespace, out: Output) -> None:
    _load_codec()
    from .._demo import format_report, run_demo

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
