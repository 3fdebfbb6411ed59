#!/usr/bin/env python3
"""Mutation pass: does the suite catch realistic slips in the C++ sources?

    .venv/bin/python tests/mutants/run.py            # every mutant
    .venv/bin/python tests/mutants/run.py --list     # what each one changes
    .venv/bin/python tests/mutants/run.py --only decoder-int-line,small-int-range
    .venv/bin/python tests/mutants/run.py --keep     # leave the scratch dir

Run by hand, not by CI: it builds the extension once per mutant.

The working tree is never touched. The tracked files (as they are in the
working tree, uncommitted edits included) are copied to a scratch directory;
a scratch venv gets that copy installed with its test dependency group, once. Then for
each mutant one source file of the copy is changed, the extension is rebuilt
incrementally in the copy's own CMake build dir and put over the installed
one, and the tests that guard the changed code run against it; then the file
is restored. The unchanged build must pass the same tests first, or a
"killed" would mean nothing.

A mutant is killed when pytest reports failing tests; the failing tests are
listed. A mutant that makes pytest die of a signal (a write out of bounds
found by the allocator's checks) is killed too: the failures before the
crash are counted, and the test that was running is named if the fault
handler's traceback shows it. Exit status: 0 when every mutant is killed, 1 when one survives, 2
when the pass itself could not run (a mutant's text is no longer in its file,
a mutant does not build, the unchanged build fails its tests, pytest errors).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


@dataclass(frozen=True)
class Mutant:
    name: str
    path: str  # relative to the repository root
    old: str  # must occur exactly once in the file
    new: str
    tests: tuple[str, ...]  # pytest arguments, relative to the root
    what: str


MUTANTS = [
    Mutant(
        "decoder-int-line",
        "src/quillseq/frame/lines.h",
        "decode_element_int = 128;",
        "decode_element_int = 129;",
        ("tests/quillseq/test_memory_faults.py", "tests/quillseq/test_allocation_failure_lines.py"),
        "the traceback line of a failed int allocation for a later element, 128 -> 129",
    ),
    Mutant(
        "int-lines-swapped",
        "src/quillseq/frame/lines.h",
        "decode_first_int = 112;       // the first element's int object\n"
        "inline constexpr int decode_result = 115;",
        "decode_first_int = 128;       // the first element's int object\n"
        "inline constexpr int decode_result = 115;",
        ("tests/quillseq/test_memory_faults.py", "tests/quillseq/test_allocation_failure_lines.py"),
        "the first element's failed int allocation reports the later element's line (112 -> 128)",
    ),
    Mutant(
        "varint-length-off-by-one",
        "src/core/varint.h",
        "(v >= (1u << 7))",
        "(v > (1u << 7))",
        (
            "tests/quillseq/test_encode.py",
            "tests/test_as_int32.py",
            "tests/quillseq/test_roundtrip.py",
            "tests/quillseq/test_hostile.py",
            "tests/core/test_core_cpp.py",
        ),
        "varint_length counts 128 as one byte (the converting path sizes its stream by it)",
    ),
    Mutant(
        "continuation-test",
        "src/core/varint.h",
        "return size != 0 && (data[size - 1] & kContinuation) != 0;",
        "return size != 0 && data[size - 1] > kContinuation;",
        ("tests/quillseq/test_decode.py", "tests/core/test_core_cpp.py"),
        "a stream ending in the byte 0x80 is taken as complete",
    ),
    Mutant(
        "dropped-decref",
        "src/quillseq/bodies/decoder.cpp",
        "ref error = ref::steal(PyObject_Call(state.ValueError,",
        "ref error = ref::borrow(PyObject_Call(state.ValueError,",
        ("tests/quillseq/test_leaks.py",),
        "the incomplete-varint ValueError keeps one reference too many on every truncated stream",
    ),
    Mutant(
        "error-message",
        "src/quillseq/bodies/as_int32.cpp",
        '"value too large to convert to int"',
        '"value too large to convert to int32"',
        ("tests/test_as_int32.py", "tests/quillseq/test_encode.py"),
        "the encoder's OverflowError message for an element outside 32 bits",
    ),
    Mutant(
        "small-int-range",
        "src/quillseq/frame/state.h",
        "small_int_max = 256;",
        "small_int_max = 255;",
        ("tests/quillseq/test_decode.py", "tests/quillseq/test_leaks.py"),
        "the decoder's range of the interpreter's cached small ints stops at 255",
    ),
    Mutant(
        "fetch-order",
        "src/quillseq/bodies/encoder.cpp",
        "    const int32_t first_value = as_int32(first.get());\n"
        "    if (failed(first_value)) return fail_in_delta_encode(line::delta_encode_first);\n"
        "\n"
        "    // Read once, after element 0's conversion: elements appended later are\n"
        "    // not visited.\n"
        "    const Py_ssize_t n = PyList_GET_SIZE(list);\n",
        "    const Py_ssize_t n = PyList_GET_SIZE(list);\n"
        "    const int32_t first_value = as_int32(first.get());\n"
        "    if (failed(first_value)) return fail_in_delta_encode(line::delta_encode_first);\n",
        ("tests/quillseq/test_encode.py", "tests/quillseq/test_hostile.py"),
        "the converting path reads the list's length before element 0's conversion",
    ),
    Mutant(
        "ndarray-long-size",
        "src/arrays/ndarray.cpp",
        "case npy_long: return sizeof(long) == 4 || sizeof(long) == 8 ? sizeof(long) : 0;",
        "case npy_long: return 4;",
        ("tests/arrays/test_arrays.py",),
        "numpy's long taken as 4 bytes: a one-item int64 out= after an int32 one is written as int32",
    ),
    Mutant(
        "measure-prev",
        "src/arrays/encode.cpp",
        "    int32_t prev = start;\n"
        "    for (size_t first = 0; first < src.n; first += block_values) {\n"
        "        const size_t k = src.n - first < block_values ? src.n - first : block_values;\n"
        "        const size_t at = convert_any(",
        "    int32_t prev = 0;\n"
        "    for (size_t first = 0; first < src.n; first += block_values) {\n"
        "        const size_t k = src.n - first < block_values ? src.n - first : block_values;\n"
        "        const size_t at = convert_any(",
        ("tests/arrays/test_arrays.py",),
        "encode's measuring pass over converted items starts from 0, not from start=",
    ),
    Mutant(
        "avx2-scan-carry",
        "src/core/stream_avx2.cpp",
        "        prev = m.cont;\n",
        "",
        (
            "tests/arrays/test_arrays.py",
            "tests/arrays/test_arrays_paths.py::test_behaviour_and_differential_tests_pass_on_every_path",
        ),
        "the AVX2 scan forgets the continuation bits of the 64-byte block before",
    ),
    Mutant(
        "open-pair-step",
        "src/core/x86_steps.h",
        "kPairLengths[(c >> (8 + lo.open)) & 0xFF]",
        "kPairLengths[(c >> 8) & 0xFF]",
        (
            "tests/arrays/test_arrays.py",
            "tests/arrays/test_arrays_paths.py::test_behaviour_and_differential_tests_pass_on_every_path",
        ),
        "a step of pairs reads the second half of its mask as if no pair were open at byte 7",
    ),
    Mutant(
        "pack-table-last",
        "src/core/simd_tables.h",
        "for (size_t index = 0; index < 256; ++index) {\n"
        "        size_t pos = 0;\n"
        "        for (size_t k = 0; k < 8; ++k) {\n"
        "            t[index].b[pos++] = static_cast<uint8_t>(2 * k);",
        "for (size_t index = 0; index < 255; ++index) {\n"
        "        size_t pos = 0;\n"
        "        for (size_t k = 0; k < 8; ++k) {\n"
        "            t[index].b[pos++] = static_cast<uint8_t>(2 * k);",
        (
            "tests/arrays/test_arrays.py",
            "tests/arrays/test_arrays_paths.py::test_behaviour_and_differential_tests_pass_on_every_path",
        ),
        "the encoder's pack table misses its last entry (eight two-byte numbers)",
    ),
    Mutant(
        "sse41-size-tail-prev",
        "src/core/stream_sse41.cpp",
        "encoded_size_tail(values, i, n, i ? values[i - 1] : prev);",
        "encoded_size_tail(values, i, n, i ? values[i - 1] : 0);",
        (
            "tests/arrays/test_arrays.py",
            "tests/arrays/test_arrays_paths.py::test_behaviour_and_differential_tests_pass_on_every_path",
        ),
        "the SSE4.1 size of fewer than four values measures the first from 0, not from prev",
    ),
]


class PassError(Exception):
    """The pass itself could not run."""


def run(cmd, *, cwd, env=None, timeout=1800, log=None):
    proc = subprocess.run(
        [str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout
    )
    if log is not None:
        log.write(f"$ {' '.join(map(str, cmd))}\n{proc.stdout}{proc.stderr}\n")
        log.flush()
    return proc


def copy_tree(dest: Path) -> None:
    files = subprocess.run(
        ["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True
    ).stdout.split(b"\0")
    for name in filter(None, files):
        src = ROOT / os.fsdecode(name)
        if src.is_file():  # a tracked file deleted in the working tree is left out
            target = dest / os.fsdecode(name)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, target)


def site_packages(venv_py: Path) -> Path:
    out = subprocess.run(
        [venv_py, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    return Path(out)


def test_env() -> dict:
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return env


def pytest_failures(proc) -> list[str]:
    # "FAILED <node id> - <message>"; node ids may hold spaces.
    return [line.split(" - ", 1)[0] for line in re.findall(r"^FAILED (.+)$", proc.stdout, re.M)]


def run_tests(venv_py: Path, scratch: Path, tests, log) -> tuple[int, list[str], str]:
    try:
        proc = run(
            [venv_py, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rf", *tests],
            cwd=scratch,
            env=test_env(),
            log=log,
            timeout=1200,
        )
    except subprocess.TimeoutExpired:
        return 1, ["(the tests hung: killed by the 1200 s timeout)"], "timeout"
    tail = (proc.stdout.strip().splitlines() or ["(no output)"])[-1]
    if proc.returncode < 0:
        # No summary: the progress lines count the failures before the crash,
        # and the fault handler's traceback may name the test that crashed.
        progress = "".join(re.findall(r"^([.FEsx]+)\s+\[", proc.stdout, re.M))
        running = re.findall(r"line \d+ in (test_\w+)", proc.stderr)
        where = f"in {running[0]}" if running else "outside any test function"
        return proc.returncode, [f"{progress.count('F')} failing, then {where}"], tail
    return proc.returncode, pytest_failures(proc), tail


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--list", action="store_true", help="print the mutants and exit")
    ap.add_argument("--only", help="comma-separated mutant names")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument(
        "--python",
        default=sys.executable,
        help="interpreter for the scratch venv (default: this one)",
    )
    args = ap.parse_args(argv)

    mutants = MUTANTS
    if args.only:
        wanted = [w.strip() for w in args.only.split(",") if w.strip()]
        unknown = sorted(set(wanted) - {m.name for m in MUTANTS})
        if unknown:
            ap.error(f"unknown mutants: {', '.join(unknown)}")
        mutants = [m for m in MUTANTS if m.name in wanted]
    if args.list:
        for m in MUTANTS:
            print(f"{m.name:<26} {m.path}: {m.what}\n{'':<26} guarded by {' '.join(m.tests)}")
        return 0

    scratch_root = Path(tempfile.mkdtemp(prefix="tarnvale-mutants-"))
    scratch = scratch_root / "src"
    log_path = scratch_root / "log.txt"
    print(f"scratch: {scratch_root} (log: {log_path})", flush=True)
    results = []
    try:
        with open(log_path, "w") as log:
            results = mutate_all(args, mutants, scratch_root, scratch, log)
    except PassError as exc:
        print(f"mutation pass could not run: {exc}")
        return 2
    finally:
        if args.keep:
            print(f"kept {scratch_root}")
        else:
            shutil.rmtree(scratch_root, ignore_errors=True)

    print("\nmutant                     result    killed by")
    for name, verdict, detail in results:
        print(f"  {name:<24} {verdict:<9} {detail}")
    survived = [r for r in results if r[1] == "SURVIVED"]
    errors = [r for r in results if r[1] == "ERROR"]
    killed = [r for r in results if r[1] == "killed"]
    print(f"\n{len(killed)} killed, {len(survived)} survived, {len(errors)} errors")
    return 2 if errors else 1 if survived else 0


def mutate_all(args, mutants, scratch_root: Path, scratch: Path, log) -> list:
    t0 = time.perf_counter()
    copy_tree(scratch)
    for m in mutants:  # every mutant must still apply before anything is built
        count = (scratch / m.path).read_text().count(m.old) if (scratch / m.path).exists() else 0
        if count != 1:
            raise PassError(
                f"mutant {m.name}: its text occurs {count} times in {m.path} "
                "(the source changed: update the mutant)"
            )

    venv = scratch_root / "venv"
    if run([args.python, "-m", "venv", venv], cwd=scratch_root, log=log).returncode != 0:
        raise PassError("could not make the scratch venv")
    py = venv / "bin" / "python"
    print("installing the unchanged copy into the scratch venv ...", flush=True)
    proc = run([py, "-m", "pip", "install", "-q", "--upgrade", "pip"], cwd=scratch, log=log)
    if proc.returncode == 0:  # dependency groups need pip 25.1 or later
        proc = run([py, "-m", "pip", "install", "-q", ".", "--group", "test"], cwd=scratch, log=log)
    if proc.returncode != 0:
        raise PassError("pip install of the scratch copy failed:\n" + proc.stderr[-2000:])
    package = site_packages(py) / "tarnvale"

    build = scratch / "build" / "mutants"
    configure = [
        venv / "bin" / "cmake",
        "-S",
        scratch,
        "-B",
        build,
        "-G",
        "Ninja",
        f"-DCMAKE_MAKE_PROGRAM={venv / 'bin' / 'ninja'}",
        f"-DPython_EXECUTABLE={py}",
        "-DCMAKE_BUILD_TYPE=Release",
    ]
    if run(configure, cwd=scratch, log=log).returncode != 0:
        raise PassError(f"cmake configure failed (see {log.name})")

    def build_and_install() -> bool:
        if (
            run([venv / "bin" / "cmake", "--build", build, "-j4"], cwd=scratch, log=log).returncode
            != 0
        ):
            return False
        built = [p for p in build.glob("*.so")]
        if not built:
            raise PassError("the build made no extension module")
        for so in built:
            shutil.copy2(so, package / so.name)
        return True

    if not build_and_install():
        raise PassError(f"the unchanged copy does not build (see {log.name})")
    all_tests = sorted({t for m in mutants for t in m.tests})
    print(f"unchanged build: {' '.join(all_tests)} ...", flush=True)
    status, failed, tail = run_tests(py, scratch, all_tests, log)
    if status != 0:
        raise PassError(f"the unchanged build fails its tests ({tail}): {failed[:5]}")

    results = []
    for m in mutants:
        path = scratch / m.path
        original = path.read_text()
        path.write_text(original.replace(m.old, m.new))
        print(f"{m.name}: {m.what} ...", flush=True)
        try:
            if not build_and_install():
                results.append((m.name, "ERROR", "does not build: make it a realistic slip"))
                continue
            status, failed, tail = run_tests(py, scratch, m.tests, log)
        finally:
            path.write_text(original)
        if status == 1 and failed:
            shown = ", ".join(failed[:4]) + (
                f" (+{len(failed) - 4} more)" if len(failed) > 4 else ""
            )
            results.append((m.name, "killed", f"{len(failed)} failing: {shown}"))
        elif status < 0:
            results.append((m.name, "killed", f"the tests crashed (signal {-status}): {failed[0]}"))
        elif status == 0:
            results.append((m.name, "SURVIVED", f"{' '.join(m.tests)}: {tail}"))
        else:
            results.append((m.name, "ERROR", f"pytest exit {status}: {tail}"))
    # Leave the scratch venv with the unchanged build, for --keep.
    build_and_install()
    print(f"(pass took {time.perf_counter() - t0:.0f} s)")
    return results


if __name__ == "__main__":
    sys.exit(main())
