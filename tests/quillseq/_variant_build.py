"""Test builds of the list module with extra CMake options.

The build is made in the test run's temporary directory and packaged there as `tarnvale/`
holding only the module, so a fresh interpreter can import it from that
directory instead of the installed package.
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
from pathlib import Path

from _fault_helpers import describe

PROJECT = Path(__file__).resolve().parents[2]


def tool(name):
    """The build tool `name`, from the test environment first, else PATH."""
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    found = shutil.which(name, path=path)
    assert found, f"{name} is needed to build the test variant (pip install {name})"
    return found


def shared_dir(tmp_path_factory):
    """The temporary dir of this test run, one for all of its xdist workers."""
    base = tmp_path_factory.getbasetemp()
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


def build_variant(tmp_path_factory, label, *defines, python=sys.executable,
                  targets=("quillseq",)):
    """(the built shared object, the directory holding `tarnvale`) for the
    list module configured with the CMake `defines` ("NAME=VALUE").

    `python` gives the headers (another interpreter's builds for its version);
    `targets` are the modules built, the shared object named is the first's.
    Each variant is built once a test run, whichever xdist worker asks for
    it first (the others wait on its lock and take the same build), in the
    run's own temporary dir, so no two runs share a build dir. Callers treat
    the returned directory as read-only."""
    key = hashlib.sha256("\0".join([label, python, *targets, *defines]).encode()).hexdigest()[:12]
    home = shared_dir(tmp_path_factory) / f"variant-{label}-{key}"
    home.mkdir(exist_ok=True)
    with open(home / "lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = home / "built"
        if not done.exists():
            _build(home, defines, python, targets)
            done.write_text("")
    (first,) = (home / "site" / "tarnvale").glob(f"{targets[0]}*.so")
    return first, home / "site"


def _build(home, defines, python, targets):
    cmake, ninja = tool("cmake"), tool("ninja")
    build = home / "build"
    for command in (
        [cmake, "-S", str(PROJECT), "-B", str(build), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={ninja}", "-DCMAKE_BUILD_TYPE=Release",
         *(f"-D{d}" for d in defines), f"-DPython_EXECUTABLE={python}"],
        [cmake, "--build", str(build), "--target", *targets],
    ):
        proc = subprocess.run(command, capture_output=True, text=True, timeout=1800)
        assert proc.returncode == 0, describe(proc)
    package = home / "site" / "tarnvale"
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text("")
    for target in targets:
        (library,) = build.glob(f"{target}*.so")
        shutil.copy(library, package / library.name)
