"""Out of memory at every allocation of a call.

Each case runs in a fresh interpreter, so that a crash fails the case. There
every allocation that one call of the function makes is failed in turn with
_testcapi's failing allocator: first all allocations from the k-th on, then
the k-th alone. Every call must give what an undisturbed call gives or raise
MemoryError (never SystemError, never a wrong result), leave the input list
alone, and hold no memory afterwards. With one allocation failing, a
MemoryError carries all of its traceback entries, the call's own outermost,
and any other exception loses at most the one entry that could not be built.
"""

import json

import pytest

from _fault_helpers import DEC, ENC, TESTS_DIR, describe, run_fresh

PRELUDE = f"""
import json, sys, warnings
sys.path.insert(0, {TESTS_DIR!r})
from _fault_helpers import sweep_allocations
from elements import Returns, Shrinks, Sub
from tarnvale import quillseq
enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

class Flip:
    '''Converts to `first` the first time, to `second` from then on.'''
    def __init__(self, first, second):
        self.values = [first, second]
    def __int__(self):
        return self.values.pop(0) if len(self.values) > 1 else self.values[0]

def shrinking():
    lst = [0, None, 2, 3]
    lst[1] = Shrinks(lst)
    return lst

def quiet_warnings():
    warnings.simplefilter("always")
    warnings.showwarning = lambda *args, **kwargs: None
"""

# (function, argument expression, setup); the argument is made afresh for
# every call.
ENCODE = {
    "empty": ("[]", ""),
    "one": ("[300]", ""),
    "one-byte": ("[5]", ""),
    "many": ("[0, 3, 130, 17000, 2**21 + 5, 2**28 + 9, 2**31 - 1]", ""),
    "negative": ("[-5, -3, -2**31, 2**31 - 1]", ""),
    "overflow-first": ("[2**31]", ""),
    "overflow-later": ("[0, 7, 2**31]", ""),
    "not-c-long": ("[1, 2**70]", ""),
    "bad-element": ("[1, 2, 'x', 4]", ""),
    "floats": ("[1.5, 2.9, 1e9, 70000.5]", ""),
    "odd-elements": ("[True, Sub(300), Returns(70000), Returns(-1), 2**20]", ""),
    "long-converting": ("list(range(0, 30000, 100)) + [Returns(30001)]", ""),
    # Longer than the encoder's block of exact ints: the stream grows past
    # its first projection, or a late element sends the list down the
    # converting path after the stream was made.
    "long-growing": ("list(range(600)) + list(range(1000, 2**30, 2**21))", ""),
    "long-late-float": ("list(range(1100)) + [1100.5]", ""),
    "int-subclass-result": ("[Returns(Sub(4)), 9, Returns(Sub(2**20))]", "quiet_warnings()"),
    "warning-as-error": ("[1, Returns(True)]", "warnings.simplefilter('error')"),
    "shrunk-list": ("shrinking()", ""),
    "element-0-changes": ("[Flip(5, 9), 7]", ""),
    "element-0-fails-second": ("[Flip(5, 'x'), 7]", ""),
    "none": ("None", ""),
}
DECODE = {
    "empty": ("b''", ""),
    "one": ("b'\\x05'", ""),
    "many": ("STREAM", "STREAM = enc([0, 3, 130, 17000, 2**21 + 5, 2**28 + 9, 2**31 - 1])"),
    "small-ints": ("b'\\x00' * 5 + b'\\x05\\x05\\x7f\\x01'", ""),
    "wrapping": ("b'\\xff\\xff\\xff\\xff\\x07\\x01\\xff\\xff\\xff\\xff\\x07'", ""),
    "overflow-first": ("b'\\xff\\xff\\xff\\xff\\x0f'", ""),
    "overflow-later": ("b'\\xe8\\x07\\x05\\xfe\\xff\\xff\\xff\\x0f\\x01'", ""),
    "small-ints-then-overflow": ("b'\\x05' * 8 + b'\\x00' * 9 + b'\\xff\\xff\\xff\\xff\\x0f'", ""),
    "truncated": ("b'\\x05\\x80'", ""),
    "long-varint": ("b'\\x80\\x80\\x80\\x80\\x80\\x80\\x00\\x05'", ""),
    "none": ("None", ""),
}
# Calls that may allocate nothing at all (shared empty objects, free lists).
MAY_NOT_ALLOCATE = {("enc", "empty"), ("enc", "one-byte"), ("dec", "empty")}
# Calls that change their list through an element's conversion.
CHANGES_INPUT = {("enc", "shrunk-list")}

CASES = [
    pytest.param("enc", name, argument, setup, id=f"encode-{name}")
    for name, (argument, setup) in ENCODE.items()
] + [
    pytest.param("dec", name, argument, setup, id=f"decode-{name}")
    for name, (argument, setup) in DECODE.items()
]


def sweep(tmp_path, function, name, argument, setup):
    head = (ENC, 76) if function == "enc" else (DEC, 93)
    code = PRELUDE + f"""
{setup}
report = sweep_allocations({function}, lambda: {argument}, {head!r},
                           keeps_input={(function, name) not in CHANGES_INPUT})
print(json.dumps(report))
"""
    # The debug allocator fills freed memory and guards both ends of every
    # block, so that a stray read or write shows.
    proc = run_fresh(code, cwd=tmp_path, env={"PYTHONMALLOC": "debug"})
    assert proc.returncode == 0, describe(proc)
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("function, name, argument, setup", CASES)
def test_every_allocation_may_fail(tmp_path, function, name, argument, setup):
    report = sweep(tmp_path, function, name, argument, setup)
    assert report["violations"] == []
    assert report["expected"][1] != "SystemError"
    if (function, name) not in MAY_NOT_ALLOCATE:
        # The sweep reached the call's allocations at all.
        assert report["memory_errors"] > 0, report
    # Failing paths release what they made: nothing builds up over the rounds.
    assert report["block_growth"] < report["rounds"], report
