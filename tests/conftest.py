"""Shared fixtures and test placement for every test folder (each folder's
conftest.py says what it covers)."""

import contextlib
import fcntl
import os
import sys
import traceback
from pathlib import Path

import pytest
from _constants import SOURCE_PATH
from _fault_helpers import run_fresh

# ---- Placement under pytest-xdist (make runs pytest with --dist loadgroup) -----
#
# Tests that hold more than a GiB at once, by node id or whole module, with
# the GiB they need at their peak. They run on one worker, one after another.
# Those of more than 2 GiB also take one of two locks in the checkout's
# build/ dir while they run, so that passes run side by side (make test,
# sanitize, debugmalloc) hold at most two of them at once. N workers then
# need at most about 2.5 + 2.5 + 1.2 GB for the big ones (a little more
# under ASan) and about 1 GB for each other worker (0.7 GB, 1.2 GB under
# ASan).
BIG_MEMORY = {
    "test_decode.py::test_stream_of_two_gibibytes_and_more": 2.1,  # a 2 GiB stream
    # a 2 GiB buffer, then a bytes copy of it
    "test_arrays_faults.py::test_stream_of_more_than_two_gibibytes": 2.1,
    # a child running test_arrays.py on another path
    "test_arrays_paths.py::test_behaviour_and_differential_tests_pass_on_every_path": 2.3,
    "test_big_inputs.py": 1.2,  # lists of ten million ints
}
HUGE_GIB = 2
LOCKS = [
    Path(__file__).resolve().parent.parent / "build" / f"big-memory-tests.{i}.lock"
    for i in range(2)
]
# Modules whose module-scoped fixture builds something costly: on one
# worker, so that it is built once a pass.
ONE_WORKER = {
    "test_packaging.py": "builds the sdist and the wheel",
    "test_stubs.py": "type-checks every call of its table in one mypy run",
    "test_arrays_stubs.py": "type-checks every call of its table in one mypy run",
}
# Tests that run none of the native code of the build under test, or only
# code the rest of a pass already runs in it: the sanitizer and the debug
# allocator passes leave them out (-m "not pass_independent"); `make test`
# runs them.
PASS_INDEPENDENT = {
    "test_core_cpp.py": "compiles and runs the C++ core with its own sanitizer build, "
    "apart from the interpreter and its environment",
    "test_packaging.py": "builds a wheel of its own from a copy of the sources, without "
    "the pass's instrumentation, and checks the package's files",
    "test_stubs.py": "type-checks tarnvale/quillseq.pyi (mypy, stubtest); of the module it "
    "runs only the import, which every other test runs",
    "test_arrays_stubs.py": "type-checks tarnvale/arrays.pyi (mypy, stubtest); of the module "
    "it runs only the import, which every other test runs",
    "test_cli.py": "the command line's own Python (arguments, files, signals, messages); "
    "it calls the modules only as their own tests do, in child processes",
    "test_setops_cli.py": "the command line's intersect, union and difference (arguments, "
    "files, signals, messages); it calls the set operations only as their own tests do",
    "test_demo.py": "the demo's timing and report; it calls encode and decode only as "
    "their own tests do",
    "test_example.py": "the SQLite example's own Python; it calls the modules only as "
    "their own tests do",
    "test_dask_index.py": "the Dask example's cluster runs; its workers call the modules "
    "only as their own tests do",
}

# Tests that run other tests again on every other SIMD path: the reliability
# passes leave them out (-m "not other_paths"). The debug allocator: the
# kernels allocate nothing, and the allocations around them are the same on
# every path. The sanitizers: every path's kernels run under ASan in the
# core's C++ tests and the fuzzers, and the pass runs the faults and
# threads tests of arrays on each path. `make test` runs them on one CPython
# (the Makefile's PATHS_VERSIONS): the paths differ only in the core's
# kernels, which hold no Python code.
OTHER_PATHS = {
    "test_arrays_paths.py::test_behaviour_and_differential_tests_pass_on_every_path": "the arrays behaviour, differential and set-operation tests on each other path",
}


