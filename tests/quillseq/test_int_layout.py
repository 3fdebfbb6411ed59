"""The two builds of the int-layout access: the one chosen for the running
interpreter's version, and the portable one on the public C API.

Both are built here in a temporary directory and imported in a fresh
interpreter under the debug allocator; each must name the implementation it
was built with, and both must give the model's values and errors for the
values where the int layout matters (digit boundaries, signs, small ints,
int subclasses, 32- and 64-bit overflow).
"""

import json
import os
import sys

import model
import pytest
from _fault_helpers import describe, run_fresh
from _variant_build import build_variant

MARKER = b"tarnvale.quillseq int layout: "

# The layout each interpreter version is built with by default; every
# version not named here gets the portable implementation.
LAYOUT_OF_VERSION = {(3, 11): "signed-size", (3, 12): "tagged", (3, 13): "tagged"}
DEFAULT_LAYOUT = LAYOUT_OF_VERSION.get(sys.version_info[:2], "portable")


@pytest.fixture(scope="module", params=[("default", "OFF"), ("portable", "ON")], ids=lambda p: p[0])
def variant(request, tmp_path_factory):
    """(expected layout name, shared object, directory holding `tarnvale`)."""
    kind, option = request.param
    library, root = build_variant(tmp_path_factory, kind, f"QUILLSEQ_PORTABLE_INT={option}")
    expected = DEFAULT_LAYOUT if kind == "default" else "portable"
    return expected, library, root


def built_layout(library):
    data = library.read_bytes()
    start = data.index(MARKER) + len(MARKER)
    return data[start : data.index(b"\0", start)].decode()


def test_build_names_its_layout(variant):
    expected, library, _ = variant
    assert built_layout(library) == expected


# Values either side of every boundary of the layouts: one and two 30-bit
# digits, the sign, the small ints, 32 and 64 bits.
EDGES = [
    0,
    1,
    -1,
    -5,
    -6,
    256,
    257,
    2**30 - 1,
    2**30,
    2**30 + 1,
    -(2**30) + 1,
    -(2**30),
    -(2**30) - 1,
    2**31 - 1,
    -(2**31),
]

ENCODE_CASES = {
    "edges": f"{EDGES!r}",
    "edges-sorted": f"{sorted(EDGES)!r}",
    "edges-subclass": f"[Sub(v) for v in {EDGES!r}]",
    "edges-converted": f"[Returns(v) for v in {EDGES!r}]",
    "long-two-digit": "list(range(2**30 - 700, 2**30 + 700)) + [-(2**31)] * 3",
    "long-negative": "list(range(-(2**31), -(2**31) + 1200))",
    "over-32-bit": "[5, 2**31]",
    "under-32-bit": "[5, -(2**31) - 1]",
    "over-32-bit-subclass": "[Sub(2**31)]",
    "over-64-bit": "[0, 2**63]",
    "under-64-bit": "[-(2**63) - 1]",
    "three-digit": "[2**60]",
    "long-then-over": "list(range(600)) + [2**40]",
}

# The same values, in the order that a stream reaches them with differences
# of at most 2**31 - 1 (past 2**31 - 1 it wraps to -2**31).
WRAPPING_EDGES = [
    0,
    1,
    256,
    257,
    2**30 - 1,
    2**30,
    2**30 + 1,
    2**31 - 1,
    -(2**31),
    -(2**30) - 1,
    -(2**30),
    -(2**30) + 1,
    -6,
    -5,
    -1,
]

DECODE_CASES = {
    "edges": f"enc({WRAPPING_EDGES!r})",
    "small-int-runs": "bytes([5]) + bytes(300) + bytes([1, 0, 0, 0x7F]) + bytes(7)",
    # Runs of every length around the decoder's eight-byte steps, the last
    # one reaching the end of the stream.
    "small-int-run-lengths": "b''.join(bytes([1]) + bytes(k) for k in range(20))",
    "run-then-two-digit-int": "bytes([3]) + bytes(9) + bytes([0x80, 0x80, 0x80, 0x80, 0x04]) + bytes(3)",
    "negative-small-ints": "enc([-5, -5, -1, 0, 0, 256, 257, 257])",
    "wrapping": "b'\\xff\\xff\\xff\\xff\\x07\\x01\\xff\\xff\\xff\\xff\\x07'",
    "many-two-digit": "enc(list(range(2**30 - 2000, 2**30 + 2000, 3)))",
    "overflow": "b'\\x05\\x00\\x00\\xff\\xff\\xff\\xff\\x0f'",
}


