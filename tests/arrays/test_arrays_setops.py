"""intersect, union and difference of tarnvale.arrays (and their counts)
against a Python model: sorted(set(...)) of the inputs' values.

Inputs are streams and integer arrays of every kind the functions take,
mixed in one call. test_arrays_paths.py runs this file again once per SIMD
path (TARNVALE_SIMD in a child process).
"""

import array
import mmap
import threading
from pathlib import Path

import numpy as np
import pytest
from _examples import property_settings
from hypothesis import given
from hypothesis import strategies as st

from tarnvale import arrays

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
FAST = property_settings(200)
PIECE = 4096  # values a piece holds (and stream bytes a window holds)

OPS = {
    "intersect": (arrays.intersect, arrays.intersect_count),
    "union": (arrays.union, arrays.union_count),
    "difference": (arrays.difference, arrays.difference_count),
}


def model(op, lists):
    sets = [set(v) for v in lists]
    if op == "intersect":
        result = set.intersection(*sets)
    elif op == "union":
        result = set.union(*sets)
    else:
        result = sets[0].difference(*sets[1:])
    return sorted(result)


# ---------------------------------------------------------------------------
# The kinds of input: a name, whether it holds the values as a stream, and
# the values it can hold (lo, hi).


def as_numpy_strided(values, dtype):
    base = np.zeros(2 * len(values), dtype=dtype)
    base[::2] = values
    return base[::2]


def as_misaligned_int32(values):
    raw = bytearray(1 + 4 * len(values))
    view = np.frombuffer(raw, dtype=np.int32, offset=1, count=len(values))
    view[:] = values
    return view


STREAM_KINDS = {
    "bytes": lambda v: arrays.encode(array.array("q", v)),
    "bytearray": lambda v: bytearray(arrays.encode(array.array("q", v))),
    "memoryview": lambda v: memoryview(b"pad" + arrays.encode(array.array("q", v)))[3:],
    "numpy-uint8": lambda v: np.frombuffer(arrays.encode(array.array("q", v)), np.uint8),
    "numpy-int8": lambda v: np.frombuffer(arrays.encode(array.array("q", v)), np.int8),
}
# (kind, make, lo, hi)
ARRAY_KINDS = {
    "array-i": (lambda v: array.array("i", v), INT32_MIN, INT32_MAX),
    "array-q": (lambda v: array.array("q", v), INT32_MIN, INT32_MAX),
    "array-h": (lambda v: array.array("h", v), -(2**15), 2**15 - 1),
    "array-H": (lambda v: array.array("H", v), 0, 2**16 - 1),
    "array-I": (lambda v: array.array("I", v), 0, INT32_MAX),
    "array-L": (lambda v: array.array("L", v), 0, INT32_MAX),
    "array-Q": (lambda v: array.array("Q", v), 0, INT32_MAX),
    "numpy-int32": (lambda v: np.array(v, dtype=np.int32), INT32_MIN, INT32_MAX),
    "numpy-int64-strided": (lambda v: as_numpy_strided(v, np.int64), INT32_MIN, INT32_MAX),
    "numpy-int32-reversed": (
        lambda v: np.array(v[::-1], dtype=np.int32)[::-1],
        INT32_MIN,
        INT32_MAX,
    ),
    "numpy-int32-misaligned": (as_misaligned_int32, INT32_MIN, INT32_MAX),
}
KINDS = sorted(STREAM_KINDS) + sorted(ARRAY_KINDS)


def make_input(kind, values):
    if kind in STREAM_KINDS:
        return STREAM_KINDS[kind](values)
    return ARRAY_KINDS[kind][0](values)


def range_of(kind):
    # A stream holds values from 0 on: its first is stored as itself.
    if kind in STREAM_KINDS:
        return 0, INT32_MAX
    return ARRAY_KINDS[kind][1:]


def sorted_lists(lo, hi):
    spread = st.integers(lo, hi)
    near = st.integers(max(lo, -50), min(hi, 200))
    ends = st.sampled_from([v for v in (lo, lo + 1, 0, 1, hi - 1, hi) if lo <= v <= hi])
    return st.one_of(
        st.lists(spread, max_size=60),
        st.lists(near, max_size=300),  # many shared values, duplicates
        st.lists(ends, max_size=8),  # both ends of the range
        st.lists(near, min_size=1, max_size=1),
        near.flatmap(lambda v: st.lists(st.just(v), min_size=1, max_size=50)),  # all equal
    ).map(sorted)


