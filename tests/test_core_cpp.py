"""The plain C++ core, tested on its own.

Each tests/cpp/*.cpp is a program of its own: it is compiled with the core's
sources (src/core/*.cpp) against src/ with AddressSanitizer and
UndefinedBehaviorSanitizer and run; it prints "N passed, M failed" and exits
non-zero on any failure or sanitizer report. The SIMD paths are compiled in
as the library compiles them (per-function target attributes, baseline
flags) and the programs run every path the CPU has.
"""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CPP_TESTS = sorted((ROOT / "tests" / "cpp").glob("*.cpp"))
CORE_SOURCES = sorted((ROOT / "src" / "core").glob("*.cpp"))
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer"]


def _clean_env():
    """The environment for the compiler and the test program.

    The sanitizer pass of the suite preloads a sanitizer runtime into the
    interpreter; the compiler must not inherit it, and the program brings
    its own runtime with its own options.
    """
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:halt_on_error=1"
    env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1"
    return env


def test_sources_found():
    names = {p.name for p in CPP_TESTS}
    assert {"varint_test.cpp", "stream_test.cpp"} <= names, names
    assert {"stream.cpp", "stream_scalar.cpp"} <= {p.name for p in CORE_SOURCES}


@pytest.mark.parametrize("source", CPP_TESTS, ids=lambda p: p.stem)
def test_core_cpp(source, tmp_path):
    cxx = shutil.which("g++")
    assert cxx, "g++ is required to build the C++ core tests"
    exe = tmp_path / source.stem
    env = _clean_env()
    build = subprocess.run(
        [cxx, "-std=c++20", "-O1", "-g", *SANITIZE, "-Wall", "-Wextra", "-Werror",
         "-fno-exceptions", "-fno-rtti", "-pthread",
         f"-I{ROOT / 'src'}", str(source), *map(str, CORE_SOURCES), "-o", str(exe)],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert build.returncode == 0, f"compiling {source.name} failed:\n{build.stderr}"

    run = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=600)
    output = run.stdout + run.stderr
    assert run.returncode == 0, f"{source.name} failed (exit {run.returncode}):\n{output}"
    last = run.stdout.strip().splitlines()[-1]
    assert last.endswith(" passed, 0 failed"), output
    assert "runtime error" not in output and "Sanitizer" not in output, output
