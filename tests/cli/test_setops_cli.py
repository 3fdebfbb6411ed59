"""The command line's intersect, union and difference.

Run in this process through main(argv), with standard input, output and
error replaced; child interpreters only where the real entry point or a
signal is what is tested.
"""

from __future__ import annotations

import _thread
import io
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest
from _fault_helpers import reaped

from tarnvale import arrays
from tarnvale.cli import main
from tarnvale.quillseq import encode_sorted_integers as encode

A = [1, 2, 2, 3, 5, 8, 13, 21]  # a value repeats: each comes out once
B = [2, 3, 4, 5, 21, 100]
C = [0, 5, 13, 100, 2**31 - 1]

STREAMS = {
    "a.bin": encode(A),
    "b.bin": encode(B),
    "c.bin": encode(C),
    "empty.bin": b"",
    # 2147483647 then -2147483648: each stored number in range, yet a step down.
    "wraps.bin": encode([7, 2**31 - 1, -(2**31)]),
    "unsorted.bin": encode([1, 9, 4]),
    "cut.bin": encode([1, 2]) + b"\x81\x80",
    "text.bin": b"1 2 3\n",
}


class _Terminal(io.TextIOWrapper):
    def isatty(self) -> bool:
        return True


class _TerminalText(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.fixture
def cli(tmp_path, monkeypatch):
    """Run main(argv) in tmp_path: (status, standard output, standard error).

    Standard input holds `input`, or is the file `stdin_file` (as with `<`)."""
    for name, data in STREAMS.items():
        (tmp_path / name).write_bytes(data)
    monkeypatch.chdir(tmp_path)

    def cli(
        *args: str,
        input: bytes = b"",
        stdin_file: str = "",
        terminal: bool = False,
        stderr: io.StringIO | None = None,
    ):
        stdin = io.TextIOWrapper(open(stdin_file, "rb") if stdin_file else io.BytesIO(input))
        stdout = (_Terminal if terminal else io.TextIOWrapper)(io.BytesIO())
        stderr = stderr or io.StringIO()
        saved = sys.stdin, sys.stdout, sys.stderr
        sys.stdin, sys.stdout, sys.stderr = stdin, stdout, stderr
        try:
            status = main(list(args), prog="tarnvale")
        except SystemExit as e:  # argparse's usage errors
            status = e.code
        finally:
            sys.stdin, sys.stdout, sys.stderr = saved
            stdin.close()
            stdout.flush()  # what argparse printed as text
        return status, stdout.buffer.getvalue(), stderr.getvalue()

    return cli


def values(*lists: list[int], op: str) -> list[int]:
    first, *others = (set(v) for v in lists)
    if op == "intersect":
        return sorted(first.intersection(*others))
    if op == "union":
        return sorted(first.union(*others))
    return sorted(first.difference(*others))


@pytest.mark.parametrize(
    ("op", "files", "lists"),
    [
        ("intersect", ["a.bin", "b.bin"], [A, B]),
        ("intersect", ["a.bin", "b.bin", "c.bin"], [A, B, C]),
        ("union", ["a.bin", "b.bin"], [A, B]),
        ("union", ["c.bin", "a.bin", "b.bin"], [C, A, B]),
        ("difference", ["a.bin", "b.bin"], [A, B]),
        ("difference", ["b.bin", "a.bin"], [B, A]),
        ("difference", ["a.bin", "b.bin", "c.bin"], [A, B, C]),
        ("intersect", ["a.bin", "empty.bin"], [A, []]),
        ("union", ["empty.bin", "a.bin"], [[], A]),
        ("difference", ["a.bin", "empty.bin"], [A, []]),
        ("difference", ["empty.bin", "a.bin"], [[], A]),
        ("union", ["empty.bin", "empty.bin"], [[], []]),
        ("intersect", ["a.bin", "a.bin"], [A, A]),
    ],
)
def test_result_stream_and_count(cli, op, files, lists):
    expected = values(*lists, op=op)
    assert cli(op, *files) == (0, encode(expected), "")
    assert cli(op, "--count", *files) == (0, f"{len(expected)}\n".encode(), "")


@pytest.mark.parametrize("op", ["intersect", "union", "difference"])
def test_output_file_and_standard_input(cli, tmp_path, op):
    expected = encode(values(A, B, C, op=op))
    assert cli(op, "a.bin", "-", "c.bin", "-o", "out.bin", input=STREAMS["b.bin"]) == (0, b"", "")
    assert (tmp_path / "out.bin").read_bytes() == expected
    # Standard input as a file (`< b.bin`) is mapped, not read.
    assert cli(op, "a.bin", "-", "c.bin", "-o", "mapped.bin", stdin_file="b.bin") == (0, b"", "")
    assert (tmp_path / "mapped.bin").read_bytes() == expected


def test_a_result_over_the_held_back_mib_is_written_whole(cli, tmp_path):
    # Standard output holds back its first MiB: the rest streams after it.
    n = 1_500_000
    (tmp_path / "evens.bin").write_bytes(b"\x00" + b"\x02" * (n - 1))  # 0, 2, 4, ...
    (tmp_path / "odds.bin").write_bytes(b"\x01" + b"\x02" * (n - 1))  # 1, 3, 5, ...
    assert cli("union", "evens.bin", "odds.bin") == (0, b"\x00" + b"\x01" * (2 * n - 1), "")


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        pytest.param(["intersect", "a.bin", "cut.bin"], 1,
                     "tarnvale intersect: error: cut.bin, byte offset 2: the stream ends inside "
                     "a varint (2 bytes with bit 7 set and no final byte)\n", id="cut-short"),
        pytest.param(["union", "a.bin", "b.bin", "unsorted.bin"], 1,
                     "tarnvale union: error: unsorted.bin, byte offset 2: the 3rd number is "
                     "4,294,967,291, 2^31 or more (a step of -5: the list was not sorted)\n",
                     id="unsorted-third-input"),
        pytest.param(["difference", "unsorted.bin", "a.bin", "--count"], 1,
                     "tarnvale difference: error: unsorted.bin, byte offset 2: the 3rd number is "
                     "4,294,967,291, 2^31 or more (a step of -5: the list was not sorted)\n",
                     id="unsorted-first-count"),
        pytest.param(["intersect", "a.bin", "wraps.bin"], 1,
                     "tarnvale intersect: error: wraps.bin is not sorted: its value at index 2, "
                     "-2147483648, is below the one before it, 2147483647\n",
                     id="wraps-around"),
        pytest.param(["union", "a.bin", "missing.bin"], 1,
                     "tarnvale union: error: cannot read missing.bin: No such file or "
                     "directory\n", id="missing-file"),
        pytest.param(["union", "a.bin", "."], 1,
                     "tarnvale union: error: cannot read .: Is a directory\n", id="directory"),
        pytest.param(["union", "-", "a.bin", "-"], 2,
                     "tarnvale union: error: standard input ('-') can be one input only\n",
                     id="stdin-twice"),
        pytest.param(["intersect", "a.bin", "--no-atomic", "-o", "b.bin", "b.bin"], 1,
                     "tarnvale intersect: error: cannot write b.bin: input and output are the "
                     "same file\n", id="in-place-into-an-input"),
    ],
)  # fmt: skip
def test_bad_input_names_the_file_and_writes_nothing(cli, tmp_path, args, status, message):
    (tmp_path / "out.bin").write_bytes(b"old")
    if "-o" not in args:
        args = [*args, "-o", "out.bin"]
    assert cli(*args) == (status, b"", message)
    assert (tmp_path / "out.bin").read_bytes() == b"old"
    assert (tmp_path / "b.bin").read_bytes() == STREAMS["b.bin"]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([*STREAMS, "out.bin"])


