"""The build matches the machine it runs on: the installed wheel's tags, the
SIMD paths the architecture has, and a round trip through both modules on
each of them.

On Linux aarch64 these run on the wheel that `make aarch64` cross-builds,
repairs and installs into the emulated CPython; on x86-64 on the package
`make install` built for this machine.
"""

import json
import os
import platform
import re
import subprocess
import sys
import sysconfig
from importlib import metadata

import pytest
from _fault_helpers import describe, run_fresh

from tarnvale import arrays

MACHINE = platform.machine()

# The platform tags of the installed wheel on each machine: the repaired
# manylinux wheel on aarch64 (its glibc version is auditwheel's to choose),
# the local build of `pip install .` on x86-64.
WHEEL_PLATFORMS = {
    "aarch64": r"manylinux_2_\d+_aarch64|manylinux2014_aarch64",
    "x86_64": r"linux_x86_64",
}


def test_the_installed_wheel_is_for_this_machine():
    dist = metadata.distribution("tarnvale")
    tags = [line.split(": ", 1)[1] for line in dist.read_text("WHEEL").splitlines()
            if line.startswith("Tag: ")]  # fmt: skip
    py = "cp{}{}".format(*map(int, platform.python_version_tuple()[:2]))
    platforms = [tag.split("-", 2)[2] for tag in tags]
    assert platforms and all(re.fullmatch(WHEEL_PLATFORMS[MACHINE], p) for p in platforms), tags
    assert {tag.rsplit("-", 1)[0] for tag in tags} == {f"{py}-{py}"}, tags
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    modules = sorted(str(f) for f in dist.files if str(f).endswith(".so"))
    assert modules == [f"tarnvale/arrays{suffix}", f"tarnvale/quillseq{suffix}"]


def test_the_paths_are_those_of_the_architecture():
    paths = arrays.simd_paths()
    assert paths[0] == "scalar"
    if MACHINE == "aarch64":
        # NEON is part of every AArch64 CPU: no test of the CPU picks it.
        assert paths == ("scalar", "neon")
    else:
        assert "neon" not in paths, paths


def test_the_best_path_is_the_default(tmp_path):
    # Without TARNVALE_SIMD (a pass may have set it for this process).
    env = {k: v for k, v in os.environ.items() if k not in ("TARNVALE_SIMD", "PYTHONPATH")}
    proc = subprocess.run([sys.executable, "-P", "-W", "error", "-c",
                           "from tarnvale import arrays; print(arrays.simd_path())"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)  # fmt: skip
    assert proc.returncode == 0, describe(proc)
    assert proc.stdout.split() == [arrays.simd_paths()[-1]]
    if MACHINE == "aarch64":
        assert proc.stdout.split() == ["neon"]


def test_the_path_in_use_is_the_one_asked_for():
    # A pass that sets TARNVALE_SIMD runs on that path, not on the best.
    asked = os.environ.get("TARNVALE_SIMD", "best")
    assert arrays.simd_path() == (arrays.simd_paths()[-1] if asked in ("", "best") else asked)


# Runs of gaps that take each kind of step of the decoders and encoders: one-
# byte varints in 64-byte blocks, one- and two-byte ones mixed, three and
# four bytes, five-byte ones, and seeded random gaps of every length.
ROUND_TRIP = """
    import array, json, random
    from tarnvale import arrays, quillseq
    rng = random.Random(22)
    gaps = ([1] * 200 + [1, 200] * 60 + [200] * 100 + [20000] * 100 + [1, 3_000_000, 7] * 50
            + [300_000_000, 5] * 2 + [rng.choice([1, 1 << 7, 1 << 14, 1 << 21]) - 1 + rng.randrange(1 << 7)
                                      for _ in range(2000)])
    values, total = [], 3
    for g in gaps:
        total += g
        values.append(total)
    data = quillseq.encode_sorted_integers(values)
    out64 = array.array("q", bytes(8 * len(values)))
    print(json.dumps({
        "path": arrays.simd_path(),
        "same_stream": bytes(arrays.encode(array.array("i", values))) == data,
        "count": arrays.count(data),
        "list": quillseq.decode_sorted_integers(data) == values,
        "int32": arrays.decode(data).tolist() == values,
        "int64": [arrays.decode(data, out=out64), out64.tolist() == values],
        "tail": arrays.decode(arrays.encode(array.array("i", values[1000:]), start=values[999]),
                              start=values[999]).tolist() == values[1000:],
        "n": len(values), "last": values[-1],
    }))
"""


@pytest.mark.parametrize("path", arrays.simd_paths())
def test_round_trip_on_every_path(path, tmp_path):
    proc = run_fresh(ROUND_TRIP, "-W", "error", cwd=tmp_path, env={"TARNVALE_SIMD": path})
    assert proc.returncode == 0, describe(proc)
    got = json.loads(proc.stdout)
    n = got["n"]
    assert n == 200 + 120 + 100 + 100 + 150 + 4 + 2000
    assert got["last"] < 2**31
    assert got == {
        "path": path,
        "same_stream": True,
        "count": n,
        "list": True,
        "int32": True,
        "int64": [n, True],
        "tail": True,
        "n": n,
        "last": got["last"],
    }
