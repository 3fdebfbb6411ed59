"""The decoder: varint reading, 32-bit summing and its refusals."""

import itertools

import pytest
from _fault_helpers import filled_bytes

from tarnvale import quillseq

dec = quillseq.decode_sorted_integers

INCOMPLETE = "Incomplete varint encountered."
TOO_LARGE = "value too large to convert to int"


def h(text):
    return bytes.fromhex(text)


@pytest.mark.parametrize(
    "stream, expected",
    [
        ("", []),
        ("00", [0]),
        ("05 02 04", [5, 7, 11]),
        ("03 02 04", [3, 5, 9]),
        ("00 00 00", [0, 0, 0]),
        ("AC 02", [300]),
        ("AC 02 01 80 80 01", [300, 301, 16685]),
        ("FF 7F 01", [16383, 16384]),
        ("80 00", [0]),
        ("80 80 80 00 01", [0, 1]),
        ("80 80 80 80 04", [1073741824]),
        ("FF FF FF FF 07", [2147483647]),
        # Of a fifth byte only its low four payload bits count.
        ("FF FF FF FF 77", [2147483647]),
        ("80 80 80 80 70", [0]),
        ("81 80 80 80 F0 00 02", [1, 3]),
        # Sixth and later bytes add nothing, and the varint still ends only
        # at its first byte with bit 7 clear.
        ("81 80 80 80 80 7F", [1]),
        ("80 80 80 80 80 01 02", [0, 2]),
        ("85" + " 80" * 999 + " 00 02", [5, 7]),
        ("80" * 1000 + "05", [0]),
        ("FF FF FF FF 07 01", [2147483647, -2147483648]),
        ("FF FF FF FF 07 FF FF FF FF 07", [2147483647, -2]),
        ("FF FF FF FF 07" + " FF FF FF FF 07" * 3, [2147483647, -2, 2147483645, -4]),
    ],
    ids=lambda v: v[:40] if isinstance(v, str) else None,
)
def test_decodes(stream, expected):
    result = dec(h(stream))
    assert type(result) is list
    assert result == expected
    assert all(type(v) is int for v in result)


@pytest.mark.parametrize(
    "stream, expected",
    [
        (b"\x00" * 5000, [0] * 5000),
        (b"\x07" * 5000, list(range(7, 7 * 5001, 7))),
        (b"\x2a" + b"\x00" * 3000 + b"\x01" * 3000, [42] * 3001 + list(range(43, 43 + 3000))),
        (b"\x7f\x01" * 2000, list(itertools.accumulate([127, 1] * 2000))),
        (b"\x80\x80\x80\x80\x04" * 3, [1073741824, -2147483648, -1073741824]),
        (b"\xff\xff\xff\xff\x03" * 4, [1073741823, 2147483646, -1073741827, -4]),
    ],
    ids=["zeros", "sevens", "repeat-then-step", "two-byte-pairs", "2^30-run", "2^30-1-run"],
)
def test_runs_of_repeated_varints(stream, expected):
    result = dec(stream)
    assert result == expected
    assert [hash(v) for v in result] == [hash(v) for v in expected]
    assert all(type(v) is int for v in result)


@pytest.mark.parametrize(
    "stream, exc_type",
    [
        (b"\x01" * 4000 + b"\x80", ValueError),
        (b"\x00" * 4000 + b"\xff\xff\xff\xff\x0f" + b"\x00" * 4000, OverflowError),
        (b"\x80" * 4000, ValueError),
    ],
    ids=["run-then-cut", "run-then-too-large", "all-continuation"],
)
def test_runs_then_refusal(stream, exc_type):
    with pytest.raises(exc_type):
        dec(stream)


def test_every_call_returns_a_new_list():
    first, second = dec(b""), dec(b"")
    assert first == [] and first is not second
    first.append(1)
    assert dec(b"") == []
    assert dec(b"\x01") is not dec(b"\x01")


@pytest.mark.parametrize(
    "stream, exc_type, message",
    [
        ("80", ValueError, INCOMPLETE),
        ("05 80", ValueError, INCOMPLETE),
        ("01 02 FF FF FF FF", ValueError, INCOMPLETE),
        ("81 80 80 80 80 80", ValueError, INCOMPLETE),
        ("FF FF FF FF 0F", OverflowError, TOO_LARGE),
        ("FF FF FF FF 7F", OverflowError, TOO_LARGE),
        ("80 80 80 80 08", OverflowError, TOO_LARGE),
        ("05 FE FF FF FF 0F", OverflowError, TOO_LARGE),
        ("05 80 80 80 80 08 01", OverflowError, TOO_LARGE),
        # The whole stream is read before any entry is range-tested.
        ("FF FF FF FF 0F 80", ValueError, INCOMPLETE),
        ("00 FF FF FF FF 0F 01 80 80", ValueError, INCOMPLETE),
    ],
)
def test_refusals(stream, exc_type, message):
    with pytest.raises(exc_type) as info:
        dec(h(stream))
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_stream_of_two_gibibytes_and_more():
    n = 2**31 + 2
    data = filled_bytes(n, 0x80, b"\x81", b"\x00\x02\x03\x04")
    try:
        assert len(data) == n
        result = dec(data)
    finally:
        del data
    assert result == [1, 3, 6, 10]
