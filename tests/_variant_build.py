"""Test builds of the list module with extra CMake options.

The build is made in a temporary directory and packaged there as `tarnvale/`
holding only the module, so a fresh interpreter can import it from that
directory instead of the installed package.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from _fault_helpers import describe

PROJECT = Path(__file__).resolve().parent.parent


def tool(name):
    """The build tool `name`, from the test environment first, else PATH."""
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    found = shutil.which(name, path=path)
    assert found, f"{name} is needed to build the test variant (pip install {name})"
    return found


def build_variant(tmp_path_factory, label, *defines, python=sys.executable,
                  targets=("quillseq",)):
    """(the built shared object, the directory holding `tarnvale`) for the
    list module configured with the CMake `defines` ("NAME=VALUE").

    `python` gives the headers (another interpreter's builds for its version);
    `targets` are the modules built, the shared object named is the first's."""
    cmake, ninja = tool("cmake"), tool("ninja")
    build = tmp_path_factory.mktemp(f"build-{label}")
    for command in (
        [cmake, "-S", str(PROJECT), "-B", str(build), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={ninja}", "-DCMAKE_BUILD_TYPE=Release",
         *(f"-D{d}" for d in defines), f"-DPython_EXECUTABLE={python}"],
        [cmake, "--build", str(build), "--target", *targets],
    ):
        proc = subprocess.run(command, capture_output=True, text=True)
        assert proc.returncode == 0, describe(proc)
    root = tmp_path_factory.mktemp(f"site-{label}")
    package = root / "tarnvale"
    package.mkdir()
    (package / "__init__.py").write_text("")
    for target in targets:
        (library,) = build.glob(f"{target}*.so")
        shutil.copy(library, package / library.name)
    (first,) = package.glob(f"{targets[0]}*.so")
    return first, root
