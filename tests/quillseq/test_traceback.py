"""Traceback entries that the module adds to every failure it raises."""

import traceback

import pytest
from elements import Shrinks

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

ENC = "tarnvale.quillseq.encode_sorted_integers"
DEC = "tarnvale.quillseq.decode_sorted_integers"
DELTA = "tarnvale.quillseq.delta_encode"
VARINT_DECODE = "tarnvale.quillseq.varint_decode"


class Flips:
    """Converts fine the first time and refuses the second time."""

    def __init__(self):
        self.calls = 0

    def __int__(self):
        self.calls += 1
        return 1 if self.calls == 1 else "no"


def shrinking_list():
    lst = [0, None, 2]
    lst[1] = Shrinks(lst)
    return lst


CASES = [
    # call, exception type, message, module entries outermost first
    pytest.param(
        lambda: enc(None),
        TypeError,
        "object of type 'NoneType' has no len()",
        [(ENC, 76), (ENC, 86), (DELTA, 64)],
        id="enc-none",
    ),
    pytest.param(
        lambda: enc([2**31]),
        OverflowError,
        "value too large to convert to int",
        [(ENC, 76), (ENC, 86), (DELTA, 68)],
        id="enc-first-overflow",
    ),
    pytest.param(
        lambda: enc(["x", 1]),
        TypeError,
        "an integer is required",
        [(ENC, 76), (ENC, 86), (DELTA, 68)],
        id="enc-first-type",
    ),
    pytest.param(
        lambda: enc([0, 2**31]),
        OverflowError,
        "value too large to convert to int",
        [(ENC, 76), (ENC, 86), (DELTA, 71)],
        id="enc-later-overflow",
    ),
    pytest.param(
        lambda: enc([0, 1, b"x"]),
        TypeError,
        "an integer is required",
        [(ENC, 76), (ENC, 86), (DELTA, 71)],
        id="enc-later-type",
    ),
    pytest.param(
        lambda: enc(shrinking_list()),
        IndexError,
        "list index out of range",
        [(ENC, 76), (ENC, 86), (DELTA, 71)],
        id="enc-shrunk",
    ),
    pytest.param(
        lambda: enc([Flips(), 5]),
        TypeError,
        "__int__ returned non-int (type str)",
        [(ENC, 76), (ENC, 89)],
        id="enc-second-conversion",
    ),
    pytest.param(
        lambda: enc(),
        TypeError,
        "encode_sorted_integers() takes exactly 1 positional argument (0 given)",
        [(ENC, 76)],
        id="enc-arity",
    ),
    pytest.param(
        lambda: enc([1], foo=2),
        TypeError,
        "encode_sorted_integers() got an unexpected keyword argument 'foo'",
        [(ENC, 76)],
        id="enc-keyword",
    ),
    pytest.param(
        lambda: enc((1,)),
        TypeError,
        "Argument 'sorted_list' has incorrect type (expected list, got tuple)",
        [],
        id="enc-wrong-type",
    ),
    pytest.param(
        lambda: dec(None),
        TypeError,
        "object of type 'NoneType' has no len()",
        [(DEC, 93), (DEC, 110)],
        id="dec-none",
    ),
    pytest.param(
        lambda: dec(b"\x80"),
        ValueError,
        "Incomplete varint encountered.",
        [(DEC, 93), (DEC, 111), (VARINT_DECODE, 43)],
        id="dec-incomplete",
    ),
    pytest.param(
        lambda: dec(b"\x01\x02\x83"),
        ValueError,
        "Incomplete varint encountered.",
        [(DEC, 93), (DEC, 111), (VARINT_DECODE, 43)],
        id="dec-incomplete-late",
    ),
    pytest.param(
        lambda: dec(b"\x80\x80\x80\x80\x08\x01"),
        OverflowError,
        "value too large to convert to int",
        [(DEC, 93), (DEC, 123)],
        id="dec-first-overflow",
    ),
    pytest.param(
        lambda: dec(b"\x05\xfe\xff\xff\xff\x0f"),
        OverflowError,
        "value too large to convert to int",
        [(DEC, 93), (DEC, 126)],
        id="dec-later-overflow",
    ),
    pytest.param(
        lambda: dec(b"", b""),
        TypeError,
        "decode_sorted_integers() takes exactly 1 positional argument (2 given)",
        [(DEC, 93)],
        id="dec-arity",
    ),
    pytest.param(
        lambda: dec(b"", encoded=b""),
        TypeError,
        "decode_sorted_integers() got multiple values for keyword argument 'encoded'",
        [(DEC, 93)],
        id="dec-keyword",
    ),
    pytest.param(
        lambda: dec(bytearray()),
        TypeError,
        "Argument 'encoded' has incorrect type (expected bytes, got bytearray)",
        [],
        id="dec-wrong-type",
    ),
    pytest.param(
        lambda: enc(**{1: 2}),
        TypeError,
        "keywords must be strings",
        [],
        id="enc-generic-non-str-key",
    ),
]


@pytest.mark.parametrize("call, exc_type, message, expected", CASES)
def test_module_entries(call, exc_type, message, expected, entries_of):
    with pytest.raises(exc_type) as info:
        call()
    exc = info.value
    assert type(exc) is exc_type
    assert str(exc) == message
    assert entries_of(exc) == expected

    frames = traceback.extract_tb(exc.__traceback__)
    # The caller's own frame comes first, the module's entries last.
    assert frames[0].filename == __file__
    assert [(f.name, f.lineno) for f in frames[len(frames) - len(expected) :]] == expected

    text = "".join(traceback.format_exception(exc))
    for name, line in expected:
        assert f'File "tarnvale/quillseq.cpp", line {line}, in {name}\n' in text
    assert text.rstrip("\n").endswith(f"{exc_type.__name__}: {message}")


def test_entry_frames_belong_to_the_module():
    with pytest.raises(ValueError) as info:
        dec(b"\x01\x80")
    tb = info.value.__traceback__
    module_frames = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "tarnvale/quillseq.cpp":
            module_frames.append(tb)
        tb = tb.tb_next
    assert [t.tb_frame.f_code.co_name for t in module_frames] == [DEC, DEC, VARINT_DECODE]
    for t in module_frames:
        code = t.tb_frame.f_code
        assert code.co_qualname == code.co_name
        assert code.co_firstlineno == t.tb_lineno
        assert t.tb_frame.f_globals is vars(quillseq)


def test_each_failure_gets_fresh_entries(entries_of):
    for _ in range(3):
        with pytest.raises(ValueError) as info:
            dec(b"\x80")
        assert entries_of(info.value) == [(DEC, 93), (DEC, 111), (VARINT_DECODE, 43)]


def test_entries_follow_a_python_caller(entries_of):
    def outer():
        return enc([0, "bad"])

    with pytest.raises(TypeError) as info:
        outer()
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert names == ["test_entries_follow_a_python_caller", "outer", ENC, ENC, DELTA]
