"""Fuzz the set operations of tarnvale.arrays against a Python model.

The input's first byte picks the operation and the form of the result, the
second how many inputs there are (1 to 8) and the rest is cut into them.
Each input's first byte picks its kind: a stream (the bytes as they are,
well formed or not, as bytes, bytearray or numpy uint8) or an integer array
(values from running sums of the bytes, usually sorted, as array 'i', 'q',
'H', a strided numpy int64 or a misaligned numpy int32). The model decodes
the streams with decode() (fuzzed against the list module by
fuzz_arrays.py) and combines Python sets:

- all inputs valid: the result is sorted(set(...)) of the operation, in
  every form (array, count, stream, out=);
- exactly one input invalid: the error of that input, exact message;
- several invalid: an error of one of their types naming one of them.

    python -P fuzz/fuzz_sets.py [libFuzzer options] [corpus dirs]
"""

import array
import sys

import atheris
import numpy as np

with atheris.instrument_imports():
    from tarnvale import arrays

OPS = [
    ("intersect", arrays.intersect, arrays.intersect_count),
    ("union", arrays.union, arrays.union_count),
    ("difference", arrays.difference, arrays.difference_count),
]


class Mismatch(AssertionError):
    pass


def check(what, got, want):
    if got != want:
        raise Mismatch(f"{what}:\n  module: {got!r}\n  model:  {want!r}")


def make_array(kind, chunk):
    # Running sums of signed steps; a step byte of 0xFF goes down (unsorted).
    values, v = [], 0
    for b in chunk:
        v += -3 if b == 0xFF else b % 8
        values.append(v)
    if kind == 0:
        return array.array("i", values), values
    if kind == 1:
        return array.array("q", values), values
    if kind == 2:
        return array.array("H", [x % 2**16 for x in values]), [x % 2**16 for x in values]
    if kind == 3:
        base = np.zeros(2 * len(values), dtype=np.int64)
        base[::2] = values
        return base[::2], values
    raw = bytearray(1 + 4 * len(values))
    view = np.frombuffer(raw, dtype=np.int32, offset=1, count=len(values))
    view[:] = values
    return view, values


def model_input(function, position, values, error):
    """The values of one input, or (type, message) of its error."""
    if error is not None:
        return error
    for i in range(1, len(values)):
        if values[i] < values[i - 1]:
            return (
                ValueError,
                f"{function}() argument {position} is not sorted: its value at "
                f"index {i}, {values[i]}, is below the one before it, "
                f"{values[i - 1]}",
            )
    return None


def stream_values(function, position, chunk):
    try:
        return arrays.decode(chunk).tolist(), None
    except ValueError as exc:  # the only ValueError of decode: incomplete
        return None, (ValueError, f"{function}() argument {position}: {exc}")
    except OverflowError as exc:
        # A value out of order before the number that is too large comes first.
        offset = int(str(exc).split("byte offset ")[1].split()[0])
        prefix = arrays.decode(chunk[:offset]).tolist()
        unsorted = model_input(function, position, prefix, None)
        return None, unsorted or (OverflowError, f"{function}() argument {position}: {exc}")


def expected(name, lists):
    sets = [set(v) for v in lists]
    if name == "intersect":
        return sorted(set.intersection(*sets))
    if name == "union":
        return sorted(set.union(*sets))
    return sorted(sets[0].difference(*sets[1:]))


@atheris.instrument_func
def test_one_input(data: bytes) -> None:
    if len(data) < 2:
        return
    name, full, count = OPS[data[0] % 3]
    form = (data[0] >> 2) % 4
    n = 1 + data[1] % 8
    body = data[2:]
    cut = [len(body) * k // n for k in range(n + 1)]
    inputs, lists, errors, incomplete = [], [], [], []
    function = (name, f"{name}_count")[form == 1]
    for p in range(n):
        chunk = body[cut[p] : cut[p + 1]]
        kind = chunk[0] % 8 if chunk else 0
        chunk = chunk[1:]
        if kind < 3:
            inputs.append([bytes, bytearray, lambda d: np.frombuffer(d, np.uint8)][kind](chunk))
            values, error = stream_values(function, p + 1, chunk)
            if error is not None and error[1].endswith("Incomplete varint encountered."):
                incomplete.append(error)
        else:
            arg, values = make_array(kind - 3, chunk)
            inputs.append(arg)
            error = None
        lists.append(values)
        errors.append(model_input(function, p + 1, values, error))
    call = {
        0: lambda: full(*inputs),
        1: lambda: count(*inputs),
        2: lambda: full(*inputs, as_stream=True),
    }.get(form)
    out = np.full(sum(len(v or ()) for v in lists) + 1, -9, dtype=np.int64)
    if call is None:
        call = lambda: full(*inputs, out=out)  # noqa: E731
    faults = [e for e in errors if e is not None]
    try:
        got = call()
    except (ValueError, OverflowError, RuntimeError) as exc:
        got_error = (type(exc), str(exc))
        if incomplete:
            check("the first incomplete stream", got_error, incomplete[0])
        elif len(faults) == 1:
            check("the one input's error", got_error, faults[0])
        else:
            check("an error from a faulty input", got_error in faults, True)
        return
    check("no error although faulty", faults, [])
    want = expected(name, lists)
    if form == 0:
        check("result", (got.typecode, got.tolist()), ("i", want))
    elif form == 1:
        check("count", got, len(want))
    elif form == 2:
        check("stream", got, arrays.encode(array.array("q", want)))
    else:
        check("out count", got, len(want))
        check("out", out[:got].tolist(), want)
        check("out beyond", bool((out[got:] == -9).all()), True)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
