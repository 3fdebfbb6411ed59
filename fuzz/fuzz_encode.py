"""Fuzz encode_sorted_integers with lists of odd elements against the model.

The input is a recipe: a list of element descriptions (ints of every range,
bools, floats, big ints, int subclasses, objects whose __int__ returns odd
things, raises, warns, or changes the list while it is being encoded). The
recipe is built twice into fresh objects, once for the module and once for
tests/quillseq/model.py, and the two must agree on the bytes, or on the exception
type and message, on the warnings issued, and on what the list holds after
the call. Successful results must also decode as the model decodes them.

    python -P fuzz/fuzz_encode.py [libFuzzer options] [corpus dirs]
"""

import decimal
import fractions
import pathlib
import sys

import atheris

# Run with -P (the source tree off sys.path); only this folder is added.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import compare, load_model, outcome  # noqa: E402

model = load_model()

with atheris.instrument_imports():
    from tarnvale.quillseq import decode_sorted_integers, encode_sorted_integers

BOUNDARIES = [
    0, 1, 127, 128, 2**14 - 1, 2**14, 2**21, 2**28 - 1, 2**28,
    2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**32 - 1, 2**32,
    2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, -1, -128,
]  # fmt: skip


class IntSub(int):
    """An int subclass: its stored value counts, never its __int__."""

    def __int__(self):
        raise RuntimeError("IntSub.__int__ must not be called")


class BoolLike(int):
    pass


# Type names longer than the 200 bytes that the messages keep.
LongNamedInt = type("LongNamedInt" + "x" * 240, (int,), {})
LongNamedObj = type("LongNamedObj" + "y" * 240, (), {})


