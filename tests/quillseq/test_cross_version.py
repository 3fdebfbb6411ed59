"""Modules built for one CPython version and loaded by a later one.

A module file copied under another version's name (a mis-tagged wheel, a
build directory reused across interpreters) is loaded by that version after
the module's version warning. Here each module is built with every
supported interpreter this machine has up to the running one (found as the
Makefile finds them), copied under the running interpreter's file name, and
imported in a fresh interpreter. Where the module's int objects (array
objects, for tarnvale.arrays) are laid out as the running version's, the
import goes on and the results are right; where they are not, the import
fails and says that the module must be rebuilt.
"""

import importlib.util
import json
import shutil
import subprocess
import sys
import sysconfig

import model
import pytest
from _fault_helpers import describe, run_fresh
from _variant_build import PROJECT, build_variant
from test_int_layout import DECODE_CASES, ENCODE_CASES, model_namespace, outcome, run_variant

RUNNING = f"{sys.version_info.major}.{sys.version_info.minor}"
SUPPORTED = ["3.11", "3.12", "3.13"]


def minor(version):
    return int(version.split(".")[1])


def interpreter(version):
    """The path of CPython `version` on this machine, or None."""
    if version == RUNNING:
        return sys.executable
    proc = subprocess.run(
        [str(PROJECT / "tools" / "find-python"), version], capture_output=True, text=True
    )
    return proc.stdout.strip() if proc.returncode == 0 else None


# 3.11 is required wherever the suite runs (make test stops without it); a
# later version counts where this machine has it.
BUILT_FOR = [v for v in SUPPORTED if minor(v) <= minor(RUNNING) and (v == "3.11" or interpreter(v))]

# The default builds whose ints are not laid out as the running version's;
# every other pair goes on (3.12 and 3.13 share the layout, the portable
# build reads and makes ints through the public C API).
REFUSED = {("3.11", "3.12"), ("3.11", "3.13")}


def warned(built):
    if built == RUNNING:
        return []
    return [
        [
            "RuntimeWarning",
            f"compile time Python version {built} of module "
            f"'tarnvale.quillseq' does not match runtime version {RUNNING}",
        ]
    ]


def must_rebuild(built, what, module):
    return (
        f"module '{module}' built for Python {built} cannot {what} of the running "
        f"Python {RUNNING}: it must be rebuilt for the running interpreter"
    )


def options(build, built):
    """(CMake defines, modules made) of a build for CPython `built`.
    `short-header` builds tarnvale.arrays as though the array object were
    known only up to the version it is built for, which a later one is not."""
    if build == "portable":
        return ("QUILLSEQ_PORTABLE_INT=ON",), ("quillseq",)
    if build == "short-header":
        return (f"TARNVALE_ARRAY_HEADER_LAST_MINOR={minor(built)}",), ("arrays",)
    return (), ("quillseq", "arrays")


@pytest.fixture(scope="module")
def copied(tmp_path_factory):
    """copied(built, build) -> the directory holding `tarnvale`, its modules
    made by CPython `built` and named for the running interpreter. Each
    build is made once per test session (per worker under xdist)."""
    made = {}
    suffix = sysconfig.get_config_var("EXT_SUFFIX")

    def get(built, build):
        if (built, build) in made:
            return made[built, build]
        defines, targets = options(build, built)
        site = tmp_path_factory.mktemp(f"copied-{built}-{build}")
        package = site / "tarnvale"
        package.mkdir()
        (package / "__init__.py").write_text("")
        if built == RUNNING and build == "default":
            # The installed modules are this version's default build.
            for target in targets:
                origin = importlib.util.find_spec(f"tarnvale.{target}").origin
                shutil.copyfile(origin, package / f"{target}{suffix}")
        else:
            python = interpreter(built)
            assert python, f"CPython {built} is needed (tools/find-python {built} finds none)"
            _, root = build_variant(
                tmp_path_factory, f"{built}-{build}", *defines, python=python, targets=targets
            )
            for target in targets:
                (library,) = (root / "tarnvale").glob(f"{target}.*.so")
                # As a copied module is named: the running version's suffix.
                shutil.copyfile(library, package / f"{target}{suffix}")
        made[built, build] = site
        return site

    return get


def run_child(site, code, *python_args, env=None):
    proc = run_fresh(
        code.format(site=str(site), values=VALUES),
        *python_args,
        cwd=site,
        env={"PYTHONPATH": str(site), **(env or {})},
    )
    assert proc.returncode == 0, describe(proc)
    return json.loads(proc.stdout.splitlines()[-1])


# Ints where the layouts differ: one 30-bit digit or two, either sign (the
# stream's differences wrap past 2**31 - 1 to -2**31).
VALUES = [300, 70000, 2**30, 2**31 - 1, -(2**31), -(2**30) - 1, -70000, -1]

