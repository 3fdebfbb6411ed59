"""Every SIMD path the CPU runs gives the same answers, and TARNVALE_SIMD
picks the path.

The behaviour, differential and set-operation tests run in this process on the default
path; here they run again in a child process for each other path and for
the scalar one, forced through TARNVALE_SIMD.
"""

import os
import subprocess
import sys

import pytest
from _fault_helpers import describe, run_fresh

from tarnvale import arrays

HERE = os.path.dirname(os.path.abspath(__file__))

OTHER_PATHS = sorted(set(arrays.simd_paths()) - {arrays.simd_path()} | {"scalar"})


@pytest.mark.parametrize("path", OTHER_PATHS)
def test_behaviour_and_differential_tests_pass_on_every_path(path, tmp_path):
    env = dict(os.environ, TARNVALE_SIMD=path)
    env.pop("PYTHONPATH", None)
    # The debug allocator's hooks, if the run has them, stay with the best
    # path's run: the kernels allocate nothing.
    if env.get("PYTHONMALLOC") == "debug":
        del env["PYTHONMALLOC"]
    proc = subprocess.run(
        [sys.executable, "-P", "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "-o", f"cache_dir={tmp_path}",
         os.path.join(HERE, "test_arrays.py"),
         os.path.join(HERE, "test_arrays_differential.py"),
         os.path.join(HERE, "test_arrays_setops.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    assert proc.returncode == 0, describe(proc)
    assert " passed" in proc.stdout.splitlines()[-1], describe(proc)


@pytest.mark.parametrize("path", arrays.simd_paths())
def test_the_variable_picks_the_path(path, tmp_path):
    proc = run_fresh(
        "from tarnvale import arrays; print(arrays.simd_path())",
        "-W",
        "error",
        cwd=tmp_path,
        env={"TARNVALE_SIMD": path},
    )
    assert proc.returncode == 0, describe(proc)
    assert proc.stdout.split() == [path]


@pytest.mark.parametrize("value", ["", "best"])
def test_empty_or_best_is_the_cpus_best(value, tmp_path):
    proc = run_fresh(
        "from tarnvale import arrays; print(arrays.simd_path())",
        "-W",
        "error",
        cwd=tmp_path,
        env={"TARNVALE_SIMD": value},
    )
    assert proc.returncode == 0, describe(proc)
    assert proc.stdout.split() == [arrays.simd_paths()[-1]]


def test_an_unknown_path_warns_and_runs_the_best(tmp_path):
    code = """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from tarnvale import arrays
        print([(w.category.__name__, str(w.message)) for w in caught])
        print(arrays.simd_path())
        """
    proc = run_fresh(code, cwd=tmp_path, env={"TARNVALE_SIMD": "sve"})
    assert proc.returncode == 0, describe(proc)
    lines = proc.stdout.splitlines()
    best = arrays.simd_paths()[-1]
    assert lines[0] == repr(
        [
            (
                "RuntimeWarning",
                "TARNVALE_SIMD=sve is not a known path "
                f"(scalar, neon, sse4.1, avx2, avx512, best); using {best}",
            )
        ]
    )
    assert lines[1] == best


def test_an_unknown_path_fails_the_import_when_warnings_are_errors(tmp_path):
    proc = run_fresh(
        "import tarnvale.arrays",
        "-W",
        "error::RuntimeWarning",
        cwd=tmp_path,
        env={"TARNVALE_SIMD": "sve"},
    )
    assert proc.returncode == 1, describe(proc)
    assert "RuntimeWarning: TARNVALE_SIMD=sve is not a known path" in proc.stderr


# Each way of reaching the module, as the last lines of a script; the warning
# must name the script's line that reached it, not a frame of the import
# machinery or of the package's lazy attribute.
IMPORTS = [
    pytest.param("import tarnvale.arrays", id="import"),
    pytest.param("from tarnvale import arrays", id="from-import"),
    pytest.param("import tarnvale\ntarnvale.arrays", id="package-attribute"),
]


def run_importing(tmp_path, statements, *python_args, as_script=True):
    """Run `statements` after two other lines with TARNVALE_SIMD=bogus, from
    a script file or with -c; returns the process, the file name the
    warning should give, and the line of the last statement."""
    source = f"import os\n\n{statements}\nprint('imported')\n"
    line = 3 + statements.count("\n")
    env = dict(os.environ, TARNVALE_SIMD="bogus")
    env.pop("PYTHONPATH", None)
    if as_script:
        script = tmp_path / "uses_arrays.py"
        script.write_text(source)
        where, filename = [str(script)], str(script)
    else:
        where, filename = ["-c", source], "<string>"
    proc = subprocess.run([sys.executable, "-P", *python_args, *where], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)  # fmt: skip
    return proc, filename, line


@pytest.mark.parametrize("as_script", [True, False], ids=["script", "-c"])
@pytest.mark.parametrize("statements", IMPORTS)
def test_the_warning_names_the_line_that_imported_the_module(statements, as_script, tmp_path):
    proc, filename, line = run_importing(tmp_path, statements, "-W", "always", as_script=as_script)
    assert proc.returncode == 0, describe(proc)
    assert proc.stdout.split() == ["imported"]
    best = arrays.simd_paths()[-1]
    warning = (
        f"{filename}:{line}: RuntimeWarning: TARNVALE_SIMD=bogus is not a known path "
        f"(scalar, neon, sse4.1, avx2, avx512, best); using {best}"
    )
    assert proc.stderr.splitlines()[0] == warning, describe(proc)
    assert proc.stderr.count("TARNVALE_SIMD") == 1, describe(proc)


@pytest.mark.parametrize("statements", IMPORTS)
def test_the_warning_from_a_script_fails_the_import_when_warnings_are_errors(statements, tmp_path):
    proc, filename, line = run_importing(tmp_path, statements, "-W", "error")
    assert proc.returncode == 1, describe(proc)
    assert proc.stdout == ""
    assert f'File "{filename}", line {line}, in <module>' in proc.stderr, describe(proc)
    assert proc.stderr.splitlines()[-1] == (
        "RuntimeWarning: TARNVALE_SIMD=bogus is not a known path "
        f"(scalar, neon, sse4.1, avx2, avx512, best); using {arrays.simd_paths()[-1]}"
    ), describe(proc)


SUBINTERPRETER = """
import sys
try:
    import _interpreters as interpreters        # 3.13: isolated, own GIL by default
    make = interpreters.create
except ImportError:
    import _xxsubinterpreters as interpreters   # 3.11, 3.12
    make = (lambda: interpreters.create(isolated=True)) if sys.version_info >= (3, 12) \\
        else interpreters.create
iid = make()
err = interpreters.run_string(iid, '''
from array import array
from tarnvale import arrays
assert arrays.decode(arrays.encode(array("i", [1, 2, 300]))).tolist() == [1, 2, 300]
assert arrays.simd_path() in arrays.simd_paths()
''')
assert err is None, err
interpreters.destroy(iid)
from tarnvale import arrays
assert arrays.count(b"\\x01\\x02") == 2
print("ok")
"""


def test_the_module_loads_in_a_sub_interpreter(tmp_path):
    # All of its state is per module (on 3.12 and later it declares a GIL of
    # its own is fine); the path choice is the process's plain C state.
    proc = run_fresh(SUBINTERPRETER, cwd=tmp_path)
    assert proc.returncode == 0, describe(proc)
    assert proc.stdout.split() == ["ok"]
