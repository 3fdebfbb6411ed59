"""Repeated calls hold no memory, on every path through the two functions.

Each call builds its arguments afresh (ints beyond the interpreter's cached
small ones, new lists and bytes), so a reference kept to an argument, an
element or a converted value shows as memory that stays allocated, just as
an object the call made and failed to release.
"""

import gc
import sys
import warnings

import pytest
from elements import Returns, Sub

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

ROUNDS = 2000
WARM_UP = 200
# Blocks that may come and go between two measurements for reasons of the
# interpreter's own (free lists, caches); a leak per call is ROUNDS blocks.
NOISE = 20


class Raises:
    def __int__(self):
        raise LookupError("refused")


class Flip:
    """Converts fine the first time and to a str the second time."""

    def __init__(self, value):
        self.calls = 0
        self.value = value

    def __int__(self):
        self.calls += 1
        return self.value if self.calls == 1 else str(self.value)


class Shrinks:
    def __init__(self, lst):
        self.lst = lst

    def __int__(self):
        del self.lst[1:]
        return 1000


def shrinking(base):
    lst = [base, None, base + 2, base + 3]
    lst[1] = Shrinks(lst)
    return lst


def fresh(base, n=8, step=1000):
    return list(range(base, base + n * step, step))


def stream(base):
    return enc(fresh(base))


# Each call gets a counter, so that every round's objects are new ones; the
# exception it raises (None: it returns) shows that it takes its path.
CALLS = {
    # successes
    "encode-exact": (lambda i: enc(fresh(1000 + i)), None),
    "encode-exact-long": (lambda i: enc(fresh(1000 + i, n=700, step=3)), None),
    "encode-converting": (lambda i: enc([Returns(1000 + i), 2000.5, True, Sub(3000 + i), i]), None),
    "encode-converting-long": (lambda i: enc(fresh(1000 + i, n=600) + [Returns(10**6)]), None),
    "encode-keyword": (lambda i: enc(sorted_list=fresh(1000 + i)), None),
    "encode-generic-call": (lambda i: enc(**{"sorted_list": fresh(1000 + i)}), None),
    "encode-deprecated-result": (lambda i: enc([Returns(Sub(1000 + i)), 5000 + i]), None),
    "encode-bool-result": (lambda i: enc([1000 + i, Returns(True)]), None),
    "decode": (lambda i: dec(stream(1000 + i)), None),
    "decode-keyword": (lambda i: dec(encoded=stream(1000 + i)), None),
    "decode-generic-call": (lambda i: dec(*[stream(1000 + i)], **{}), None),
    # binding
    "encode-no-argument": (lambda i: enc(), TypeError),
    "encode-two-arguments": (lambda i: enc(fresh(i), fresh(i)), TypeError),
    "decode-two-arguments": (lambda i: dec(stream(i), stream(i)), TypeError),
    "encode-twice-by-keyword": (lambda i: enc(fresh(i), sorted_list=fresh(i)), TypeError),
    "encode-unexpected-keyword": (lambda i: enc(fresh(i), **{f"k{i % 7}": 1}), TypeError),
    "encode-only-unknown-keyword": (lambda i: enc(foo=fresh(i)), TypeError),
    "encode-keyword-and-unknown": (lambda i: enc(sorted_list=fresh(i), foo=1), TypeError),
    "decode-generic-unexpected": (lambda i: dec(*[stream(i)], **{"foo": stream(i)}), TypeError),
    "encode-non-str-keyword": (lambda i: enc(fresh(i), **{1000 + i: 1}), TypeError),
    "encode-wrong-type": (lambda i: enc(tuple(fresh(i))), TypeError),
    "encode-list-subclass": (lambda i: enc(type("L", (list,), {})(fresh(i))), TypeError),
    "decode-wrong-type": (lambda i: dec(bytearray(stream(i))), TypeError),
    "encode-none": (lambda i: enc(None), TypeError),
    "decode-none": (lambda i: dec(None), TypeError),
    # encoder body
    "encode-overflow-first": (lambda i: enc([2**31 + i, 5]), OverflowError),
    "encode-overflow-later": (lambda i: enc(fresh(1000 + i) + [2**31 + i]), OverflowError),
    "encode-not-c-long": (lambda i: enc([1000 + i, 2**70 + i]), OverflowError),
    "encode-overflow-late-in-long": (
        lambda i: enc(fresh(1000 + i, n=900) + [2**31 + i]),
        OverflowError,
    ),
    "encode-bad-element": (lambda i: enc([1000 + i, str(i)]), TypeError),
    "encode-element-raises": (lambda i: enc([1000 + i, Raises()]), LookupError),
    "encode-returns-str": (lambda i: enc([1000 + i, Returns(str(i))]), TypeError),
    "encode-shrunk-list": (lambda i: enc(shrinking(1000 + i)), IndexError),
    "encode-second-conversion-fails": (lambda i: enc([Flip(1000 + i), 2000 + i]), TypeError),
    # decoder body
    "decode-overflow-first": (lambda i: dec(b"\xff\xff\xff\xff\x0f" + stream(i)), OverflowError),
    "decode-overflow-later": (
        lambda i: dec(stream(1000 + i) + b"\xfe\xff\xff\xff\x0f"),
        OverflowError,
    ),
    "decode-truncated": (lambda i: dec(stream(1000 + i) + b"\x80"), ValueError),
}