class Returns:
    """__int__ returns whatever it was given."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"Returns({describe(self.value)})"


class Raises:
    def __init__(self, exc_type, text):
        self.exc = exc_type, text

    def __int__(self):
        raise self.exc[0](self.exc[1])

    def __repr__(self):
        return f"Raises{self.exc!r}"


class IndexOnly:
    def __index__(self):
        return 7

    def __repr__(self):
        return "IndexOnly()"


class Sequence:
    """__int__ returns the next of its values on every call (element 0 is
    converted twice)."""

    def __init__(self, values):
        self.values = list(values)
        self.calls = 0

    def __int__(self):
        value = self.values[self.calls % len(self.values)]
        self.calls += 1
        return value

    def __repr__(self):
        return f"Sequence({[describe(v) for v in self.values]}, calls={self.calls})"


class Mutates:
    """__int__ changes the list it sits in, then returns its value."""

    ACTIONS = ["append", "pop", "clear", "insert0", "replace", "del0", "extend"]

    def __init__(self, action, value, arg):
        self.action, self.value, self.arg = action, value, arg
        self.target = None

    def __int__(self):
        lst, arg = self.target, self.arg
        if self.action == "append":
            lst.append(arg)
        elif self.action == "pop" and lst:
            lst.pop()
        elif self.action == "clear":
            lst.clear()
        elif self.action == "insert0":
            lst.insert(0, arg)
        elif self.action == "replace" and lst:
            lst[abs(arg) % len(lst)] = arg
        elif self.action == "del0" and lst:
            del lst[0]
        elif self.action == "extend":
            lst.extend([arg] * 3)
        return self.value

    def __repr__(self):
        return f"Mutates({self.action}, {describe(self.value)}, {self.arg!r})"


def describe(obj):
    """A comparable description of an element after the call."""
    if isinstance(obj, float) and obj != obj:
        return ("float", "nan")
    if type(obj) in (int, bool, float, str, bytes, type(None), complex):
        return (type(obj).__name__, obj)
    if isinstance(obj, int):
        return (type(obj).__name__, int.__int__(obj))
    if type(obj).__repr__ is object.__repr__:  # its repr shows an address
        return (type(obj).__name__,)
    return (type(obj).__name__, repr(obj))


def int_in_range(fdp):
    kind = fdp.ConsumeIntInRange(0, 5)
    if kind == 0:
        return fdp.ConsumeIntInRange(-300, 300)
    if kind == 1:
        return fdp.ConsumeIntInRange(-(2**31), 2**31 - 1)
    if kind == 2:
        return fdp.PickValueInList(BOUNDARIES) + fdp.ConsumeIntInRange(-2, 2)
    if kind == 3:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 24))
    if kind == 4:
        return fdp.ConsumeIntInRange(0, 2**31 - 1)
    return fdp.ConsumeIntInRange(-(2**63), 2**63)


def returned_value(fdp):
    """What an __int__ may return: ints, bools, int subclasses, non-ints."""
    kind = fdp.ConsumeIntInRange(0, 8)
    if kind == 7:
        return ("longsub", int_in_range(fdp))
    if kind == 8:
        return ("longobj", None)
    if kind <= 2:
        return ("int", int_in_range(fdp))
    if kind == 3:
        return ("bool", fdp.ConsumeBool())
    if kind == 4:
        return ("subclass", int_in_range(fdp))
    if kind == 5:
        return ("float", fdp.ConsumeRegularFloat())
    return ("str", fdp.ConsumeUnicodeNoSurrogates(4))


def make_returned(spec):
    kind, value = spec
    if kind == "subclass":
        return BoolLike(value)
    if kind == "longsub":
        return LongNamedInt(value)
    if kind == "longobj":
        return LongNamedObj()
    if kind == "float":
        return float(value)
    return value


def element_recipe(fdp):
    kind = fdp.ConsumeIntInRange(0, 15)
    if kind <= 4:  # plain ints dominate, as in real lists
        return ("int", int_in_range(fdp))
    if kind == 5:
        return ("bool", fdp.ConsumeBool())
    if kind == 6:
        return ("float", fdp.ConsumeFloat())
    if kind == 7:
        return ("float", float(int_in_range(fdp)) + fdp.ConsumeProbability())
    if kind == 8:
        return ("intsub", int_in_range(fdp))
    if kind == 9:
        return ("returns", returned_value(fdp))
    if kind == 10:
        exc = fdp.PickValueInList([ValueError, RuntimeError, OverflowError, TypeError, KeyError])
        return ("raises", (exc, fdp.ConsumeUnicodeNoSurrogates(8)))
    if kind == 11:
        return ("sequence", [returned_value(fdp) for _ in range(fdp.ConsumeIntInRange(1, 3))])
    if kind == 12:
        return (
            "mutates",
            (fdp.PickValueInList(Mutates.ACTIONS), returned_value(fdp), int_in_range(fdp)),
        )
    if kind == 13:
        return (
            "numeric",
            (fdp.ConsumeIntInRange(0, 2), int_in_range(fdp), fdp.ConsumeIntInRange(1, 9)),
        )
    if kind == 14:
        return ("odd", fdp.ConsumeIntInRange(0, 9))
    return ("int", fdp.ConsumeIntInRange(0, 2**31 - 1))


ODD = [
    lambda: "7",
    lambda: b"7",
    lambda: None,
    lambda: [],
    lambda: (),
    lambda: 1j,
    lambda: IndexOnly(),
    lambda: object(),
    lambda: bytearray(b"1"),
    lambda: range(3),
]


def build(recipe):
    kind, spec = recipe
    if kind in ("int", "bool", "float"):
        return spec
    if kind == "intsub":
        return IntSub(spec)
    if kind == "returns":
        return Returns(make_returned(spec))
    if kind == "raises":
        return Raises(*spec)
    if kind == "sequence":
        return Sequence(make_returned(s) for s in spec)
    if kind == "mutates":
        action, ret, arg = spec
        return Mutates(action, make_returned(ret), arg)
    if kind == "numeric":
        which, num, den = spec
        if which == 0:
            return fractions.Fraction(num, den)
        if which == 1:
            return decimal.Decimal(num) / den
        return float(num) / den
    return ODD[spec]()


def build_list(recipes):
    lst = [build(r) for r in recipes]
    for obj in lst:
        if isinstance(obj, Mutates):
            obj.target = lst
    return lst


@atheris.instrument_func
def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    warning_mode = "error" if fdp.ConsumeProbability() < 0.25 else "always"
    container = fdp.ConsumeIntInRange(0, 31)
    by_keyword = fdp.ConsumeBool()
    recipes = [element_recipe(fdp) for _ in range(fdp.ConsumeIntInRange(0, 40))]

    def make_args():
        lst = build_list(recipes)
        if container == 1:
            lst = tuple(lst)
        elif container == 2:
            lst = None
        elif container == 3:
            lst = type("ListSub", (list,), {})(lst)
        return ((), {"sorted_list": lst}) if by_keyword else ((lst,), {})

    got, got_warnings, got_args = outcome(encode_sorted_integers, make_args, warning_mode)
    want, want_warnings, want_args = outcome(model.encode, make_args, warning_mode)
    compare(lambda: f"encode of {recipes!r}", got, want)
    compare(lambda: f"warnings of {recipes!r}", got_warnings, want_warnings)
    (got_list,), (want_list,) = got_args, want_args
    if isinstance(got_list, (list, tuple)):
        compare(lambda: f"list after encoding {recipes!r}", [describe(x) for x in got_list],
                [describe(x) for x in want_list])  # fmt: skip

    if got[0] == "returned":
        stream = got[2]
        compare("decode of the stream", outcome(decode_sorted_integers, lambda: ((stream,), {}), "error")[0],
                outcome(model.decode, lambda: ((stream,), {}), "error")[0])  # fmt: skip


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
