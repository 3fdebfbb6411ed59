"""The distributions: sdist and wheel build from a copy of the repository,
the wheel from the sdist, and the wheel works in a fresh virtual environment.

The build fetches its build requirements (scikit-build-core) from the
package index into isolated environments, as `pip install` does.
"""

from __future__ import annotations

import email.parser
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest

from tarnvale.quillseq import encode_sorted_integers

ROOT = Path(__file__).resolve().parents[2]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
NAME = PYPROJECT["project"]["name"]
VERSION = PYPROJECT["project"]["version"]

TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
PACKAGE_FILES = {
    "__init__.py", "__main__.py", "_demo.py", "_stream.py", "quillseq.pyi", "py.typed",
    "arrays.pyi", "cli/__init__.py", "cli/arguments.py", "cli/commands.py", "cli/errors.py",
    "cli/grammar.py", "cli/io.py", "cli/progress.py",
}  # fmt: skip
# Left out of the copy, as .gitignore leaves them out of the repository.
NOT_SOURCES = (".git", ".venv*", "build", "dist", "*.so", "__pycache__", "*.egg-info",
               ".hypothesis", ".pytest_cache", ".mypy_cache")  # fmt: skip


def run(*args: str | Path, timeout: float, **kwargs) -> str:
    result = subprocess.run(
        [str(a) for a in args], capture_output=True, text=True, timeout=timeout, **kwargs
    )
    assert result.returncode == 0, f"{args}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def copy_sources(destination: Path) -> None:
    listed = None
    if (ROOT / ".git").exists() and shutil.which("git"):
        listed = subprocess.run(
            ["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            capture_output=True, timeout=60,
        )  # fmt: skip
    if listed is not None and listed.returncode == 0:
        for name in filter(None, listed.stdout.decode().split("\0")):
            source = ROOT / name
            if source.is_file():
                (destination / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, destination / name)
    else:  # an unpacked sdist: no repository to ask
        shutil.copytree(ROOT, destination, ignore=shutil.ignore_patterns(*NOT_SOURCES),
                        dirs_exist_ok=True)  # fmt: skip


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """(sdist path, wheel path), the wheel built from the sdist."""
    work = tmp_path_factory.mktemp("packaging")
    source = work / "source"
    source.mkdir()
    copy_sources(source)
    # The wheel's build dir inside the unpacked sdist, as the installs'
    # is inside the checkout, the compiler cache (where the Makefile enables
    # it) told to hash paths relative to it, and -Werror as the installs
    # build (stricter than a user's build, the same objects): the cache then
    # serves this build the objects of this version's install.
    # The build runs without the test run's debug allocator, as a user's does.
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=str(os.cpu_count() or 2), CCACHE_BASEDIR="/")
    env.pop("PYTHONMALLOC", None)
    run(sys.executable, "-m", "build", "--outdir", work / "dist", "-Cbuild-dir=build/{wheel_tag}",
        "-Ccmake.define.TARNVALE_WERROR=ON", source, timeout=900, cwd=work, env=env)  # fmt: skip
    sdists = list((work / "dist").glob("*.tar.gz"))
    wheels = list((work / "dist").glob("*.whl"))
    assert len(sdists) == 1 and len(wheels) == 1
    return sdists[0], wheels[0]


def test_wheel_holds_the_package_stub_and_metadata(dist):
    _, wheel = dist
    assert wheel.name.startswith(f"{NAME}-{VERSION}-{TAG}-{TAG}-linux_x86_64")
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        info = f"{NAME}-{VERSION}.dist-info"
        metadata = email.parser.Parser().parsestr(z.read(f"{info}/METADATA").decode())
        entry_points = z.read(f"{info}/entry_points.txt").decode()

    package = {n.removeprefix("tarnvale/") for n in names if n.startswith("tarnvale/")}
    assert PACKAGE_FILES <= package
    extensions = sorted(n for n in package if n.endswith(".so"))
    assert [n.split(".")[0] for n in extensions] == ["arrays", "quillseq"]
    assert all(f".cpython-{TAG[2:]}-" in n for n in extensions)
    assert not {n for n in names if "tests/" in n or n.endswith(".cpp")}

    assert (metadata["Name"], metadata["Version"]) == (NAME, VERSION)
    requires_python = PYPROJECT["project"]["requires-python"]
    assert set(metadata["Requires-Python"].split(",")) == set(requires_python.split(","))
    assert metadata["License"] or metadata["License-Expression"]
    assert set(metadata.get_all("Classifier")) == set(PYPROJECT["project"]["classifiers"])
    assert metadata["Summary"] and metadata.get_payload().strip()  # description and readme
    assert "tarnvale = tarnvale.cli:main" in entry_points


