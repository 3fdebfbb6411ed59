"""The command line, ``python -m tarnvale``, run as a user runs it.

Every run is a separate interpreter started with -P from a scratch
directory, so it uses the installed package, as the tests themselves do.
"""

from __future__ import annotations

import itertools
import json
import os
import pty
import re
import stat
import subprocess
import sys
import threading

import pytest

from tarnvale._demo import demo_ids
from tarnvale.quillseq import decode_sorted_integers as decode
from tarnvale.quillseq import encode_sorted_integers as encode


@pytest.fixture
def run(tmp_path):
    def run(*args: str, input: bytes = b"", **kwargs) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-P", "-m", "tarnvale", *args],
            input=input, capture_output=True, cwd=tmp_path, timeout=120, **kwargs,
        )  # fmt: skip

    return run


def one_error_line(result: subprocess.CompletedProcess) -> str:
    """The one line a failed run printed on stderr, after checking its shape."""
    err = result.stderr.decode()
    assert "Traceback" not in err
    assert err.count("\n") == 1 and err.endswith("\n"), err
    return err


# -- encode and decode ---------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "values"),
    [
        pytest.param(b"", [], id="empty"),
        pytest.param(b"7", [7], id="single-no-newline"),
        pytest.param(b"1, 2,3\t10\r\n\n 100,\n2147483647,\n", [1, 2, 3, 10, 100, 2**31 - 1],
                     id="commas-tabs-crlf-blank-lines-trailing-comma"),
        pytest.param(b"-0 +3 007 7 7", [0, 3, 7, 7, 7], id="signs-leading-zeros-duplicates"),
        pytest.param(b"0 127 128 16511 16512", [0, 127, 128, 16511, 16512],
                     id="varint-length-boundaries"),
    ],
)  # fmt: skip
def test_encode_then_decode_round_trips(run, tmp_path, text, values):
    encoded = run("encode", input=text)
    assert (encoded.returncode, encoded.stderr) == (0, b"")
    assert encoded.stdout == encode(values)

    stream = tmp_path / "stream.bin"
    stream.write_bytes(encoded.stdout)
    decoded = run("decode", str(stream), "-o", "numbers.txt")
    assert (decoded.returncode, decoded.stdout, decoded.stderr) == (0, b"", b"")
    assert (tmp_path / "numbers.txt").read_text() == "".join(f"{v}\n" for v in values)


@pytest.mark.parametrize(
    ("text", "line", "fragment"),
    [
        (b"1 2 x", 1, "'x' is not an integer"),
        (b"1\n2\n3.5\n", 3, "'3.5' is not an integer"),
        (b"5\n- 6", 2, "'-' is not an integer"),
        (b"0x10", 1, "'0x10' is not an integer"),
        (b"1__000", 1, "'1__000' is not an integer"),
        (b"7 _1", 1, "'_1' is not an integer"),
        (b"1_", 1, "'1_' is not an integer"),
        ("1\n\u0663\n".encode(), 2, "is not an integer"),
        (b"\x01\x8f\x02", 1, "is not an integer"),
        (b"1\n\n2147483648\n", 3, "'2147483648' is out of range"),
        (b"-2147483649", 1, "'-2147483649' is out of range"),
        (b"1\n2\n" + b"9" * 5000, 3, "is out of range"),
    ],
)
def test_bad_text_names_the_line_and_keeps_the_old_output(run, tmp_path, text, line, fragment):
    (tmp_path / "numbers.txt").write_bytes(text)
    (tmp_path / "out.bin").write_bytes(b"old")

    result = run("encode", "numbers.txt", "-o", "out.bin")

    assert result.returncode == 1
    err = one_error_line(result)
    assert f"numbers.txt, line {line}," in err and fragment in err
    assert (tmp_path / "out.bin").read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["numbers.txt", "out.bin"]


@pytest.mark.parametrize(
    ("text", "values", "line", "fragment"),
    [
        (b"1\n5\n3\n", [1, 5, 3], 3, "3 is smaller than the value before it (5)"),
        (b"-5 3", [-5, 3], 1, "the first value -5 is negative"),
    ],
)
def test_undecodable_list_is_encoded_with_a_warning(run, text, values, line, fragment):
    result = run("encode", input=text)

    assert result.returncode == 0
    assert result.stdout == encode(values)
    err = one_error_line(result)
    assert f"warning: <stdin>, line {line}: {fragment}" in err
    assert "will not decode" in err
    with pytest.raises(OverflowError):
        decode(result.stdout)