@st.composite
def calls(draw, min_inputs=1, max_inputs=16):
    n = draw(st.integers(min_inputs, max_inputs))
    kinds = [draw(st.sampled_from(KINDS)) for _ in range(n)]
    lists = [draw(sorted_lists(*range_of(k))) for k in kinds]
    return kinds, lists


def assert_every_form(op, kinds, lists):
    full, count = OPS[op]
    expected = model(op, lists)
    inputs = [make_input(k, v) for k, v in zip(kinds, lists)]
    result = full(*inputs)
    assert type(result) is array.array and result.typecode == "i"
    assert result.tolist() == expected
    assert count(*inputs) == len(expected)
    assert full(*inputs, as_stream=True) == arrays.encode(array.array("q", expected))
    out = np.full(len(expected) + 3, -9, dtype=np.int64)
    assert full(*inputs, out=out) == len(expected)
    assert out[: len(expected)].tolist() == expected and (out[len(expected) :] == -9).all()


@FAST
@given(st.sampled_from(sorted(OPS)), calls())
def test_random_inputs_of_every_kind_match_the_model(op, call):
    kinds, lists = call
    assert_every_form(op, kinds, lists)


@FAST
@given(st.sampled_from(sorted(OPS)), calls(min_inputs=2, max_inputs=5), st.data())
def test_inputs_longer_than_a_piece_match_the_model(op, call, data):
    # Each list stretched past one or two pieces, so steps stop and refill
    # at the ends of pieces, with runs of repeats across those ends.
    kinds, lists = call
    long_lists = []
    for kind, values in zip(kinds, lists):
        lo, hi = range_of(kind)
        lo, hi = max(lo, -30000), min(hi, 30000)
        size = data.draw(st.sampled_from([PIECE - 1, PIECE, PIECE + 1, 2 * PIECE + 7, 3 * PIECE]))
        step = data.draw(st.integers(0, 4))
        first = data.draw(st.integers(lo, max(lo, hi - step * size)))
        long_lists.append(sorted(values + [min(hi, first + step * (i // 3)) for i in range(size)]))
    assert_every_form(op, kinds, long_lists)


def spread(n, start, step):
    return list(range(start, start + n * step, step))


# (name, lists): shapes worth naming; each runs with every input a stream,
# every input an array, and the two kinds alternating.
SHAPES = {
    "all empty": [[], [], []],
    "one empty": [spread(5000, 0, 3), [], spread(100, 0, 7)],
    "single values": [[7], [7], [7, 8]],
    "all equal": [[5] * 9000, [5] * 3, [5] * 4097],
    "repeats across pieces": [[1] * 5000 + [2] * 5000, [2] * 4100 + [3], [0] + [1] * 8200, [2]],
    "disjoint ranges": [spread(9000, 0, 1), spread(9000, 20000, 1), spread(9000, 40000, 1)],
    "subset": [spread(20000, 0, 2), spread(2000, 100, 4), spread(40000, 0, 1)],
    "sizes 10^4 apart": [spread(3, 5000, 5000), spread(30000, 0, 1), spread(30001, 0, 1)],
    "one large, many small": [spread(50000, 0, 3)] + [spread(5, 3 * k, 999) for k in range(15)],
    "interleaved": [spread(10000, k, 16) for k in range(16)],
    # A long intersection of several: its pieces end at different values
    # in each input, so the rounds stop at each input's piece end in turn.
    "many matches across pieces": [
        spread(30000, 0, 1),
        spread(15000, 0, 2),
        [0] * 5000 + spread(10000, 0, 3),
        spread(13000, 0, 2),
    ],
    "both ends of int32": [[0, 1, INT32_MAX - 1, INT32_MAX], [INT32_MAX], [0, INT32_MAX]],
    # A union of several goes window by window (2**16 values): dense runs
    # across the ends of windows and of pieces, windows of a few values
    # between dense ones (merged instead), the last window of int32.
    "dense across windows": [
        spread(30000, 2**16 - 20000, 3),
        spread(40000, 2**17 - 50000, 2),
        spread(9000, 2**16 - 1, 5),
    ],
    "sparse and dense windows in turn": [
        spread(150, 0, 3 * 2**16 + 1),
        [v for k in range(0, 40, 2) for v in range(3 * k * 2**16, 3 * k * 2**16 + 1000)],
        spread(60, 5, 5 * 2**16),
    ],
    "dense in the last window": [
        spread(20000, INT32_MAX - 3 * 19999, 3),
        spread(10000, INT32_MAX - 9999, 1),
        spread(3000, INT32_MAX - 2**16 - 7 * 2999, 7),
    ],
}


LAYOUTS = {
    "streams": ["bytes", "numpy-uint8"],
    "arrays": ["numpy-int32", "array-q"],
    # read where they are, whole (an intersection through the core's
    # intersection of many; the others as with the arrays above)
    "int32 arrays": ["numpy-int32", "array-i"],
    "alternating": ["bytearray", "numpy-int64-strided"],
}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(
    ("op", "layout"),
    [
        (op, layout)
        for op in sorted(OPS)
        for layout in LAYOUTS
        if op == "intersect" or layout != "int32 arrays"
    ],
)
def test_shapes(op, shape, layout):
    lists = SHAPES[shape]
    kinds = LAYOUTS[layout]
    assert_every_form(op, [kinds[i % 2] for i in range(len(lists))], lists)
    # and each input first in turn (the order the work visits them in)
    for first in range(1, len(lists)):
        turned = lists[first:] + lists[:first]
        assert_every_form(op, [kinds[i % 2] for i in range(len(lists))], turned)


NEGATIVE = {
    "ends": [
        [INT32_MIN, -1, 0, INT32_MAX],
        [INT32_MIN, INT32_MIN, 5, INT32_MAX],
        [INT32_MIN + 1, -1, INT32_MAX - 1],
    ],
    # dense across the window that ends at -1 and the first of int32
    "dense around 0 and the bottom": [
        spread(30000, -45000, 3),
        spread(9000, INT32_MIN, 2) + spread(20000, -20000, 2),
        spread(5000, INT32_MIN + 1, 7) + spread(4000, -3, 1),
    ],
}


@pytest.mark.parametrize("case", NEGATIVE)
@pytest.mark.parametrize("op", sorted(OPS))
def test_negative_values_and_the_int32_ends_in_arrays(op, case):
    assert_every_form(op, ["array-i", "numpy-int64-strided", "array-q"], NEGATIVE[case])


def test_the_worked_examples():
    a = arrays.encode(array.array("i", [1, 3, 5, 7, 9]))
    b = arrays.encode(array.array("i", [3, 4, 5, 9]))
    c = array.array("i", [9])
    assert arrays.difference(arrays.intersect(a, b), c).tolist() == [3, 5]
    assert arrays.union(a, b).tolist() == [1, 3, 4, 5, 7, 9]
    assert arrays.union(a, b, as_stream=True) == b"\x01\x02\x01\x01\x02\x02"
    assert arrays.intersect_count(a, b, c) == 1
    assert arrays.difference_count(a) == 5


def test_the_readme_example_runs():
    text = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = text[text.index("**Set operations.**") :]
    code = section[
        section.index("```python\n") + 10 : section.index("```\n", section.index("```python"))
    ]
    assert "arrays.difference(arrays.intersect(" in code
    exec(code, {"array": array.array, "arrays": arrays})  # its asserts are the checks


def test_an_mmap_is_a_stream(tmp_path):
    path = tmp_path / "s"
    path.write_bytes(arrays.encode(array.array("i", range(0, 30000, 3))))
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert arrays.intersect(m, array.array("i", range(0, 30000, 5))).tolist() == list(
            range(0, 30000, 15)
        )


# ---------------------------------------------------------------------------
# Stream results: encoded a block of values at a time (three pieces for up
# to three inputs, a piece per input beyond), carrying the last value.

BLOCK = 3 * PIECE


def even_steps(n, far):
    """n even values from 0 on, steps of 2 but of 2**22 (a 4-byte stored
    number) into each index in `far`."""
    steps = np.full(n, 2, dtype=np.int64)
    steps[0] = 0
    steps[[i for i in far if 0 < i < n]] = 2**22
    return np.cumsum(steps)


def inputs_giving(op, r, k):
    """k lists whose `op` is r (even values): odd values around it."""
    if op == "union":
        return [r[t::k] for t in range(k)]
    if op == "intersect":
        return [np.sort(np.concatenate([r, r[t::k] + 1])) for t in range(k)]
    return [np.sort(np.concatenate([r, r + 1]))] + [r[t :: k - 1] + 1 for t in range(k - 1)]


@pytest.mark.parametrize("size", [BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK + 1])
@pytest.mark.parametrize(
    "kinds", [["bytes", "bytes"], ["numpy-int32", "numpy-int32"], ["bytearray", "array-q", "bytes"]]
)
@pytest.mark.parametrize("op", sorted(OPS))
def test_stream_results_across_the_ends_of_blocks(op, kinds, size):
    # Far steps straddle the result's end and each block's end: a block
    # ending before, on and after a value whose stored number is long.
    far = [size - 2, size - 1, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK, 2 * BLOCK + 1]
    r = even_steps(size, far)
    lists = [v.tolist() for v in inputs_giving(op, r, len(kinds))]
    assert_every_form(op, kinds, lists)


@pytest.mark.parametrize("op", sorted(OPS))
def test_a_stream_result_of_megabytes(op):
    # 1.2 million values, two stored numbers of 4 bytes among them: the
    # buffer grows many times and is joined a megabyte at a time.
    r = even_steps(1_200_000, [5, 1_100_000])
    inputs = [arrays.encode(v) for v in inputs_giving(op, r, 2)]
    assert OPS[op][0](*inputs, as_stream=True) == arrays.encode(r)


# Two aligned int32 arrays with a stream result: the core's work over the
# whole arrays, a block of the result at a time. (operations, first,
# second) whose result crosses the ends of blocks in each stage of the work.
PAIR_PARTS = {
    # sizes 32 times apart or more: galloping, over blocks checked ahead
    "skewed": (
        ["intersect", "difference"],
        spread(BLOCK + 9, 0, 40),
        spread(40 * (BLOCK + 9), 0, 1),
    ),
    "skewed, the larger first": (
        ["intersect"],
        spread(40 * (BLOCK + 9), 0, 1),
        spread(BLOCK + 9, 3, 40),
    ),
    # one input ends early: the rest of the other, over several blocks
    "the rest of the second": (["union"], spread(50, 0, 7), spread(2 * BLOCK + 3, 1, 1)),
    "the rest of the first": (
        ["union", "difference"],
        spread(2 * BLOCK + 3, 1, 1),
        spread(50, 0, 7),
    ),
    # each value three times, so repeats straddle the ends of blocks
    "repeats": (
        sorted(OPS),
        sorted(spread(BLOCK + 2, 0, 1) * 3),
        sorted(spread(BLOCK + 2, 0, 2) * 3),
    ),
}


@pytest.mark.parametrize(
    ("op", "case"), [(op, case) for case, (ops, *_) in PAIR_PARTS.items() for op in ops]
)
def test_a_stream_result_of_two_int32_arrays_in_blocks(op, case):
    _, first, second = PAIR_PARTS[case]
    assert_every_form(op, ["numpy-int32", "array-i"], [first, second])


def test_a_union_of_several_read_a_whole_window_at_a_time():
    # Six inputs whose pieces end inside one window of 2**16 values: the
    # window holds more than the block, and is read back beside it.
    lists = [list(range(t, 6 * 12000, 6)) for t in range(6)]
    expected = list(range(6 * 12000))
    streams = [arrays.encode(array.array("i", v)) for v in lists]
    assert arrays.union(*streams, as_stream=True) == arrays.encode(array.array("i", expected))
    assert arrays.union(*streams).tolist() == expected


# ---------------------------------------------------------------------------
# Inputs out of order: ValueError naming the argument (from 1) and the index


def unsorted_message(function, argument, index, value, before):
    return (
        f"{function}() argument {argument} is not sorted: its value at index {index}, "
        f"{value}, is below the one before it, {before}"
    )


# (the bad list, its index, value and predecessor)
UNSORTED = {
    "second value": ([5, 4, 9], 1, 4, 5),
    "last value": (list(range(100)) + [50], 100, 50, 99),
    "second piece": (
        list(range(PIECE + 10)) + [3] + list(range(PIECE + 10, PIECE + 20)),
        PIECE + 10,
        3,
        PIECE + 9,
    ),
    "first value of a piece": (
        list(range(PIECE)) + [0] + list(range(PIECE, PIECE + 5)),
        PIECE,
        0,
        PIECE - 1,
    ),
}


@pytest.mark.parametrize("kind", ["bytes", "numpy-int32", "array-q", "numpy-int32-misaligned"])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
@pytest.mark.parametrize("case", UNSORTED)
@pytest.mark.parametrize("op", sorted(OPS))
def test_an_input_out_of_order_is_named(op, case, where, kind):
    bad, index, value, before = UNSORTED[case]
    if kind == "bytes":
        # A stream goes down only by wrapping: a stored number below 2**31
        # that carries the running sum past 2**31 - 1.
        value = before + INT32_MAX - 2**32
        bad_input = arrays.encode(array.array("q", bad[:index])) + arrays.encode(
            array.array("q", [value]), start=before
        )
    else:
        bad_input = make_input(kind, bad)
    good = [make_input("bytes", list(range(0, 20000, 2))), make_input("numpy-int32", [1, 5, 99])]
    inputs = {
        "first": [bad_input] + good,
        "middle": good[:1] + [bad_input] + good[1:],
        "last": good + [bad_input],
    }[where]
    argument = {"first": 1, "middle": 2, "last": 3}[where]
    full, count = OPS[op]
    for call, name in ((full, op), (count, f"{op}_count")):
        with pytest.raises(ValueError) as info:
            call(*inputs)
        assert str(info.value) == unsorted_message(name, argument, index, value, before)


@pytest.mark.parametrize("start", [10, PIECE - 40, 2 * PIECE + 5])
@pytest.mark.parametrize("op", sorted(OPS))
def test_a_stream_that_wraps_and_climbs_back_is_named(op, start):
    # The sum wraps below zero, then two more numbers carry it above the
    # value before the wrap: the piece ends in order with the values around
    # it, and the wrapped value is still the one named.
    before = start + 99
    wrapped = before + INT32_MAX - 2**32
    tail = [wrapped, before - 2, before + 5, before + 6]
    stream = arrays.encode(array.array("q", range(100, 100 + start))) + arrays.encode(
        array.array("q", tail), start=before
    )
    assert arrays.decode(stream).tolist()[start - 1 :] == [before] + tail
    good = make_input("numpy-int32", list(range(0, 3 * PIECE, 3)))
    full, count = OPS[op]
    for call, name in ((full, op), (count, f"{op}_count")):
        with pytest.raises(ValueError) as info:
            call(good, stream)
        assert str(info.value) == unsorted_message(name, 2, start, wrapped, before)


# Two lists, either or both out of order (the first fault of each at
# another depth), against each other; then three or more (their
# intersection goes through the core's intersection of many).
ARRAY_FAULTS = {
    "first": ([1, 3, 2] + list(range(4, 9000)), list(range(0, 9000, 2))),
    "second, past a piece": (list(range(0, 20000, 3)), list(range(PIECE + 9)) + [5] + [PIECE + 20]),
    "both, the second earlier": (
        list(range(3 * PIECE)) + [0],
        list(range(0, 2 * PIECE, 2)) + [1] + [2 * PIECE],
    ),
    "both, the first earlier": (list(range(50)) + [7] + list(range(50, 9000)), [4, 2]),
    "both at their last value": (list(range(PIECE)) + [3], list(range(2 * PIECE)) + [1]),
    # past the first blocks of a stream result (the intersection and the
    # union hold more than a block of values before it)
    "first, after blocks of the result": (
        list(range(2 * BLOCK + 5)) + [7] + list(range(2 * BLOCK + 5, 2 * BLOCK + 40)),
        list(range(0, 3 * BLOCK)),
    ),
    "second, at the end of a block": (
        list(range(0, 3 * BLOCK, 3)),
        list(range(BLOCK)) + [0, BLOCK + 1],
    ),
    "the smallest of four, past a block of it": (
        list(range(0, 30000, 2)),
        list(range(5000)) + [9] + list(range(5000, 9000)),
        list(range(40000)),
        list(range(0, 30000, 3)),
    ),
    "two of three, the larger earlier": (
        list(range(PIECE + 50)) + [1] + list(range(PIECE + 50, PIECE + 60)),
        list(range(0, 60000, 2))[:100] + [-3] + list(range(200, 60000, 2)),
        list(range(60000)),
    ),
    "the largest, at its end": ([1, 2, 3], list(range(9000)), list(range(20000)) + [5]),
    # the pieces read the sparse one's fault before the smallest's: that is
    # the one named, though the smallest's comes first in the intersection
    "two of three, one far ahead": (
        list(range(4500)) + [0] + list(range(4501, 10000)),
        list(range(0, 10**6, 50))[:100] + [1] + list(range(5050, 10**6, 50)),
        list(range(0, 10**6, 10)),
    ),
}


@pytest.mark.parametrize("case", ARRAY_FAULTS)
@pytest.mark.parametrize("op", sorted(OPS))
def test_int32_arrays_name_the_fault_the_pieces_name(op, case):
    # Aligned int32 arrays go to the core's whole-input functions, whose
    # merges check order as they merge; the fault named is the one named
    # when the same values come in 64-bit arrays (converted a piece at a
    # time). A stream result of two takes the merges a block at a time:
    # the same fault.
    lists = ARRAY_FAULTS[case]
    full, count = OPS[op]
    for call, name, form in (
        (full, op, {}),
        (full, op, {"as_stream": True}),
        (count, f"{op}_count", {}),
    ):
        messages = []
        for kind in ("numpy-int32", "array-q"):
            with pytest.raises(ValueError) as info:
                call(*[make_input(kind, v) for v in lists], **form)
            messages.append(str(info.value))
        assert messages[0] == messages[1]
        assert messages[0].startswith(f"{name}() argument ")


@pytest.mark.parametrize("op", sorted(OPS))
def test_an_input_not_needed_for_the_result_is_still_checked(op):
    # Nothing is left after the first two inputs (empty intersection,
    # everything removed), yet the last input's order is checked.
    inputs = [
        array.array("i", [1, 2]),
        array.array("i", [5, 6] if op == "intersect" else [1, 2]),
        array.array("i", [9, 3]),
    ]
    with pytest.raises(ValueError, match=r"argument 3 is not sorted: its value at index 1, 3,"):
        OPS[op][0](*inputs)


# ---------------------------------------------------------------------------
# Malformed streams: decode's errors, with the argument named

INCOMPLETE = b"\x05\x01\x80"
TOO_LARGE = b"\x05\x01\xff\xff\xff\xff\x0f\x01"  # the number at byte offset 2 is 2**32 - 1


@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("op", sorted(OPS))
def test_malformed_streams_at_every_position(op, position):
    good = [arrays.encode(array.array("i", range(k, 9000, 7))) for k in range(3)]
    full, count = OPS[op]
    for call, name in ((full, op), (count, f"{op}_count")):
        inputs = good[:position] + [INCOMPLETE] + good[position:]
        with pytest.raises(ValueError) as info:
            call(*inputs)
        assert (
            str(info.value) == f"{name}() argument {position + 1}: Incomplete varint encountered."
        )
        inputs = good[:position] + [bytearray(TOO_LARGE)] + good[position:]
        with pytest.raises(OverflowError) as info:
            call(*inputs)
        assert str(info.value) == (
            f"{name}() argument {position + 1}: value too large to convert to int: the stored "
            "number at byte offset 2 is 2**31 or more"
        )


def test_an_incomplete_stream_is_found_before_any_other_error():
    # An unsorted array and a number too large come first in the call, the
    # incomplete stream last: the incomplete one is named.
    with pytest.raises(ValueError, match=r"^union\(\) argument 3: Incomplete varint"):
        arrays.union(array.array("i", [2, 1]), TOO_LARGE, INCOMPLETE)


def test_a_long_varint_beyond_a_window():
    # A varint longer than a piece of bytes: its number is in its first five
    # bytes, as decode reads it.
    long = b"\x83" + b"\x80" * (3 * PIECE) + b"\x00" + b"\x02"
    assert arrays.decode(long).tolist() == [3, 5]
    assert arrays.union(long, array.array("i", [4])).tolist() == [3, 4, 5]
    assert arrays.intersect(bytearray(long), b"\x05").tolist() == [5]
    big = b"\xff\xff\xff\xff" + b"\x8f" + b"\x80" * (2 * PIECE) + b"\x00"
    with pytest.raises(OverflowError, match="argument 2: value too large.*byte offset 0 "):
        arrays.union(b"", big)


@pytest.mark.parametrize("op", sorted(OPS))
def test_array_values_outside_int32(op):
    full, _ = OPS[op]
    with pytest.raises(OverflowError) as info:
        full(array.array("i", [1]), array.array("q", [1, 2**31]))
    assert str(info.value) == (
        f"{op}() argument 2: the value at index 1, 2147483648, does not fit a signed 32-bit integer"
    )
    with pytest.raises(OverflowError) as info:
        full(np.array([0, 2**64 - 1], dtype=np.uint64))
    assert str(info.value) == (
        f"{op}() argument 1: the value at index 1, 18446744073709551615, "
        "does not fit a signed 32-bit integer"
    )
    with pytest.raises(OverflowError, match="index 5000, -2147483649,"):
        full(np.array(list(range(-5000, 0)) + [-(2**31) - 1], dtype=np.int64)[::-1][::-1])


# ---------------------------------------------------------------------------
# out=


def test_out_too_small_says_what_it_needs_and_stays_as_it_was():
    out = array.array("i", [-1, -2])
    with pytest.raises(ValueError) as info:
        arrays.union(array.array("i", [1, 2]), b"\x03", out=out)
    assert str(info.value) == (
        "union(): out has room for 2 items, the result holds 3: out needs at least 3 items"
    )
    assert out.tolist() == [-1, -2]


@pytest.mark.parametrize(
    "make",
    [
        lambda n: array.array("i", [-1] * n),
        lambda n: np.full(n, -1, dtype=np.int64),
        lambda n: array.array("q", [-1] * n),
        lambda n: np.frombuffer(bytearray(4 * n + 1), dtype=np.int32, offset=1, count=n),
    ],
    ids=["array-i", "numpy-int64", "array-q", "misaligned-int32"],
)
@pytest.mark.parametrize("room", ["exact", "bound", "more"])
def test_out_of_every_kind_and_size(make, room):
    a, b = list(range(0, 100, 2)), list(range(0, 100, 3))
    expected = sorted(set(a) | set(b))
    n = {"exact": len(expected), "bound": len(a) + len(b), "more": len(a) + len(b) + 5}[room]
    out = make(n)
    out[len(expected) :] = (
        array.array(out.typecode, [-1] * (n - len(expected)))
        if isinstance(out, array.array)
        else -1
    )
    assert arrays.union(array.array("i", a), arrays.encode(array.array("i", b)), out=out) == len(
        expected
    )
    assert list(out[: len(expected)]) == expected
    assert list(out[len(expected) :]) == [-1] * (n - len(expected))


def test_out_over_an_input_reads_the_input_as_it_was():
    # out is one of the inputs: every value read is the one it held before
    # the call.
    values = np.arange(0, 3 * 10000, 3, dtype=np.int32)
    other = np.arange(0, 3 * 10000, 2, dtype=np.int32)
    expected = sorted(set(values.tolist()) | set(other.tolist()))
    # out holds the largest possible result, so nothing else asks for a
    # block of its own: only the shared memory does
    big = np.zeros(len(values) + len(other), dtype=np.int32)
    big[: len(values)] = values
    assert arrays.union(big[: len(values)], other, out=big) == len(expected)
    assert big[: len(expected)].tolist() == expected
    assert (big[len(expected) :] == 0).all()
    a = np.arange(20000, dtype=np.int32)
    assert arrays.difference(a, np.arange(0, 20000, 2, dtype=np.int32), out=a) == 10000
    assert a[:10000].tolist() == list(range(1, 20000, 2))
    assert a[10000:].tolist() == list(range(10000, 20000))


def test_an_error_from_an_input_leaves_a_staged_out_as_it_was():
    out = array.array("q", [-1] * 10)  # int64: staged
    with pytest.raises(ValueError, match="not sorted"):
        arrays.union(array.array("i", [1, 2, 3]), array.array("i", [5, 4]), out=out)
    assert out.tolist() == [-1] * 10


@pytest.mark.parametrize(
    "out, message",
    [
        (array.array("h", [0] * 4), "got array.array with item format 'h'"),
        (np.zeros(4, dtype=np.uint32), "got numpy.ndarray with item format 'I'"),
        (bytes(16), "got read-only bytes"),
        (np.zeros((2, 2), dtype=np.int32), "got numpy.ndarray with 2 dimensions"),
        (np.zeros(8, dtype=np.int32)[::2], "got non-contiguous numpy.ndarray"),
        ([0, 0], "got list"),
    ],
)
def test_out_that_is_refused(out, message):
    with pytest.raises(TypeError) as info:
        arrays.intersect(b"\x01", out=out)
    assert str(info.value).startswith("intersect() argument 'out' must be a writable")
    assert str(info.value).endswith(message)


def test_out_and_as_stream_together_are_refused():
    with pytest.raises(TypeError, match=r"^difference\(\): out= and as_stream=True cannot be"):
        arrays.difference(b"\x01", out=array.array("i", [0]), as_stream=True)
    # out=None and as_stream=False are the defaults, given or not
    assert arrays.difference(b"\x01", out=None, as_stream=False).tolist() == [1]
    assert arrays.difference(b"\x01", out=None, as_stream=True) == b"\x01"


# ---------------------------------------------------------------------------
# Arguments

ACCEPTED = (
    "a stream (a contiguous bytes-like object: bytes, bytearray, memoryview, mmap, "
    "numpy uint8 array) or a one-dimensional buffer of integers (array.array, numpy "
    "array; item formats h, H, i, I, l, L, q, Q in native byte order)"
)


@pytest.mark.parametrize(
    "bad, got",
    [
        ([1, 2], "got list"),
        ("abc", "got str"),
        (array.array("d", [1.0]), "got array.array with item format 'd'"),
        (np.zeros((2, 2), dtype=np.int32), "got numpy.ndarray with 2 dimensions"),
        (memoryview(bytes(8))[::2], "got non-contiguous memoryview"),
        (np.array([True]), "got numpy.ndarray with item format '?'"),
    ],
)
@pytest.mark.parametrize("name", ["intersect", "union_count", "difference"])
def test_inputs_that_are_refused(name, bad, got):
    with pytest.raises(TypeError) as info:
        getattr(arrays, name)(b"\x01", bad)
    assert str(info.value) == f"{name}() argument 2 must be {ACCEPTED}; {got}"


def test_a_refused_export_is_the_cause():
    bad = np.array(["2020-01-01"], dtype="datetime64[D]")
    with pytest.raises(TypeError) as info:
        arrays.union(bad)
    assert "union() argument 1 must be" in str(info.value)
    assert "whose buffer export failed" in str(info.value)
    assert isinstance(info.value.__cause__, ValueError)


@pytest.mark.parametrize("name", sorted(OPS) + [f"{op}_count" for op in OPS])
def test_no_inputs_is_refused(name):
    with pytest.raises(TypeError) as info:
        getattr(arrays, name)()
    assert str(info.value) == f"{name}() takes at least one input (0 given)"


def test_keywords():
    with pytest.raises(TypeError, match=r"^union\(\) got an unexpected keyword argument 'start'"):
        arrays.union(b"\x01", start=3)
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        arrays.union_count(b"\x01", out=None)

    class Truth:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        arrays.union(b"\x01", as_stream=Truth())


# ---------------------------------------------------------------------------
# Threads


def test_threads_get_what_one_thread_gets():
    # Large inputs run with the GIL released; every thread's calls, on
    # inputs of its own and inputs shared by all, give one thread's answers.
    rng = np.random.default_rng(7)
    shared = [np.unique(rng.integers(0, 2**22, 200_000)).astype(np.int32) for _ in range(3)]
    streams = [arrays.encode(v) for v in shared]
    # Results compared as arrays (item by item in C; lists of the 600,000
    # values would cost more than the calls under test).
    expected = {
        "intersect": arrays.intersect(*streams),
        "union": arrays.union(shared[0], streams[1], shared[2]),
        "difference": arrays.difference(streams[0], shared[1], bytearray(streams[2])),
    }
    assert all(len(v) > 100 for v in expected.values())
    failures = []
    start = threading.Barrier(6)

    def work(i):
        start.wait()
        own = np.arange(i, 10**6, 6, dtype=np.int32)
        for _ in range(4):
            if arrays.intersect(*streams) != expected["intersect"]:
                failures.append((i, "intersect"))
            if arrays.union(shared[0], streams[1], shared[2]) != expected["union"]:
                failures.append((i, "union"))
            got = arrays.difference(streams[0], shared[1], bytearray(streams[2]))
            if got != expected["difference"]:
                failures.append((i, "difference"))
            if arrays.intersect_count(own, arrays.encode(own)) != len(own):
                failures.append((i, "own"))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_a_stream_written_to_during_a_call_gives_an_answer_or_an_error():
    # A writer flips a numpy stream between many short varints and long
    # ones while a union reads it: each outcome is a result within the
    # stream's bounds, or RuntimeError; never a write past the result.
    data = np.full(2**20, 0x01, dtype=np.uint8)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            data[:-1] = 0x80
            data[:-1] = 0x01

    t = threading.Thread(target=writer)
    t.start()
    outcomes = set()
    try:
        for _ in range(30):
            try:
                out = arrays.union(data, array.array("i", [5]), data)
            except RuntimeError as exc:
                assert str(exc) == "union(): the buffer changed while it was being read"
                outcomes.add("changed")
            else:
                assert 1 <= len(out) <= 2**20 + 1
                outcomes.add("answered")
    finally:
        stop.set()
        t.join()
    assert outcomes