@pytest.mark.parametrize(
    ("op", "usage"),
    [
        ("intersect", "FILE FILE [FILE ...]"),
        ("union", "FILE FILE [FILE ...]"),
        ("difference", "FIRST OTHER [OTHER ...]"),
    ],
)
def test_help(cli, op, usage):
    status, out, err = cli(op, "--help")
    assert (status, err) == (0, "")
    assert out.startswith(f"usage: tarnvale {op} ".encode())
    assert usage in " ".join(out.decode().split("\n\n", 1)[0].split())
    assert b"--count" in out


@pytest.mark.parametrize("op", ["intersect", "union", "difference"])
def test_one_input_is_a_usage_error(cli, op):
    status, out, err = cli(op, "a.bin")
    assert (status, out) == (2, b"")
    assert err.startswith(f"usage: tarnvale {op} ")
    assert err.endswith(f"tarnvale {op}: error: the following arguments are required: "
                        f"{'OTHER' if op == 'difference' else 'FILE'}\n")  # fmt: skip


def test_a_stream_goes_to_a_terminal_only_as_a_count(cli):
    assert cli("union", "a.bin", "b.bin", terminal=True) == (
        2, b"", "tarnvale union: error: refusing to write a binary stream to a terminal; "
        "redirect standard output or use -o FILE\n",
    )  # fmt: skip
    assert cli("union", "--count", "a.bin", "b.bin", terminal=True) == (0, b"9\n", "")


def test_text_given_as_a_stream_is_flagged(cli):
    # Every byte of "1 2 3\n" is a varint of its own: a valid stream.
    assert cli("intersect", "--count", "text.bin", "a.bin") == (
        0, b"0\n", "tarnvale intersect: warning: text.bin looks like text (only digits, signs, "
        "commas and white space), not an encoded stream; read as one all the same: was "
        "'encode' meant first?\n",
    )  # fmt: skip