def test_no_warning_for_an_unsorted_list_that_still_decodes(run):
    # The step from the largest to the smallest int32 wraps around to +1.
    result = run("encode", input=b"2147483647 -2147483648")
    assert (result.returncode, result.stderr) == (0, b"")
    assert decode(result.stdout) == [2**31 - 1, -(2**31)]


STREAM_FAULTS = [
    pytest.param(b"\x80", 0, "the stream ends inside a varint (1 byte", id="lone-continuation"),
    pytest.param(b"\x05\x85", 1, "the stream ends inside a varint", id="cut-after-one-number"),
    pytest.param(encode([5, 3]), 1, "the 2nd number is 4,294,967,294, 2^31 or more "
                 "(a step of -2: the list was not sorted)", id="unsorted"),
    pytest.param(encode([-1]), 0, "the first number is 4,294,967,295", id="negative-first"),
    pytest.param(encode([5, 3]) + b"\x80\x80", 6, "the stream ends inside a varint (2 bytes",
                 id="incomplete-end-wins-over-earlier-overflow"),
    pytest.param(b"\x01" + b"\xff" * 6 + b"\x0f", 1, "the 2nd number is 4,294,967,295",
                 id="overlong-varint-keeps-32-bits"),
]  # fmt: skip


@pytest.mark.parametrize("command", ["decode", "inspect"])
@pytest.mark.parametrize(("stream", "offset", "fragment"), STREAM_FAULTS)
def test_bad_stream_names_the_byte_offset(run, tmp_path, command, stream, offset, fragment):
    with pytest.raises((ValueError, OverflowError)):
        decode(stream)  # the extension itself refuses it
    (tmp_path / "s.bin").write_bytes(stream)

    result = run(command, "s.bin", "-o", "out")

    assert (result.returncode, result.stdout) == (1, b"")
    err = one_error_line(result)
    assert f"{command}: error: s.bin, byte offset {offset}: {fragment}" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.bin"]


# -- inspect -------------------------------------------------------------------


def test_inspect_counts_varint_lengths(run):
    # Steps of 0, 127, 128, 2**14, 2**21, 2**28 take 1, 1, 2, 3, 4, 5 bytes.
    values = [0, 127, 255, 255 + 2**14, 255 + 2**14 + 2**21, 255 + 2**14 + 2**21 + 2**28]
    stream = encode(values)

    as_json = run("inspect", "--json", input=stream)
    assert as_json.returncode == 0
    assert json.loads(as_json.stdout) == {
        "bytes": 16,
        "count": 6,
        "min": 0,
        "max": values[-1],
        "bytes_per_integer": 16 / 6,
        "varint_lengths": {"1": 2, "2": 1, "3": 1, "4": 1, "5": 1},
    }

    as_text = run("inspect", input=stream)
    assert (as_text.returncode, as_text.stderr) == (0, b"")
    text = as_text.stdout.decode()
    for pattern in (
        r"integers\s+6\n",
        rf"range\s+0 \.\. {values[-1]:,}\n",
        r"bytes/integer\s+2\.667",
        r"1 byte\s+2\s+33\.3%",
        r"5 bytes\s+1\s+16\.7%",
    ):
        assert re.search(pattern, text), pattern


def test_inspect_of_an_empty_stream(run):
    result = run("inspect", "--json", input=b"")
    assert result.returncode == 0
    assert json.loads(result.stdout)["count"] == 0


# -- demo ----------------------------------------------------------------------


def test_demo_ids_are_deterministic_sorted_32_bit():
    ids = demo_ids(50_000, seed=7)
    assert ids == demo_ids(50_000, seed=7)
    assert ids != demo_ids(50_000, seed=8)
    assert len(ids) == 50_000
    assert all(a < b for a, b in itertools.pairwise(ids))
    assert 0 <= ids[0] and ids[-1] < 2**31
    assert demo_ids(0) == []


def test_demo_figures_match_the_data(run, tmp_path):
    result = run("demo", "--count", "5000", "--seed", "3", "--repeat", "1", "--json",
                 "--stream", "ids.bin")  # fmt: skip

    assert (result.returncode, result.stderr) == (0, b"")
    report = json.loads(result.stdout)
    ids = demo_ids(5000, seed=3)
    stream = (tmp_path / "ids.bin").read_bytes()
    assert stream == encode(ids)
    assert report["round_trip_ok"] is True
    assert (report["count"], report["min"], report["max"]) == (5000, ids[0], ids[-1])
    sizes = {name: f["bytes"] for name, f in report["formats"].items()}
    assert sizes["quillseq"] == len(stream)
    assert sizes["JSON"] == len(json.dumps(ids).replace(" ", ""))
    assert sizes["raw int32"] == 4 * 5000
    assert sizes["quillseq"] < sizes["raw int32"] < sizes["pickle"] < sizes["JSON"]
    assert set(report["steps"]) == {"generate", "encode", "decode", "check"}


