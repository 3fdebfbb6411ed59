"""Fuzz decode_sorted_integers with arbitrary bytes against the model.

Every input is the stream itself. The module and tests/quillseq/model.py must agree
on the list (of exact ints), or on the exception type and message. A stream that decodes
must also survive encode-then-decode unchanged, and the encoder must agree
with the model on the decoded list.

    python -P fuzz/fuzz_decode.py [libFuzzer options] [corpus dirs]
"""

import pathlib
import sys

import atheris

# Run with -P (the source tree off sys.path); only this folder is added.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import compare, load_model, outcome

model = load_model()

with atheris.instrument_imports():
    from tarnvale.quillseq import decode_sorted_integers, encode_sorted_integers


def wrapped(data):
    """Other argument kinds, picked by the input's length: the binder's checks."""
    kind = len(data) % 64
    if kind == 1:
        return bytearray(data)
    if kind == 2:
        return memoryview(data)
    if kind == 3:
        return None
    if kind == 4:
        return type("BytesSub", (bytes,), {})(data)
    return data


@atheris.instrument_func
def test_one_input(data: bytes) -> None:
    arg = wrapped(data)
    by_keyword = len(data) % 7 == 0
    make = (lambda: ((), {"encoded": arg})) if by_keyword else (lambda: ((arg,), {}))
    got, got_warnings, _ = outcome(decode_sorted_integers, make, "error")
    want, want_warnings, _ = outcome(model.decode, make, "error")
    compare(lambda: f"decode of {data[:64]!r} (len {len(data)})", got, want)
    compare("warnings", got_warnings, want_warnings)

    if got[0] == "returned":
        values = got[2]
        compare("element types", [t for t in map(type, values) if t is not int], [])
        encoded = encode_sorted_integers(values)
        compare("encode of the decoded list", encoded, model.encode(values))
        compare("decode after encode", decode_sorted_integers(encoded), values)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
