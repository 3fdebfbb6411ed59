"""The argument parser: subcommands, options, their help and their values."""

from __future__ import annotations

import argparse
import sys
from typing import Any, NoReturn

from .. import __version__
from .commands import cmd_decode, cmd_demo, cmd_encode, cmd_inspect
from .grammar import GRAMMAR, parse_integer
from .setops import cmd_setop

# The built-in id generator's mean step is about 555, so this many ids stay
# below 2^31 for any seed, with a margin of several standard deviations;
# tests check the bound against the generator.
DEMO_MAX_COUNT = 3_750_000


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


class _CountOnly(argparse.Action):
    """--count of the set operations: a number printed, no stream written."""

    def __init__(self, option_strings: list[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=False, **kwargs)

    def __call__(self, parser: Any, namespace: Any, values: Any, option: Any = None) -> None:
        namespace.count = True
        namespace.binary_output = False


class _Inputs(argparse.Action):
    """The inputs after the first: `files` holds them all, the first first."""

    def __call__(self, parser: Any, namespace: Any, values: Any, option: Any = None) -> None:
        namespace.files = [namespace.first, *values]


_SETOPS = {
    "intersect": (
        "the values in every stream -> encoded stream",
        "the values found in every input",
        "FILE",
    ),
    "union": (
        "the values in any stream -> encoded stream",
        "the values found in any input",
        "FILE",
    ),
    "difference": (
        "the values of the first stream in no other -> encoded stream",
        "the values of the first input found in none of the others",
        "OTHER",
    ),
}


def build_parser(prog: str | None = None) -> tuple[argparse.ArgumentParser, dict[str, Any]]:
    """The parser, and the parser of each subcommand by name."""
    from .._demo import DEFAULT_COUNT, DEFAULT_REPEAT, DEFAULT_SEED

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

    for name, (summary, result, others) in _SETOPS.items():
        p = add(
            name,
            summary,
            f"Read two or more encoded streams, each a sorted list, and write {result} "
            "as one encoded stream, each value once (--count: print how many there are "
            "instead). The input files are mapped, not read into memory, so memory "
            "stays flat in their sizes; only the result is held. Standard input ('-', "
            "as one of the inputs) is read whole when it is a pipe.",
        )
        p.add_argument(
            "first", metavar="FIRST" if name == "difference" else "FILE",
            help="an encoded stream"
                 + (", whose values are kept unless in an OTHER" if name == "difference" else "")
                 + " ('-': standard input)",
        )  # fmt: skip
        p.add_argument(
            "others", nargs="+", metavar=others, action=_Inputs,
            help="one or more encoded streams"
                 + (", whose values are taken out" if name == "difference" else "")
                 + " ('-' as above, for one input only)",
        )  # fmt: skip
        p.add_argument(
            "--count", action=_CountOnly,
            help="print the number of values of the result (in decimal, one line) "
                 "instead of writing it",
        )  # fmt: skip
        p.set_defaults(run=cmd_setop, binary_output=True)
    return parser, commands
