"""The plain C++ core, tested on its own, with -Werror.

CMake builds the core's targets (the core once, its C++ tests, the benchmark
binaries; not the extension modules, which `make install` and the
reliability passes build with -Werror for each interpreter) with g++,
AddressSanitizer and UndefinedBehaviorSanitizer and -Werror, in one
configure and one parallel build. Each tests/core/cpp/*_test.cpp is a
program of its own: run, it prints "N passed, M failed" and exits non-zero
on any failure or sanitizer report. The SIMD paths are compiled in as the
library compiles them (per-function target attributes, baseline flags) and
stream_test and setops_test run every path the CPU has.

Nothing of it depends on the interpreter, so every version's run shares one
build directory, build/cpp-tests of the source tree, and keeps it: a run
after one on unchanged sources builds nothing. Test processes that share it
(pytest-xdist workers, suites side by side) take turns through a lock. For
the same reason a program that passed is not run again for the next
version: its output is kept beside it with the digest of the binary, the
CPU's flags and the sanitizer and tarnvale settings it ran with, and a later test process with
the same three checks that output instead (the programs are deterministic:
their inputs come from fixed seeds).
"""

import fcntl
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CPP_TESTS = sorted((pathlib.Path(__file__).resolve().parent / "cpp").glob("*_test.cpp"))
assert CPP_TESTS, "no C++ test programs found beside this file"
BUILD = ROOT / "build" / "cpp-tests"
# The flags and build type of the sanitizer pass's install (the Makefile's
# SAN_FLAGS, RelWithDebInfo): where both builds run, the compiler cache
# serves the core's objects of one to the other.
SANITIZE = (
    "-fsanitize=address,undefined -fno-sanitize-recover=all -static-libubsan -Wl,--exclude-libs,ALL"
)


def _clean_env():
    """The environment for the build and the test programs.

    The sanitizer pass of the suite preloads a sanitizer runtime into the
    interpreter; the compiler must not inherit it, and the programs bring
    their own runtime with its own options.
    """
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:halt_on_error=1"
    env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    return env


def _tool(name):
    """`name` from the test environment first, else PATH."""
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    found = shutil.which(name, path=path)
    assert found, f"{name} is needed to build the C++ targets (pip install {name})"
    return found


@pytest.fixture(scope="module")
def built():
    """The build directory, configured and built (once per process; the
    lock makes the others wait and then find it up to date)."""
    cmake, ninja, cxx = _tool("cmake"), _tool("ninja"), shutil.which("g++")
    assert cxx, "g++ is required to build the C++ core tests"
    env = dict(_clean_env(), CXX=cxx)
    BUILD.mkdir(parents=True, exist_ok=True)
    with open(BUILD / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for command in (
            [
                cmake,
                "-S",
                str(ROOT),
                "-B",
                str(BUILD),
                "-G",
                "Ninja",
                f"-DCMAKE_MAKE_PROGRAM={ninja}",
                "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DTARNVALE_MODULES=OFF",
                "-DTARNVALE_TESTS=ON",
                "-DTARNVALE_BENCHMARKS=ON",
                "-DTARNVALE_WERROR=ON",
                f"-DTARNVALE_SANITIZE={SANITIZE}",
            ],
            [cmake, "--build", str(BUILD), "--parallel", str(len(os.sched_getaffinity(0)))],
        ):
            proc = subprocess.run(command, capture_output=True, text=True, env=env, timeout=900)
            assert proc.returncode == 0, (
                f"{' '.join(command)} failed:\n{proc.stdout}\n{proc.stderr}"
            )
    return BUILD


def test_sources_found():
    assert {"varint_test.cpp", "stream_test.cpp", "setops_test.cpp"} <= {p.name for p in CPP_TESTS}


def test_every_program_is_a_ctest_test(built):
    listed = subprocess.run(
        [_tool("ctest"), "--test-dir", str(built), "-N"],
        capture_output=True,
        text=True,
        env=_clean_env(),
        timeout=60,
    )
    assert listed.returncode == 0, listed.stderr
    assert f"Total Tests: {len(CPP_TESTS)}" in listed.stdout, listed.stdout
    for source in CPP_TESTS:
        assert f": {source.stem}\n" in listed.stdout, listed.stdout


def _cpu_flags():
    with open("/proc/cpuinfo") as f:
        return next((line for line in f if line.startswith(("flags", "Features"))), "")


def _run_program(program):
    """(exit status, stdout, stderr) of `program`, or of its last passing run
    on the same binary, CPU and environment (see the module's docstring).
    Runs of one program take turns through a lock of their own."""
    env = _clean_env()
    digest = hashlib.sha256(program.read_bytes())
    digest.update(_cpu_flags().encode())
    ran_with = {k: v for k, v in env.items() if k.startswith(("ASAN_", "UBSAN_", "TARNVALE_"))}
    digest.update(json.dumps(sorted(ran_with.items())).encode())
    key = digest.hexdigest()
    record = program.parent / f"{program.name}.passed"
    with open(program.parent / f".{program.name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            kept = json.loads(record.read_text())
        except (OSError, ValueError):
            kept = {}
        if kept.get("key") == key:
            return 0, kept["stdout"], kept["stderr"]
        run = subprocess.run([str(program)], capture_output=True, text=True, env=env, timeout=600)
        if run.returncode == 0:
            record.write_text(json.dumps({"key": key, "stdout": run.stdout, "stderr": run.stderr}))
        else:
            record.unlink(missing_ok=True)
        return run.returncode, run.stdout, run.stderr


@pytest.mark.parametrize("source", CPP_TESTS, ids=lambda p: p.stem)
def test_core_cpp(source, built):
    returncode, stdout, stderr = _run_program(built / source.stem)
    output = stdout + stderr
    assert returncode == 0, f"{source.name} failed (exit {returncode}):\n{output}"
    last = stdout.strip().splitlines()[-1]
    assert last.endswith(" passed, 0 failed"), output
    assert "runtime error" not in output and "Sanitizer" not in output, output
    if source.stem in ("stream_test", "setops_test"):
        # It ran every path the CPU offers (the arrays module lists them).
        from tarnvale import arrays

        (ran,) = [line.split()[1:] for line in stdout.splitlines() if line.startswith("paths:")]
        assert sorted(ran) == sorted(arrays.simd_paths()), output
