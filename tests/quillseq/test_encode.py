"""The encoder: stream layout, conversion order and counts, list mutation."""

import sys

import pytest
from elements import Returns
from model import varint

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers


def h(text):
    return bytes.fromhex(text)


@pytest.mark.parametrize(
    "lst, expected",
    [
        ([], ""),
        ([0], "00"),
        ([5], "05"),
        ([127], "7F"),
        ([128], "80 01"),
        ([300], "AC 02"),
        ([2**14 - 1], "FF 7F"),
        ([2**14], "80 80 01"),
        ([2**21 - 1], "FF FF 7F"),
        ([2**21], "80 80 80 01"),
        ([2**28 - 1], "FF FF FF 7F"),
        ([2**28], "80 80 80 80 01"),
        ([2**31 - 1], "FF FF FF FF 07"),
        ([-(2**31)], "80 80 80 80 08"),
        ([-128], "80 FF FF FF 0F"),
        ([-2], "FE FF FF FF 0F"),
        ([-1], "FF FF FF FF 0F"),
        ([1, 2, 3], "01 01 01"),
        ([100, 228], "64 80 01"),
        ([300, 301, 16685], "AC 02 01 80 80 01"),
        ([7, 7], "07 00"),
        ([5, 3], "05 FE FF FF FF 0F"),
        ([-5, -3], "FB FF FF FF 0F 02"),
        ([-(2**31), 2**31 - 1], "80 80 80 80 08 FF FF FF FF 0F"),
        ([2**31 - 1, -(2**31)], "FF FF FF FF 07 01"),
        ([True, 2], "01 01"),
        ([1.5, 2.9], "01 01"),
    ],
    ids=str,
)
# The two paths size and write their streams differently: lists of exact ints
# block by block, other lists from the stored numbers' varint lengths.
@pytest.mark.parametrize("path", ["exact", "converting"])
def test_stream_layout(lst, expected, path):
    if path == "converting":
        lst = [Returns(v) if type(v) is int else v for v in lst]
    copy = list(lst)
    result = enc(lst)
    assert type(result) is bytes
    assert result == h(expected)
    assert lst == copy


def test_long_list():
    lst = list(range(0, 3 * 200_000, 3))
    assert enc(lst) == b"\x00" + b"\x03" * (len(lst) - 1)
    assert enc([10**6] * 50_000) == varint(10**6) + b"\x00" * 49_999


class Recorder:
    """Logs each conversion of itself into a shared log."""

    def __init__(self, name, value, log, fail=False):
        self.name, self.value, self.log, self.fail = name, value, log, fail

    def __int__(self):
        self.log.append(self.name)
        if self.fail:
            raise LookupError(self.name)
        return self.value


@pytest.fixture
def log():
    return []


def test_element_zero_converted_twice_others_once_in_order(log):
    lst = [Recorder(n, v, log) for n, v in (("a", 1), ("b", 4), ("c", 9), ("d", 9))]
    assert enc(lst) == h("01 03 05 00")
    assert log == ["a", "b", "c", "d", "a"]


def test_single_element_converted_twice(log):
    assert enc([Recorder("a", 42, log)]) == b"\x2a"
    assert log == ["a", "a"]


def test_every_element_converted_before_any_output(log):
    # The failing third element stops the call before element 0's second
    # conversion, which belongs to the writing pass.
    lst = [
        Recorder("a", 1, log),
        Recorder("b", 2, log),
        Recorder("c", 3, log, fail=True),
        Recorder("d", 4, log),
    ]
    with pytest.raises(LookupError, match="c"):
        enc(lst)
    assert log == ["a", "b", "c"]


def test_lowest_bad_index_decides(log):
    lst = [0, "bad", 2, Recorder("d", 0, log, fail=True)]
    with pytest.raises(TypeError, match="^an integer is required$"):
        enc(lst)
    assert log == []


class Hook:
    """An element whose conversion runs an action first."""

    def __init__(self, action, *values):
        self.action = action
        self.values = list(values)

    def __int__(self):
        self.action()
        return self.values.pop(0) if len(self.values) > 1 else self.values[0]


def shorten():
    lst = [0, 1, int("1000000007"), int("1000000009")]
    lst[1] = Hook(lambda: lst.__delitem__(slice(2, None)), 5)
    return lst, IndexError, [0, lst[1]]


def clear_at_middle():
    lst = [0, 1, 2]
    lst[1] = Hook(lst.clear, 5)
    return lst, IndexError, []


def append_from_later_element():
    lst = [0, 1, 7]
    lst[1] = Hook(lambda: lst.append(99), 5)
    return lst, h("00 05 02"), [0, lst[1], 7, 99]


def append_from_element_zero():
    lst = [0, 7]
    lst[0] = Hook(lambda: lst.append(9), 5)
    # Element 0's second conversion appends again; that element is not visited.
    return lst, h("05 02 02"), [lst[0], 7, 9, 9]


def replace_before_its_turn():
    # The replaced element is a fresh int object, freed by the replacement.
    lst = [0, 1, int("1000000007"), int("1000000009")]
    lst[1] = Hook(lambda: lst.__setitem__(2, 10), 5)
    return lst, h("00 05 05") + varint(1000000009 - 10), [0, lst[1], 10, 1000000009]


