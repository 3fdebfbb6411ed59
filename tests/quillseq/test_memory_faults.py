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
import os
import sys
from types import SimpleNamespace

import pytest
from _fault_helpers import DEC, ENC, TESTS_DIR, describe, run_fresh

HERE = os.path.dirname(os.path.abspath(__file__))  # elements.py

PRELUDE = f"""
import json, sys, warnings
sys.path[:0] = [{TESTS_DIR!r}, {HERE!r}]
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
    code = (
        PRELUDE
        + f"""
{setup}
report = sweep_allocations({function}, lambda: {argument}, {head!r},
                           keeps_input={(function, name) not in CHANGES_INPUT})
print(json.dumps(report))
"""
    )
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


# --- the import -------------------------------------------------------------
#
# One allocation of `import NAME` fails, in an interpreter of its own per
# trial, for k = 0, 1, ... until the failure falls after the import. (Failing
# every allocation from the k-th on is not swept here: CPython's own frames
# then spin, retrying to push the handler's instruction offset, an int,
# forever.) The import must succeed or raise MemoryError, a second import
# must work, and the interpreter must exit cleanly. A standard extension
# module is swept the same way on the same interpreter: what it shows as
# well is the interpreter's doing, not the module's.
#
# Each trial's interpreter is a fork of one that has made every step before
# the failing allocator is armed (a new interpreter per trial spent nearly
# all of the sweep starting up): the trial runs from there as a new process
# would, and ends as a process does, through the interpreter's finalization.

IMPORT_TRIAL = """
_testcapi.set_nomemory(k, k + 1)
try:
    __import__(name)
except BaseException as exc:
    outcome = exc
else:
    outcome = imported
try:
    probes = [bytes(64) for _ in range(100)]
except MemoryError:
    armed = True  # the k-th allocation came after the import
else:
    armed = False
_testcapi.remove_mem_hooks()
if outcome is not imported:
    outcome = [type(outcome).__name__, str(outcome)]
print(json.dumps({"outcome": outcome, "armed": armed}), flush=True)
module = __import__(name, fromlist=["_"])
if name == "tarnvale.quillseq":
    ids = [3, 9, 400, 2**31 - 1]
    assert module.decode_sorted_integers(module.encode_sorted_integers(ids)) == ids
print("second import works", flush=True)
"""

# Forks a trial for each k of `ks`, at most four at once, each with its
# output in files of its own, and prints one line per trial: k, the exit
# status, stdout and stderr. The child leaves the loop by SystemExit, so that
# the interpreter finalizes as a trial's own process would.
IMPORT_TRIALS = """
import importlib.util, json, os, sys, _testcapi
parent = name.rpartition(".")[0]
if parent:
    __import__(parent)
importlib.util.find_spec(name)  # the finders' caches filled beforehand
sys._getframe()
imported = ["imported"]
trial = compile(TRIAL, "<trial>", "exec")
running = {}

def reap():
    pid, status = os.wait()
    k = running.pop(pid)
    out = [open(f"{k}.{fd}", encoding="utf-8", errors="replace").read() for fd in (1, 2)]
    print(json.dumps([k, os.waitstatus_to_exitcode(status), *out]), flush=True)

for k in ks:
    if len(running) == 4:
        reap()
    pid = os.fork()
    if pid == 0:
        for fd in (1, 2):
            os.dup2(os.open(f"{k}.{fd}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC), fd)
        exec(trial)  # this trial's own module-level code, in a fresh process from here
        raise SystemExit(0)
    running[pid] = k
while running:
    reap()
"""


# A standard extension module that CPython builds as a shared library, that
# no part of the trial itself imports, and whose import makes about as many
# allocations as the module's.
STANDARD_MODULE = "_struct"


def import_trials(tmp_path, name, ks):
    """{k: (process, report, second import worked)} for the trials `ks`."""
    work = tmp_path / f"trials-{ks[0]}"
    work.mkdir()
    code = f"name, ks, TRIAL = {name!r}, {list(ks)!r}, {IMPORT_TRIAL!r}" + IMPORT_TRIALS
    driver = run_fresh(code, cwd=work, timeout=600)
    assert driver.returncode == 0, describe(driver)
    trials = {}
    for line in driver.stdout.splitlines():
        k, status, out, err = json.loads(line)
        proc = SimpleNamespace(returncode=status, stdout=out, stderr=err)
        lines = out.splitlines()
        report = json.loads(lines[0]) if lines else {"outcome": None, "armed": False}
        trials[k] = (proc, report, lines[1:] == ["second import works"])
    assert sorted(trials) == list(ks), describe(driver)
    return dict(sorted(trials.items()))


def import_sweep(tmp_path, name):
    """{k: (process, report, second import worked)} for every allocation of the import."""
    trials = {}
    start = 0
    while True:
        batch = import_trials(tmp_path, name, range(start, start + 32))
        trials.update(batch)
        if all(batch[k][1]["armed"] for k in range(start + 24, start + 32)):
            return trials
        start += 32
        assert start < 20000, "the import never ends"


def anomaly(proc, report, second_works):
    """What went wrong in one trial, in terms that two modules can share, or None."""
    if proc.returncode != 0:
        after = (
            "after the second import"
            if second_works
            else "before the second import"
            if report["outcome"]
            else "during the import"
        )
        return f"exit status {proc.returncode} {after}"
    outcome = report["outcome"]
    if outcome[0] not in ("imported", "MemoryError"):
        return f"{outcome[0]}: {outcome[1]}"
    if not second_works:
        return "the second import failed"
    return None


# What the interpreter itself does under this sweep, on every version and on
# particular ones, as the standard module shows it too.
#  - importlib's module lock cannot be made: RuntimeError, not MemoryError.
#  - 3.13.0: a failure in importlib's own bookkeeping before the module is
#    loaded at all leaves a dict entry that is not an object; the second
#    import crashes on it.
INTERPRETER_FAULTS = {"RuntimeError: can't allocate lock"}
if sys.version_info[:3] == (3, 13, 0):
    INTERPRETER_FAULTS |= {"exit status -11 before the second import"}


@pytest.fixture(scope="module")
def standard_module_anomalies(tmp_path_factory):
    trials = import_sweep(tmp_path_factory.mktemp("standard"), STANDARD_MODULE)
    return {anomaly(*t) for t in trials.values()} - {None}


# ASan would report the interpreter's own crashes as the module's.
@(pytest.mark.no_sanitizer if sys.version_info[:3] == (3, 13, 0) else lambda f: f)
def test_every_allocation_of_the_import_may_fail(tmp_path, standard_module_anomalies):
    trials = import_sweep(tmp_path, "tarnvale.quillseq")
    memory_errors = [
        k
        for k, (_, report, _) in trials.items()
        if report["outcome"] and report["outcome"][0] == "MemoryError"
    ]
    assert len(memory_errors) > 10, trials  # the sweep reached the module's own allocations
    ours = {k: anomaly(*t) for k, t in trials.items() if anomaly(*t) is not None}
    not_the_interpreter = {
        k: (a, describe(trials[k][0]))
        for k, a in ours.items()
        if a not in standard_module_anomalies
    }
    assert not_the_interpreter == {}
    # and each of those the interpreter's is one that is known here.
    assert set(ours.values()) <= INTERPRETER_FAULTS, ours
