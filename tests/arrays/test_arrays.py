"""tarnvale.arrays: what each function takes, gives back and refuses.

The list module is the reference for every stream: encode() must give its
bytes, decode() its values. The differential property tests over random
inputs are in test_arrays_differential.py, which also runs once per SIMD
path in a child process.
"""

import array
import ctypes
import inspect
import itertools
import mmap
import pickle
import subprocess
import sys

import numpy as np
import pytest
from _constants import INT32_MAX, INT32_MIN

from tarnvale import arrays, quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

INCOMPLETE = "Incomplete varint encountered."
SAMPLE = [0, 1, 2, 130, 17000, 2**21 + 5, 2**28 + 9, INT32_MAX]


# ---------------------------------------------------------------------------
# encode: item formats, strides, alignment


def extremes(lo, hi):
    """Values of a type's range that fit int32: its ends (clipped), 0 and
    neighbours of the varint length steps."""
    lo, hi = max(lo, INT32_MIN), min(hi, INT32_MAX)
    steps = [0, 1, 127, 128, 16383, 16384, 2**21 - 1, 2**21, 2**28 - 1, 2**28]
    return [lo, hi] + [v for s in steps for v in (s, -s) if lo <= v <= hi]


ARRAY_CODES = ["b", "B", "h", "H", "i", "I", "l", "L", "q", "Q"]
NUMPY_TYPES = [
    "<i1",
    "<u1",
    "<i2",
    "<u2",
    "<i4",
    "<u4",
    "<i8",
    "<u8",
    "=i4",
    "=u8",
    "intc",
    "uintc",
    "int64",
    "uint64",
    "intp",
    "longlong",
]
CTYPES = [
    ctypes.c_int8,
    ctypes.c_uint8,
    ctypes.c_int16,
    ctypes.c_uint16,
    ctypes.c_int32,
    ctypes.c_uint32,
    ctypes.c_long,
    ctypes.c_ulong,
    ctypes.c_int64,
    ctypes.c_uint64,
]


def type_range(kind, size):
    bits = 8 * size
    return (-(2 ** (bits - 1)), 2 ** (bits - 1) - 1) if kind == "signed" else (0, 2**bits - 1)


@pytest.mark.parametrize("code", ARRAY_CODES)
def test_encode_array_of_every_code(code):
    a = array.array(code)
    lo, hi = type_range("signed" if code.islower() else "unsigned", a.itemsize)
    values = extremes(lo, hi)
    assert arrays.encode(array.array(code, values)) == enc(values)


@pytest.mark.parametrize("dtype", NUMPY_TYPES)
def test_encode_numpy_of_every_dtype(dtype):
    info = np.iinfo(np.dtype(dtype))
    values = extremes(int(info.min), int(info.max))
    assert arrays.encode(np.array(values, dtype=dtype)) == enc(values)


@pytest.mark.parametrize("ctype", CTYPES, ids=lambda t: t.__name__)
def test_encode_ctypes_arrays_with_standard_size_formats(ctype):
    # ctypes exports "<i", "<q", "<l" (8 bytes), ...: order prefix and
    # standard sizes.
    size = ctypes.sizeof(ctype)
    signed = ctype(-1).value == -1
    values = extremes(*type_range("signed" if signed else "unsigned", size))
    buf = (ctype * len(values))(*values)
    assert memoryview(buf).format[0] == "<"
    assert arrays.encode(buf) == enc(values)


@pytest.mark.parametrize("code", ["b", "B", "h", "H", "i", "l", "q"])
def test_encode_memoryview_casts_and_slices(code):
    values = [v for v in SAMPLE if v < 2 ** (8 * array.array(code).itemsize - 1)]
    values = values * 3
    mv = memoryview(array.array(code, values).tobytes()).cast(code)
    for piece in (mv, mv[1:], mv[::2], mv[::-1], mv[5::-3], mv[:0]):
        assert arrays.encode(piece) == enc(piece.tolist()), piece


@pytest.mark.parametrize("dtype", ["<i2", "<i4", "<u4", "<i8"])
@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[::2],
        lambda a: a[::-1],
        lambda a: a[1::3],
        lambda a: a[::-7],
        lambda a: a.reshape(-1, 4)[:, 1],
        lambda a: a[:1],
        lambda a: a[:0],
    ],
    ids=["step-2", "reversed", "step-3", "reversed-step-7", "column", "one", "empty"],
)
def test_encode_strided_numpy(dtype, view):
    base = np.arange(0, 40 * 3000, 3, dtype=dtype)  # more than one conversion block
    values = view(base)
    assert arrays.encode(values) == enc(values.tolist())


@pytest.mark.parametrize("offset", [1, 2, 3])
@pytest.mark.parametrize("dtype", ["<i4", "<i8", "<u2"])
def test_encode_misaligned_items(offset, dtype):
    values = np.arange(5000, dtype=dtype) * 7
    raw = bytearray(offset) + values.tobytes()
    misaligned = np.frombuffer(raw, dtype=dtype, offset=offset)
    assert misaligned.ctypes.data % 2 == offset % 2 or offset % 2 == 0
    assert arrays.encode(misaligned) == enc(values.tolist())
    # The same through a memoryview cast of a byte slice.
    if dtype == "<i4":
        assert arrays.encode(memoryview(raw)[offset:].cast("i")) == enc(values.tolist())


@pytest.mark.parametrize(
    "values",
    [
        [],
        [0],
        [INT32_MAX],
        [INT32_MIN],
        [-1],
        [5, 3],
        [INT32_MAX, INT32_MIN],
        [INT32_MIN, INT32_MAX],
        list(range(-5, 5)),
        [7] * 9,
        SAMPLE,
    ],
    ids=repr,
)
def test_encode_negative_unsorted_and_edge_lists_as_the_list_module(values):
    assert arrays.encode(array.array("i", values)) == enc(values)
    assert arrays.encode(np.array(values, dtype=np.int64)) == enc(values)


