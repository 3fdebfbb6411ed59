"""Helpers for the fault, leak and stress tests: running code in a fresh
interpreter (run_fresh, the one way the tests start Python on a snippet),
where a crash is a test failure rather than the end of the run."""

import contextlib
import ctypes
import os
import subprocess
import sys
import textwrap

from _constants import DEC, DELTA, ENC, SOURCE_PATH, VARINT_DECODE  # noqa: F401 (used by importers)

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# Every chain of entries below the call's head line that a MemoryError of the
# module can carry, outermost first: one per place where a failed allocation
# (or a conversion, message or error object that needs one) ends the call.
# The lines are part of the interface; nothing else is admitted.
MEMORY_ERROR_CHAINS = {
    ENC: {
        ((ENC, 86), (DELTA, 60)): "working memory of the converting path",
        ((ENC, 86), (DELTA, 64)): "the TypeError message for None",
        ((ENC, 86), (DELTA, 68)): "converting element 0",
        ((ENC, 86), (DELTA, 71)): "fetching or converting a later element",
        ((ENC, 89),): "converting element 0 the second time",
        ((ENC, 91),): "the result bytes, made or resized",
    },
    DEC: {
        ((DEC, 110),): "the TypeError message for None",
        ((DEC, 111), (VARINT_DECODE, 43)): "the incomplete-varint ValueError",
        ((DEC, 112),): "the first element's int object",
        ((DEC, 115),): "the result list",
        ((DEC, 120),): "the empty result list",
        ((DEC, 123),): "the OverflowError message, first element",
        ((DEC, 126),): "the OverflowError message, later element",
        ((DEC, 128),): "a later element's int object",
    },
}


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


@contextlib.contextmanager
def reaped(proc):
    """The child for the block's length: killed and waited for if it still
    runs when the block ends (a failed check), its pipes closed."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream is not None:
                stream.close()


def describe(proc):
    """The output of a failed run, for an assertion message."""
    return f"exit status {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"


def chain_problem(entries, head):
    """What is wrong with the entries of a MemoryError of a body, or None.

    Outermost first they are: the call at its head line, the function at the
    line of the failing statement, and the internal step that failed there,
    if the statement calls one; the whole chain below the head must be one
    of MEMORY_ERROR_CHAINS, names and lines alike.
    """
    if not entries or tuple(entries[0]) != tuple(head):
        return "the call's own entry is not outermost"
    below = tuple(tuple(entry) for entry in entries[1:])
    if not below:
        return "no entry for the failing statement"
    if below not in MEMORY_ERROR_CHAINS.get(head[0], {}):
        return f"no allocation-failure site gives the entries {list(below)}"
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
    violations = []
    for _ in range(2):  # fills the module's caches; must give the same outcome
        try:
            again = _outcome(fn(make_arg()))
        except BaseException as exc:
            again = _outcome(exc)
        if again != expected:
            violations.append(f"undisturbed call: {again} instead of {expected}")
    memory_errors = 0
    chains = []  # entries below the head of the MemoryErrors, first seen first

    def check(k, mode, arg, before, out):
        nonlocal memory_errors
        got = _outcome(out)
        where = f"{mode} k={k}"
        entries = module_entries(out) if isinstance(out, BaseException) else None
        if isinstance(out, BaseException):
            # On 3.12+ CPython raises its one preallocated MemoryError when
            # memory runs out; its traceback would hand this raise's entries
            # on to the next one.
            out.__traceback__ = None
        if type(out) is MemoryError:
            memory_errors += 1
            # With one allocation failing, a MemoryError of the module has
            # all of its entries. (One with none and a __context__ comes
            # from the calling frame's own traceback entry.)
            if mode == "single" and (entries or out.__context__ is None):
                problem = chain_problem(entries, head)
                if problem:
                    violations.append(f"{where}: MemoryError, {problem}: {entries}")
                elif entries[1:] not in chains:
                    chains.append(entries[1:])
        elif got != expected:
            violations.append(f"{where}: {got} instead of {expected}")
        elif mode == "single" and entries is not None and entries != expected_entries:
            # An entry that cannot be built is left out; the rest stay.
            if not any(
                entries == expected_entries[:i] + expected_entries[i + 1 :]
                for i in range(len(expected_entries))
            ):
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
        "memory_error_chains": chains,
        "violations": violations,
    }


def filled_bytes(n, fill, head, tail):
    """bytes of length n: `head`, then `fill` bytes, then `tail`. Written in
    place into a new bytes object that nothing else has seen yet, so that a
    stream of GiBs needs its own memory only, not a bytearray's besides."""
    data = bytes(n)  # zeroed pages, not touched until written
    address = id(data) + bytes.__basicsize__ - 1  # ob_sval
    ctypes.memset(address, fill, n)
    ctypes.memmove(address, head, len(head))
    ctypes.memmove(address + n - len(tail), tail, len(tail))
    return data
