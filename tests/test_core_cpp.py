"""The plain C++ varint core, tested on its own.

Compiles tests/cpp/*.cpp against src/ with AddressSanitizer and
UndefinedBehaviorSanitizer and runs the program; it prints
"N passed, M failed" and exits non-zero on any failure or sanitizer report.
"""

import os
import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
CPP_TESTS = sorted((ROOT / "tests" / "cpp").glob("*.cpp"))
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


def test_varint_core_cpp(tmp_path):
    assert CPP_TESTS, "no C++ test sources found"
    cxx = shutil.which("g++")
    assert cxx, "g++ is required to build the C++ core tests"
    exe = tmp_path / "varint_test"
    env = _clean_env()
    build = subprocess.run(
        [cxx, "-std=c++20", "-O1", "-g", *SANITIZE, "-Wall", "-Wextra", "-Werror",
         f"-I{ROOT / 'src'}", *map(str, CPP_TESTS), "-o", str(exe)],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert build.returncode == 0, f"compiling the C++ core tests failed:\n{build.stderr}"

    run = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=600)
    output = run.stdout + run.stderr
    assert run.returncode == 0, f"C++ core tests failed (exit {run.returncode}):\n{output}"
    last = run.stdout.strip().splitlines()[-1]
    assert last.endswith(" passed, 0 failed"), output
    assert "runtime error" not in output and "Sanitizer" not in output, output