def test_sdist_holds_what_a_build_from_scratch_needs(dist):
    sdist, _ = dist
    top = f"{NAME}-{VERSION}/"
    with tarfile.open(sdist) as t:
        names = {m.name.removeprefix(top) for m in t.getmembers() if m.isfile()}
    for needed in ("pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO",
                   "tarnvale/quillseq.pyi", "tarnvale/py.typed", "tarnvale/cli/__init__.py",
                   "examples/postings.py", "tests/packaging/test_packaging.py"):  # fmt: skip
        assert needed in names
    assert any(n.startswith("src/") and n.endswith(".cpp") for n in names)
    assert not {n for n in names if n.startswith(("build/", ".venv", "dist/")) or n.endswith(".so")}


ROUND_TRIP = """
import sys, tarnvale, tarnvale.cli
from tarnvale.quillseq import decode_sorted_integers, encode_sorted_integers
assert tarnvale.__file__.startswith(sys.prefix), tarnvale.__file__
ids = list(range(0, 10**6, 7)) + [2**31 - 1]
stream = encode_sorted_integers(ids)
assert decode_sorted_integers(stream) == ids
print(stream.hex())
"""


@pytest.fixture(scope="module")
def repaired(dist, tmp_path_factory):
    """(repaired wheel, auditwheel's report of the built one), from tools/repair_wheel.py
    as `make wheels` runs it."""
    _, wheel = dist
    out = tmp_path_factory.mktemp("repaired")
    printed = run(
        sys.executable, ROOT / "tools" / "repair_wheel.py", "--wheel", wheel, out, timeout=300
    )
    (repaired_wheel,) = out.glob("*.whl")
    assert printed.splitlines()[-1] == str(repaired_wheel)
    return repaired_wheel, printed


def test_wheel_is_repaired_to_the_manylinux_tag_it_qualifies_for(repaired):
    wheel, report = repaired
    shown = " ".join(report.split())
    # auditwheel names the tag the built wheel's symbol versions allow, and
    # that the extension needs no library beyond the manylinux policy.
    tag = re.search(r'platform tag:? "?(manylinux_\d+_\d+_x86_64)"?', shown).group(1)
    prefix = f"{NAME}-{VERSION}-{TAG}-{TAG}-"
    assert wheel.name.startswith(prefix) and wheel.name.endswith(".whl")
    # The PEP 600 tag, with its legacy alias where there is one (manylinux2014).
    platforms = wheel.name[len(prefix) : -len(".whl")].split(".")
    assert tag in platforms and all(p.startswith("manylinux") for p in platforms), platforms
    assert "system-provided shared libraries" in shown or "no external" in shown.lower(), report
    again = " ".join(
        run(
            shutil.which("auditwheel", path=os.path.dirname(sys.executable)) or "auditwheel",
            "show",
            wheel,
            timeout=120,
        ).split()
    )
    assert f'"{tag}"' in again and "is consistent with the following platform tag" in again


def test_wheel_installs_and_works_in_a_fresh_venv(repaired, tmp_path):
    wheel, _ = repaired
    # Nothing of this interpreter's setup may reach the fresh one.
    clean_env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--without-pip", venv, timeout=120)
    python = venv / "bin" / "python"
    run(sys.executable, "-m", "pip", "--python", python, "install", "--no-deps", "--no-index",
        "--disable-pip-version-check", wheel, timeout=300)  # fmt: skip

    ids = list(range(0, 10**6, 7)) + [2**31 - 1]
    expected = encode_sorted_integers(ids).hex()
    out = run(python, "-P", "-c", ROUND_TRIP, timeout=120, cwd=tmp_path, env=clean_env)
    assert out.strip() == expected
    demo = run(venv / "bin" / "tarnvale", "demo", "--count", "1000",
               timeout=120, cwd=tmp_path, env=clean_env)  # fmt: skip
    assert "ok, 1,000 ids decoded back identical" in demo
