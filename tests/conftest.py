"""Shared fixtures and test placement for the tests of both modules."""

import contextlib
import fcntl
import os
import subprocess
import sys
import textwrap
import traceback
from pathlib import Path

import pytest

# File name carried by the functions' code objects and by every traceback
# entry that the extension adds.
SOURCE_PATH = "tarnvale/quillseq.cpp"

# ---- Placement under pytest-xdist (make runs pytest with --dist loadgroup) -----
#
# Tests that hold more than a GiB at once, by node id or whole module. They
# run on one worker, one after another, and take a lock on the checkout's
# build/ dir while they run, so that passes run side by side (make test,
# sanitize, debugmalloc) never hold two at once either: N workers then need
# one of these plus N-1 ordinary tests (well under 1 GiB each).
BIG_MEMORY = {
    "test_decode.py::test_stream_of_two_gibibytes_and_more": "a stream of 2 GiB",
    "test_arrays_faults.py::test_stream_of_more_than_two_gibibytes": "a 2 GiB buffer and its bytes copy",
    "test_arrays_paths.py::test_behaviour_and_differential_tests_pass_on_every_path":
        "a child running test_arrays.py, 2.3 GB",
    "test_big_inputs.py": "lists of ten million ints, about 1 GB",
}
# Modules whose module-scoped fixture builds something costly: on one
# worker, so that it is built once a pass.
ONE_WORKER = {
    "test_packaging.py": "builds the sdist and the wheel",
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
}
LOCK = Path(__file__).resolve().parent.parent / "build" / "big-memory-tests.lock"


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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """Holds the lock from the set-up of a big-memory test to its tear-down."""
    if item.get_closest_marker("big_memory") is None:
        yield
        return
    LOCK.parent.mkdir(exist_ok=True)
    with open(LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


# ---- What the run ran on --------------------------------------------------------


def pytest_terminal_summary(terminalreporter):
    """Names the SIMD path of tarnvale.arrays that this run's tests ran on, and
    appends it with the count of passed tests to $TARNVALE_PATHS_LOG if set."""
    with contextlib.suppress(Exception):  # a failed import is the tests' to report
        from tarnvale import arrays

        path, offered = arrays.simd_path(), arrays.simd_paths()
        passed = len(terminalreporter.stats.get("passed", []))
        failed = len(terminalreporter.stats.get("failed", [])) + len(
            terminalreporter.stats.get("error", []))
        terminalreporter.write_line(
            f"tarnvale.arrays SIMD path: {path} (this CPU offers {', '.join(offered)})")
        log = os.environ.get("TARNVALE_PATHS_LOG")
        if log:
            version = "%d.%d" % sys.version_info[:2]
            with open(log, "a") as f:
                f.write(f"{version} {path} passed={passed} failed={failed} "
                        f"offered={','.join(offered)}\n")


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
        return subprocess.run(
            [sys.executable, "-P", *extra_args, "-c", textwrap.dedent(code)],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=600,  # guards against a hang only
        )

    return run
