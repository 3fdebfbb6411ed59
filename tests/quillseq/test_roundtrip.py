"""Property tests: the module against the pure-Python model, and round trips."""

import warnings

import model
import pytest
from _examples import property_settings
from elements import Returns
from hypothesis import given
from hypothesis import strategies as st

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

INT32 = st.integers(model.INT32_MIN, model.INT32_MAX)
props = property_settings(300)


def outcome(func, arg):
    """Result of a call, or the type and message of its exception."""
    try:
        return "ok", func(arg)
    except Exception as exc:  # noqa: BLE001 - compared as data
        return type(exc), str(exc)


@props
@given(st.lists(st.integers(0, 2**31 - 1)).map(sorted))
def test_sorted_non_negative_lists_survive(lst):
    encoded = enc(lst)
    assert encoded == model.encode(lst)
    assert dec(encoded) == lst


@props
@given(st.lists(st.integers(0, 2**31 - 1), unique=True).map(sorted))
def test_unique_sorted_lists_survive(lst):
    assert dec(enc(lst)) == lst


def survives(lst):
    if not lst:
        return True
    return lst[0] >= 0 and all(model.wrap32(b - a) >= 0 for a, b in zip(lst, lst[1:]))


def _accumulate(parts):
    first, steps = parts
    out = [first]
    for step in steps:
        out.append(model.wrap32(out[-1] + step))
    return out


edge_int32 = st.one_of(INT32, st.sampled_from([0, 1, -1, model.INT32_MIN, model.INT32_MAX]))
signed_lists = st.one_of(
    st.lists(edge_int32),
    # Lists whose wrapped differences are all non-negative, often wrapping
    # past 2**31 - 1; with a negative start they must still be refused.
    st.tuples(edge_int32, st.lists(st.integers(0, 2**31 - 1))).map(_accumulate),
    # Arithmetic runs: the same difference many times over.
    st.tuples(
        edge_int32,
        st.tuples(st.integers(0, 2**31 - 1), st.integers(0, 300)).map(lambda p: [p[0]] * p[1]),
    ).map(_accumulate),
)


@props
@given(signed_lists)
def test_signed_lists_come_back_exactly_or_overflow(lst):
    encoded = enc(lst)
    assert encoded == model.encode(lst)
    if survives(lst):
        assert dec(encoded) == lst
    else:
        try:
            result = dec(encoded)
        except OverflowError as exc:
            assert str(exc) == "value too large to convert to int"
        else:
            raise AssertionError(f"decoded {lst!r} as {result!r}")


@props
@given(st.integers(0, 2**32 - 1))
def test_single_stored_number(number):
    signed = model.wrap32(number)
    data = enc([signed])
    assert data == model.varint(number)
    assert 1 <= len(data) <= 5 and data[-1] < 0x80
    if len(data) == 5:
        assert data[-1] <= 0x0F
    if number < 2**31:
        assert outcome(dec, data) == ("ok", [number])
    else:
        assert outcome(dec, data) == (OverflowError, "value too large to convert to int")


# Streams: arbitrary bytes, and runs of plausible varints (often valid,
# sometimes long, sometimes cut off).
varint_bytes = st.one_of(
    st.integers(0, 2**32 - 1).map(model.varint),
    st.lists(st.integers(0x80, 0xFF), max_size=8).flatmap(
        lambda head: st.integers(0, 0x7F).map(lambda last: bytes(head) + bytes([last]))
    ),
)
repeated_varints = st.tuples(varint_bytes, st.integers(1, 200)).map(lambda p: p[0] * p[1])
streams = st.one_of(
    st.binary(max_size=40),
    st.tuples(
        st.lists(st.one_of(varint_bytes, repeated_varints), max_size=8), st.binary(max_size=2)
    ).map(lambda parts: b"".join(parts[0]) + parts[1]),
)


@props
@given(streams)
def test_decoder_agrees_with_model(data):
    got = outcome(dec, data)
    assert got == outcome(model.decode, data)
    if got[0] != "ok":
        assert got[0] in (ValueError, OverflowError)


class IntSub(int):
    def __int__(self):
        return 0


elements = st.one_of(
    INT32,
    st.integers(-(2**70), 2**70),
    st.sampled_from([2**31, -(2**31) - 1, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1]),
    st.booleans(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-3e9, 3e9),
    INT32.map(IntSub),
    st.one_of(INT32, st.integers(), st.booleans(), st.text(max_size=2), st.none(), st.floats()).map(
        Returns
    ),
    st.sampled_from(["1", b"1", None, 1j, object()]),
)


@pytest.mark.parametrize("deprecation", ["ignore", "error"])
@props
@given(lst=st.lists(elements, max_size=8))
def test_encoder_agrees_with_model_on_mixed_lists(deprecation, lst):
    with warnings.catch_warnings():
        warnings.simplefilter(deprecation, DeprecationWarning)
        assert outcome(enc, lst) == outcome(model.encode, lst)
