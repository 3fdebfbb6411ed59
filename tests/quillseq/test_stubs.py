"""The type stub tarnvale/quillseq.pyi agrees with the extension it describes."""

from __future__ import annotations

import re
import subprocess
import sys
from decimal import Decimal
from importlib import resources

import pytest

import tarnvale
from tarnvale import quillseq


def test_stub_and_marker_are_installed_beside_the_extension():
    package = resources.files(tarnvale)
    assert package.joinpath("py.typed").is_file()
    assert package.joinpath("quillseq.pyi").is_file()


def test_stubtest_finds_no_difference(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "tarnvale.quillseq"],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr


class WithInt:
    def __int__(self) -> int:
        return 4


# (statement, mypy error code or None, exception the call raises or None).
# Each is checked twice: by mypy against the stub, and by running it.
CALLS = [
    ("b: bytes = encode_sorted_integers([1, 2])", None, None),
    ("encode_sorted_integers(sorted_list=[1, 2])", None, None),
    ("encode_sorted_integers([True, False])", None, None),
    ("encode_sorted_integers([1.5, 2.5])", None, None),
    ("encode_sorted_integers([Decimal(1), Decimal(2)])", None, None),
    ("encode_sorted_integers([WithInt()])", None, None),
    ("encode_sorted_integers([])", None, None),
    ("encode_sorted_integers(ints)", None, None),
    ("encode_sorted_integers(None)", "arg-type", TypeError),
    ("encode_sorted_integers(['1'])", "type-var", TypeError),
    ("encode_sorted_integers([b'1'])", "type-var", TypeError),
    ("encode_sorted_integers((1, 2))", "arg-type", TypeError),
    ("encode_sorted_integers(list=[1])", "call-arg", TypeError),
    ("encode_sorted_integers()", "call-arg", TypeError),
    ("v: list[int] = decode_sorted_integers(b'\\x01')", None, None),
    ("decode_sorted_integers(encoded=b'')", None, None),
    ("decode_sorted_integers(None)", "arg-type", TypeError),
    ("decode_sorted_integers(bytearray(b'\\x01'))", "arg-type", TypeError),
    ("decode_sorted_integers(memoryview(b'\\x01'))", "arg-type", TypeError),
    ("decode_sorted_integers('\\x01')", "arg-type", TypeError),
    ("s: str = decode_sorted_integers(b'')", "assignment", None),
    ("t: str = encode_sorted_integers([])", "assignment", None),
    ("d: dict[str, object] = __test__", None, None),
]

HEADER = """\
from decimal import Decimal
from tarnvale.quillseq import __test__, decode_sorted_integers, encode_sorted_integers

class WithInt:
    def __int__(self) -> int:
        return 4

ints: list[int] = [3, 4]
"""


@pytest.fixture(scope="module")
def mypy_codes(tmp_path_factory):
    """{statement: set of mypy error codes reported on its line}."""
    directory = tmp_path_factory.mktemp("mypy")
    source = directory / "calls.py"
    source.write_text(HEADER + "".join(f"{statement}\n" for statement, _, _ in CALLS))
    first = HEADER.count("\n") + 1
    # In a child: mypy run in this process leaves some 200,000 objects of
    # its own alive and the collector's thresholds raised, and every later
    # gc.collect() of this worker (the leak tests) then takes 0.2-1 s.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", str(source), "--strict", "--strict-bytes", "--no-error-summary",
         "--cache-dir", str(directory / "cache")],
        capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    out, err, status = proc.stdout, proc.stderr, proc.returncode
    assert status in (0, 1), out + err
    codes: dict[int, set[str]] = {}
    for line, code in re.findall(r"^.*calls\.py:(\d+): error: .*\[([a-z-]+)\]$", out, re.M):
        codes.setdefault(int(line), set()).add(code)
    assert set(codes) <= set(range(first, first + len(CALLS))), out
    return {statement: codes.get(first + i, set()) for i, (statement, _, _) in enumerate(CALLS)}


@pytest.mark.parametrize(("statement", "code", "raises"), CALLS)
def test_stub_accepts_what_the_extension_accepts(mypy_codes, statement, code, raises):
    assert mypy_codes[statement] == ({code} if code else set())

    namespace = {
        "Decimal": Decimal,
        "WithInt": WithInt,
        "ints": [3, 4],
        "__test__": quillseq.__test__,
        "encode_sorted_integers": quillseq.encode_sorted_integers,
        "decode_sorted_integers": quillseq.decode_sorted_integers,
    }
    if raises is None:
        exec(statement, namespace)
    else:
        with pytest.raises(raises):
            exec(statement, namespace)


def test_float_elements_are_truncated_as_the_stub_documents():
    # 1.9 -> 1, then 2.5 -> 2: first value 1, difference 1.
    assert quillseq.encode_sorted_integers([1.9, 2.5]) == b"\x01\x01"
