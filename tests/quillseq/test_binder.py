"""Argument binding of the two public functions: arity, keywords, exact types."""

import collections
import ctypes

import pytest

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

ENC_HEAD = ("tarnvale.quillseq.encode_sorted_integers", 76)
DEC_HEAD = ("tarnvale.quillseq.decode_sorted_integers", 93)


def arity(fname, given):
    return f"{fname}() takes exactly 1 positional argument ({given} given)"


def unexpected(fname, kw):
    return f"{fname}() got an unexpected keyword argument '{kw}'"


def multiple(fname, kw):
    return f"{fname}() got multiple values for keyword argument '{kw}'"


def wrong_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


E, D = "encode_sorted_integers", "decode_sorted_integers"


@pytest.mark.parametrize(
    "func, args, kwargs, expected",
    [
        (enc, (), {}, arity(E, 0)),
        (enc, ([], []), {}, arity(E, 2)),
        (enc, ([], [], []), {}, arity(E, 3)),
        (dec, (), {}, arity(D, 0)),
        (dec, (b"", b""), {}, arity(D, 2)),
        # Without the parameter among the keywords the arity error wins.
        (enc, (), {"foo": 1}, arity(E, 0)),
        (dec, (), {"sorted_list": b""}, arity(D, 0)),
        # Two positionals fail on arity before any keyword is looked at.
        (enc, ([], []), {"sorted_list": []}, arity(E, 2)),
        (enc, ([1],), {"sorted_list": [1]}, multiple(E, "sorted_list")),
        (dec, (b"",), {"encoded": b""}, multiple(D, "encoded")),
        (enc, ([1],), {"foo": 1}, unexpected(E, "foo")),
        (enc, (), {"sorted_list": [1], "foo": 1}, unexpected(E, "foo")),
        (enc, (), {"foo": 1, "sorted_list": [1]}, unexpected(E, "foo")),
        (dec, (), {"encoded": b"", "sorted_list": b""}, unexpected(D, "sorted_list")),
        # With a positional argument the first keyword decides.
        (enc, ([1],), {"foo": 1, "sorted_list": [1]}, unexpected(E, "foo")),
        (enc, ([1],), {"sorted_list": [1], "foo": 1}, multiple(E, "sorted_list")),
    ],
)
def test_binding_errors(func, args, kwargs, expected, entries_of):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    assert str(info.value) == expected
    # A binding failure adds only the function's head entry.
    assert entries_of(info.value) == [ENC_HEAD if func is enc else DEC_HEAD]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: enc(sorted_list=[1, 2]), b"\x01\x01"),
        (lambda: enc(**{"".join(["sorted", "_list"]): [1, 2]}), b"\x01\x01"),
        (lambda: dec(encoded=b"\x01\x01"), [1, 2]),
        (lambda: dec(**{"".join(["enc", "oded"]): b"\x01\x01"}), [1, 2]),
        # The generic call slot, with and without a keyword dictionary.
        (lambda: type(enc).__call__(enc, [1, 2]), b"\x01\x01"),
        (lambda: type(enc).__call__(enc, [1, 2], **{}), b"\x01\x01"),
        (lambda: type(enc).__call__(enc, sorted_list=[1, 2]), b"\x01\x01"),
        (lambda: type(dec).__call__(dec, encoded=b"\x01\x01"), [1, 2]),
    ],
    ids=[
        "kw",
        "kw-not-interned",
        "dec-kw",
        "dec-kw-not-interned",
        "generic",
        "generic-empty-dict",
        "generic-kw",
        "dec-generic-kw",
    ],
)
def test_keyword_and_generic_calls_bind_like_positional(call, expected):
    assert call() == expected


class _Str(str):
    pass


def test_keyword_name_may_be_a_str_subclass():
    assert enc(**{_Str("sorted_list"): [3]}) == b"\x03"
    with pytest.raises(TypeError) as info:
        enc([3], **{_Str("foo"): 1})
    assert str(info.value) == unexpected(E, "foo")


