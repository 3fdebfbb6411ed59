"""Command line of tarnvale: ``python -m tarnvale {encode,decode,inspect,demo,
intersect,union,difference}``.

Every subcommand reads FILE, or standard input when FILE is missing or
``-`` (intersect, union and difference read two or more, one of which may
be ``-``), and writes standard output, or ``-o FILE``.  An output file is written
to a temporary file in the same directory and renamed over FILE only once
everything succeeded, so a failed run leaves no partial file behind
(``--no-atomic`` writes FILE in place instead).

encode, decode and inspect work a piece at a time: text is parsed a chunk
at a time, cut between tokens, and streams are read a chunk at a time, cut
after the last byte of a varint, the last value decoded carried over as the
next chunk's ``start``.  Memory stays flat whatever the input's size.
intersect, union and difference map their files and hand the maps to
tarnvale.arrays, which decodes them a piece at a time (see setops.py).

Exit status: 0 on success, 1 for bad input or an I/O error (one line on
standard error says what and where), 2 for a usage error, 130 for Ctrl-C.
SIGTERM and SIGHUP remove the temporary file as Ctrl-C does, and the process
then ends by the signal itself.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from collections.abc import Sequence
from typing import Any

from . import io as _io
from .arguments import DEMO_MAX_COUNT, build_parser
from .commands import STREAM_CHUNK, TEXT_CHUNK, Codec, encode_text
from .errors import CliError, UsageError
from .grammar import TextParser, text_chunks
from .io import (
    _TERMINATING,
    Output,
    _hold_closed_descriptors,
    _is_terminal,
    _on_interrupt,
    _on_terminating_signal,
    _refuse_the_input_as_output,
    _say,
    _Terminated,
    _Wakeup,
)

__all__ = [
    "DEMO_MAX_COUNT", "STREAM_CHUNK", "TEXT_CHUNK", "CliError", "Codec", "TextParser", "UsageError",
    "build_parser", "encode_text", "main", "text_chunks",
]  # fmt: skip


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    """The command line: its exit status (0, 1 or 2).

    SIGTERM and SIGHUP clean up as Ctrl-C does; the process then ends by
    that signal, so that its parent sees why.
    """
    _hold_closed_descriptors()  # first: no descriptor opened here may take fd 0, 1 or 2
    caught: list[tuple[signal.Signals, Any]] = []
    wakeup = None
    if threading.current_thread() is threading.main_thread():
        for s in _TERMINATING:
            if signal.getsignal(s) == signal.SIG_DFL:  # not when ignored (nohup)
                caught.append((s, signal.signal(s, _on_terminating_signal)))
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            caught.append((signal.SIGINT, signal.signal(signal.SIGINT, _on_interrupt)))
        wakeup = _io._wakeup = _Wakeup()  # the caller's wakeup fd, if any, comes back after
    try:
        return _run(argv, prog)
    except _Terminated as e:
        signal.signal(e.signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [e.signum])
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum  # not reached: the signal ends the process
    finally:
        _io._raised = None
        if wakeup is not None:
            _io._wakeup = None
            wakeup.close()
        for s, handler in caught:
            signal.signal(s, handler)


def _run(argv: Sequence[str] | None, prog: str | None) -> int:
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
        args.run(args, out)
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