@pytest.mark.parametrize(
    "values, index, value",
    [
        (array.array("I", [0, 2**31]), 1, 2**31),
        (array.array("I", [2**32 - 1]), 0, 2**32 - 1),
        (array.array("q", [0, 1, INT32_MIN - 1]), 2, INT32_MIN - 1),
        (array.array("q", [INT32_MAX + 1, 2**40]), 0, INT32_MAX + 1),
        (array.array("Q", [5, 2**64 - 1]), 1, 2**64 - 1),
        (np.array([1, 2, -(2**63)], dtype=np.int64), 2, -(2**63)),
        (np.arange(10**5, dtype=np.uint32) * 30000, 71583, 71583 * 30000),
        (np.where(np.arange(20) == 15, 2**31, np.arange(20)).astype(np.int64)[1::2], 7, 2**31),
        (np.where(np.arange(20) == 5, -(2**40), np.arange(20)).astype(np.int64)[::-2], 7, -(2**40)),
    ],
    ids=[
        "I-2**31",
        "I-max",
        "q-below",
        "q-first",
        "Q-max",
        "int64-min",
        "late",
        "strided",
        "reversed",
    ],
)
def test_encode_refuses_a_value_beyond_int32_naming_index_and_value(values, index, value):
    with pytest.raises(OverflowError) as info:
        arrays.encode(values)
    assert str(info.value) == (
        f"encode(): the value at index {index}, {value}, does not fit a signed 32-bit integer"
    )


ACCEPTED = (
    "a one-dimensional buffer of integers (array.array, numpy array, memoryview; "
    "item formats b, B, h, H, i, I, l, L, q, Q in native byte order)"
)


@pytest.mark.parametrize(
    "values, got",
    [
        ([1, 2], "list (for a list use tarnvale.quillseq.encode_sorted_integers)"),
        (
            b"\x01\x02",
            "bytes (a stream is decoded with decode(); for byte values pass memoryview(x))",
        ),
        (
            bytearray(b"\x01"),
            "bytearray (a stream is decoded with decode(); for byte values pass memoryview(x))",
        ),
        (None, "NoneType"),
        ((1, 2), "tuple"),
        (5, "int"),
        ("12", "str"),
        (array.array("d", [1.0]), "array.array with item format 'd'"),
        (array.array("f", [1.0]), "array.array with item format 'f'"),
        (np.zeros(3, dtype=np.float64), "numpy.ndarray with item format 'd'"),
        (np.zeros(3, dtype=bool), "numpy.ndarray with item format '?'"),
        (np.zeros(3, dtype=">i4"), "numpy.ndarray with item format '>i'"),
        (np.zeros(3, dtype=">u8"), "numpy.ndarray with item format '>Q'"),
        (np.zeros((2, 3), dtype=np.int32), "numpy.ndarray with 2 dimensions"),
        (np.int32(5), "numpy.int32 with 0 dimensions"),
        (memoryview(b"ab").cast("c"), "memoryview with item format 'c'"),
        (np.zeros(2, dtype=[("a", "<i4"), ("b", "<i4")]), None),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, str) else None,
)
def test_encode_refuses_what_is_not_a_1d_integer_buffer(values, got):
    with pytest.raises(TypeError) as info:
        arrays.encode(values)
    if got is None:  # a record format: whatever numpy spells, it is named
        assert str(info.value).startswith(
            f"encode() argument must be {ACCEPTED}; got numpy.ndarray with item format "
        )
    else:
        assert str(info.value) == f"encode() argument must be {ACCEPTED}; got {got}"


# ---------------------------------------------------------------------------
# decode: inputs

STREAM = enc(SAMPLE)


def numpy_uint8(data):
    return np.frombuffer(data, dtype=np.uint8)


@pytest.fixture
def mapped(tmp_path):
    """A function: the stream in a file, mapped read-only."""
    handles = []

    def make(data):
        path = tmp_path / f"stream{len(handles)}"
        path.write_bytes(data)
        f = open(path, "rb")
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        handles.append((f, m))
        return m

    yield make
    for f, m in handles:
        m.close()
        f.close()


INPUT_KINDS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "memoryview-slice": lambda d: memoryview(b"\x80\x80" + d + b"\x85")[2:-1],
    "readonly-memoryview": lambda d: memoryview(bytearray(d)).toreadonly(),
    "numpy-uint8": numpy_uint8,
    "numpy-int8": lambda d: np.frombuffer(d, dtype=np.int8),
    "array-B": lambda d: array.array("B", d),
    "bytes-subclass": lambda d: type("B", (bytes,), {})(d),
}


@pytest.mark.parametrize("kind", INPUT_KINDS)
@pytest.mark.parametrize(
    "data",
    [
        b"",
        STREAM,
        b"\x05" + b"\x00" * 9000,
        b"\x81\x80\x80\x80\x80\x7f\x02",
        b"\x01" + b"\x80" * 10000 + b"\x00\x03",
    ],
    ids=["empty", "sample", "long-run", "six-byte-varint", "varint-longer-than-a-piece"],
)
def test_decode_and_count_every_bytes_like_input(kind, data):
    expected = dec(data)
    got = arrays.decode(INPUT_KINDS[kind](data))
    assert type(got) is array.array and got.typecode == "i"
    assert got.tolist() == expected
    assert arrays.count(INPUT_KINDS[kind](data)) == len(expected)


