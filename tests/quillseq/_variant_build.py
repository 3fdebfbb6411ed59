"""Test builds of the list module with extra CMake options.

Each build is packaged as `tarnvale/` holding only its modules, so a fresh
interpreter can import it from that directory instead of the installed
package. Builds are kept in the checkout's build/variant-*/, keyed by their
options, the interpreter and a digest of the C++ sources and CMake files:
the passes and versions of one CI run build each variant once. Each is two
levels below the checkout, as the installs' build directories are, so that
the compiler cache (which hashes paths relative to the build directory)
serves the objects they share.
TARNVALE_VARIANT_DEFINES (CMake defines, one per line) is added to every
variant's options: the sanitizer pass sets it, so that the variants are
instrumented as its own build is.
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from _fault_helpers import describe

PROJECT = Path(__file__).resolve().parents[2]


def tool(name):
    """The build tool `name`, from the test environment first, else PATH."""
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    found = shutil.which(name, path=path)
    assert found, f"{name} is needed to build the test variant (pip install {name})"
    return found


BUILD = PROJECT / "build"
EXTRA_DEFINES = tuple(d for d in os.environ.get("TARNVALE_VARIANT_DEFINES", "").splitlines() if d)


def _sources_digest():
    """A digest of everything a build reads from the checkout, and of the
    build's own recipe (this file)."""
    digest = hashlib.sha256()
    files = [
        Path(__file__).resolve(),
        PROJECT / "CMakeLists.txt",
        *sorted((PROJECT / "src").rglob("*")),
    ]
    for path in files:
        if path.is_file():
            digest.update(str(path.relative_to(PROJECT)).encode() + b"\0")
            digest.update(path.read_bytes() + b"\0")
    return digest.hexdigest()


SOURCES = _sources_digest()


def build_variant(tmp_path_factory, label, *defines, python=sys.executable, targets=("quillseq",)):
    """(the built shared object, the directory holding `tarnvale`) for the
    list module configured with the CMake `defines` ("NAME=VALUE").

    `python` gives the headers (another interpreter's builds for its version);
    `targets` are the modules built, the shared object named is the first's.
    Each variant is built once, by whichever process asks for it first (the
    others wait on its lock and take the same build). Callers treat the
    returned directory as read-only."""
    defines = (*defines, *EXTRA_DEFINES)
    key = hashlib.sha256(
        "\0".join([SOURCES, label, os.path.realpath(python), *targets, *defines]).encode()
    ).hexdigest()[:16]
    home = BUILD / f"variant-{label}-{key}"
    home.mkdir(parents=True, exist_ok=True)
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
    build = home  # the CMake build directory, beside site/ and the lock
    # The sanitizer pass preloads its runtime into the interpreter; the
    # compiler must not run with it (it would, a few times slower). The
    # compiler is the installs' (pip's build takes CPython's own CXX, where
    # plain CMake would take `c++`): ccache tells the two names apart, and
    # serves these builds the installs' objects only from the same one.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env.setdefault("CXX", (sysconfig.get_config_var("CXX") or "c++").split()[0])
    for command in (
        [
            cmake,
            "-S",
            str(PROJECT),
            "-B",
            str(build),
            "-G",
            "Ninja",
            f"-DCMAKE_MAKE_PROGRAM={ninja}",
            # As the installs build: -Werror, and the same flags, so that
            # ccache (where the Makefile enables it) serves what they share.
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTARNVALE_WERROR=ON",
            *(f"-D{d}" for d in defines),
            f"-DPython_EXECUTABLE={python}",
        ],
        [cmake, "--build", str(build), "--target", *targets],
    ):
        proc = subprocess.run(command, capture_output=True, text=True, env=env, timeout=1800)
        assert proc.returncode == 0, describe(proc)
    package = home / "site" / "tarnvale"
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text("")
    for target in targets:
        (library,) = build.glob(f"{target}*.so")
        shutil.copy(library, package / library.name)
