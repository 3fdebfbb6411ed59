"""Python code that runs in the middle of a call and works against it.

An element's conversion, the warning machinery and the garbage collector
all run Python code while a call is under way. Whatever that code does to
the list, to its elements or to the interpreter, the call must give the
result that the fetch rule gives (element i is read when its turn comes,
directly while i is below the list's current length, else by item access,
which raises IndexError), or that code's own exception, and never crash.
"""

import sys
import warnings

import pytest
from _fault_helpers import DEC, DELTA, ENC, VARINT_DECODE, describe, module_entries, run_fresh
from elements import Raises, Sub
from model import varint

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

SHRUNK = ((IndexError, "list index out of range"), [(ENC, 76), (ENC, 86), (DELTA, 71)])


class Acts:
    """Runs `act(the list)` on each conversion, then gives `value`."""

    def __init__(self, value, act):
        self.value, self.act, self.owner = value, act, None

    def __int__(self):
        self.act(self.owner)
        return self.value


def listing(*items):
    lst = list(items)
    for item in lst:
        if isinstance(item, Acts):
            item.owner = lst
    return lst


def pop_first_and_append(lst):
    lst.pop(0)
    lst.append(100)


CHANGES = {
    # Element 0 goes and everything after it moves down one place: element 2
    # of the changed list is read next, the old element 2 (7) never.
    "shift-down": (
        lambda: listing(0, Acts(5, pop_first_and_append), 7, 9, 11),
        bytes.fromhex("00 05 04 02 59"),
        [5, 7, 9, 11, 100],
    ),
    "removes-itself-last": (lambda: listing(0, Acts(5, list.pop)), b"\x00\x05", [0]),
    "removes-itself-middle": (
        lambda: listing(0, Acts(5, lambda lst: lst.pop(1)), 9),
        SHRUNK,
        [0, 9],
    ),
    "slice-assigned-longer": (
        lambda: listing(0, Acts(5, lambda lst: lst.__setitem__(slice(None), [50, 60, 70, 80])), 7),
        bytes.fromhex("00 05 41"),
        [50, 60, 70, 80],
    ),
    # Element 0's conversion gives the list new contents: its length is read
    # after that conversion, so all of them are encoded.
    "element-0-refills": (
        lambda: listing(Acts(5, lambda lst: lst.__setitem__(slice(1, None), [8, 9, 10])), 7),
        bytes.fromhex("05 03 01 01"),
        [5, 8, 9, 10],
    ),
}


def int_values(lst):
    return [x.value if isinstance(x, Acts) else x for x in lst]


@pytest.mark.parametrize("name", CHANGES)
def test_list_changed_by_a_conversion(name):
    build, expected, after = CHANGES[name]
    lst = build()
    if isinstance(expected, bytes):
        assert enc(lst) == expected
    else:
        (exc_type, message), entries = expected
        with pytest.raises(exc_type) as info:
            enc(lst)
        assert str(info.value) == message
        assert module_entries(info.value) == entries
    assert int_values(lst) == after


class Reenters:
    """Its conversion runs `call`, which calls the module again, first."""

    def __init__(self, value, call):
        self.value, self.call = value, call

    def __int__(self):
        self.call()
        return self.value


@pytest.fixture
def modest_recursion_limit():
    # Each level of this recursion is a Python frame plus the encoder's C
    # frames; under the sanitizer build those are several times larger, and
    # a thousand of them can exhaust the C stack before the interpreter's
    # limit is reached. The behaviour under test is the same at any limit.
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(300)
    yield
    sys.setrecursionlimit(saved)


def test_conversion_encoding_its_own_list_ends_in_recursion_error(modest_recursion_limit):
    lst = [1, None, 3]
    lst[1] = Reenters(2, lambda: enc(lst))
    with pytest.raises(RecursionError):
        enc(lst)
    assert lst[0] == 1 and lst[2] == 3
    assert enc([1, 2, 3]) == b"\x01\x01\x01"


def swallow(call, exc_type):
    def run():
        with pytest.raises(exc_type):
            call()

    return run