# Streams of up to 64 bytes take a path of their own (one pass over a copy);
# these sit at both sides of that length, with varints of every length,
# a varint longer than five bytes, and a number too large at the very end.
SHORT_STREAMS = {
    "64-one-byte": b"\x01" * 64,
    "65-one-byte": b"\x01" * 65,
    "63-mixed": (b"\x7f\xff\x01\xff\xff\x03\xff\xff\xff\x07\xff\xff\xff\xff\x07" * 4)[:60]
    + b"\x01\x02\x03",
    "64-ends-with-long-varint": b"\x02" * 56 + b"\x81\x80\x80\x80\x80\x80\x80\x00",
    "13-eight-byte-varint": b"\x05\x81\x80\x80\x80\x80\x80\x80\x00\x02\x03\x04\x05",
    "64-too-large-last": b"\x01" * 59 + b"\x80\x80\x80\x80\x08",
    "64-incomplete": b"\x01" * 63 + b"\x80",
}


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "numpy-uint8"])
@pytest.mark.parametrize("data", SHORT_STREAMS.values(), ids=SHORT_STREAMS.keys())
@pytest.mark.parametrize("start", [0, -(2**31)])
def test_short_streams_decode_as_the_list_module_with_and_without_out(kind, data, start):
    try:
        want = [(v + start + 2**31) % 2**32 - 2**31 for v in dec(data)]
    except (ValueError, OverflowError) as exc:
        expected = exc
        for out in (None, np.full(70, -7, dtype=np.int64)):
            with pytest.raises(type(exc)) as info:
                arrays.decode(INPUT_KINDS[kind](data), start=start, out=out)
            if out is not None:
                assert (out == -7).all()
            if isinstance(exc, ValueError):
                assert str(info.value) == str(expected)
            else:
                assert str(info.value) == (
                    "value too large to convert to int: the stored number "
                    f"at byte offset {len(data) - 5} is 2**31 or more"
                )
        return
    assert arrays.decode(INPUT_KINDS[kind](data), start=start).tolist() == want
    assert arrays.count(INPUT_KINDS[kind](data)) == len(want)
    for name in ["array-i", "numpy-int64", "numpy-int32-misaligned", "numpy-int64-misaligned"]:
        out = OUT_KINDS[name](len(want) + 1)
        assert arrays.decode(INPUT_KINDS[kind](data), start=start, out=out) == len(want)
        assert list(out) == want + [-7]
    with pytest.raises(ValueError, match="out needs at least"):
        arrays.decode(INPUT_KINDS[kind](data), out=np.zeros(len(want) - 1, dtype=np.int32))


@pytest.mark.parametrize("gap", [1, 2**28], ids=["one-byte", "five-byte"])
def test_results_of_every_small_length_are_new_arrays_of_exactly_the_values(gap):
    # Results of up to 64 items are copied from a template of their length:
    # each must be a new array, the length asked for, untouched by results
    # before it that were changed.
    for n in range(67):
        values = [(i * gap + 2**31) % 2**32 - 2**31 for i in range(1, n + 1)]
        first = arrays.decode(enc(values))
        for i in range(n):
            first[i] = -5
        second = arrays.decode(enc(values))
        assert second is not first
        assert second.tolist() == values
        assert first.tolist() == [-5] * n