def test_the_input_replaced_by_o_is_combined_first(cli, tmp_path):
    assert cli("union", "a.bin", "b.bin", "-o", "a.bin") == (0, b"", "")
    assert (tmp_path / "a.bin").read_bytes() == encode(values(A, B, op="union"))


def test_ctrl_c_during_the_call_ends_the_run_at_once(cli, tmp_path, monkeypatch):
    # The call goes on beside the main thread, which takes Ctrl-C as it comes
    # in: the run ends with 130 while the call still runs, and no temporary
    # file is left.
    release = threading.Event()
    finished = []

    def slow_union(*inputs, as_stream):
        # Ctrl-C as the main thread's handler meets it, whichever thread the
        # process's signal would reach (under pytest-xdist, other threads
        # may take it, or have it blocked); a call made on the main thread
        # would sit in this wait the whole time.
        _thread.interrupt_main(signal.SIGINT)
        finished.append(release.wait(10))
        return b""

    monkeypatch.setattr(arrays, "union", slow_union)
    (tmp_path / "out.bin").write_bytes(b"old")
    # Ctrl-C as a terminal's shell leaves it, whatever this process was
    # started with (a background job of a script ignores SIGINT).
    saved = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        result = cli("union", "a.bin", "b.bin", "-o", "out.bin")
        assert finished == []
    finally:
        release.set()
        signal.signal(signal.SIGINT, saved)
    assert result == (130, b"", "tarnvale union: interrupted\n")
    assert (tmp_path / "out.bin").read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([*STREAMS, "out.bin"])


def test_progress_shows_the_seconds_of_the_call_and_is_cleared(cli, monkeypatch):
    monkeypatch.setenv("TARNVALE_PROGRESS_AFTER", "0")
    screen = _TerminalText()

    def slow_intersect(*inputs, as_stream):
        deadline = time.monotonic() + 60
        while "\x1b[K" not in screen.getvalue() and time.monotonic() < deadline:
            time.sleep(0.01)
        return encode([2, 3])

    monkeypatch.setattr(arrays, "intersect", slow_intersect)
    status, out, err = cli("intersect", "a.bin", "b.bin", "-o", "out.bin", stderr=screen)
    assert (status, out) == (0, b"")
    # The seconds since the command started: 0 but on a loaded machine.
    assert re.match(r"\rintersect: 2 streams, 0\.0 MB, \d+ s\x1b\[K", err), err
    assert err.endswith("\r\x1b[K")  # cleared: the last thing written


@pytest.mark.parametrize(
    ("args", "status", "err"),
    [
        (["difference", "a.bin", "b.bin", "-o", "out.bin"], 0, b""),
        (["union", "a.bin", "cut.bin", "-o", "out.bin"], 1,
         b"python -m tarnvale union: error: cut.bin, byte offset 2: the stream ends inside a "
         b"varint (2 bytes with bit 7 set and no final byte)\n"),
        (["intersect", "a.bin"], 2, None),
    ],
)  # fmt: skip
def test_the_entry_point_exits_with_the_status(tmp_path, args, status, err):
    for name, data in STREAMS.items():
        (tmp_path / name).write_bytes(data)
    result = subprocess.run(
        [sys.executable, "-P", "-m", "tarnvale", *args],
        capture_output=True, cwd=tmp_path, timeout=600,
    )  # fmt: skip
    assert result.returncode == status
    if err is not None:
        assert result.stderr == err
    if status == 0:
        assert (tmp_path / "out.bin").read_bytes() == encode(values(A, B, op="difference"))


def _default_signals():
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, signal.SIG_DFL)


@pytest.mark.parametrize(
    ("signum", "status", "said"),
    [
        pytest.param(signal.SIGTERM, -signal.SIGTERM, b"", id="SIGTERM"),
        pytest.param(signal.SIGINT, 130, b"python -m tarnvale union: interrupted\n", id="SIGINT"),
    ],
)
def test_a_signal_while_standard_input_is_read_leaves_no_temporary_file(
    tmp_path, signum, status, said
):
    (tmp_path / "a.bin").write_bytes(STREAMS["a.bin"])
    (tmp_path / "out").write_bytes(b"old")
    child = subprocess.Popen(
        [sys.executable, "-P", "-m", "tarnvale", "union", "a.bin", "-", "-o", "out"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        cwd=tmp_path, preexec_fn=_default_signals,
    )  # fmt: skip
    with reaped(child) as proc:
        proc.stdin.write(STREAMS["b.bin"])  # and more to come: the run waits for it
        proc.stdin.flush()
        deadline = time.monotonic() + 120
        while not any(name.startswith(".out.") for name in os.listdir(tmp_path)):
            assert time.monotonic() < deadline, "no temporary file appeared"
            time.sleep(0.02)
        proc.send_signal(signum)
        assert proc.wait(timeout=120) == status
        err = proc.stderr.read()
    assert err == said
    assert sorted(os.listdir(tmp_path)) == ["a.bin", "out"]
    assert (tmp_path / "out").read_bytes() == b"old"