REPRODUCER = """
import json, sys, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        import tarnvale.quillseq as qs
    except ImportError as exc:
        qs, refused = None, str(exc)
report = {{"warnings": [[w.category.__name__, str(w.message)] for w in caught]}}
if qs is None:
    report["refused"] = refused
    report["registered"] = "tarnvale.quillseq" in sys.modules
    # A later import fails the same way: nothing of the first one is kept.
    warnings.simplefilter("ignore")
    try:
        import tarnvale.quillseq
    except ImportError as exc:
        report["again"] = str(exc)
else:
    assert qs.__file__.startswith({site!r}), qs.__file__
    values = {values!r}
    decoded = qs.decode_sorted_integers(qs.encode_sorted_integers(values))
    report["decoded"] = repr(decoded)
    report["equal"] = decoded == values
    report["plus_one"] = [v + 1 for v in decoded]
    report["negative"] = [v < 0 for v in decoded]
    report["encoded"] = qs.encode_sorted_integers(values).hex()
print(json.dumps(report))
"""


def expected_report(built, build):
    report = {"warnings": warned(built)}
    if build == "default" and (built, RUNNING) in REFUSED:
        message = must_rebuild(built, "read or make the ints", "tarnvale.quillseq")
        return {**report, "refused": message, "registered": False, "again": message}
    return {
        **report,
        "decoded": repr(VALUES),
        "equal": True,
        "plus_one": [v + 1 for v in VALUES],
        "negative": [v < 0 for v in VALUES],
        "encoded": model.encode(VALUES).hex(),
    }


PAIRS = [
    pytest.param(built, build, id=f"{built}-{build}-under-{RUNNING}")
    for built in BUILT_FOR
    for build in ("default", "portable")
]


@pytest.mark.parametrize("built, build", PAIRS)
def test_list_module_refused_or_right(copied, built, build):
    site = copied(built, build)
    assert run_child(site, REPRODUCER) == expected_report(built, build)


GOES_ON = [p for p in PAIRS if not (p.values[1] == "default" and (p.values[0], RUNNING) in REFUSED)]


@pytest.mark.parametrize("built, build", GOES_ON)
def test_list_module_that_goes_on_matches_the_model(copied, built, build):
    # The whole table of int-layout cases, under the debug allocator.
    report = run_variant(copied(built, build))
    namespace = model_namespace()
    assert report["encode"] == {
        name: outcome(lambda: model.encode(eval(source, namespace)).hex())
        for name, source in ENCODE_CASES.items()
    }
    assert report["decode"] == {
        name: outcome(lambda: model.decode(eval(source, namespace)))
        for name, source in DECODE_CASES.items()
    }
    assert report["small_counts_restored"] is True


AS_ERROR = """
import json, sys
try:
    import tarnvale.quillseq
except BaseException as exc:
    print(json.dumps([type(exc).__name__, str(exc), "tarnvale.quillseq" in sys.modules]))
else:
    print(json.dumps(["imported"]))
"""


@pytest.mark.parametrize("built, build", PAIRS)
def test_warning_as_error_fails_the_import_first(copied, built, build):
    # Refused or not, a copied module's import fails with its warning first.
    expected = [*warned(built)[0], False] if built != RUNNING else ["imported"]
    assert run_child(copied(built, build), AS_ERROR, "-W", "error") == expected


ARRAYS = """
import array, json, sys, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        import tarnvale.arrays as ar
    except ImportError as exc:
        ar, refused = None, str(exc)
report = {{"warnings": [[w.category.__name__, str(w.message)] for w in caught]}}
if ar is None:
    report["refused"] = refused
    report["registered"] = "tarnvale.arrays" in sys.modules
else:
    assert ar.__file__.startswith({site!r}), ar.__file__
    # A small result (copied from a template) and a large one (given its
    # block directly where the array object is known).
    for name, values in [("small", array.array("i", [0, 300, 2**31 - 1, -(2**31), -1])),
                         ("large", array.array("i", range(0, 2**31 - 1, 2**20 - 3)))]:
        decoded = ar.decode(ar.encode(values))
        same = type(decoded) is array.array and decoded.typecode == "i" and decoded == values
        # Grown, shrunk and freed by the running interpreter's array code,
        # which reallocates and frees the block the module made (the debug
        # allocator stops the process on a block of another domain).
        decoded.extend(range(5000)); values.extend(range(5000))
        del decoded[3:4000]; del values[3:4000]
        decoded.append(7); values.append(7)
        report[name] = [same, decoded == values]
        del decoded
print(json.dumps(report))
"""

ARRAY_PAIRS = [
    pytest.param(built, "default", id=f"{built}-default-under-{RUNNING}") for built in BUILT_FOR
]
ARRAY_PAIRS += [
    pytest.param(built, "short-header", id=f"{built}-short-header-under-{RUNNING}")
    for built in BUILT_FOR
    if built != RUNNING
]


@pytest.mark.parametrize("built, build", ARRAY_PAIRS)
def test_arrays_module_refused_or_right(copied, built, build):
    # The array object is the same on 3.11 to 3.13: a copied module goes on
    # (this module has no version warning); one that knows the array object
    # only up to its own version is refused by a later one.
    report = run_child(copied(built, build), ARRAYS, env={"PYTHONMALLOC": "debug"})
    if build == "short-header":
        assert report == {
            "warnings": [],
            "registered": False,
            "refused": must_rebuild(built, "make the array objects", "tarnvale.arrays"),
        }
    else:
        assert report == {"warnings": [], "small": [True, True], "large": [True, True]}