def test_default_demo_runs_on_a_million_ids(run):
    result = run("demo")
    assert (result.returncode, result.stderr) == (0, b"")
    out = result.stdout.decode()
    assert "1,000,000 sorted ids" in out
    assert "ok, 1,000,000 ids decoded back identical" in out
    for name in ("quillseq", "JSON", "pickle", "raw int32"):
        assert f"\n{name} " in out
    assert re.search(r"\nraw int32\s+4,000,000\s+4\.00\s", out)


# -- command line and output handling --------------------------------------------


@pytest.mark.parametrize("command", ["encode", "decode", "inspect", "demo"])
def test_every_command_has_help(run, command):
    result = run(command, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith(f"usage: python -m tarnvale {command} ".encode())


@pytest.mark.parametrize(
    "args",
    [[], ["frobnicate"], ["encode", "--bogus"], ["decode", "a", "b"], ["demo", "--count", "-5"],
     ["demo", "--count", "many"], ["demo", "--repeat", "0"]],
)  # fmt: skip
def test_usage_errors_exit_2(run, args):
    result = run(*args)
    assert result.returncode == 2
    err = result.stderr.decode()
    assert err.startswith("usage: ") and "Traceback" not in err
    assert "error: " in err.splitlines()[-1]


def test_missing_input_file(run):
    result = run("decode", "nowhere.bin")
    assert result.returncode == 1
    assert "error: cannot read nowhere.bin: No such file or directory" in one_error_line(result)


def test_output_file_is_replaced_and_keeps_its_mode(run, tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old")
    target.chmod(0o640)
    result = run("encode", "-o", "out.bin", input=b"1 2 3")
    assert result.returncode == 0
    assert target.read_bytes() == encode([1, 2, 3])
    assert target.stat().st_mode & 0o777 == 0o640

    fresh = tmp_path / "fresh.bin"
    assert run("encode", "-o", "fresh.bin", input=b"4").returncode == 0
    umask = os.umask(0)
    os.umask(umask)
    assert fresh.stat().st_mode & 0o777 == 0o666 & ~umask


def test_output_goes_through_a_symlink_and_into_a_fifo(run, tmp_path):
    (tmp_path / "real.bin").write_bytes(b"old")
    (tmp_path / "link.bin").symlink_to("real.bin")
    assert run("encode", "-o", "link.bin", input=b"1 2 3").returncode == 0
    assert (tmp_path / "link.bin").is_symlink()
    assert (tmp_path / "real.bin").read_bytes() == encode([1, 2, 3])

    # A rename over a FIFO (or /dev/null) would replace it with a plain file.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    result = run("encode", "-o", "fifo", input=b"4 5")
    if reader.is_alive() and stat.S_ISFIFO(fifo.lstat().st_mode):
        with open(fifo, "wb"):  # no writer came: let the reader go
            pass
    reader.join(timeout=60)
    assert result.returncode == 0
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert received == [encode([4, 5])]


def test_binary_stream_is_not_written_to_a_terminal(tmp_path):
    controller, terminal = pty.openpty()
    try:
        result = subprocess.run(
            [sys.executable, "-P", "-m", "tarnvale", "encode"],
            input=b"1 2", stdout=terminal, stderr=subprocess.PIPE, cwd=tmp_path, timeout=60,
        )  # fmt: skip
    finally:
        os.close(terminal)
        os.close(controller)
    assert result.returncode == 2
    assert "refusing to write a binary stream to a terminal" in one_error_line(result)


def test_reader_going_away_ends_decode_quietly(tmp_path):
    (tmp_path / "s.bin").write_bytes(encode(list(range(0, 3_000_000, 3))))
    proc = subprocess.Popen(
        [sys.executable, "-P", "-m", "tarnvale", "decode", "s.bin"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
    )  # fmt: skip
    try:
        assert proc.stdout.read(6) == b"0\n3\n6\n"
        proc.stdout.close()
        err = proc.stderr.read()
        assert proc.wait(timeout=60) == 1
    finally:
        proc.kill()
        proc.wait()
    assert err == b""
