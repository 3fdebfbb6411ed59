"""tarnvale.arrays against tarnvale.quillseq on random inputs.

The list module is the oracle: encode() gives its bytes for every buffer of
integers, decode() its values or an exception of the same type for every
byte string. test_arrays_paths.py runs this file again once per SIMD path
(TARNVALE_SIMD in a child process).
"""

import os

import numpy as np
from _constants import INT32_MAX, INT32_MIN
from _examples import property_settings
from hypothesis import given
from hypothesis import strategies as st

from tarnvale import arrays, quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

FAST = property_settings(150)

DTYPES = ["<i1", "<u1", "<i2", "<u2", "<i4", "<u4", "<i8", "<u8"]


def values_of(dtype, max_size=300):
    info = np.iinfo(np.dtype(dtype))
    lo, hi = max(int(info.min), INT32_MIN), min(int(info.max), INT32_MAX)
    return st.lists(st.integers(lo, hi), max_size=max_size)


# Values, their dtype, and how they sit in memory: the step between items
# (negative: reversed) and a byte offset that may misalign them.
layouts = st.sampled_from(DTYPES).flatmap(
    lambda dtype: st.tuples(
        st.just(dtype), values_of(dtype), st.sampled_from([1, 2, 3, -1, -2]), st.integers(0, 7)
    )
)


def laid_out(dtype, values, step, offset):
    """An ndarray holding `values` in that layout."""
    item = np.dtype(dtype).itemsize
    n = len(values) * abs(step)
    raw = bytearray(offset + n * item)
    base = np.frombuffer(raw, dtype=dtype, offset=offset, count=n)
    view = base[::step] if step > 0 else base[::step]
    view[:] = values
    return view


@FAST
@given(layouts)
def test_encode_gives_the_list_modules_bytes(layout):
    dtype, values, step, offset = layout
    arr = laid_out(dtype, values, step, offset)
    assert arr.tolist() == values
    assert arrays.encode(arr) == enc(values)


@FAST
@given(st.lists(st.integers(INT32_MIN, INT32_MAX), max_size=5000))
def test_encode_any_int32_list(values):
    # Unsorted and negative too: the stream is whatever the list module writes.
    assert arrays.encode(np.array(values, dtype=np.int32)) == enc(values)


sorted_sets = st.lists(st.integers(0, INT32_MAX), max_size=3000).map(sorted)
# Close neighbours, as real id sets: one- and two-byte gaps mostly.
dense_sets = st.lists(st.integers(0, 300), max_size=3000).map(
    lambda gaps: np.cumsum(gaps, dtype=np.int64).tolist()
)


@FAST
@given(st.one_of(sorted_sets, dense_sets))
def test_sorted_sets_round_trip(values):
    data = arrays.encode(np.array(values, dtype=np.int64))
    assert data == enc(values)
    assert arrays.decode(data).tolist() == values
    assert arrays.count(data) == len(values)
    out = np.full(len(values) + 1, -9, dtype=np.int64)
    assert arrays.decode(bytearray(data), out=out) == len(values)
    assert out.tolist() == values + [-9]


@FAST
@given(st.one_of(sorted_sets, dense_sets), st.data())
def test_pieces_cut_anywhere_join_to_the_whole(values, data):
    cut = data.draw(st.integers(0, len(values)))
    a, b = values[:cut], values[cut:]
    prev = a[-1] if a else 0
    first = arrays.encode(np.array(a, dtype=np.int32))
    second = arrays.encode(np.array(b, dtype=np.int32), start=prev)
    assert first + second == enc(values)
    assert arrays.decode(first).tolist() + arrays.decode(second, start=prev).tolist() == values


def outcome(function, data):
    try:
        return ("values", list(function(data)))
    except (ValueError, OverflowError) as exc:
        return ("raises", type(exc))


# Random streams: raw bytes, and bytes leaning to the continuation bit so
# that long varints, runs and stored numbers near 2**31 all come up.
varint_bytes = st.lists(
    st.one_of(
        st.integers(0, 0x7F),
        st.integers(0x80, 0xFF),
        st.sampled_from([0x80, 0xFF, 0x08, 0x07, 0x0F]),
    ),
    max_size=2000,
).map(bytes)
streams = st.one_of(st.binary(max_size=2000), varint_bytes)


def check_decode_into(arg, out, want):
    """decode(arg, out=out) gives the list module's outcome `want`; on an
    error `out` (filled with -9 beforehand) is untouched. Gives the count
    written, or None after an error."""
    try:
        n = arrays.decode(arg, out=out)
    except (ValueError, OverflowError) as exc:
        assert want == ("raises", type(exc))
        assert (out == -9).all()
        return None
    assert want == ("values", out[:n].tolist())
    return n


@FAST
@given(streams, st.sampled_from(["bytes", "bytearray", "numpy"]))
def test_random_streams_decode_as_the_list_module(data, kind):
    arg = {
        "bytes": bytes,
        "bytearray": bytearray,
        "numpy": lambda d: np.frombuffer(d, dtype=np.uint8),
    }[kind](data)
    want = outcome(dec, data)
    assert outcome(arrays.decode, arg) == want
    # out=: the same outcome, and out untouched on an error.
    out = np.full(len(data) + 1, -9, dtype=np.int64)
    check_decode_into(arg, out, want)
    # count() refuses only an incomplete stream.
    if data and data[-1] & 0x80:
        assert want == ("raises", ValueError)
    else:
        assert arrays.count(arg) == len(data) - sum(b >> 7 for b in data)


# Streams of up to 64 bytes decode through a path of their own: short ones
# on both sides of that length, into every out= width and alignment.
short_streams = st.one_of(st.binary(min_size=50, max_size=80), varint_bytes.map(lambda d: d[:80]))


@FAST
@given(
    short_streams,
    st.sampled_from(["bytes", "bytearray"]),
    st.sampled_from(["<i4", "<i8"]),
    st.integers(0, 3),
)
def test_short_streams_decode_as_the_list_module(data, kind, dtype, offset):
    arg = bytes(data) if kind == "bytes" else bytearray(data)
    want = outcome(dec, data)
    assert outcome(arrays.decode, arg) == want
    raw = bytearray(offset + 81 * np.dtype(dtype).itemsize)
    out = np.frombuffer(raw, dtype=dtype, offset=offset, count=81)
    out[:] = -9
    n = check_decode_into(arg, out, want)
    if n is not None:
        assert (out[n:] == -9).all()


@FAST
@given(streams, st.integers(INT32_MIN, INT32_MAX))
def test_start_shifts_every_decoded_value(data, start):
    want = outcome(dec, data)
    got = outcome(lambda d: arrays.decode(d, start=start), data)
    if want[0] == "raises":
        assert got == want
    else:
        shifted = [(v + start + 2**31) % 2**32 - 2**31 for v in want[1]]
        assert got == ("values", shifted)


def test_the_path_asked_for_is_the_path_in_use():
    asked = os.environ.get("TARNVALE_SIMD", "")
    if asked not in ("", "best"):
        assert arrays.simd_path() == asked
    else:
        assert arrays.simd_path() == arrays.simd_paths()[-1]
