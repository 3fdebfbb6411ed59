"""The command line, ``python -m tarnvale``, run as a user runs it.

Most runs go through main(argv) in this process, from a scratch directory,
with standard input, output and error on pipes (`run`, see conftest.py).
Where the process itself is what a case looks at (signals, terminals,
closed descriptors, capabilities, the entry point's status, a fresh
import), the run is a separate interpreter started with -P, so it uses the
installed package, as the tests themselves do.
"""

from __future__ import annotations

import errno
import itertools
import json
import os
import pathlib
import pty
import re
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest
from _fault_helpers import reaped

from tarnvale._demo import demo_ids
from tarnvale._stream import varint_lengths
from tarnvale.quillseq import decode_sorted_integers as decode
from tarnvale.quillseq import encode_sorted_integers as encode


@pytest.fixture
def run_child(tmp_path):
    """The command line run in a child interpreter, from tmp_path."""

    def run(*args: str, input: bytes = b"", **kwargs) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-P", "-m", "tarnvale", *args],
            input=input, capture_output=True, cwd=tmp_path, timeout=600, **kwargs,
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
        # No writer came: let the reader go. Opened without waiting, since
        # the reader may be past its read by now (is_alive() is true until
        # its thread ends), and a blocking open would then wait for good.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as e:
            if e.errno != errno.ENXIO:  # ENXIO: no reader any more
                raise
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
        assert proc.wait(timeout=600) == 1
    finally:
        proc.kill()
        proc.wait()
    assert err == b""


# -- text grammar ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "values"),
    [
        pytest.param(b"0_0 1_000 2_147_483_647", [0, 1000, 2**31 - 1], id="underscores"),
        pytest.param(b"0" * 4300 + b"5 +" + b"0" * 5000 + b"7", [5, 7], id="many-leading-zeros"),
        pytest.param(b"\xef\xbb\xbf1\n2\n", [1, 2], id="utf8-bom-at-start-skipped"),
        pytest.param(b"[1, 2,\n 3]\n", [1, 2, 3], id="json-array"),
        pytest.param(b" [ ] ", [], id="empty-json-array"),
        pytest.param(b"1,\n2,\n3,\n", [1, 2, 3], id="comma-at-line-ends"),
        pytest.param(b"4 ,5 , 6", [4, 5, 6], id="spaces-around-commas"),
    ],
)  # fmt: skip
def test_text_grammar_accepts(run, text, values):
    result = run("encode", input=text)
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout == encode(values)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        (b"1,2,,3", "line 1, column 5: empty field (two commas with no integer between them)"),
        (b"1,\n , 2", "line 2, column 2: empty field"),
        (b"\n ,1", "line 2, column 2: a comma before the first integer"),
        (b"1\n2\n\xef\xbb\xbf3", "line 3, column 1: '\\ufeff3' is not an integer (U+FEFF, "
                                 "a byte order mark, is not part of an integer)"),
        (b"7 caf\xc3\xa9", "line 1, column 3: 'café' is not an integer"),
        (b"7 caf\xe9", "line 1, column 3: 'caf\\xe9' is not an integer"),
        (b"7 8\tb\x01", "line 1, column 5: 'b\\x01' is not an integer"),
        (b"[1, 2", "<stdin>: the JSON array is not closed (no ']' at the end)"),
        (b"[1, 2] 3", "line 1, column 8: text after the JSON array's ']'"),
        (b"[[1]]", "line 1, column 2: '[' inside the JSON array: only integers are read"),
        (b"[1.5]", "line 1, column 2: '1.5' is not an integer"),
        ("1\n2\n".encode("utf-16"), "the file starts with a UTF-16 byte order mark, so it "
                                    "looks like UTF-16 text"),
        ("1\n2\n".encode("utf-16-be"), "has a NUL byte in every other position, so it looks "
                                       "like UTF-16 text"),
    ],
)  # fmt: skip
def test_text_grammar_refuses_with_a_readable_message(run, text, message):
    result = run("encode", input=text)
    assert (result.returncode, result.stdout) == (1, b"")
    err = one_error_line(result)
    assert message in err
    assert "\\\\" not in err  # every byte escaped once


def test_encode_help_documents_the_grammar(run):
    result = run("encode", "--help")
    assert result.returncode == 0
    text = " ".join(result.stdout.decode().split())
    for fragment in ("one comma at most between two integers", "'1,,2', is refused",
                     "single underscores", "(1_000_000)", "leading zeros are fine",
                     "A JSON array of integers", "byte order mark"):  # fmt: skip
        assert fragment in text, fragment


@pytest.mark.parametrize("count", ["1_000", "1000"])
def test_demo_count_takes_underscores_as_encode_does(run, count):
    result = run("demo", "--count", count, "--repeat", "1", "--json")
    assert (result.returncode, result.stderr) == (0, b"")
    assert json.loads(result.stdout)["count"] == 1000


@pytest.mark.parametrize("count", ["1__000", "_1000", "1000_", "\u0661\u0660", " 10"])
def test_demo_count_refuses_what_encode_refuses(run, count):
    result = run("demo", "--count", count)
    assert result.returncode == 2
    assert "argument --count: not an integer" in result.stderr.decode()
    assert run("encode", input=count.encode()).returncode == (0 if count == " 10" else 1)