def call_expecting(call, i, raises):
    """One call, which must return (raises None) or raise exactly `raises`."""
    if raises is None:
        call(i)
        return
    try:
        call(i)
    except raises:
        return
    raise AssertionError(f"call {i} returned instead of raising {raises.__name__}")


@pytest.fixture
def deprecation_as_error():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


@pytest.fixture
def deprecation_issued():
    # The warning machinery runs in full; nothing is printed or recorded.
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = lambda *args, **kwargs: None
        yield


def blocks_after(call, raises, start):
    for i in range(start, start + ROUNDS):
        call_expecting(call, i, raises)
    gc.collect()
    return sys.getallocatedblocks()


def assert_holds_nothing(call, raises):
    for i in range(WARM_UP):
        call_expecting(call, i, raises)
    gc.collect()
    before = sys.getallocatedblocks()
    after = blocks_after(call, raises, WARM_UP)
    assert after - before < NOISE, f"{after - before} blocks more after {ROUNDS} calls"


@pytest.mark.parametrize("name", CALLS)
def test_each_call_takes_its_path(name, deprecation_issued):
    call, raises = CALLS[name]
    if raises is None:
        call(1)
    else:
        with pytest.raises(raises):
            call(1)


@pytest.mark.parametrize("name", CALLS)
def test_repeated_calls_hold_nothing(name, deprecation_issued):
    assert_holds_nothing(*CALLS[name])


@pytest.mark.parametrize(
    "name, raises",
    [("encode-deprecated-result", DeprecationWarning), ("encode-bool-result", DeprecationWarning)],
)
def test_repeated_calls_with_warnings_as_errors_hold_nothing(name, raises, deprecation_as_error):
    call = CALLS[name][0]
    with pytest.raises(raises):
        call(1)
    assert_holds_nothing(call, raises)


def counts_references(obj):
    """False for an immortal object, whose reference count never moves."""
    before = sys.getrefcount(obj)
    held = [obj, obj, obj]
    return sys.getrefcount(obj) == before + len(held)


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"\x05" + b"\x00" * 300 + b"\x01\x00\x00\x7f", [5] * 301 + [6] * 3 + [133]),
        (b"\x00" * 50 + b"\xfb\x01" + b"\x00" * 7, [0] * 50 + [251] * 8),
        # Both ends of the cached range and the values just outside it (the
        # negative ones reached by wrapping past 2**31 - 1).
        (
            bytes.fromhex("ff ff ff ff 07 fb ff ff ff 07 01 00 85 02 00 01"),
            [2**31 - 1, -6, -5, -5, 256, 256, 257],
        ),
        (b"\x05\x00\x00" + b"\xff\xff\xff\xff\x0f", OverflowError),
        (b"\x05" + b"\x00" * 20 + b"\xfe\xff\xff\xff\x0f" + b"\x00" * 5, OverflowError),
    ],
    ids=["runs", "runs-to-the-end", "range-ends", "overflow-after-a-run", "overflow-between-runs"],
)
def test_shared_small_ints_are_counted_exactly(data, expected):
    # Small ints are shared objects: the decoder must add exactly one
    # reference per element it hands out, and none once it fails. Where they
    # are immortal (3.12 on), their counts must not move at all.
    small = range(-5, 257)
    counted = [counts_references(v) for v in small]
    before = [sys.getrefcount(v) for v in small]
    if isinstance(expected, list):
        result = dec(data)
        assert result == expected
    else:
        # A plain try: pytest.raises would take references to small ints of
        # its own and spoil the counts.
        try:
            dec(data)
        except expected as exc:
            message = str(exc)
        else:
            pytest.fail(f"decode returned instead of raising {expected.__name__}")
        assert message == "value too large to convert to int"
        result = []
    # (Built from the counts at once: a list of counts would hold small ints.)
    expected = [b + (result.count(v) if c else 0) for b, v, c in zip(before, small, counted)]
    assert [sys.getrefcount(v) for v in small] == expected
    del result
    assert [sys.getrefcount(v) for v in small] == before