def replace_element_zero_after_its_turn():
    # Entry 0 is the first element object itself, not whatever the list
    # holds at index 0 when the bytes are written.
    lst = [5, 1, 7]
    lst[1] = Hook(lambda: lst.__setitem__(0, "x"), 6)
    return lst, h("05 01 01"), ["x", lst[1], 7]


def replace_with_bad_before_its_turn():
    lst = [0, 1, 2]
    lst[1] = Hook(lambda: lst.__setitem__(2, "x"), 5)
    return lst, TypeError, [0, lst[1], "x"]


def element_zero_changes_value():
    hook = Hook(lambda: None, 5, 7)
    # Stream begins with the second value; the first delta uses the first.
    return [hook, 8], h("07 03"), [hook, 8]


@pytest.mark.parametrize(
    "build",
    [
        shorten,
        clear_at_middle,
        append_from_later_element,
        append_from_element_zero,
        replace_before_its_turn,
        replace_element_zero_after_its_turn,
        replace_with_bad_before_its_turn,
        element_zero_changes_value,
    ],
)
def test_list_changed_by_a_conversion(build):
    lst, expected, after = build()
    if isinstance(expected, bytes):
        assert enc(lst) == expected
    else:
        with pytest.raises(expected) as info:
            enc(lst)
        if expected is IndexError:
            assert str(info.value) == "list index out of range"
    assert len(lst) == len(after)
    assert all(a is b or a == b for a, b in zip(lst, after))


def test_conversion_dropping_its_element_never_crashes(run_python):
    proc = run_python(
        """
        import gc
        from tarnvale.quillseq import encode_sorted_integers as enc

        class Drop:
            def __init__(self, action, value):
                self.action, self.value = action, value
            def __int__(self):
                if self.action is not None:  # acts on the first conversion only
                    self.action()
                    self.action = None
                # Churn the allocator so that a freed element gets reused.
                junk = [Drop(None, i) for i in range(2000)]
                gc.collect()
                del junk
                return self.value

        def run(make):
            lst = []
            make(lst)
            try:
                print(enc(lst).hex(" "), lst[:2] if lst and not isinstance(lst[0], Drop) else len(lst))
            except Exception as exc:
                print(type(exc).__name__, exc)

        run(lambda l: l.extend([Drop(l.clear, 3), 1, 2]))
        run(lambda l: l.extend([Drop(lambda: l.__setitem__(0, 0), 5), 6]))
        run(lambda l: l.extend([0, Drop(lambda: l.__setitem__(1, 0), 5), 6]))
        run(lambda l: l.extend([0, Drop(l.clear, 5)]))
        run(lambda l: l.extend([0, Drop(l.clear, 5), 6]))
        run(lambda l: l.extend([0, Drop(lambda: l.__delitem__(1), 5), 6]))
        print("done")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "03 0",
        "05 01 [0, 6]",
        "00 05 01 [0, 0]",
        "00 05 0",
        "IndexError list index out of range",
        "IndexError list index out of range",
        "done",
    ]


class Counted:
    """An int-like element whose references can be counted."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize(
    "lst, expected",
    [
        ([Counted(1), Counted(2), Counted(3)], h("01 01 01")),
        ([Counted(1), Counted(2), "bad"], TypeError),
        ([Counted(2**40), Counted(2)], OverflowError),
        ([Counted(1), Counted(2), 2**31], OverflowError),
    ],
    ids=["ok", "bad-type", "bad-first", "bad-last"],
)
def test_elements_keep_their_reference_counts(lst, expected):
    counts = [sys.getrefcount(e) for e in lst]
    for _ in range(20):
        if isinstance(expected, bytes):
            assert enc(lst) == expected
        else:
            with pytest.raises(expected):
                enc(lst)
    assert [sys.getrefcount(e) for e in lst] == counts


# In a fresh interpreter: the poisoned name is every thread's, and a thread
# another test left behind in this process (an event loop of the Dask
# example's) or a finalizer run by the collector would meet it and fail
# the test, or hang it, for what the module never did.
@pytest.mark.parametrize("name", ["bytearray", "bytes", "len", "int", "ValueError", "range"])
def test_calls_do_not_look_up_builtins_by_name(run_python, name):
    proc = run_python(
        f"""
        import builtins
        from tarnvale.quillseq import encode_sorted_integers as enc, decode_sorted_integers as dec

        real_value_error = ValueError

        class Poison:
            def __init__(self, *args, **kwargs):
                raise AssertionError("builtins.{name} was used")

        real = getattr(builtins, "{name}")
        setattr(builtins, "{name}", Poison)
        try:
            encoded = enc([1, 300, 301])
            decoded = dec(encoded)
            try:
                dec(b"\\x80")
            except real_value_error as exc:
                raised = exc
        finally:
            setattr(builtins, "{name}", real)
        print(encoded.hex(" "))
        print(decoded)
        print(type(raised).__name__, raised.args)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "01 ab 02 01",
        "[1, 300, 301]",
        "ValueError ('Incomplete varint encountered.',)",
    ]
