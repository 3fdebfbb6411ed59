"""The subcommands intersect, union and difference: stored streams combined.

Each input file is mapped (mmap) and handed to tarnvale.arrays as it is,
which decodes streams a piece at a time: memory stays flat in the inputs'
sizes and only the result is held.  Standard input (``-``, once) is mapped
too when it is a regular file, and read whole when it is a pipe.
"""

from __future__ import annotations

import argparse
import io
import mmap
import re
import sys
import threading
from collections.abc import Callable
from typing import Any

from .commands import _TEXT_LIKE, STREAM_CHUNK, Codec, _chunk_size
from .errors import CliError, UsageError
from .io import Output, _display_name, _is_terminal, _open_input, _Reader, _say
from .progress import Progress

# Written to the output this many bytes at a time: standard output holds
# back its first MiB, and the result is not copied whole into it.
_WRITE_PIECE = 1 << 20

# "intersect() argument 2 is not sorted: ..." / "union() argument 1: ..."
_ARGUMENT = re.compile(r"^\w+\(\) argument (\d+)(:| is)")


class _Input:
    """One input: its name and its bytes (a read-only map, or bytes)."""

    def __init__(self, path: str, data: Any) -> None:
        self.path = path
        self.name = _display_name(path)
        self.data = data


def _open_stream(path: str, args: argparse.Namespace) -> _Input:
    f, size = _open_input(path)
    name = _display_name(path)
    try:
        if size == 0:
            return _Input(path, b"")
        if size is not None and (path != "-" or f.tell() == 0):
            try:
                return _Input(path, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ))
            except (OSError, ValueError):
                pass  # a file that cannot be mapped: read it
        if path == "-" and f.isatty():
            _say(
                f"{args.command_prog}: reading an encoded stream from the terminal; "
                "end with Ctrl-D, or give a FILE (see --help)"
            )
        # Read whole, as the call needs it all: no display for the reading.
        reader = _Reader(f, name, Progress(args.command, None, False))
        parts = []
        while not reader.ended:
            parts.append(reader.read(STREAM_CHUNK << 4))
        return _Input(path, b"".join(parts))
    finally:
        if path != "-":
            f.close()  # a map outlives its file


def _looks_like_text(data: Any) -> bool:
    """Only digits, signs, commas and white space: text given by mistake.
    A stream has another byte almost at once, so this reads little of one."""
    for at in range(0, len(data), STREAM_CHUNK):
        if data[at : at + STREAM_CHUNK].translate(None, _TEXT_LIKE):
            return False
    return len(data) > 0


def _stream_fault(data: Any, name: str) -> str | None:
    """What decode says of a bad stream, or None when every number is in range."""
    from .._stream import StreamEnd, piece_fault, stream_pieces

    source = io.BytesIO(data) if isinstance(data, bytes) else _MapReader(data)
    fault = None
    for piece in stream_pieces(source, _chunk_size(STREAM_CHUNK)):
        if isinstance(piece, StreamEnd):
            fault = piece.truncated or fault  # a stream cut short is the fault to report
            break
        if fault is None:
            fault = piece_fault(piece)
    if fault is None:
        return None
    return f"{name}, byte offset {fault.offset}: {fault.message}"


class _MapReader:
    """Reads a map from its start, leaving its position alone."""

    def __init__(self, data: Any) -> None:
        self.data, self.at = data, 0

    def read(self, n: int) -> bytes:
        piece: bytes = self.data[self.at : self.at + n]
        self.at += len(piece)
        return piece


def _input_error(e: Exception, inputs: list[_Input]) -> CliError:
    """The arrays function's error about an input, told of its file."""
    m = _ARGUMENT.match(str(e))
    if m is None or not 1 <= int(m.group(1)) <= len(inputs):
        names = ", ".join(i.name for i in inputs)
        return CliError(f"{names}: {e}")
    bad = inputs[int(m.group(1)) - 1]
    said = _stream_fault(bad.data, bad.name)
    if said is not None:
        return CliError(said)
    # Every stored number is in range, yet the values go down: a step
    # that wraps around past 2^31 (as from 2147483647 to -2147483648).
    rest = str(e)[m.end() :]
    return CliError(f"{bad.name}{'' if m.group(2) == ':' else ' is'}{rest}")


def _in_a_thread(call: Callable[[], Any], progress: Progress, what: str) -> Any:
    """call(), run beside this thread, which waits for it: Ctrl-C and
    SIGTERM then end the run at once, and the progress display goes on.

    The arrays functions release the GIL for big inputs; the call cannot
    be stopped, so a run that is interrupted leaves it to finish alone."""
    done: list[Any] = []

    def work() -> None:
        try:
            done.append((True, call()))
        except BaseException as e:  # handed to the waiting thread
            done.append((False, e))

    worker = threading.Thread(target=work, name="tarnvale-setop", daemon=True)
    worker.start()
    while worker.is_alive():
        worker.join(0.1)
        progress.waiting(what)
    ok, value = done[0]
    if not ok:
        raise value
    return value


def cmd_setop(args: argparse.Namespace, out: Output) -> None:
    if args.files.count("-") > 1:
        raise UsageError("standard input ('-') can be one input only")
    arrays = Codec().arrays
    operation = args.command
    progress = Progress(operation, None, not args.quiet and _is_terminal(sys.stderr))
    inputs = [_open_stream(path, args) for path in args.files]
    for i in inputs:
        if _looks_like_text(i.data):
            args.warn(
                f"{i.name} looks like text (only digits, signs, commas and white space), "
                "not an encoded stream; read as one all the same: was 'encode' meant first?"
            )
    function = getattr(arrays, f"{operation}_count" if args.count else operation)
    datas = [i.data for i in inputs]
    size = sum(len(d) for d in datas)
    what = f"{len(inputs)} streams, {size / 1e6:,.1f} MB"
    try:
        if args.count:
            result = _in_a_thread(lambda: function(*datas), progress, what)
        else:
            result = _in_a_thread(lambda: function(*datas, as_stream=True), progress, what)
    except (ValueError, OverflowError) as e:
        raise _input_error(e, inputs) from None
    except RuntimeError as e:  # another process wrote into an input meanwhile
        names = ", ".join(i.name for i in inputs)
        raise CliError(f"{names}: an input changed while it was being read ({e})") from None
    finally:
        progress.clear()
    if args.count:
        out.write(b"%d\n" % result)
        return
    for at in range(0, len(result), _WRITE_PIECE):
        out.write(result[at : at + _WRITE_PIECE])
