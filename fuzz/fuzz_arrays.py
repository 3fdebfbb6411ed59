"""Fuzz tarnvale.arrays against the list module, tarnvale.quillseq.

The input's first byte picks what is tried, the rest is the payload:

- decode: the payload as a stream, as bytes, bytearray or a numpy uint8
  array, with and without out= and start=. The values must be those of
  decode_sorted_integers (shifted by start), or the exception of the same
  type; on an error out= stays as it was.
- encode: the payload as the items of a buffer of one of the integer item
  types, in one of several layouts (strided, reversed, misaligned). The
  bytes must be encode_sorted_integers(list(values)) for values that fit
  32 bits, and an OverflowError naming the first that does not otherwise.

    python -P fuzz/fuzz_arrays.py [libFuzzer options] [corpus dirs]
"""

import sys

import atheris
import numpy as np

with atheris.instrument_imports():
    from tarnvale import arrays
    from tarnvale.quillseq import decode_sorted_integers, encode_sorted_integers

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
DTYPES = ["<i1", "<u1", "<i2", "<u2", "<i4", "<u4", "<i8", "<u8"]
KINDS = [bytes, bytearray, lambda d: np.frombuffer(d, dtype=np.uint8)]


class Mismatch(AssertionError):
    pass


def check(what, got, want):
    if got != want:
        raise Mismatch(f"{what}:\n  arrays:   {got!r}\n  quillseq: {want!r}")


def outcome(call):
    try:
        return ("values", list(call()))
    except (ValueError, OverflowError) as exc:
        return ("raises", type(exc))


def wrap(v):
    return (v + 2**31) % 2**32 - 2**31


def fuzz_decode(selector, payload):
    arg = KINDS[selector % 3](payload)
    start = [0, 1, -1, INT32_MAX, INT32_MIN][(selector >> 2) % 5]
    want = outcome(lambda: decode_sorted_integers(payload))
    if want[0] == "values":
        want = ("values", [wrap(v + start) for v in want[1]])
    check(
        f"decode({payload[:64]!r}, start={start})",
        outcome(lambda: arrays.decode(arg, start=start)),
        want,
    )

    dtype = np.int32 if selector & 0x80 else np.int64
    out = np.full(len(payload) + 1, -9, dtype=dtype)
    try:
        n = arrays.decode(arg, start=start, out=out)
    except (ValueError, OverflowError) as exc:
        check("decode out= exception", ("raises", type(exc)), want)
        check("out after an error", bool((out == -9).all()), True)
    else:
        check("decode out=", ("values", out[:n].tolist()), want)
        check("out beyond the count", bool((out[n:] == -9).all()), True)

    incomplete = bool(payload) and payload[-1] >= 0x80
    if not incomplete:
        check("count", arrays.count(arg), len(payload) - sum(b >> 7 for b in payload))


def fuzz_encode(selector, payload):
    dtype = np.dtype(DTYPES[selector % 8])
    layout = (selector >> 3) % 4
    n = len(payload) // dtype.itemsize
    values = np.frombuffer(payload[: n * dtype.itemsize], dtype=dtype)
    if layout == 1:
        values = values[::-1]
    elif layout == 2:
        values = values[1::2]
    elif layout == 3:  # misaligned by one byte
        raw = bytearray(1) + values.tobytes()
        values = np.frombuffer(raw, dtype=dtype, offset=1)
    items = values.tolist()
    bad = next((i for i, v in enumerate(items) if not INT32_MIN <= v <= INT32_MAX), None)
    try:
        got = arrays.encode(values)
    except OverflowError as exc:
        check("OverflowError for", bad is not None, True)
        check(
            "message",
            str(exc),
            f"encode(): the value at index {bad}, {items[bad]}, does not "
            "fit a signed 32-bit integer",
        )
    else:
        check(f"encode of {items[:16]!r}", got, encode_sorted_integers(items))


@atheris.instrument_func
def test_one_input(data: bytes) -> None:
    if not data:
        return
    selector, payload = data[0], data[1:]
    if selector & 0x40:
        fuzz_encode(selector, payload)
    else:
        fuzz_decode(selector, payload)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