def _placement(item, table):
    module = Path(item.fspath).name
    name = item.originalname or item.name
    for key in (f"{module}::{name}", module):
        if key in table:
            return key
    return None


def pytest_collection_modifyitems(config, items):
    for item in items:
        if _placement(item, BIG_MEMORY):
            item.add_marker(pytest.mark.xdist_group("big-memory"))
            item.add_marker(pytest.mark.big_memory)
        elif module := _placement(item, ONE_WORKER):
            item.add_marker(pytest.mark.xdist_group(module))
        if _placement(item, PASS_INDEPENDENT):
            item.add_marker(pytest.mark.pass_independent)
        if _placement(item, OTHER_PATHS):
            item.add_marker(pytest.mark.other_paths)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """From the set-up of a test to its tear-down: holds a lock for a test of
    more than HUGE_GIB, and runs a pass_independent test (its fixtures and
    children included) without the debug allocator that `make test` puts
    under the suite: their children run nothing of the native code that the
    rest of the run does not (see PASS_INDEPENDENT), only slower."""
    malloc = os.environ.get("PYTHONMALLOC")
    if malloc == "debug" and _placement(item, PASS_INDEPENDENT):
        del os.environ["PYTHONMALLOC"]
    try:
        yield from _big_memory_lock(item)
    finally:
        if malloc is not None:
            os.environ["PYTHONMALLOC"] = malloc


def _big_memory_lock(item):
    key = _placement(item, BIG_MEMORY)
    if key is None or BIG_MEMORY[key] <= HUGE_GIB:
        yield
        return
    LOCKS[0].parent.mkdir(exist_ok=True)
    files = [open(path, "a") for path in LOCKS]
    try:
        for held in files:
            try:
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                continue
        else:  # both taken: wait for one
            held = files[os.getpid() % len(files)]
            fcntl.flock(held, fcntl.LOCK_EX)
        yield
    finally:
        for f in files:
            f.close()  # which releases the lock


# ---- What the run ran on --------------------------------------------------------


# Taken out of the environment at start, so that only this run writes to it,
# not the xdist workers nor the pytest runs that tests start.
PATHS_LOG = os.environ.pop("TARNVALE_PATHS_LOG", None)


def pytest_terminal_summary(terminalreporter, config):
    """Names the SIMD path of tarnvale.arrays that this run's tests ran on, and
    appends it with the counts of the tests to $TARNVALE_PATHS_LOG if set."""
    if config.option.collectonly:
        return
    with contextlib.suppress(Exception):  # a failed import is the tests' to report
        from tarnvale import arrays

        path, offered = arrays.simd_path(), arrays.simd_paths()
        passed = len(terminalreporter.stats.get("passed", []))
        failed = len(terminalreporter.stats.get("failed", [])) + len(
            terminalreporter.stats.get("error", [])
        )
        terminalreporter.write_line(
            f"tarnvale.arrays SIMD path: {path} (this CPU offers {', '.join(offered)})"
        )
        if PATHS_LOG:
            version = "{}.{}".format(*sys.version_info[:2])
            with open(PATHS_LOG, "a") as f:
                f.write(
                    f"{version} {path} passed={passed} failed={failed} "
                    f"offered={','.join(offered)}\n"
                )


# ---- Fixtures -------------------------------------------------------------------


def module_entries(exc):
    """(name, line) of the extension's own traceback entries, outermost first."""
    return [
        (frame.name, frame.lineno)
        for frame in traceback.extract_tb(exc.__traceback__)
        if frame.filename == SOURCE_PATH
    ]


@pytest.fixture
def entries_of():
    return module_entries


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter (source tree off sys.path).

    The snippet runs from an empty temporary directory; the completed
    process is returned with its text output captured.
    """

    def run(code, *extra_args):
        return run_fresh(code, *extra_args, cwd=tmp_path)

    return run
