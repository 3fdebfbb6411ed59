"""The traceback line of each allocation-failure site, one site at a time.

Every allocation of one call is failed in turn (in a fresh interpreter, so a
crash fails the case), and the entries below the call's head line of each
MemoryError are collected in the order the call reaches them. Each case is
chosen so that its call passes through known sites in a known order: the
list shows which line every site gives, so a site that reports another
site's line, or a line of its own that the module does not document, fails
here even where the set of admitted chains would still accept it.
"""

import json
import os

import pytest
from _fault_helpers import DEC, DELTA, ENC, TESTS_DIR, VARINT_DECODE, describe, run_fresh

HERE = os.path.dirname(os.path.abspath(__file__))  # elements.py

PRELUDE = f"""
import json, sys
sys.path[:0] = [{TESTS_DIR!r}, {HERE!r}]
from _fault_helpers import sweep_allocations
from elements import Returns
from tarnvale import quillseq
enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers
"""

RESULT = [(ENC, 91)]
WORKING_MEMORY = [(ENC, 86), (DELTA, 60)]
FIRST_CONVERSION = [(ENC, 86), (DELTA, 68)]
LATER_ELEMENT = [(ENC, 86), (DELTA, 71)]
SECOND_CONVERSION = [(ENC, 89)]
RESULT_LIST = [(DEC, 115)]
FIRST_INT = [(DEC, 112)]
LATER_INT = [(DEC, 128)]

# (function, argument expression, MemoryError chains in the order reached)
CASES = {
    "encode-exact": ("enc", "[1000, 2000]", [RESULT]),
    # Longer than a block: the result is made, grown and cut to size.
    "encode-exact-long": ("enc", "list(range(1000, 40000, 3))", [RESULT]),
    # Each float converts to a new int: element 0, the working memory, the
    # later element, element 0 again, then the result.
    "encode-converting": (
        "enc",
        "[70000.5, 80000.5]",
        [FIRST_CONVERSION, WORKING_MEMORY, LATER_ELEMENT, SECOND_CONVERSION, RESULT],
    ),
    "encode-none": ("enc", "None", [[(ENC, 86), (DELTA, 64)]]),
    # The list first, then one int per element outside the small ints.
    "decode-two-ints": ("dec", "b'\\xe8\\x07\\xe8\\x07'", [RESULT_LIST, FIRST_INT, LATER_INT]),
    "decode-small-then-int": ("dec", "b'\\x05\\xe8\\x07'", [RESULT_LIST, LATER_INT]),
    "decode-none": ("dec", "None", [[(DEC, 110)]]),
    "decode-truncated": ("dec", "b'\\x05\\x80'", [[(DEC, 111), (VARINT_DECODE, 43)]]),
    "decode-overflow-first": ("dec", "b'\\xff\\xff\\xff\\xff\\x0f'", [RESULT_LIST, [(DEC, 123)]]),
    "decode-overflow-later": (
        "dec",
        "b'\\x05\\xff\\xff\\xff\\xff\\x0f'",
        [RESULT_LIST, [(DEC, 126)]],
    ),
}


@pytest.mark.parametrize("function, argument, chains", CASES.values(), ids=CASES.keys())
def test_each_site_gives_its_own_line(tmp_path, function, argument, chains):
    head = (ENC, 76) if function == "enc" else (DEC, 93)
    code = (
        PRELUDE
        + f"""
report = sweep_allocations({function}, lambda: {argument}, {head!r}, rounds=0)
print(json.dumps(report))
"""
    )
    proc = run_fresh(code, cwd=tmp_path, env={"PYTHONMALLOC": "debug"})
    assert proc.returncode == 0, describe(proc)
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report["violations"] == []
    assert report["memory_error_chains"] == [[list(e) for e in chain] for chain in chains]


def test_empty_result_list_site_gives_its_line(tmp_path):
    # An empty list normally comes off the interpreter's free list, with no
    # allocation to fail; holding more lists than the free list keeps leaves
    # it empty, so the decoder's one allocation is the one that fails.
    code = (
        PRELUDE
        + """
import _testcapi
from _fault_helpers import module_entries
dec(b'')
keep = [[] for _ in range(200)]
sys._getframe()
_testcapi.set_nomemory(0, 1)
try:
    out = dec(b'')
except BaseException as exc:
    out = exc
_testcapi.remove_mem_hooks()
print(json.dumps([type(out).__name__, module_entries(out) if isinstance(out, BaseException) else None]))
"""
    )
    proc = run_fresh(code, cwd=tmp_path, env={"PYTHONMALLOC": "debug"})
    assert proc.returncode == 0, describe(proc)
    assert json.loads(proc.stdout.splitlines()[-1]) == ["MemoryError", [[DEC, 93], [DEC, 120]]]