@pytest.mark.parametrize(
    "inner",
    [
        lambda: enc([1, 2, 3]),
        lambda: dec(b"\x01\x01\x01"),
        swallow(lambda: dec(b"\x05\x80"), ValueError),
        swallow(lambda: enc([0, 2**31]), OverflowError),
        swallow(lambda: dec(b"\x05\xfe\xff\xff\xff\x0f"), OverflowError),
    ],
    ids=["encode", "decode", "decode-fails", "encode-fails", "decode-overflows"],
)
def test_calls_nested_in_a_conversion_leave_the_outer_call_alone(inner):
    lst = [Reenters(1000, inner), 1001, Reenters(1002, inner), 2.5]
    assert enc(lst) == varint(1000) + b"\x01\x01" + varint(2 - 1002)
    # ... and nested twice over.
    lst = [Reenters(7, lambda: enc([Reenters(1, inner), 2])), 9]
    assert enc(lst) == b"\x07\x02"


def test_failure_inside_a_conversion_keeps_both_calls_entries():
    with pytest.raises(ValueError, match="^Incomplete varint encountered.$") as info:
        enc([0, Reenters(1, lambda: dec(b"\x05\x80"))])
    # Outer call first, then the inner one, each with all of its entries.
    assert module_entries(info.value) == [
        (ENC, 76),
        (ENC, 86),
        (DELTA, 71),
        (DEC, 93),
        (DEC, 111),
        (VARINT_DECODE, 43),
    ]


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit, StopIteration])
@pytest.mark.parametrize("position", [0, 1])
def test_any_exception_of_a_conversion_passes_unchanged(exc_type, position):
    exc = exc_type(3)
    lst = [Raises(exc)] if position == 0 else [0, Raises(exc)]
    with pytest.raises(type(exc)) as info:
        enc(lst)
    assert info.value is exc
    assert module_entries(exc) == [(ENC, 76), (ENC, 86), (DELTA, 68 + 3 * position)]


class MakesSub:
    """Its conversion returns a new int subclass instance, which warns."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return Sub(self.value)


def test_warning_handler_that_empties_the_list(monkeypatch):
    # The handler runs while the call holds the element (which the list
    # drops) and the int its conversion returned (which nothing else holds).
    lst = [0, MakesSub(5000), 7]
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        monkeypatch.setattr(warnings, "showwarning", lambda *args, **kwargs: lst.clear())
        with pytest.raises(IndexError, match="^list index out of range$"):
            enc(lst)
    assert lst == []


def test_warning_handler_that_replaces_element_zero(monkeypatch):
    lst = [MakesSub(300), 400]
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        monkeypatch.setattr(warnings, "showwarning", lambda *args, **kwargs: lst.__setitem__(0, 1))
        # Both conversions are of the element object the call started with.
        assert enc(lst) == varint(300) + varint(100)
    assert lst == [1, 400]


# Python code that the garbage collector runs while a call is under way (a
# failing call's traceback entries, for one, are allocated objects): it
# walks every list made since the call began, item by item.
GC_WALK = """
import gc
from tarnvale import quillseq
enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

known = set()
walks = 0

def walk(phase, info):
    global walks
    if phase == "start":
        walks += 1
        for obj in gc.get_objects():
            if type(obj) is list and id(obj) not in known:
                for item in obj:
                    pass

def run(call, argument):
    known.update(id(o) for o in gc.get_objects() if type(o) is list)
    gc.callbacks.append(walk)
    gc.set_threshold(1)
    outcome = "returned"
    try:
        call(argument)
    except Exception as exc:
        outcome = type(exc).__name__
    gc.set_threshold(700)
    gc.callbacks.remove(walk)
    print(outcome, walks > 0, flush=True)
"""

GC_CALLS = {
    "decode-overflow-later": (
        "dec",
        "b'\\xe8\\x07\\xff\\xff\\xff\\xff\\x0f\\x01'",
        "OverflowError",
    ),
    "decode-overflow-after-runs": (
        "dec",
        "b'\\x05' * 40 + b'\\x00' * 9 + b'\\xff\\xff\\xff\\xff\\x0f'",
        "OverflowError",
    ),
    "decode-truncated": ("dec", "b'\\xe8\\x07\\x05\\x80'", "ValueError"),
    "encode-converting-overflow": ("enc", "[1000, 2.5, 2**31]", "OverflowError"),
    "encode-long-overflow": ("enc", "list(range(1000)) + [2**31]", "OverflowError"),
}


@pytest.mark.parametrize("name", GC_CALLS)
def test_collector_sees_no_half_built_result(tmp_path, name):
    function, argument, outcome = GC_CALLS[name]
    proc = run_fresh(GC_WALK + f"run({function}, {argument})\n", cwd=tmp_path)
    assert proc.returncode == 0, describe(proc)
    assert proc.stdout == f"{outcome} True\n"
