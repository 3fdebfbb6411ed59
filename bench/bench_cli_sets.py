"""Peak memory and time of the command line's intersect, union and difference on big streams.

    python bench/bench_cli_sets.py [--mb 200] [--data DIR]

Makes two streams of --mb MB each (one byte a value, steps of 1 to 15, from
two seeds: the values interleave and an eighth of each is in the other),
then runs each command with -o, and with --count, in a child interpreter,
reading the child's /proc/PID/status every few milliseconds: the peak of
its anonymous memory (RssAnon, what the run itself holds), of its mapped
file pages (RssFile, page cache that the kernel takes back as it needs)
and VmHWM (both together, what `time -f %M` shows).  Beside them, the same
call with both files read whole into bytes, as a command line without maps
would do.  The machine and the interpreter are printed first.
"""

from __future__ import annotations

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

# Steps of 1 to 15: 200 million values stay below 2^31.
_STEPS = bytes(b % 15 + 1 for b in range(256))
_FIELDS = ("VmHWM", "RssAnon", "RssFile")


def make_stream(path: str, size: int, seed: int) -> None:
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 16 << 20)
            f.write(rng.randbytes(n).translate(_STEPS))
            left -= n


def peaks(args: list[str], cwd: str) -> tuple[float, dict[str, int]]:
    """Wall seconds and the peaks (kB) of one child's memory figures."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    top = dict.fromkeys(_FIELDS, 0)
    status = f"/proc/{proc.pid}/status"
    while proc.poll() is None:
        try:
            with open(status) as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in top:
                        top[key] = max(top[key], int(value.split()[0]))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass
        time.sleep(0.003)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode() if proc.stderr else ""
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed ({proc.returncode}): {err}")
    return elapsed, top


_READ_WHOLE = """
import sys
from tarnvale import arrays
op, out, *files = sys.argv[1:]
datas = [open(f, "rb").read() for f in files]
if out == "--count":
    getattr(arrays, op + "_count")(*datas)
else:
    open(out, "wb").write(getattr(arrays, op)(*datas, as_stream=True))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=int, default=200, help="size of each stream in MB")
    parser.add_argument("--data", help="directory for the streams (kept)")
    opts = parser.parse_args()
    data = opts.data or tempfile.mkdtemp(prefix="tarnvale-bench-sets-")
    os.makedirs(data, exist_ok=True)
    size = opts.mb * 1_000_000
    files = []
    for seed in (1, 2):
        path = os.path.join(data, f"s{seed}-{opts.mb}mb.qs")
        make_stream(path, size, seed)
        files.append(path)
    py = sys.executable
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f if "model name" in line), "?")
    print(f"machine: {model}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    print(f"python: {sys.version.split()[0]} ({py})")
    print(f"inputs: 2 streams of {size / 1e6:,.0f} MB ({size:,} values each)\n")
    print(f"{'run':34} {'time s':>7} {'RssAnon MB':>11} {'RssFile MB':>11} {'VmHWM MB':>9}"
          f" {'anon/inputs':>12}")  # fmt: skip
    out = os.path.join(data, "out.qs")
    for op in ("intersect", "union", "difference"):
        for count in (False, True):
            tail = ["--count"] if count else ["-o", out]
            runs = [
                ("mapped", [py, "-P", "-m", "tarnvale", op, "-q", *files, *tail]),
                ("read whole", [py, "-P", "-c", _READ_WHOLE, op, tail[-1], *files]),
            ]
            for how, args in runs:
                elapsed, top = peaks(args, data)
                result = "" if count else f", result {os.path.getsize(out) / 1e6:,.0f} MB"
                name = f"{op}{' --count' if count else ''} ({how}{result})"
                anon = top["RssAnon"] * 1024
                print(
                    f"{name:34} {elapsed:7.2f} {anon / 1e6:11.1f} {top['RssFile'] * 1024 / 1e6:11.1f}"
                    f" {top['VmHWM'] * 1024 / 1e6:9.1f} {anon / (2 * size):12.3f}"
                )  # fmt: skip
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
