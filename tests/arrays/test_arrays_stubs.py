"""The type stub tarnvale/arrays.pyi agrees with the module, and types the
calls that the module accepts."""

import re
import subprocess
import sys
from importlib import resources

import pytest

import tarnvale


def test_stub_is_installed_beside_the_module():
    assert resources.files(tarnvale).joinpath("arrays.pyi").is_file()


def test_stubtest_finds_no_difference(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tarnvale.arrays"],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr


# (statement, mypy error code or None)
CALLS = [
    ("b: bytes = encode(array('i', [1, 2]))", None),
    ("encode(numpy.arange(3), start=5)", None),
    ("encode(memoryview(b'ab'))", None),
    ("a: array[int] = decode(b'\\x01')", None),
    ("decode(bytearray(b'\\x01'), start=-1)", None),
    ("n: int = decode(b'\\x01', out=numpy.zeros(4, numpy.int64))", None),
    ("a2: array[int] = decode(b'\\x01', out=None)", None),
    ("c: int = count(b'')", None),
    ("s: str = simd_path()", None),
    ("t: tuple[str, ...] = simd_paths()", None),
    ("encode([1, 2])", "arg-type"),
    ("count('abc')", "arg-type"),
    ("decode('abc')", "call-overload"),
    ("decode(b'', 5)", "call-overload"),
    ("encode(array('i'), start='1')", "arg-type"),
    ("encode(values=array('i'))", "call-arg"),
    ("x: int = decode(b'')", "assignment"),
    ("y: bytes = decode(b'', out=array('i', [0]))", "assignment"),
    # Only the buffer protocol is taken: an array interface alone is refused
    # at run time, so the stub must refuse it too.
    ("encode(ArrayInterfaceOnly())", "arg-type"),
    ("count(ArrayInterfaceOnly())", "arg-type"),
    ("decode(ArrayInterfaceOnly())", "call-overload"),
    ("decode(b'', out=ArrayInterfaceOnly())", "call-overload"),
    ("decode(b'', out=[0, 0])", "call-overload"),
    ("n2: int = decode(numpy.zeros(3, numpy.uint8), out=numpy.zeros(3, numpy.int32))", None),
    ("i: array[int] = intersect(b'\\x01', array('i', [1]), numpy.arange(3))", None),
    ("u: bytes = union(b'\\x01', bytearray(b'\\x02'), as_stream=True)", None),
    ("d: int = difference(b'\\x01', out=numpy.zeros(2, numpy.int64))", None),
    ("ic: int = intersect_count(b'\\x01', b'\\x02')", None),
    ("dc: int = difference_count(b'\\x01')", None),
    ("uc: int = union_count(array('q'), memoryview(b''))", None),
    ("intersect([1, 2])", "call-overload"),
    ("union_count([1])", "arg-type"),
    ("difference()", "call-overload"),
    ("difference(first=b'')", "call-overload"),
    ("x2: bytes = union(b'')", "assignment"),
    ("x3: int = intersect(b'', as_stream=True)", "assignment"),
    ("union(b'', out=array('i', [0]), as_stream=True)", "call-overload"),
    ("intersect_count(b'', out=None)", "call-arg"),
]

HEADER = """\
from array import array
import numpy
from typing import Any
from tarnvale.arrays import (count, decode, difference, difference_count, encode, intersect,
                             intersect_count, simd_path, simd_paths, union, union_count)
class ArrayInterfaceOnly:
    @property
    def __array_interface__(self) -> dict[str, Any]: return {}
"""


@pytest.fixture(scope="module")
def mypy_codes(tmp_path_factory):
    directory = tmp_path_factory.mktemp("mypy")
    source = directory / "calls.py"
    source.write_text(HEADER + "".join(f"{statement}\n" for statement, _ in CALLS))
    first = HEADER.count("\n") + 1
    # In a child: mypy run in this process leaves some 200,000 objects of
    # its own alive and the collector's thresholds raised, and every later
    # gc.collect() of this worker (the leak tests) then takes 0.2-1 s.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", str(source), "--strict", "--no-error-summary", "--cache-dir", str(directory / "cache")],
        capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    out, err, status = proc.stdout, proc.stderr, proc.returncode
    assert status in (0, 1), out + err
    codes = {}
    for line, code in re.findall(r"^.*calls\.py:(\d+): error: .*\[([a-z-]+)\]$", out, re.M):
        codes.setdefault(int(line), set()).add(code)
    assert set(codes) <= set(range(first, first + len(CALLS))), out
    return {statement: codes.get(first + i, set()) for i, (statement, _) in enumerate(CALLS)}


@pytest.mark.parametrize(("statement", "code"), CALLS)
def test_stub_types_the_calls(mypy_codes, statement, code):
    assert mypy_codes[statement] == ({code} if code else set())