@pytest.mark.parametrize("n", [65, 1000, 70000])
def test_large_results_behave_as_arrays_the_array_module_made(n):
    # Results beyond 64 items get their block directly, not through a
    # repeat: every array operation that allocates, frees, resizes or
    # exports it must work on them as on array('i', values).
    values = [i * 3 + 1 for i in range(n)]
    got = arrays.decode(enc(values))
    made = array.array("i", values)
    assert type(got) is array.array and got.typecode == "i"
    assert got == made and got.tolist() == values
    assert sys.getsizeof(got) == sys.getsizeof(made)
    assert got.buffer_info()[1] == n
    assert bytes(memoryview(got)) == made.tobytes()
    assert pickle.loads(pickle.dumps(got)) == made
    assert got * 2 == made * 2 and got[10:20] == made[10:20]
    with memoryview(got):
        with pytest.raises(BufferError):
            got.append(0)
    got.append(7)
    got.extend(range(5000))
    del got[: n // 2]
    made.append(7)
    made.extend(range(5000))
    del made[: n // 2]
    assert got == made
    got.frombytes(bytes(400))
    assert len(got) == len(made) + 100
    del got[:]
    assert got.tolist() == [] and got.buffer_info()[1] == 0


# int32 items are encoded block by block (1024 values) straight into the
# result while it has room for a block's longest stream, and through a piece
# on the stack near the end: long runs of five-byte gaps, then one-byte ones,
# move that point around.
@pytest.mark.parametrize(
    "values",
    [
        list(range(0, 2000 * 2**28, 2**28))[:2000],
        list(range(3000)),
        [(-1) ** i * (2**30 + i) for i in range(5000)],
        [i * 2**27 for i in range(1500)] + list(range(2**30, 2**30 + 9000)),
        list(range(9000)) + [2**30 + i * 2**26 for i in range(1500)],
    ],
    ids=[
        "five-byte-gaps",
        "one-byte-gaps",
        "alternating-sign",
        "long-then-short",
        "short-then-long",
    ],
)
@pytest.mark.parametrize("start", [0, 12345])
def test_encode_long_int32_arrays_as_the_list_module(values, start):
    values = [(v + 2**31) % 2**32 - 2**31 for v in values]
    shifted = [start] + values
    want = enc(shifted)[len(enc([start])) :]
    assert arrays.encode(array.array("i", values), start=start) == want
    assert arrays.encode(np.array(values, dtype=np.int32), start=start) == want


def after(start, values):
    """The stream of values after `start`, from the list module."""
    return enc([start] + list(values))[len(enc([start])) :]


# Items other than aligned int32 are converted a block (1024 values) at a
# time, both to measure the stream and to write it: each block's first
# difference is from the last value of the block before, the first block's
# from start.
@pytest.mark.parametrize("n", [1025, 2000, 3073])
@pytest.mark.parametrize("start", [0, 999, -(2**31)])
@pytest.mark.parametrize(
    "make",
    [
        lambda v: array.array("q", v),
        lambda v: array.array("h", v),
        lambda v: np.array(v, dtype=np.int64)[::-1][::-1],
        lambda v: memoryview(array.array("i", [0] + v))[1:],
    ],
    ids=["array-q", "array-h", "numpy-int64", "misaligned-int32"],
)
def test_encode_long_converted_arrays_with_start(make, n, start):
    values = list(range(1000, 1000 + n))
    assert arrays.encode(make(values), start=start) == after(start, values)


def test_encode_continues_from_start_across_blocks():
    assert arrays.encode(array.array("q", range(1000, 3000)), start=999) == b"\x01" * 2000


# Streams and values at the edges of the SIMD loops' blocks (64 bytes), steps
# (16 bytes) and tables, decoded and encoded on every path (this file runs
# again under each one, test_arrays_paths.py) against the list module.


def too_large_at(offset):
    return b"\x01" * offset + b"\x80\x80\x80\x80\x08" + b"\x01" * 10


@pytest.mark.parametrize("offset", [0, 59, 60, 61, 62, 63, 64, 100, 123, 126, 127, 128, 200])
@pytest.mark.parametrize("out", [None, np.int32, np.int64])
def test_a_number_too_large_across_a_block_edge(offset, out):
    stream = too_large_at(offset)
    target = None if out is None else np.full(offset + 11, -7, dtype=out)
    with pytest.raises(OverflowError) as info:
        arrays.decode(stream, out=target)
    assert str(info.value) == (
        f"value too large to convert to int: the stored number at byte offset {offset} is 2**31 "
        "or more"
    )
    assert target is None or (target == -7).all()


# Two-byte varints that begin on the last byte of a 16-byte step (the 8th
# byte of a step of pairs), after runs of one-byte varints of several lengths.
STEP_TAILS = [
    bytes([0x81, 1, 1, 1, 1, 1, 1, 0x81, 1, 0x81, 1, 1, 1, 1, 1, 1]),
    bytes([1, 1, 1, 1, 1, 1, 1, 0x81, 1, 1, 1, 1, 1, 1, 1, 0x81, 1]),
    bytes([0x81, 1] * 3 + [1, 0x81, 1, 1, 1, 1, 1, 1, 0x81, 1]),
    bytes([0xFF, 0x7F] * 20),
]


@pytest.mark.parametrize("prefix", [0, 1, 16, 48, 63, 64, 65, 72, 128])
@pytest.mark.parametrize("tail", range(len(STEP_TAILS)))
@pytest.mark.parametrize("after_tail", [0, 1, 16, 70])
def test_streams_at_step_edges_decode_as_the_list_module(prefix, tail, after_tail):
    stream = b"\x01" * prefix + STEP_TAILS[tail] + b"\x02" * after_tail
    expected = dec(stream)
    assert arrays.decode(stream).tolist() == expected
    out = np.zeros(len(expected), dtype=np.int64)
    assert arrays.decode(stream, out=out) == len(expected)
    assert out.tolist() == expected


# Runs of two-byte differences fill every entry of the encoder's pack table
# (one bit a difference, the last entry all of them); the lengths put the
# runs at the ends of the SIMD loops and their tails.
@pytest.mark.parametrize("n", [8, 16, 47, 48, 64, 65, 100, 1024, 1025, 1027, 2049])
@pytest.mark.parametrize(
    "gaps",
    [
        lambda i: 200,
        lambda i: 200 if i % 3 else 5,
        lambda i: 300 * (i % 9 + 1),
        lambda i: 2**21 if i % 5 == 0 else 1,
    ],
    ids=["all-two-byte", "two-in-three", "mixed", "five-in-one"],
)
@pytest.mark.parametrize("kind", ["int32", "int64"])
def test_encode_runs_at_loop_edges_as_the_list_module(n, gaps, kind):
    values = list(itertools.accumulate(gaps(i) for i in range(n)))
    if kind == "int32":
        got = arrays.encode(np.array(values, dtype=np.int32))
    else:
        got = arrays.encode(array.array("q", values))
    assert got == enc(values)


def test_decode_a_memory_mapped_file(mapped):
    first, second = enc([1, 300]), enc([4, 5])
    m = mapped(first + second)
    assert arrays.decode(m).tolist() == [1, 300, 304, 305]
    assert arrays.count(m) == 4
    # Streams side by side in one file, each decoded through a slice.
    view = memoryview(m)
    assert arrays.decode(view[len(first) :]).tolist() == [4, 5]
    view.release()


DATA_ACCEPTED = (
    "a contiguous bytes-like object (bytes, bytearray, memoryview, mmap, numpy uint8 array)"
)


@pytest.mark.parametrize("function", ["decode", "count"])
@pytest.mark.parametrize(
    "data, got",
    [
        (None, "NoneType"),
        ("\x01", "str"),
        ([1, 2], "list"),
        (1, "int"),
        (memoryview(b"\x01\x02\x03\x04")[::2], "non-contiguous memoryview"),
        (np.zeros(8, dtype=np.uint8)[::2], "non-contiguous numpy.ndarray"),
        (
            array.array("i", [1]),
            "array.array with item format 'i' (cast it to bytes with memoryview(x).cast('B'))",
        ),
        (
            np.zeros(2, dtype=np.uint16),
            "numpy.ndarray with item format 'H' (cast it to bytes with memoryview(x).cast('B'))",
        ),
    ],
    ids=[
        "None",
        "str",
        "list",
        "int",
        "strided-memoryview",
        "strided-numpy",
        "array-i",
        "numpy-uint16",
    ],
)
def test_decode_and_count_refuse_what_is_not_a_contiguous_byte_buffer(function, data, got):
    with pytest.raises(TypeError) as info:
        getattr(arrays, function)(data)
    assert str(info.value) == f"{function}() argument must be {DATA_ACCEPTED}; got {got}"


@pytest.mark.parametrize(
    "data, exc_type, message",
    [
        (b"\x80", ValueError, INCOMPLETE),
        (b"\x05\x80\x80", ValueError, INCOMPLETE),
        (b"\xff\xff\xff\xff\x0f", OverflowError, 0),
        (b"\x05\x01\xfe\xff\xff\xff\x0f\x01", OverflowError, 2),
        # The fifth byte's bit 3 is bit 31; the thousands of bytes after it add nothing.
        (b"\x05\x80\x80\x80\x80\x88" + b"\x80" * 9000 + b"\x00", OverflowError, 1),
        (b"\x05\x00" * 5000 + b"\x80\x80\x80\x80\x08", OverflowError, 10000),
        # The incomplete stream wins over a stored number that is too large.
        (b"\xff\xff\xff\xff\x0f\x80", ValueError, INCOMPLETE),
    ],
    ids=["lone", "after-a-value", "first", "later", "long-varint", "late", "incomplete-wins"],
)
@pytest.mark.parametrize("kind", ["bytes", "bytearray", "numpy-uint8"])
def test_decode_refuses_streams_as_the_list_module(data, exc_type, message, kind):
    with pytest.raises(exc_type) as expected:
        dec(data)
    with pytest.raises(exc_type) as info:
        arrays.decode(INPUT_KINDS[kind](data))
    if exc_type is ValueError:
        assert str(info.value) == str(expected.value) == message
    else:
        assert str(info.value) == (
            f"value too large to convert to int: the stored number at "
            f"byte offset {message} is 2**31 or more"
        )


def test_count_refuses_only_an_incomplete_stream():
    assert arrays.count(b"\xff\xff\xff\xff\x0f\x05") == 2  # no range test
    for data in (b"\x80", b"\x01\x02\xff"):
        with pytest.raises(ValueError, match=f"^{INCOMPLETE}$"):
            arrays.count(data)


def test_decode_wraps_around_as_the_list_module():
    data = b"\xff\xff\xff\xff\x07\x01\xff\xff\xff\xff\x07"  # INT32_MAX, then +1, then +MAX
    assert arrays.decode(data).tolist() == dec(data) == [INT32_MAX, INT32_MIN, -1]


# ---------------------------------------------------------------------------
# decode: out=

OUT_KINDS = {
    "array-i": lambda n: array.array("i", [-7] * n),
    "array-l": lambda n: array.array("l", [-7] * n),
    "array-q": lambda n: array.array("q", [-7] * n),
    "numpy-int32": lambda n: np.full(n, -7, dtype=np.int32),
    "numpy-int64": lambda n: np.full(n, -7, dtype=np.int64),
    "numpy-intc": lambda n: np.full(n, -7, dtype=np.intc),
    "numpy-longlong": lambda n: np.full(n, -7, dtype=np.longlong),
    "numpy-view": lambda n: np.full(n + 4, -7, dtype=np.int64)[2 : n + 2],
    "numpy-int32-misaligned": lambda n: np.frombuffer(
        bytearray(1) + np.full(n, -7, dtype=np.int32).tobytes(), dtype=np.int32, offset=1
    ),
    "numpy-int64-misaligned": lambda n: np.frombuffer(
        bytearray(4) + np.full(n, -7, dtype=np.int64).tobytes(), dtype=np.int64, offset=4
    ),
    "ctypes-int32": lambda n: (ctypes.c_int32 * n)(*([-7] * n)),
    "ctypes-long": lambda n: (ctypes.c_long * n)(*([-7] * n)),
    "numpy-column-of-one": lambda n: (
        np.full((n, 3), -7, dtype=np.int64)[:, 0] if n <= 1 else np.full(n, -7, dtype=np.int64)
    ),
}


def items(out):
    return list(out)


@pytest.mark.parametrize("kind", OUT_KINDS)
@pytest.mark.parametrize("data_kind", ["bytes", "bytearray"])
@pytest.mark.parametrize("spare", [0, 3])
def test_decode_into_out_fills_the_first_items_and_returns_the_count(kind, data_kind, spare):
    values = [3, 9, 300, INT32_MAX - 5]
    data = enc(values)
    out = OUT_KINDS[kind](len(values) + spare)
    assert arrays.decode(INPUT_KINDS[data_kind](data), out=out) == len(values)
    assert items(out) == values + [-7] * spare


@pytest.mark.parametrize(
    "kind", ["numpy-int32", "numpy-int64", "numpy-int32-misaligned", "numpy-int64-misaligned"]
)
@pytest.mark.parametrize("data_kind", ["bytes", "bytearray"])
def test_decode_into_out_long_streams_and_negative_values(kind, data_kind):
    # Past several pieces of the copying path, values of both signs.
    values = list(range(INT32_MAX - 20000 * 300, INT32_MAX, 300)) + [INT32_MIN, -5, -1]
    data = enc(values)
    out = OUT_KINDS[kind](len(values))
    assert arrays.decode(INPUT_KINDS[data_kind](data), out=out) == len(values)
    assert out.tolist() == values


def test_decode_out_none_is_no_out():
    assert arrays.decode(STREAM, out=None).tolist() == SAMPLE


@pytest.mark.parametrize("kind", ["array-i", "numpy-int64", "numpy-int32-misaligned"])
@pytest.mark.parametrize(
    "data, size, exc_type, message",
    [
        (
            enc([1, 2, 3]),
            2,
            ValueError,
            "decode(): out has room for 2 items, the stream holds 3: out needs at least 3 items",
        ),
        (
            enc([1]),
            0,
            ValueError,
            "decode(): out has room for 0 items, the stream holds 1: out needs at least 1 items",
        ),
        (enc([1, 2]) + b"\x80", 5, ValueError, INCOMPLETE),
        # incomplete wins over an out that is too small
        (enc([1, 2]) + b"\x80", 0, ValueError, INCOMPLETE),
        (
            enc([1, 2, 3]) + b"\xff\xff\xff\xff\x0f",
            9,
            OverflowError,
            "value too large to convert to int: the stored number at byte offset 3 is 2**31 or "
            "more",
        ),
        # a too-large number late in the stream: nothing before it is written either
        (
            enc(list(range(0, 30000, 3))) + b"\xfe\xff\xff\xff\x0f",
            20000,
            OverflowError,
            "value too large to convert to int: the stored number at byte offset 10000 is 2**31 "
            "or more",
        ),
    ],
    ids=["too-small", "empty-out", "incomplete", "incomplete-wins", "too-large", "too-large-late"],
)
@pytest.mark.parametrize("data_kind", ["bytes", "bytearray"])
def test_decode_errors_leave_out_as_it_was(kind, data, size, exc_type, message, data_kind):
    out = OUT_KINDS[kind](size)
    before = items(out)
    with pytest.raises(exc_type) as info:
        arrays.decode(INPUT_KINDS[data_kind](data), out=out)
    assert str(info.value) == message
    assert items(out) == before


OUT_ACCEPTED = (
    "a writable one-dimensional contiguous buffer of signed 32- or 64-bit integers "
    "(array 'i', 'l' or 'q', numpy int32 or int64)"
)


@pytest.mark.parametrize(
    "out, got",
    [
        ([0, 0], "list"),
        (b"\x00" * 8, "read-only bytes"),
        (np.zeros(4, dtype=np.int32)[::2], "non-contiguous numpy.ndarray"),
        (np.zeros((2, 2), dtype=np.int32), "numpy.ndarray with 2 dimensions"),
        (array.array("I", [0] * 4), "array.array with item format 'I'"),
        (array.array("h", [0] * 4), "array.array with item format 'h'"),
        (array.array("d", [0] * 4), "array.array with item format 'd'"),
        (bytearray(16), "bytearray with item format 'B'"),
        (np.zeros(4, dtype=">i4"), "numpy.ndarray with item format '>i'"),
        (np.zeros(4, dtype=np.uint64), "numpy.ndarray with item format 'L'"),
        (memoryview(array.array("i", [0] * 4)).toreadonly(), "read-only memoryview"),
        (1, "int"),
    ],
    ids=[
        "list",
        "bytes",
        "strided",
        "2-D",
        "unsigned",
        "int16",
        "float",
        "bytearray",
        "big-endian",
        "uint64",
        "read-only",
        "int",
    ],
)
def test_decode_refuses_an_out_that_cannot_hold_the_values(out, got):
    with pytest.raises(TypeError) as info:
        arrays.decode(STREAM, out=out)
    assert str(info.value) == f"decode() argument 'out' must be {OUT_ACCEPTED}; got {got}"


def test_decode_refuses_a_read_only_numpy_out():
    out = np.zeros(10, dtype=np.int32)
    out.flags.writeable = False
    with pytest.raises(TypeError, match="got read-only numpy.ndarray$"):
        arrays.decode(STREAM, out=out)
    assert not out.any()


# A short stream into a numpy out= reads the array's header instead of
# exporting it: the header must be read afresh on every call, and every array
# that is not a plain writable contiguous one must still get the export's
# outcome.


def test_decode_into_numpy_out_follows_the_array_between_calls():
    out = np.full(5, -7, dtype=np.int32)
    assert arrays.decode(enc([1, 2, 3]), out=out) == 3
    assert out.tolist() == [1, 2, 3, -7, -7]
    out.resize(2, refcheck=False)
    with pytest.raises(
        ValueError, match="^decode\\(\\): out has room for 2 items, the stream holds 3"
    ):
        arrays.decode(enc([4, 5, 6]), out=out)
    assert out.tolist() == [1, 2]
    out.resize(6, refcheck=False)
    out[:] = -7
    assert arrays.decode(enc([4, 5, 6]), out=out) == 3
    assert out.tolist() == [4, 5, 6, -7, -7, -7]
    out.flags.writeable = False
    with pytest.raises(TypeError, match="got read-only numpy.ndarray$"):
        arrays.decode(enc([7]), out=out)
    assert out.tolist() == [4, 5, 6, -7, -7, -7]


def test_decode_into_numpy_out_views_and_subclasses():
    base = np.full(8, -7, dtype=np.int64)
    assert arrays.decode(enc([9, 10]), out=base[3:6]) == 2
    assert base.tolist() == [-7, -7, -7, 9, 10, -7, -7, -7]
    with pytest.raises(TypeError, match="got non-contiguous numpy.ndarray$"):
        arrays.decode(enc([1]), out=base[::-1])

    class Sub(np.ndarray):
        pass

    sub = np.full(3, -7, dtype=np.int32).view(Sub)
    assert arrays.decode(enc([1, 2]), out=sub) == 2
    assert sub.tolist() == [1, 2, -7]
    assert arrays.decode(b"", out=np.zeros(0, dtype=np.int32)) == 0


def test_decode_into_numpy_out_when_the_first_array_seen_is_refused(tmp_path):
    # The header is checked against an export of the first ndarray a
    # process passes as out=, whatever it is; refused ones must not spoil it.
    script = tmp_path / "first.py"
    script.write_text(
        "import numpy as np\n"
        "from tarnvale import arrays, quillseq\n"
        "data = quillseq.encode_sorted_integers([3, 4, 5])\n"
        "for out in (np.zeros((2, 2), np.int32), np.zeros(3, np.float64),\n"
        "            np.zeros(2, np.int32)):\n"
        "    try:\n"
        "        arrays.decode(data, out=out)\n"
        "    except (TypeError, ValueError) as e:\n"
        "        print(type(e).__name__, e)\n"
        "out = np.zeros(4, np.int64)\n"
        "print(arrays.decode(data, out=out), out.tolist())\n"
    )
    done = subprocess.run(
        [sys.executable, "-P", str(script)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert (
        lines[0]
        == f"TypeError decode() argument 'out' must be {OUT_ACCEPTED}; got numpy.ndarray with 2 dimensions"
    )
    assert (
        lines[1]
        == f"TypeError decode() argument 'out' must be {OUT_ACCEPTED}; got numpy.ndarray with item format 'd'"
    )
    assert lines[2] == (
        "ValueError decode(): out has room for 2 items, the stream holds 3: out "
        "needs at least 3 items"
    )
    assert lines[3:] == ["3 [3, 4, 5, 0]"]


def test_decode_into_numpy_out_of_another_width_after_the_first_array_seen(tmp_path):
    # Only the first ndarray is checked against its export: each later one's
    # item size must still come from its own dtype (int64 is numpy's long
    # here), one item long too, where no stride tells the width.
    script = tmp_path / "widths.py"
    script.write_text(
        "import numpy as np\n"
        "from tarnvale import arrays\n"
        "print(arrays.decode(b'\\x01', out=np.zeros(1, np.int32)))\n"
        "for dtype in (np.int64, np.longlong, np.intc, np.int64):\n"
        "    out = np.full(1, -1, dtype)\n"
        "    arrays.decode(b'\\x05', out=out)\n"
        "    print(np.dtype(dtype).itemsize, out.tolist())\n"
    )
    done = subprocess.run(
        [sys.executable, "-P", str(script)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["1", "8 [5]", "8 [5]", "4 [5]", "8 [5]"]


# decode(data, out=) where data lies in out's memory (one buffer viewed as
# bytes and as integers, to decode in place): the values take 4 or 8 bytes
# where their varints took 1 to 5, so a careless decode overwrites stream it
# has not read yet. Every placement must give, byte for byte, what the same
# stream elsewhere gives.


def ones(n):
    return b"\x01" + b"\x00" * (n - 1)  # the stream of [1] * n


OVERLAPS = {
    # (stream, out dtype, out items, where the stream starts in out, in bytes)
    "ones-8192-at-start": (ones(8192), np.int32, 8192, 0),
    "counting-5000-at-start": (enc(list(range(1, 5001))), np.int32, 5000, 0),
    "counting-20000-at-start": (enc(list(range(1, 20001))), np.int64, 20000, 0),
    "gaps-of-300-in-the-middle": (enc(list(range(0, 300 * 6000, 300))), np.int32, 9000, 7001),
    "ones-at-the-end": (ones(6000), np.int64, 6000, 8 * 6000 - 6000),
    "short-at-start": (enc([3, 9, 300, 70000]), np.int32, 4, 0),
    "short-overlapping-the-end": (enc(list(range(1, 41))), np.int32, 40, 130),
}


def stream_in_out(stream, dtype, n, offset):
    """An out of n items holding the stream's bytes from byte `offset` on (and
    past its end, if they reach it), and a uint8 view of those bytes."""
    base = np.full(n + len(stream), -7, dtype=dtype)
    raw = base.view(np.uint8)
    raw[offset : offset + len(stream)] = np.frombuffer(stream, np.uint8)
    return base[:n], raw[offset : offset + len(stream)]


@pytest.mark.parametrize("case", OVERLAPS)
@pytest.mark.parametrize("start", [0, -12345])
def test_decode_into_out_that_holds_the_stream(case, start):
    stream, dtype, n, offset = OVERLAPS[case]
    out, data = stream_in_out(stream, dtype, n, offset)
    expected = out.copy()  # the same bytes before the call, the stream elsewhere
    count = arrays.decode(bytes(stream), start=start, out=expected)
    assert expected[:count].tolist() == [v + start for v in dec(stream)]
    assert arrays.decode(data, start=start, out=out) == count
    assert out.tobytes() == expected.tobytes()


@pytest.mark.parametrize("length", [16, 9000])
@pytest.mark.parametrize("offset", [0, 1, 4], ids=["same-start", "misaligned", "inside"])
def test_decode_into_out_that_lies_in_the_stream(length, offset):
    # Out is a part of the stream's own bytearray, aligned or not.
    stream = ones(length)
    buf = bytearray(stream) + bytearray(4 * length + 4)
    out = np.frombuffer(buf, np.int32, count=length, offset=offset)
    with memoryview(buf) as view:
        assert arrays.decode(view[:length], out=out) == length
    assert out.tolist() == [1] * length


@pytest.mark.parametrize(
    "stream, exc_type, message",
    [
        (
            ones(6000) + b"\xff\xff\xff\xff\x0f",
            OverflowError,
            "value too large to convert to int: the stored number at byte offset 6000 is 2**31 or "
            "more",
        ),
        (ones(6000) + b"\x80", ValueError, INCOMPLETE),
        (
            ones(6000),
            ValueError,
            "decode(): out has room for 5999 items, the stream holds 6000: out needs at least 6000 "
            "items",
        ),
    ],
    ids=["too-large", "incomplete", "too-small"],
)
def test_decode_errors_leave_out_that_holds_the_stream_as_it_was(stream, exc_type, message):
    out, data = stream_in_out(stream, np.int32, 5999, 0)
    before = out.tobytes()
    with pytest.raises(exc_type) as info:
        arrays.decode(data, out=out)
    assert str(info.value) == message
    assert out.tobytes() == before


# numpy's datetime64 and timedelta64 arrays fail their buffer export with
# ValueError, as does a released memoryview: each is a buffer that the module
# refuses, with its own message and the exporter's error as the cause.

VALUES_ACCEPTED = (
    "a one-dimensional buffer of integers (array.array, numpy array, memoryview; "
    "item formats b, B, h, H, i, I, l, L, q, Q in native byte order)"
)
STREAM_ACCEPTED = (
    "a contiguous bytes-like object (bytes, bytearray, memoryview, mmap, numpy uint8 array)"
)


def released():
    view = memoryview(bytearray(800))
    view.release()
    return view


FAILING_EXPORTS = {
    "datetime64": (
        lambda: np.zeros(100, dtype="M8[s]"),
        "numpy.ndarray",
        "cannot include dtype 'M' in a buffer",
    ),
    "timedelta64": (
        lambda: np.zeros(100, dtype="m8[ns]"),
        "numpy.ndarray",
        "cannot include dtype 'm' in a buffer",
    ),
    "released-memoryview": (
        released,
        "memoryview",
        "operation forbidden on released memoryview object",
    ),
}


@pytest.mark.parametrize("exporter", FAILING_EXPORTS)
@pytest.mark.parametrize(
    "call, what",
    [
        (lambda x: arrays.encode(x), f"encode() argument must be {VALUES_ACCEPTED}"),
        (lambda x: arrays.decode(x), f"decode() argument must be {STREAM_ACCEPTED}"),
        (lambda x: arrays.count(x), f"count() argument must be {STREAM_ACCEPTED}"),
        (
            lambda x: arrays.decode(b"\x01\x02", out=x),
            "decode() argument 'out' must be " + OUT_ACCEPTED,
        ),
        (
            lambda x: arrays.decode(b"\x01" * 100, out=x),
            "decode() argument 'out' must be " + OUT_ACCEPTED,
        ),
    ],
    ids=["encode", "decode", "count", "short-stream-out", "long-stream-out"],
)
def test_buffers_whose_export_fails_are_refused_with_type_error(call, what, exporter):
    make, type_name, cause = FAILING_EXPORTS[exporter]
    with pytest.raises(TypeError) as info:
        call(make())
    assert str(info.value) == f"{what}; got {type_name} whose buffer export failed: {cause}"
    assert type(info.value.__cause__) is ValueError and str(info.value.__cause__) == cause


def test_decoded_array_gives_numpy_a_zero_copy_view():
    result = arrays.decode(STREAM)
    view = np.frombuffer(result, np.int32)
    assert view.tolist() == SAMPLE
    result[0] = 99
    assert view[0] == 99


# ---------------------------------------------------------------------------
# start=: streams in pieces

PIECES = [0, 5, 5, 130, 131, 20000, 2**21, 2**28 + 1, INT32_MAX - 1, INT32_MAX]


def test_encode_with_start_continues_a_stream():
    a, b = PIECES[:4], PIECES[4:]
    joined = arrays.encode(array.array("i", a)) + arrays.encode(array.array("i", b), start=a[-1])
    assert joined == enc(PIECES)


@pytest.mark.parametrize("cut", range(len(PIECES) + 1))
def test_pieces_cut_anywhere_join_to_the_whole(cut):
    a, b = PIECES[:cut], PIECES[cut:]
    prev = a[-1] if a else 0
    first = arrays.encode(np.array(a, dtype=np.int64))
    second = arrays.encode(np.array(b, dtype=np.int64), start=prev)
    assert first + second == enc(PIECES)
    # Decoding the second piece from the last value of the first.
    assert arrays.decode(first).tolist() == a
    assert arrays.decode(second, start=prev).tolist() == b
    out = np.zeros(len(b), dtype=np.int64)
    assert arrays.decode(bytearray(second), start=prev, out=out) == len(b)
    assert out.tolist() == b


def test_start_wraps_around_in_32_bits():
    # INT32_MIN is 1 after INT32_MAX; -5 is 2**31 - 5 after INT32_MIN.
    data = arrays.encode(array.array("i", [INT32_MIN, -5]), start=INT32_MAX)
    assert data == enc([1, 2**31 - 4])
    assert arrays.decode(data, start=INT32_MAX).tolist() == [INT32_MIN, -5]
    assert arrays.decode(b"\x01\x01", start=-3).tolist() == [-2, -1]


@pytest.mark.parametrize(
    "start, exc_type, message",
    [
        (2**31, OverflowError, "argument 'start' must fit a signed 32-bit integer, not 2147483648"),
        (
            -(2**31) - 1,
            OverflowError,
            "argument 'start' must fit a signed 32-bit integer, not -2147483649",
        ),
        (2**80, OverflowError, f"argument 'start' must fit a signed 32-bit integer, not {2**80}"),
        (1.0, TypeError, "argument 'start' must be int, not float"),
        ("1", TypeError, "argument 'start' must be int, not str"),
        (None, TypeError, "argument 'start' must be int, not NoneType"),
    ],
)
@pytest.mark.parametrize("function", ["encode", "decode"])
def test_start_must_be_an_int32(function, start, exc_type, message):
    arg = array.array("i", [1]) if function == "encode" else b"\x01"
    with pytest.raises(exc_type) as info:
        getattr(arrays, function)(arg, start=start)
    assert str(info.value) == f"{function}() {message}"


@pytest.mark.parametrize("start", [True, np.int64(7), np.int32(-3)], ids=repr)
def test_start_takes_any_integer_with_index(start):
    assert arrays.decode(b"\x01", start=start).tolist() == [int(start) + 1]
    assert arrays.encode(array.array("i", [int(start) + 1]), start=start) == b"\x01"


# ---------------------------------------------------------------------------
# Binding and the module


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: arrays.encode(), "encode() missing required argument 'values' (pos 1)"),
        (lambda: arrays.decode(), "decode() missing required argument 'data' (pos 1)"),
        (lambda: arrays.count(), "count() missing required argument 'data' (pos 1)"),
        (
            lambda: arrays.encode(array.array("i"), 0),
            "encode() takes exactly one positional argument (2 given)",
        ),
        (
            lambda: arrays.decode(b"", 0, None),
            "decode() takes exactly one positional argument (3 given)",
        ),
        (lambda: arrays.count(b"", b""), "count() takes exactly one positional argument (2 given)"),
        (
            lambda: arrays.encode(values=array.array("i")),
            "encode() got some positional-only arguments passed as keyword arguments: 'values'",
        ),
        (
            lambda: arrays.decode(data=b""),
            "decode() got some positional-only arguments passed as keyword arguments: 'data'",
        ),
        (
            lambda: arrays.decode(b"", data=b""),
            "decode() got some positional-only arguments passed as keyword arguments: 'data'",
        ),
        (
            lambda: arrays.encode(array.array("i"), out=None),
            "encode() got an unexpected keyword argument 'out'",
        ),
        (lambda: arrays.decode(b"", stop=1), "decode() got an unexpected keyword argument 'stop'"),
        (lambda: arrays.count(data=b""), "tarnvale.arrays.count() takes no keyword arguments"),
        (lambda: arrays.simd_path(1), "tarnvale.arrays.simd_path() takes no arguments (1 given)"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_built_at_run_time_bind_by_value():
    name = "".join(["st", "art"])  # not the interned string
    assert arrays.decode(b"\x01", **{name: 4}).tolist() == [5]
    assert arrays.decode(b"\x01", **{"o" + "ut": None}, start=1).tolist() == [2]


def test_signatures_and_docstrings():
    assert str(inspect.signature(arrays.encode)) == "(values, /, *, start=0)"
    assert str(inspect.signature(arrays.decode)) == "(data, /, *, start=0, out=None)"
    assert str(inspect.signature(arrays.count)) == "(data, /)"
    assert str(inspect.signature(arrays.simd_path)) == "()"
    for f in (arrays.encode, arrays.decode, arrays.count, arrays.simd_path, arrays.simd_paths):
        assert f.__doc__ and f.__module__ == "tarnvale.arrays"
    assert "array.array('i')" in arrays.__doc__
    # Every exception a call can raise from a changing buffer is documented.
    for f in (arrays.encode, arrays.decode):
        doc = " ".join(f.__doc__.split())
        assert "RuntimeError" in doc
        assert f'"{f.__name__}(): the buffer changed while it was being read"' in doc


def test_simd_path_is_one_the_cpu_runs():
    paths = arrays.simd_paths()
    assert paths[0] == "scalar"
    assert arrays.simd_path() in paths
