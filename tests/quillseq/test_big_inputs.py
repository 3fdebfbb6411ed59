"""Lists of ten million elements, through both functions and both encoder
paths. (The stream of more than 2**31 bytes is among the decoder's tests.)

Comparisons are made into a plain bool first: a failing assert must not try
to show the difference between two lists of this size.
"""

import pytest

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

N = 10**7
UP = b"\xff\xff\xff\xff\x07"  # +(2**31 - 1)
DOWN = b"\x81\x80\x80\x80\x08"  # -(2**31 - 1), stored as 2**31 + 1


@pytest.fixture(scope="module")
def close_neighbours():
    return list(range(0, 200 * N, 200))


def test_close_neighbours_round_trip(close_neighbours):
    data = enc(close_neighbours)
    assert len(data) == 1 + 2 * (N - 1)
    same = data == b"\x00" + b"\xc8\x01" * (N - 1)
    assert same
    same = dec(data) == close_neighbours
    assert same


def test_converting_path_gives_the_same_stream(close_neighbours):
    # A float at the very end sends the whole list down the converting path
    # once the exact ints before it have been written.
    values = list(close_neighbours)
    values[-1] = float(values[-1])
    same = enc(values) == b"\x00" + b"\xc8\x01" * (N - 1)
    assert same


def test_stream_outgrowing_its_first_estimate():
    # One byte per element at first, then five: the result grows many times.
    pairs = (N - 1000) // 2
    data = enc(list(range(1000)) + [0, 2**31 - 1] * pairs)
    expected = b"\x00" + b"\x01" * 999 + b"\x99\xf8\xff\xff\x0f" + UP + (DOWN + UP) * (pairs - 1)
    assert len(data) == len(expected)
    same = data == expected
    assert same
    # Stored numbers of 2**31 and more come back as OverflowError, after the
    # whole stream has been read into a result of ten million places.
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        dec(data)


def test_ten_million_repeats_of_a_small_int():
    same = dec(b"\x05" + b"\x00" * (N - 1)) == [5] * N
    assert same