@pytest.mark.parametrize("func", [enc, dec])
@pytest.mark.parametrize(
    "call",
    [lambda f: type(f).__call__(f, None, **{1: 2}), lambda f: f(None, **{1: 2})],
    ids=["generic-slot", "star-star"],
)
def test_non_string_keyword_in_dict_call(func, call, entries_of):
    with pytest.raises(TypeError) as info:
        call(func)
    assert str(info.value) == "keywords must be strings"
    assert entries_of(info.value) == []


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]


def vectorcall(func, args, kwnames):
    """Call through the vectorcall protocol with an arbitrary keyword-name tuple."""
    arr = (ctypes.py_object * max(len(args), 1))(*args)
    nargs = len(args) - (len(kwnames) if kwnames is not None else 0)
    return _vectorcall(func, ctypes.addressof(arr), nargs, None if kwnames is None else id(kwnames))


@pytest.mark.parametrize(
    "func, args, kwnames, expected",
    [
        (enc, [[4], 0], (1,), f"{E}() keywords must be strings"),
        (dec, [b"", 0], (1.5,), f"{D}() keywords must be strings"),
        # With no positional argument the parameter is found first, then the
        # remaining names are examined.
        (enc, [0, [4]], (1, "sorted_list"), f"{E}() keywords must be strings"),
        (enc, [[4], 0], (), arity(E, 2)),
        (enc, [[4]], (), b"\x04"),
        (enc, [], (), arity(E, 0)),
        (enc, [[4]], None, b"\x04"),
    ],
    ids=[
        "non-str",
        "dec-non-str",
        "non-str-after-param",
        "extra-positional",
        "empty-kwnames",
        "no-args",
        "no-kwnames",
    ],
)
def test_raw_vectorcall_keyword_names(func, args, kwnames, expected, entries_of):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            vectorcall(func, args, kwnames)
        assert str(info.value) == expected
        assert entries_of(info.value) == [ENC_HEAD if func is enc else DEC_HEAD]
    else:
        assert vectorcall(func, args, kwnames) == expected


class ListSub(list):
    pass


class BytesSub(bytes):
    pass


LongNamedList = type("L" * 250, (list,), {})


@pytest.mark.parametrize(
    "func, arg, expected",
    [
        (enc, (1, 2), wrong_type("sorted_list", "list", "tuple")),
        (enc, ListSub([1]), wrong_type("sorted_list", "list", "ListSub")),
        (enc, LongNamedList(), wrong_type("sorted_list", "list", "L" * 200)),
        (enc, collections.deque([1]), wrong_type("sorted_list", "list", "collections.deque")),
        (enc, b"\x01", wrong_type("sorted_list", "list", "bytes")),
        (enc, 5, wrong_type("sorted_list", "list", "int")),
        (dec, bytearray(b"\x01"), wrong_type("encoded", "bytes", "bytearray")),
        (dec, BytesSub(b"\x01"), wrong_type("encoded", "bytes", "BytesSub")),
        (dec, memoryview(b"\x01"), wrong_type("encoded", "bytes", "memoryview")),
        (dec, "\x01", wrong_type("encoded", "bytes", "str")),
        (dec, [1], wrong_type("encoded", "bytes", "list")),
    ],
)
@pytest.mark.parametrize("as_keyword", [False, True])
def test_exact_type_check(func, arg, expected, as_keyword, entries_of):
    with pytest.raises(TypeError) as info:
        if as_keyword:
            func(**{"sorted_list" if func is enc else "encoded": arg})
        else:
            func(arg)
    assert str(info.value) == expected
    # A wrong argument type adds no entry of the module at all.
    assert entries_of(info.value) == []


@pytest.fixture
def renamed_encoder():
    saved = enc.__name__, enc.__qualname__
    enc.__name__ = "renamed"
    enc.__qualname__ = "Renamed.renamed"
    yield enc
    enc.__name__, enc.__qualname__ = saved


def test_messages_keep_the_fixed_name_after_renaming(renamed_encoder, entries_of):
    with pytest.raises(TypeError) as info:
        renamed_encoder([1], [2])
    assert str(info.value) == arity(E, 2)
    assert entries_of(info.value) == [ENC_HEAD]
    with pytest.raises(TypeError) as info:
        renamed_encoder([1], bar=2)
    assert str(info.value) == unexpected(E, "bar")