def test_demo_count_above_the_ceiling_is_a_usage_error_before_any_work(run):
    from tarnvale.cli import DEMO_MAX_COUNT

    # 10**12 ids would take hours and terabytes: an answer at all shows the
    # check came first.  A bad option value, like --count -1: usage, status 2.
    for count in (DEMO_MAX_COUNT + 1, 4_000_000, 10**12):
        result = run("demo", "--count", str(count))
        assert result.returncode == 2
        err = result.stderr.decode()
        assert err.startswith("usage: python -m tarnvale demo "), err
        assert err.endswith(
            "python -m tarnvale demo: error: argument --count: the built-in generator makes "
            f"at most {DEMO_MAX_COUNT:,} ids (they must stay below 2^31): '{count}'\n"
        ), err
    assert f"at most {DEMO_MAX_COUNT:,}" in " ".join(run("demo", "--help").stdout.decode().split())


def test_demo_ceiling_holds_for_the_generator():
    from tarnvale.cli import DEMO_MAX_COUNT

    ids = demo_ids(DEMO_MAX_COUNT)
    assert len(ids) == DEMO_MAX_COUNT and ids[-1] < 2**31


# -- the text parser and the stream reader, a piece at a time ----------------------


def parse_in_chunks(text: bytes, chunk_size: int) -> list[int]:
    """The integers of `text`, through the encoder reading it `chunk_size` bytes at a time."""
    import io

    from tarnvale.cli import encode_text

    out = []
    assert encode_text(io.BytesIO(text).read, "t", out.append, chunk_size) is None
    return decode(b"".join(out))


TEXTS = [
    b"10\n20\n30\n40\n",
    b"1, 2, 3,\n4,5 ,6\r\n7",
    b"\xef\xbb\xbf  [100, 200,\n300 , 4_000 ]  \n",
    b"-0\n\n\n6 7\t8 00009 +10 0_11\n",
    b"1" + b" " * 50 + b",2" + b"\n" * 40 + b"3",
    b"0" * 300 + b"42 " + b"123456789 " * 30,
]


@pytest.mark.parametrize("text", TEXTS)
def test_chunked_parse_equals_whole_parse(text):
    whole = parse_in_chunks(text, 1 << 20)
    assert whole == [int(t.replace(b"_", b"")) for t in
                     text.lstrip(b"\xef\xbb\xbf").strip(b" \n[]").replace(b",", b" ")
                     .replace(b"]", b" ").split()]  # fmt: skip
    for size in range(1, 70):
        assert parse_in_chunks(text, size) == whole, size


BAD_TEXTS = [
    (b"1\n2\n3 4 x5\n", "t, line 3, column 5: 'x5' is not an integer"),
    (b"1, 2,\n  ,3", "t, line 2, column 3: empty field"),
    (b"   ,3", "t, line 1, column 4: a comma before the first integer"),
    (b"1\n22 333 " + b"9" * 12, "t, line 2, column 8: '999999999999' is out of range"),
    (b"[1,\n 2]\n 3", "t, line 3, column 2: text after the JSON array's ']'"),
    ("1\n22  ü9".encode(), "t, line 2, column 5: 'ü9' is not an integer"),
]


@pytest.mark.parametrize(("text", "message"), BAD_TEXTS)
def test_chunked_parse_keeps_line_and_column(text, message):
    from tarnvale.cli import CliError

    for size in range(1, 40):
        with pytest.raises(CliError) as caught:
            parse_in_chunks(text, size)
        assert str(caught.value).startswith(message), (size, str(caught.value))


def stream_cases():
    values = [0, 1, 127, 128, 2**14, 2**21 + 5, 2**28 + 9, 2**31 - 1, 5, 2**31 - 1]
    yield pytest.param(encode(values[:8]), id="lengths-1-to-5")
    yield pytest.param(encode([5, 2**31 - 1, -(2**31), -(2**31) + 7]), id="negatives-wrap")
    # Overlong varints, one longer than the reader holds at once.
    yield pytest.param(b"\x05" + b"\x81" * 3 + b"\x00" + b"\x80" * 200 + b"\x00\x07", id="overlong")


@pytest.mark.parametrize("stream", list(stream_cases()))
def test_stream_pieces_decode_as_the_whole(stream):
    import io

    from tarnvale import arrays
    from tarnvale._stream import StreamEnd, add_varint_lengths, stream_pieces

    whole = list(arrays.decode(stream))
    for size in list(range(1, 12)) + [64, 1000]:
        values, lengths, end = [], {}, None
        for piece in stream_pieces(io.BytesIO(stream), size):
            if isinstance(piece, StreamEnd):
                end = piece
                continue
            assert piece.position == len(values)
            values += arrays.decode(piece.data, start=values[-1] if values else 0)
            add_varint_lengths(lengths, piece.data)
            if piece.dropped:
                lengths[6] -= 1
                lengths[6 + piece.dropped] = lengths.get(6 + piece.dropped, 0) + 1
        assert values == whole, size
        assert {k: v for k, v in lengths.items() if v} == varint_lengths(stream), size
        assert end == (len(stream), len(whole), None), size


BAD_STREAMS = [
    pytest.param(encode([1, 2, 3, 9, 4, 20]), 4, "the 5th number is 4,294,967,291",
                 id="late-step-down"),
    pytest.param(encode([1, 2, 3]) + b"\x80" * 150, 3, "the stream ends inside a varint (150 bytes",
                 id="long-cut-varint"),
    pytest.param(encode([1, 2, 3, 1]) + encode(list(range(50))) + b"\x81", 58,
                 "the stream ends inside a varint (1 byte", id="cut-end-wins-over-early-overflow"),
    pytest.param(b"\x01" + b"\x80" * 100 + b"\x00" + b"\xff" * 4 + b"\x0f", 102,
                 "the 3rd number is 4,294,967,295", id="offset-after-an-overlong-varint"),
]  # fmt: skip


