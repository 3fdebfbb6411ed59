"""The import-time check of the interpreter version the module was built for.

The build can pretend that its headers were those of another CPython
version; such a build is made here in a temporary directory, packaged as
`tarnvale/` there, and imported in a fresh interpreter.
"""

import sys

import pytest
from _fault_helpers import describe, run_fresh
from _variant_build import build_variant

RUNNING = f"{sys.version_info.major}.{sys.version_info.minor}"


def mismatch(built):
    return (
        f"compile time Python version {built} of module 'tarnvale.quillseq' "
        f"does not match runtime version {RUNNING}"
    )


@pytest.fixture(scope="module", params=["3.10", "2.11", RUNNING])
def variant(request, tmp_path_factory):
    version = request.param
    _, root = build_variant(tmp_path_factory, version, f"QUILLSEQ_BUILD_VERSION={version}")
    return version, root


IMPORT = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import tarnvale.quillseq as qs
assert qs.__file__.startswith({root!r}), qs.__file__
for w in caught:
    print("warning:", w.category.__name__, w.message)
print(qs.decode_sorted_integers(qs.encode_sorted_integers([3, 9, 400])))
"""

IMPORT_AS_ERROR = """
import sys, warnings
try:
    import tarnvale.quillseq
except BaseException as exc:
    print("failed:", type(exc).__name__, exc)
    print("registered:", "tarnvale.quillseq" in sys.modules)
    # A later import starts over; with the warning let through, it works.
    warnings.simplefilter("ignore")
    import tarnvale.quillseq as qs
else:
    qs = tarnvale.quillseq
assert qs.__file__.startswith({root!r}), qs.__file__
print(qs.decode_sorted_integers(qs.encode_sorted_integers([3, 9, 400])))
"""


def run_in(root, code, *python_args):
    proc = run_fresh(
        code.format(root=str(root)), *python_args, cwd=root, env={"PYTHONPATH": str(root)}
    )
    assert proc.returncode == 0, describe(proc)
    return proc.stdout.splitlines()


def test_import_warns_of_a_mismatch_and_goes_on(variant):
    version, root = variant
    lines = run_in(root, IMPORT)
    warned = [] if version == RUNNING else [f"warning: RuntimeWarning {mismatch(version)}"]
    assert lines == warned + ["[3, 9, 400]"]


def test_mismatch_warning_as_error_fails_the_import(variant):
    version, root = variant
    lines = run_in(root, IMPORT_AS_ERROR, "-W", "error")
    failed = (
        []
        if version == RUNNING
        else [f"failed: RuntimeWarning {mismatch(version)}", "registered: False"]
    )
    assert lines == failed + ["[3, 9, 400]"]
