"""Element conversion to a signed 32-bit value, observed through the encoder.

An element at index 0 goes through the encoder's first conversion site, one
at index 1 through the loop's site; both must behave alike.
"""

import re
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import pytest
from elements import Raises, Returns, Sub
from model import varint

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers

TOO_LARGE = "value too large to convert to int"
NOT_C_LONG = "Python int too large to convert to C long"
NEED_INT = "an integer is required"


class IntSubOwnInt(int):
    def __int__(self):
        return 99


class IntSubIntRaises(int):
    def __int__(self):
        raise AssertionError("an int subclass's __int__ must not be called")


class IndexOnly:
    def __index__(self):
        return 3


class IntOnInstance:
    def __init__(self):
        self.__int__ = lambda: 3


class IntIsNone:
    __int__ = None  # fills the slot; calling it fails


LongName = type("N" * 250, (), {})


@pytest.mark.parametrize(
    "obj, value",
    [
        (0, 0),
        (2147483647, 2147483647),
        (-2147483648, -2147483648),
        (-1, -1),
        (True, 1),
        (False, 0),
        (Sub(12), 12),
        (IntSubOwnInt(7), 7),
        (IntSubIntRaises(8), 8),
        (2.9, 2),
        (-2.9, -2),
        (-0.5, 0),
        (2147483647.9, 2147483647),
        (-2147483648.9, -2147483648),
        (Decimal("-7.9"), -7),
        (Fraction(7, 2), 3),
        (Returns(12), 12),
        (Returns(-1), -1),
        (Returns(-2147483648), -2147483648),
    ],
    ids=repr,
)
def test_accepted_values(obj, value):
    pattern = varint(value)
    assert enc([obj]) == pattern
    assert enc([0, obj]) == b"\x00" + pattern


@pytest.mark.parametrize(
    "obj, exc_type, message",
    [
        (2**31, OverflowError, TOO_LARGE),
        (-(2**31) - 1, OverflowError, TOO_LARGE),
        (2**63 - 1, OverflowError, TOO_LARGE),
        (-(2**63), OverflowError, TOO_LARGE),
        (2**63, OverflowError, NOT_C_LONG),
        (-(2**63) - 1, OverflowError, NOT_C_LONG),
        (IntSubOwnInt(2**40), OverflowError, TOO_LARGE),
        (2147483648.0, OverflowError, TOO_LARGE),
        (-2147483649.0, OverflowError, TOO_LARGE),
        (1e19, OverflowError, NOT_C_LONG),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
        (float("-inf"), OverflowError, "cannot convert float infinity to integer"),
        ("1", TypeError, NEED_INT),
        (b"1", TypeError, NEED_INT),
        (None, TypeError, NEED_INT),
        (1j, TypeError, NEED_INT),
        (IndexOnly(), TypeError, NEED_INT),
        (IntOnInstance(), TypeError, NEED_INT),
        (IntIsNone(), TypeError, "'NoneType' object is not callable"),
        (Returns("5"), TypeError, "__int__ returned non-int (type str)"),
        (Returns(2.0), TypeError, "__int__ returned non-int (type float)"),
        (Returns(None), TypeError, "__int__ returned non-int (type NoneType)"),
        (Returns(Decimal(1)), TypeError, "__int__ returned non-int (type decimal.Decimal)"),
        (Returns(LongName()), TypeError, f"__int__ returned non-int (type {'N' * 200})"),
        (Returns(2**40), OverflowError, TOO_LARGE),
        (Returns(2**64), OverflowError, NOT_C_LONG),
        (Raises(ZeroDivisionError("boom")), ZeroDivisionError, "boom"),
        (Raises(OverflowError("own words")), OverflowError, "own words"),
    ],
    ids=lambda v: re.sub(" at 0x[0-9a-f]+", "", repr(v)),  # the same ids in every xdist worker
)
@pytest.mark.parametrize("position", [0, 1])
def test_refused_values(obj, exc_type, message, position):
    lst = [obj] if position == 0 else [0, obj]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # none of these may warn
        with pytest.raises(exc_type) as info:
            enc(lst)
    assert type(info.value) is exc_type
    assert str(info.value) == message


def test_element_s_own_exception_passes_unchanged():
    exc = KeyError("mine")
    with pytest.raises(KeyError) as info:
        enc([0, Raises(exc)])
    assert info.value is exc


def deprecation_message(type_name):
    return (
        f"__int__ returned non-int (type {type_name}).  The ability to return an "
        "instance of a strict subclass of int is deprecated, and may be removed "
        "in a future version of Python."
    )


@pytest.mark.parametrize(
    "returned, value, type_name",
    [(True, 1, "bool"), (False, 0, "bool"), (Sub(300), 300, "Sub")],
)
def test_int_subclass_result_warns_and_converts(returned, value, type_name):
    obj = Returns(returned)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = enc([obj, 1000])  # element 0 is converted twice
    assert result == varint(value) + varint(1000 - value)
    assert [w.category for w in caught] == [DeprecationWarning] * 2
    assert {str(w.message) for w in caught} == {deprecation_message(type_name)}
    # Issued at stack level 1: attributed to the calling Python code.
    assert {w.filename for w in caught} == {__file__}

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert enc([0, obj]) == b"\x00" + varint(value)
    assert len(caught) == 1


def test_int_subclass_result_out_of_range_warns_then_overflows():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(OverflowError, match=f"^{TOO_LARGE}$"):
            enc([Returns(Sub(2**40))])
    assert [str(w.message) for w in caught] == [deprecation_message("Sub")]


@pytest.mark.parametrize(
    "lst",
    [[Returns(True)], [0, Returns(True)], [0, 1, Returns(Sub(5))]],
    ids=["first", "second", "third"],
)
def test_deprecation_as_error_fails_the_call(lst):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as info:
            enc(lst)
    name = "bool" if isinstance(lst[-1].value, bool) else "Sub"
    assert str(info.value) == deprecation_message(name)


@pytest.mark.parametrize(
    "returned, as_error, expected",
    [
        ("5", False, TypeError),
        (1234567, False, b"\x00" + varint(1234567)),
        (2**40, False, OverflowError),
        (2**70, False, OverflowError),
        (Sub(2**40), False, OverflowError),
        (Sub(4), False, b"\x00\x04"),
        (Sub(4), True, DeprecationWarning),
    ],
    ids=["str", "int", "too-large", "not-c-long", "sub-too-large", "sub", "sub-as-error"],
)
def test_returned_objects_are_released(returned, as_error, expected):
    # Each call must end as stated (stream or exception) every time, and
    # leave the returned object's count where it was.
    obj = Returns(returned)
    before = sys.getrefcount(returned)
    with warnings.catch_warnings():
        warnings.simplefilter("error" if as_error else "ignore")
        for _ in range(50):
            if isinstance(expected, bytes):
                assert enc([0, obj]) == expected
            else:
                with pytest.raises(expected):
                    enc([0, obj])
    assert sys.getrefcount(returned) == before