@pytest.mark.parametrize(("stream", "offset", "fragment"), BAD_STREAMS)
@pytest.mark.parametrize("chunk", ["3", "16", "100000"])
def test_stream_fault_offsets_are_offsets_in_the_whole_file(
    run, tmp_path, stream, offset, fragment, chunk
):
    (tmp_path / "s.bin").write_bytes(stream)
    env = dict(os.environ, TARNVALE_CHUNK_BYTES=chunk)
    for command in ("decode", "inspect"):
        result = run(command, "s.bin", "-o", "out", env=env)
        assert (result.returncode, result.stdout) == (1, b"")
        err = one_error_line(result)
        assert f"s.bin, byte offset {offset}: {fragment}" in err, err
        assert sorted(p.name for p in tmp_path.iterdir()) == ["s.bin"]


def test_chunked_runs_give_the_same_bytes(run, tmp_path):
    ids = demo_ids(20_000, seed=11)
    text = "\n".join(map(str, ids)).encode() + b"\n"
    (tmp_path / "ids.txt").write_bytes(text)
    for chunk in ("5", "4096"):
        env = dict(os.environ, TARNVALE_CHUNK_BYTES=chunk)
        encoded = run("encode", "ids.txt", env=env)
        assert (encoded.returncode, encoded.stderr) == (0, b"")
        assert encoded.stdout == encode(ids)
        (tmp_path / "ids.bin").write_bytes(encoded.stdout)
        decoded = run("decode", "ids.bin", env=env)
        assert (decoded.returncode, decoded.stderr, decoded.stdout) == (0, b"", text)
        info = run("inspect", "--json", "ids.bin", env=env)
        assert info.returncode == 0
        figures = json.loads(info.stdout)
        assert (figures["count"], figures["min"], figures["max"]) == (20_000, ids[0], ids[-1])
        lengths = varint_lengths(encode(ids))
        assert figures["varint_lengths"] == {str(k): v for k, v in lengths.items()}


def test_unsorted_warning_names_the_line_in_a_later_chunk(run):
    text = b"".join(b"%d\n" % i for i in range(0, 3000, 3)) + b"5\n7000\n"
    result = run("encode", input=text, env=dict(os.environ, TARNVALE_CHUNK_BYTES="64"))
    assert result.returncode == 0
    assert result.stdout == encode(list(range(0, 3000, 3)) + [5, 7000])
    assert ("warning: <stdin>, line 1001: 5 is smaller than the value before it (2997)"
            in one_error_line(result))  # fmt: skip


def test_error_in_a_late_chunk_leaves_no_partial_output(run, tmp_path):
    (tmp_path / "out.bin").write_bytes(b"old")
    text = b"1\n" * 5000 + b"2 x\n"
    result = run("encode", "-o", "out.bin", input=text,
                 env=dict(os.environ, TARNVALE_CHUNK_BYTES="100"))  # fmt: skip
    assert result.returncode == 1
    assert "<stdin>, line 5001, column 3: 'x' is not an integer" in one_error_line(result)
    assert (tmp_path / "out.bin").read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.bin"]


# -- the faults a new user met --------------------------------------------------


@pytest.mark.parametrize(("args", "usage"), [
    (["encode", "a", "b"], "usage: python -m tarnvale encode "),
    (["decode", "--json"], "usage: python -m tarnvale decode "),
    (["inspect", "x", "--bogus"], "usage: python -m tarnvale inspect "),
])  # fmt: skip
def test_subcommand_usage_errors_print_the_subcommand_usage(run, args, usage):
    result = run(*args)
    assert result.returncode == 2
    err = result.stderr.decode()
    assert err.startswith(usage), err
    assert f"{usage.split()[-1]}: error: unrecognized arguments: {args[-1]}" in err


def test_empty_output_name_is_named_as_such(run):
    result = run("encode", "-o", "", input=b"1")
    assert result.returncode == 2
    assert "error: argument -o/--output: the file name is empty" in result.stderr.decode()
    assert result.stderr.decode().startswith("usage: python -m tarnvale encode ")


