"""Helpers for the fault, leak and stress tests: running code in a fresh
interpreter, where a crash is a test failure rather than the end of the run."""

import os
import subprocess
import sys
import textwrap

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# File name carried by every traceback entry the extension adds.
SOURCE_PATH = "tarnvale/quillseq.cpp"
ENC = "tarnvale.quillseq.encode_sorted_integers"
DEC = "tarnvale.quillseq.decode_sorted_integers"
DELTA = "tarnvale.quillseq.delta_encode"
VARINT_ENCODE = "tarnvale.quillseq.varint_encode"
VARINT_DECODE = "tarnvale.quillseq.varint_decode"

# Statements of the two bodies that fail inside an internal step, which adds
# its own entry innermost (always, or for line 90 only when varint_encode
# itself failed).
INNER_STEP = {(ENC, 86): (DELTA, True), (ENC, 90): (VARINT_ENCODE, False),
              (DEC, 111): (VARINT_DECODE, True)}


def run_fresh(code, *python_args, cwd, env=None, timeout=600):
    """Run `code` in a new interpreter, with faulthandler on and the source
    tree off sys.path (-P); `env` entries are added to the environment.

    Returns the completed process, output captured as text. The timeout only
    guards against a hang.
    """
    full_env = dict(os.environ)
    full_env.pop("PYTHONPATH", None)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-P", "-X", "faulthandler", *python_args, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def describe(proc):
    """The output of a failed run, for an assertion message."""
    return f"exit status {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"


def chain_problem(entries, head):
    """What is missing from the entries of a failure of a body, or None.

    Outermost first they are: the call at its head line, the function at the
    line of the failing statement, and the internal step that failed there,
    if the statement calls one.
    """
    if not entries or entries[0] != head:
        return "the call's own entry is not outermost"
    if len(entries) < 2 or entries[1][0] != head[0] or entries[1] == head:
        return "no entry for the failing statement"
    step, required = INNER_STEP.get(entries[1], (None, False))
    inner = [name for name, _ in entries[2:]]
    allowed = [[step]] if required else [[step], []] if step else [[]]
    if inner not in allowed:
        return "wrong entries below the failing statement"
    return None


def module_entries(exc):
    """(name, line) of the extension's own traceback entries, outermost first.

    Walks the traceback itself, so it reads the entries even while memory
    allocation is failing.
    """
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE_PATH:
            entries.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


# --- allocation-failure sweeps (run inside a fresh interpreter) -------------

_PROBE_SIZE = 64


def _trial(fn, arg, start, stop):
    """One call of fn(arg) with allocations start+1 .. stop failing (all of
    them from start+1 on when stop is 0). Returns (result or exception,
    whether the allocation right after the call still succeeded)."""
    import _testcapi

    sys._getframe()  # made now: the interpreter would allocate it for the traceback
    _testcapi.set_nomemory(start, stop)
    try:
        out = fn(arg)
    except BaseException as exc:
        out = exc
    try:
        bytes(_PROBE_SIZE)
    except MemoryError:
        clean = False
    else:
        clean = True
    _testcapi.remove_mem_hooks()
    return out, clean


def _outcome(out):
    if isinstance(out, BaseException):
        return ["raise", type(out).__name__, str(out)]
    return ["return", type(out).__name__, repr(out)]


def _contents(arg):
    return [id(x) for x in arg] if type(arg) is list else None


def sweep_allocations(fn, make_arg, head, *, keeps_input=True, rounds=3, limit=5000):
    """Fail each allocation of fn(make_arg()) in turn and check every outcome.

    First with every allocation from the k-th on failing, for k = 0, 1, ...
    until the call makes fewer than k allocations; then with only the k-th
    failing, for each k, `rounds` + 1 times, comparing the allocated blocks
    after the first and the last round. Each outcome must be the outcome of
    an undisturbed call or a MemoryError. With one allocation failing, a
    MemoryError of the module carries all of its entries, `head` outermost,
    and an exception of the undisturbed call loses at most the one entry
    that could not be built.
    """
    import gc

    gc.disable()
    expected_entries = None
    try:
        expected = _outcome(fn(make_arg()))
    except BaseException as exc:
        expected = _outcome(exc)
        expected_entries = module_entries(exc)
    for _ in range(2):  # fills the module's caches
        try:
            fn(make_arg())
        except BaseException:
            pass

    violations = []
    memory_errors = 0

    def check(k, mode, arg, before, out):
        nonlocal memory_errors
        got = _outcome(out)
        where = f"{mode} k={k}"
        entries = module_entries(out) if isinstance(out, BaseException) else None
        if type(out) is MemoryError:
            memory_errors += 1
            # With one allocation failing, a MemoryError of the module has
            # all of its entries. (One with none and a __context__ comes
            # from the calling frame's own traceback entry.)
            if mode == "single" and (entries or out.__context__ is None):
                problem = chain_problem(entries, head)
                if problem:
                    violations.append(f"{where}: MemoryError, {problem}: {entries}")
        elif got != expected:
            violations.append(f"{where}: {got} instead of {expected}")
        elif mode == "single" and entries is not None and entries != expected_entries:
            # An entry that cannot be built is left out; the rest stay.
            if not any(entries == expected_entries[:i] + expected_entries[i + 1:]
                       for i in range(len(expected_entries))):
                violations.append(f"{where}: entries {entries} instead of {expected_entries}")
        if keeps_input and _contents(arg) != before:
            violations.append(f"{where}: the input list changed")

    k = 0
    while True:
        arg = make_arg()
        before = _contents(arg)
        out, clean = _trial(fn, arg, k, 0)
        check(k, "from", arg, before, out)
        del out, arg
        if clean:
            break
        k += 1
        if k > limit:
            violations.append(f"still allocating after {limit} allocations")
            break
    allocations = k - 1  # the allocation after the call succeeds from k = allocations + 1

    def single_round():
        for k in range(allocations):
            arg = make_arg()
            before = _contents(arg)
            out, _ = _trial(fn, arg, k, k + 1)
            check(k, "single", arg, before, out)
            del out, arg

    single_round()
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(rounds):
        single_round()
    gc.collect()
    growth = sys.getallocatedblocks() - blocks

    try:
        after = _outcome(fn(make_arg()))
    except BaseException as exc:
        after = _outcome(exc)
    if after != expected:
        violations.append(f"after the sweep: {after} instead of {expected}")
    return {
        "expected": expected,
        "allocations": allocations,
        "memory_errors": memory_errors,
        "block_growth": growth,
        "rounds": rounds,
        "violations": violations,
    }