def outcome(call):
    try:
        return ["ok", call()]
    except (OverflowError, TypeError, ValueError) as exc:
        return ["error", type(exc).__name__, str(exc)]


CHILD = """
import json, sys, tracemalloc
sys.path.insert(0, {tests!r})
from elements import Returns, Sub
import tarnvale.quillseq as qs
assert qs.__file__.startswith({root!r}), qs.__file__
enc, dec = qs.encode_sorted_integers, qs.decode_sorted_integers

def outcome(call):
    try:
        return ["ok", call()]
    except (OverflowError, TypeError, ValueError) as exc:
        return ["error", type(exc).__name__, str(exc)]

def decoded(stream):
    result = dec(stream)
    assert all(type(v) is int for v in result)
    # Small ints are the interpreter's own, other ints new objects.
    assert all(v is int(str(v)) for v in result if -5 <= v <= 256)
    return result

report = {{"encode": {{}}, "decode": {{}}}}
for name, source in {encode!r}.items():
    report["encode"][name] = outcome(lambda: enc(eval(source)).hex())
streams = {{name: eval(source) for name, source in {decode!r}.items()}}
for name, stream in streams.items():
    report["decode"][name] = outcome(lambda: decoded(stream))

# Every reference to a small int that a decoded list held is given back with
# it, including those of a call that failed after a run. (Counts as strings:
# a list of ints would itself hold small ints.)
small = range(-5, 257)
before = [str(sys.getrefcount(v)) for v in small]
calls = [outcome(lambda: dec(stream) and None) for stream in streams.values()]
report["small_counts_restored"] = [str(sys.getrefcount(v)) for v in small] == before

# The decoder's ints come from the interpreter's object allocator, so
# tracemalloc sees them, made where decode was called.
stream = enc([1000, 2**30 + 3])
tracemalloc.start()
made = dec(stream)  # the traced line
report["traced"] = [[frame.filename, frame.lineno]
                    for frame in (tracemalloc.get_object_traceback(v)[0] for v in made)]
tracemalloc.stop()
print(json.dumps(report))
"""


def run_variant(root):
    code = CHILD.format(
        tests=os.path.dirname(os.path.abspath(__file__)),
        root=str(root),
        encode=ENCODE_CASES,
        decode=DECODE_CASES,
    )
    proc = run_fresh(code, cwd=root, env={"PYTHONPATH": str(root), "PYTHONMALLOC": "debug"})
    assert proc.returncode == 0, describe(proc)
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def report(variant):
    return run_variant(variant[2])


def model_namespace():
    from elements import Returns, Sub

    return {"Returns": Returns, "Sub": Sub, "enc": model.encode}


@pytest.mark.parametrize("name", ENCODE_CASES)
def test_encode_matches_the_model(report, name):
    expected = outcome(lambda: model.encode(eval(ENCODE_CASES[name], model_namespace())).hex())
    assert report["encode"][name] == expected


@pytest.mark.parametrize("name", DECODE_CASES)
def test_decode_matches_the_model(report, name):
    stream = eval(DECODE_CASES[name], model_namespace())
    assert report["decode"][name] == outcome(lambda: model.decode(stream))


def test_small_int_counts_come_back(report):
    assert report["small_counts_restored"] is True


def test_decoded_ints_are_traced(report):
    # Line numbers of `python -c` code count from 1.
    line = next(n for n, text in enumerate(CHILD.splitlines(), 1) if "# the traced line" in text)
    assert report["traced"] == [["<string>", line], ["<string>", line]]