def _without_dac_override():
    # Run as root, the test still meets file permissions: drop the
    # capabilities that bypass them from the child (prctl PR_CAPBSET_DROP
    # of CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH), before it execs.
    if os.geteuid() != 0:
        return
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    for cap in (1, 2):
        if libc.prctl(24, cap, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def test_unwritable_directory_says_so_and_offers_a_way_out(run_child, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    target = locked / "out.bin"
    target.write_bytes(b"old")
    locked.chmod(0o555)
    try:
        refused = run_child("encode", "-o", "locked/out.bin", input=b"1 2 3",
                            preexec_fn=_without_dac_override)  # fmt: skip
        in_place = run_child("encode", "--no-atomic", "-o", "locked/out.bin", input=b"4 5",
                             preexec_fn=_without_dac_override)  # fmt: skip
    finally:
        locked.chmod(0o755)
    assert refused.returncode == 1
    err = one_error_line(refused)
    assert "cannot write locked/out.bin: cannot create a temporary file in" in err
    assert "(Permission denied)" in err
    assert "use --no-atomic to write locked/out.bin in place" in err
    assert "write to standard output and redirect it (> locked/out.bin)" in err
    assert (in_place.returncode, in_place.stderr) == (0, b"")
    assert target.read_bytes() == encode([4, 5])
    assert os.listdir(locked) == ["out.bin"]


def test_unwritable_directory_and_file_offer_no_way_out(run_child, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    (locked / "out.bin").write_bytes(b"old")
    (locked / "out.bin").chmod(0o444)
    locked.chmod(0o555)
    try:
        result = run_child("encode", "-o", "locked/out.bin", input=b"1",
                           preexec_fn=_without_dac_override)  # fmt: skip
    finally:
        locked.chmod(0o755)
    assert result.returncode == 1
    assert one_error_line(result).endswith(
        f"error: cannot write locked/out.bin: cannot create a temporary file in {locked} "
        "to replace it safely (Permission denied)\n"
    )
    assert (locked / "out.bin").read_bytes() == b"old"


def test_an_existing_file_in_a_directory_that_takes_no_temporary_file(run_child):
    # /proc/version exists; the temporary file beside it cannot be made,
    # and the kernel's reason for that (ENOENT) is not the file's own.
    result = run_child(
        "encode", "-o", "/proc/version", input=b"1", preexec_fn=_without_dac_override
    )
    assert result.returncode == 1
    err = one_error_line(result)
    assert err.startswith(
        "python -m tarnvale encode: error: cannot write /proc/version: cannot create a "
        "temporary file in /proc to replace it safely ("
    ), err
    assert err.endswith(")\n") and "--no-atomic" not in err  # the file is read-only too


def test_no_atomic_writes_the_same_file(run, tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old contents, longer than the stream")
    inode = target.stat().st_ino
    result = run("encode", "--no-atomic", "-o", "out.bin", input=b"7 8 9")
    assert (result.returncode, result.stderr) == (0, b"")
    assert target.read_bytes() == encode([7, 8, 9])
    assert target.stat().st_ino == inode


def _read_pty(fd: int) -> bytes:
    """Everything written to a pseudo-terminal until its other side closes."""
    chunks = []
    while True:
        try:
            data = os.read(fd, 4096)
        except OSError:  # EIO: no process holds the other side open any more
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def run_on_pty(args, tmp_path, stdin=subprocess.DEVNULL, env=None, feed=b""):
    """Run the command line with stderr (and stdin, if stdin="pty") on a pseudo-terminal.

    Returns the exit status, standard output and all the terminal showed.
    """
    controller, terminal = pty.openpty()
    try:
        proc = subprocess.Popen(
            [sys.executable, "-P", "-m", "tarnvale", *args],
            stdin=terminal if stdin == "pty" else stdin, stdout=subprocess.PIPE,
            stderr=terminal, cwd=tmp_path, env=env,
        )  # fmt: skip
    finally:
        os.close(terminal)
    screen = []
    # Drained alongside, so that a long display never fills the terminal.
    drainer = threading.Thread(target=lambda: screen.append(_read_pty(controller)), daemon=True)
    drainer.start()
    try:
        if feed:
            os.write(controller, feed)
        try:
            out, _ = proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            pytest.fail(f"{args} did not finish")
        drainer.join(timeout=60)
        assert not drainer.is_alive()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(controller)
    return proc.returncode, out, screen[0]


def test_encode_from_a_terminal_prints_a_hint(tmp_path):
    # Ctrl-D on a line of its own ends the input, as the hint says; no
    # progress display over the typing, even with the threshold at 0.
    code, out, screen = run_on_pty(["encode", "-o", "out.bin"], tmp_path, stdin="pty",
                                   feed=b"3 5\n9\n\x04", env=PROGRESS_ENV)  # fmt: skip
    assert code == 0
    assert out == b""
    assert (tmp_path / "out.bin").read_bytes() == encode([3, 5, 9])
    text = screen.decode().replace("\r\n", "\n")
    assert ("python -m tarnvale encode: reading integers from the terminal; end with Ctrl-D "
            "on a line of its own, or give a FILE (see --help)\n") in text  # fmt: skip
    assert "\x1b[K" not in text


def test_no_hint_when_stdin_is_not_a_terminal(run):
    result = run("encode", input=b"1")
    assert (result.returncode, result.stderr) == (0, b"")


@pytest.fixture
def big_streams(tmp_path):
    ids = list(range(0, 300_000, 3))
    (tmp_path / "ids.txt").write_bytes("\n".join(map(str, ids)).encode())
    (tmp_path / "ids.bin").write_bytes(encode(ids))
    return ids


PROGRESS_ENV = dict(os.environ, TARNVALE_PROGRESS_AFTER="0", TARNVALE_CHUNK_BYTES="4096")


@pytest.mark.parametrize(
    ("args", "shown"),
    [
        (["encode", "ids.txt", "-o", "x.bin"],
         rb"encode: [\d.]+ of 0\.7 MB \(\d+%\), [\d,]+ ids, [\d.]+ M ids/s"),
        (["decode", "ids.bin"], rb"decode: [\d.]+ of 0\.1 MB \(\d+%\), [\d,]+ ids, [\d.]+ M ids/s"),
        (["inspect", "ids.bin"], rb"inspect: [\d.]+ of 0\.1 MB \(\d+%\), [\d,]+ ids, [\d.]+ M ids/s"),
    ],
)  # fmt: skip
def test_progress_shows_on_a_terminal_and_is_cleared(tmp_path, big_streams, args, shown):
    code, out, screen = run_on_pty(args, tmp_path, env=PROGRESS_ENV)
    assert code == 0
    assert re.search(rb"\r" + shown + rb"\x1b\[K", screen), screen[:300]
    assert screen.endswith(b"\r\x1b[K")  # cleared: the last thing written
    assert len(re.findall(rb"\r[a-z]+: ", screen)) >= 2  # redrawn as it goes
    if args[0] == "decode":
        assert out == "".join(f"{i}\n" for i in big_streams).encode()


def test_progress_without_a_known_size_counts_ids(tmp_path, big_streams):
    with open(tmp_path / "ids.bin", "rb") as f:
        code, out, screen = run_on_pty(["decode"], tmp_path, stdin=f, env=dict(
            PROGRESS_ENV, TARNVALE_CHUNK_BYTES="4096"))  # fmt: skip
    assert code == 0
    # A file on stdin still has a size; a pipe has none.
    assert re.search(rb"\rdecode: [\d.]+ of 0\.1 MB", screen)
    proc = subprocess.Popen(["cat", str(tmp_path / "ids.bin")], stdout=subprocess.PIPE)
    try:
        code, out, screen = run_on_pty(["decode"], tmp_path, stdin=proc.stdout, env=PROGRESS_ENV)
    finally:
        proc.stdout.close()
        assert proc.wait(timeout=600) == 0
    assert code == 0
    assert re.search(rb"\rdecode: [\d,]+ ids, [\d.]+ M ids/s\x1b\[K", screen), screen[:300]
    assert screen.endswith(b"\r\x1b[K")


def test_quiet_turns_progress_off(tmp_path, big_streams):
    code, out, screen = run_on_pty(["decode", "--quiet", "ids.bin"], tmp_path, env=PROGRESS_ENV)
    assert (code, screen) == (0, b"")
    assert out.count(b"\n") == len(big_streams)


def test_no_progress_when_stderr_is_not_a_terminal(run, tmp_path, big_streams):
    result = run("decode", "ids.bin", env=PROGRESS_ENV)
    assert (result.returncode, result.stderr) == (0, b"")


def test_short_runs_show_no_progress(tmp_path, big_streams):
    # The default threshold, about a second, is far above this run.
    env = {k: v for k, v in PROGRESS_ENV.items() if k != "TARNVALE_PROGRESS_AFTER"}
    code, out, screen = run_on_pty(["inspect", "ids.bin"], tmp_path, env=env)
    assert (code, screen) == (0, b"")


@pytest.mark.parametrize("command", ["decode", "inspect"])
def test_text_given_to_decode_is_flagged(run, tmp_path, command):
    (tmp_path / "ids.txt").write_bytes(b"12\n34\n")
    result = run(command, "ids.txt")
    assert result.returncode == 0
    assert (
        "warning: ids.txt looks like text (only digits, signs, commas and white space), "
        "not an encoded stream; decoded anyway: was 'encode' meant?"
    ) in one_error_line(result)
    if command == "decode":
        assert result.stdout == "".join(f"{v}\n" for v in decode(b"12\n34\n")).encode()


def test_a_real_stream_is_not_flagged(run):
    result = run("decode", input=encode([1, 5, 9]))
    assert (result.returncode, result.stderr, result.stdout) == (0, b"", b"1\n5\n9\n")


# -- the package ---------------------------------------------------------------


def test_extension_modules_are_attributes_loaded_on_first_use(tmp_path):
    code = """if True:
        import sys
        import tarnvale
        assert "tarnvale.quillseq" not in sys.modules and "tarnvale.arrays" not in sys.modules
        assert {"quillseq", "arrays"} <= set(dir(tarnvale))
        assert tarnvale.quillseq.decode_sorted_integers(b"\\x01\\x01") == [1, 2]
        assert "tarnvale.arrays" not in sys.modules
        assert list(tarnvale.arrays.decode(b"\\x01\\x01")) == [1, 2]
        assert tarnvale.quillseq is sys.modules["tarnvale.quillseq"]
        try:
            tarnvale.nonesuch
        except AttributeError as e:
            assert str(e) == "module 'tarnvale' has no attribute 'nonesuch'", e
        else:
            raise AssertionError("no AttributeError")
        print("ok")
    """
    result = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True,
                            cwd=tmp_path, timeout=600)  # fmt: skip
    assert (result.returncode, result.stdout, result.stderr) == (0, b"ok\n", b"")


def test_a_file_without_separators_is_refused_without_reading_it_all():
    from tarnvale.cli import CliError, TextParser, text_chunks

    reads = []

    def read(n: int) -> bytes:
        reads.append(n)
        return b"" if len(reads) > 1000 else b"ab" * n

    parser = TextParser("t")
    with pytest.raises(CliError, match=r"^t, line 1, column 1: 'abab.*' is not an integer$"):
        for chunk in text_chunks(read, 64):
            parser.parse(chunk)
    assert len(reads) < 1000  # 64 KiB and a little more of the endless token


def test_a_long_run_of_leading_zeros_is_held_whole():
    import io

    from tarnvale.cli import encode_text

    out = []
    text = b"1 " + b"0" * 100_000 + b"2 +" + b"0" * 70_000 + b"3\n"
    assert encode_text(io.BytesIO(text).read, "t", out.append, 64) is None
    assert decode(b"".join(out)) == [1, 2, 3]


# -- the input as the output, signals, closed standard streams ----------------------


@pytest.fixture
def same_file(tmp_path):
    """in.txt and in.qs, a symlink and a hard link to each; their contents."""
    contents = {"in.txt": b"3 5 9\n", "in.qs": encode([3, 5, 9])}
    for name, data in contents.items():
        (tmp_path / name).write_bytes(data)
        (tmp_path / f"link-{name}").symlink_to(name)
        os.link(tmp_path / name, tmp_path / f"hard-{name}")
    return contents


# (how the input is named, how the output is) for a file called `name`.
SPELLINGS = {
    "same-name": (lambda n, d: [n], lambda n, d: ["-o", n, "--no-atomic"]),
    "dot-slash": (lambda n, d: [n], lambda n, d: ["-o", f"./{n}", "--no-atomic"]),
    "absolute": (lambda n, d: [n], lambda n, d: ["-o", f"{d}/{n}", "--no-atomic"]),
    "symlink": (lambda n, d: [f"link-{n}"], lambda n, d: ["-o", n, "--no-atomic"]),
    "hard-link": (lambda n, d: [f"hard-{n}"], lambda n, d: ["-o", n, "--no-atomic"]),
    "stdin": (lambda n, d: [], lambda n, d: ["-o", n, "--no-atomic"]),
    "stdout-appended": (lambda n, d: [n], lambda n, d: []),
}


@pytest.mark.parametrize("spelling", list(SPELLINGS))
@pytest.mark.parametrize(("command", "name"), [("encode", "in.txt"), ("decode", "in.qs"),
                                                ("inspect", "in.qs")])  # fmt: skip
def test_the_input_as_output_written_in_place_is_refused(
    tmp_path, same_file, command, name, spelling
):
    source, target = SPELLINGS[spelling]
    args = [command, *source(name, tmp_path), *target(name, tmp_path)]
    with open(tmp_path / name, "rb") as stdin, open(tmp_path / name, "ab") as appended:
        result = subprocess.run(
            [sys.executable, "-P", "-m", "tarnvale", *args],
            stdin=stdin if spelling == "stdin" else subprocess.DEVNULL,
            stdout=appended if spelling == "stdout-appended" else subprocess.PIPE,
            stderr=subprocess.PIPE, cwd=tmp_path, timeout=120,
        )  # fmt: skip
    assert result.returncode == 1
    what = "standard output" if spelling == "stdout-appended" else args[-2]
    assert one_error_line(result) == (
        f"python -m tarnvale {command}: error: cannot write {what}: "
        "input and output are the same file\n"
    )
    assert (tmp_path / name).read_bytes() == same_file[name]


@pytest.mark.parametrize(("command", "name", "written"), [
    ("encode", "in.txt", encode([3, 5, 9])),
    ("decode", "in.qs", b"3\n5\n9\n"),
])  # fmt: skip
def test_the_input_replaced_by_o_is_read_whole_first(
    run, tmp_path, same_file, command, name, written
):
    result = run(command, f"link-{name}", "-o", name)
    assert (result.returncode, result.stderr) == (0, b"")
    assert (tmp_path / name).read_bytes() == written
    assert (tmp_path / f"link-{name}").is_symlink()


def _default_signals():
    # The child meets the signals as a shell started from a terminal leaves
    # them, whatever this process ignores (nohup, a background job).
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, signal.SIG_DFL)


@pytest.mark.parametrize(("signum", "status", "said"), [
    pytest.param(signal.SIGTERM, -signal.SIGTERM, b"", id="SIGTERM"),
    pytest.param(signal.SIGHUP, -signal.SIGHUP, b"", id="SIGHUP"),
    pytest.param(signal.SIGINT, 130, b"interrupted\n", id="SIGINT"),
])  # fmt: skip
@pytest.mark.parametrize(("command", "data"), [
    ("encode", b"1 2 3\n" * 2000),
    ("decode", encode(list(range(20_000)))),
])  # fmt: skip
def test_a_signal_midway_leaves_no_temporary_file(tmp_path, command, data, signum, status, said):
    (tmp_path / "out").write_bytes(b"old")
    child = subprocess.Popen(
        [sys.executable, "-P", "-m", "tarnvale", command, "-o", "out"],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        cwd=tmp_path, preexec_fn=_default_signals,
    )  # fmt: skip
    with reaped(child) as proc:
        proc.stdin.write(data)  # and more to come: the run waits for it
        proc.stdin.flush()
        for _ in range(1200):
            if any(name.startswith(".out.") for name in os.listdir(tmp_path)):
                break
            time.sleep(0.05)
        else:
            pytest.fail("no temporary file appeared")
        proc.send_signal(signum)
        assert proc.wait(timeout=600) == status
        err = proc.stderr.read()
    assert err == (f"python -m tarnvale {command}: ".encode() + said if said else b"")
    assert sorted(os.listdir(tmp_path)) == ["out"]
    assert (tmp_path / "out").read_bytes() == b"old"


# Ctrl-C lands while the run evaluates a string: as a namedtuple class is
# built, in an import midway. CPython marks a KeyboardInterrupt that leaves
# eval() and, at the exit of `python -m`, ends the process by SIGINT
# whatever the status.
_CTRL_C_IN_EVAL = """
import os, signal, sys
from tarnvale.cli import io, main

read = io._Reader.read
def read_once_interrupted(self, n):
    io._Reader.read = read
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])
    os.kill(os.getpid(), signal.SIGINT)
    eval("signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])")
    return read(self, n)
io._Reader.read = read_once_interrupted
sys.exit(main(["encode", "-o", "out"], prog="tarnvale"))
"""


def test_ctrl_c_inside_an_eval_still_ends_with_status_130(tmp_path):
    (tmp_path / "out").write_bytes(b"old")
    (tmp_path / "ctrl_c_in_eval.py").write_text(_CTRL_C_IN_EVAL)
    # -B: the folder is to hold what the command wrote and nothing else.
    result = subprocess.run(
        [sys.executable, "-B", "-m", "ctrl_c_in_eval"], input=b"1 2 3\n", capture_output=True,
        cwd=tmp_path, preexec_fn=_default_signals, timeout=600,
    )  # fmt: skip
    assert (result.returncode, result.stderr) == (130, b"tarnvale encode: interrupted\n")
    assert sorted(os.listdir(tmp_path)) == ["ctrl_c_in_eval.py", "out"]
    assert (tmp_path / "out").read_bytes() == b"old"


# A signal whose handler runs inside a finalizer: the collector runs them
# between any two bytecodes, and the handler's exception is printed there
# and dropped. The run then waits for input that never comes (its standard
# input stays open) with SIGTERM ignored by the handler: only raising the
# signal's exception again on the wakeup ends it.
_SIGNAL_IN_A_FINALIZER = """
import os, signal, sys
from tarnvale.cli import io, main

class Finalized:
    def __del__(self):
        os.kill(os.getpid(), signal.{name})
        for _ in range(10_000):  # the handler runs at one of these bytecodes
            pass

read = io._Reader.read
def read_after_a_lost_signal(self, n):
    io._Reader.read = read
    Finalized()  # dropped at once
    return read(self, n)
io._Reader.read = read_after_a_lost_signal
sys.exit(main(["decode", "-o", "out"], prog="tarnvale"))
"""


@pytest.mark.parametrize(("name", "status", "said"), [
    pytest.param("SIGTERM", -signal.SIGTERM, b"", id="SIGTERM"),
    pytest.param("SIGINT", 130, b"tarnvale decode: interrupted\n", id="SIGINT"),
])  # fmt: skip
def test_a_signal_lost_in_a_finalizer_still_ends_the_run(tmp_path, name, status, said):
    (tmp_path / "out").write_bytes(b"old")
    (tmp_path / "lost_signal.py").write_text(_SIGNAL_IN_A_FINALIZER.format(name=name))
    child = subprocess.Popen(  # -B: the folder is to hold what the command wrote alone
        [sys.executable, "-B", "-m", "lost_signal"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, cwd=tmp_path, preexec_fn=_default_signals,
    )  # fmt: skip
    with reaped(child) as proc:
        assert proc.wait(timeout=120) == status
        err = proc.stderr.read()
    # The handler did run in the finalizer, and its exception was lost there.
    assert err.startswith(b"Exception ignored in: <function Finalized.__del__"), err
    assert err.endswith(said), err
    assert sorted(os.listdir(tmp_path)) == ["lost_signal.py", "out"]
    assert (tmp_path / "out").read_bytes() == b"old"


def _closing(*fds):
    def close():
        for fd in fds:
            os.close(fd)

    return close


CLOSED_OUT = "error: cannot write standard output: it is closed"
CLOSED_IN = "error: cannot read standard input: it is closed"


@pytest.mark.parametrize(("args", "closed", "status", "message", "made"), [
    pytest.param(["encode", "in.txt"], 1, 1, CLOSED_OUT, None, id="encode>&-"),
    pytest.param(["decode", "in.qs"], 1, 1, CLOSED_OUT, None, id="decode>&-"),
    pytest.param(["inspect", "in.qs"], 1, 1, CLOSED_OUT, None, id="inspect>&-"),
    pytest.param(["demo", "--count", "100", "--repeat", "1"], 1, 1, CLOSED_OUT, None,
                 id="demo>&-"),
    pytest.param(["encode", "-o", "x"], 0, 1, CLOSED_IN, None, id="encode<&-"),
    pytest.param(["decode", "-o", "x"], 0, 1, CLOSED_IN, None, id="decode<&-"),
    pytest.param(["encode", "in.txt", "-o", "x"], 1, 0, None, encode([3, 5, 9]),
                 id="encode-o>&-"),
    pytest.param(["decode", "in.qs", "-o", "x"], 0, 0, None, b"3\n5\n9\n", id="decode-file<&-"),
    pytest.param(["encode", "in.txt", "-o", "x"], 2, 0, None, encode([3, 5, 9]),
                 id="encode-o2>&-"),
    pytest.param(["encode", "unsorted.txt", "-o", "x"], 2, 0, None, encode([9, 5]),
                 id="warning2>&-"),
    pytest.param(["decode", "in.qs", "-o", "x"], 2, 0, None, b"3\n5\n9\n", id="decode-o2>&-"),
])  # fmt: skip
def test_closed_standard_streams(tmp_path, same_file, args, closed, status, message, made):
    (tmp_path / "unsorted.txt").write_bytes(b"9 5")
    streams = {0: subprocess.DEVNULL, 1: subprocess.DEVNULL, 2: subprocess.PIPE}
    if closed == 2:
        streams[2] = subprocess.DEVNULL
    result = subprocess.run(
        [sys.executable, "-P", "-m", "tarnvale", *args],
        stdin=streams[0], stdout=streams[1], stderr=streams[2], cwd=tmp_path, timeout=120,
        preexec_fn=_closing(closed),
    )  # fmt: skip
    assert result.returncode == status
    if message is not None:
        assert one_error_line(result) == f"python -m tarnvale {args[0]}: {message}\n"
    elif closed != 2:
        assert result.stderr == b""
    if made is None:
        assert not (tmp_path / "x").exists()
    else:
        assert (tmp_path / "x").read_bytes() == made
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]


def test_a_warning_with_stderr_closed_stays_out_of_stdout(tmp_path):
    # print() to a closed stderr (None) would go to standard output: into the stream.
    result = subprocess.run(
        [sys.executable, "-P", "-m", "tarnvale", "encode"], input=b"9 5",
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=tmp_path, timeout=120,
        preexec_fn=_closing(2),
    )  # fmt: skip
    assert (result.returncode, result.stdout) == (0, encode([9, 5]))


@pytest.mark.parametrize(("command", "shown"), [
    ("decode", b"5\n6\n16\n"),
    ("inspect", b"integers       3\n"),
])  # fmt: skip
def test_decode_and_inspect_from_a_terminal_print_the_hint_encode_does(tmp_path, command, shown):
    # 05 01 0a: the bytes typed (the newline is part of the stream), then Ctrl-D.
    code, out, screen = run_on_pty([command], tmp_path, stdin="pty", feed=b"\x05\x01\n\x04",
                                   env=PROGRESS_ENV)  # fmt: skip
    assert code == 0
    assert shown in out
    text = screen.decode().replace("\r\n", "\n")
    assert (f"python -m tarnvale {command}: reading an encoded stream from the terminal; end "
            "with Ctrl-D, or give a FILE (see --help)\n") in text  # fmt: skip
    assert "\x1b[K" not in text  # no progress over the typing


# -- inspect's range -------------------------------------------------------------


@pytest.mark.parametrize("values", [
    pytest.param([5, 9, 2**31 - 1], id="sorted-to-the-top"),
    # Steps that wrap around 2**31: the stream decodes, the values are not sorted.
    pytest.param([2147483000, -2147483000, -2147482000, 100], id="one-wrap"),
    pytest.param([2**31 - 10, -(2**31) + 5], id="small-step-over-the-top"),
    pytest.param([0, 2**31 - 1, -2, 2**31 - 3], id="wraps-back-above-the-start"),
    pytest.param(list(range(0, 2**31 - 2**20, 2**20)) + [-(2**31) + 10, 7], id="late-wrap"),
])  # fmt: skip
@pytest.mark.parametrize("chunk", ["1", "5", "100000"])
def test_inspect_range_is_the_least_and_greatest_value(run, tmp_path, values, chunk):
    stream = encode(values)
    assert decode(stream) == values
    (tmp_path / "s.qs").write_bytes(stream)
    result = run("inspect", "--json", "s.qs", env=dict(os.environ, TARNVALE_CHUNK_BYTES=chunk))
    assert result.returncode == 0
    figures = json.loads(result.stdout)
    assert (figures["min"], figures["max"]) == (min(values), max(values))


# -- from the root of a clone ----------------------------------------------------

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_runs_from_the_root_of_the_clone(tmp_path):
    # No -P: the clone's tarnvale/ folder comes first on sys.path, as for a
    # user who runs `python -m tarnvale` where `make demo` left them. No
    # bytecode written into that folder: the installs compare its times.
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for args, data, expected in (
        (["encode"], b"3 5 9", encode([3, 5, 9])),
        (["decode"], encode([3, 5, 9]), b"3\n5\n9\n"),
    ):
        result = subprocess.run([sys.executable, "-m", "tarnvale", *args], input=data,
                                capture_output=True, cwd=ROOT, env=env, timeout=120)  # fmt: skip
        assert (result.returncode, result.stderr, result.stdout) == (0, b"", expected)


@pytest.fixture
def clone(tmp_path):
    """The pure-Python files of a clone, laid out as in one, without a build."""
    for source in (ROOT / "tarnvale").rglob("*.py"):
        target = tmp_path / source.relative_to(ROOT)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(source.read_bytes())
    (tmp_path / "pyproject.toml").write_bytes((ROOT / "pyproject.toml").read_bytes())
    (tmp_path / "src" / "quillseq").mkdir(parents=True)
    return tmp_path


def test_from_a_clone_with_no_install_the_error_says_what_to_run(clone):
    # -S: no site-packages, so no installed tarnvale to fall back on.
    result = subprocess.run([sys.executable, "-S", "-m", "tarnvale", "encode"], input=b"1",
                            capture_output=True, cwd=clone, timeout=120)  # fmt: skip
    assert result.returncode == 1
    assert one_error_line(result) == (
        "python -m tarnvale encode: error: cannot load the extension tarnvale.quillseq: "
        f"the folder {clone}/tarnvale is the source, not a build, and this Python has no "
        "tarnvale installed: run 'make install', then .venv/bin/python -m tarnvale\n"
    )


def _readme_commands(section: str):
    """(command, the lines it prints) of each `$ ` line in a README section."""
    text = (ROOT / "README.md").read_text()
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    for block in re.findall(r"```(?:sh|text)\n(.*?)```", body, re.S):
        commands = re.split(r"^\$ ", block, flags=re.M)[1:]
        for command in commands:
            line, _, shown = command.partition("\n")
            yield line, shown


def test_readme_command_line_examples_work_from_the_clone_root(clone):
    # `python` as after `. .venv/bin/activate`: this interpreter, with its
    # installed tarnvale, run from the clone's root.
    bin_dir = clone / "bin"
    bin_dir.mkdir()
    (bin_dir / "python").write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    (bin_dir / "python").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    ran = 0
    for line, shown in _readme_commands("Command line"):
        result = subprocess.run(["bash", "-c", line], capture_output=True, cwd=clone, env=env,
                                timeout=300)  # fmt: skip
        assert result.returncode == (1 if ": error: " in shown else 0), (line, result.stderr)
        assert (result.stdout + result.stderr).decode() == shown, line
        ran += 1
    assert ran >= 8


def test_only_the_list_function_truncates_floats(run):
    # The list function's conversion (through __int__) is its interface;
    # the buffer function and the command line refuse fractions.
    from array import array

    from tarnvale import arrays

    assert encode([1.9, 2.1, -0.5]) == encode([1, 2, 0])
    with pytest.raises(TypeError):
        arrays.encode(array("d", [1.9, 2.1]))
    result = run("encode", input=b"1.9 2.1")
    assert result.returncode == 1
    assert "<stdin>, line 1, column 1: '1.9' is not an integer" in one_error_line(result)
