"""Time and peak memory of the command line on big id files, beside another build.

    python bench/bench_cli.py --before /path/to/other/venv/bin/python [--sizes 10000000 30000000]

Runs `encode`, `decode` and `inspect` of this interpreter's tarnvale and of
the one given with --before on the same files, one after the other, each
command on each size, and prints the wall time and peak resident memory of
each command (from GNU time, /usr/bin/time; the best time and the highest
peak of --repeat runs, before and after taking turns), the ratios, and
whether the outputs are the same bytes.  The id files are sorted, with
steps of 1 to 120, about 10 bytes of text per id; they are made once in
--data (default: a temporary directory).
"""

from __future__ import annotations

import argparse
import filecmp
import itertools
import os
import random
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"  # GNU time (Debian package "time")


def make_ids_file(path: str, count: int) -> None:
    rng = random.Random(count)
    ids = itertools.accumulate((rng.randint(1, 120) for _ in range(count - 1)), initial=1_000_000)
    with open(path, "w") as f:
        for block in iter(lambda: list(itertools.islice(ids, 1_000_000)), []):
            f.write("\n".join(map(str, block)))
            f.write("\n")


def run(python: str, args: list[str], out: str) -> tuple[float, int]:
    """Wall seconds and peak RSS in bytes of one command-line run.

    The peak comes from GNU time, which starts the command from its own
    small process: a child forked from this one would count this process's
    pages, from before its exec, in its own peak.
    """
    start = time.perf_counter()
    proc = subprocess.run(
        [TIME, "-f", "peak-kb %M", python, "-P", "-m", "tarnvale", *args, "-o", out],
        stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{python} {' '.join(args)} failed ({proc.returncode}): {proc.stderr}")
    peak = int(proc.stderr.rsplit("peak-kb ", 1)[1].split()[0])
    return elapsed, peak * 1024


def same_bytes(a: str, b: str) -> bool:
    return filecmp.cmp(a, b, shallow=False)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="python of the build to compare with")
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000_000, 30_000_000])
    parser.add_argument("--data", help="directory for the id files (kept)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="runs of each command; the best time and the highest peak count")
    args = parser.parse_args()

    data = args.data or tempfile.mkdtemp(prefix="tarnvale-bench-cli-")
    builds = {"before": args.before, "after": sys.executable}
    print(f"machine: {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f} at start, "
          f"best of {args.repeat} runs")  # fmt: skip
    print(f"{'ids':>12} {'command':<8} {'before s':>9} {'before MB':>10} "
          f"{'after s':>8} {'after MB':>9} {'speed-up':>9} {'same':>5}")  # fmt: skip
    for count in args.sizes:
        text = os.path.join(data, f"ids{count}.txt")
        if not os.path.exists(text):
            make_ids_file(text, count)
        stream = {b: os.path.join(data, f"ids{count}.{b}.bin") for b in builds}
        steps = [
            ("encode", lambda b: [text], lambda b: stream[b]),
            ("decode", lambda b: [stream[b]], lambda b: os.path.join(data, f"dec.{b}.txt")),
            ("inspect", lambda b: ["--json", stream[b]], lambda b: os.path.join(data, f"insp.{b}")),
        ]
        for command, inputs, output in steps:
            figures = {}
            runs: dict[str, list[tuple[float, int]]] = {b: [] for b in builds}
            for _ in range(args.repeat):  # before and after in turn, so load hits both alike
                for b, python in builds.items():
                    runs[b].append(run(python, [command, *inputs(b)], output(b)))
            for b, results in runs.items():
                figures[b] = (min(t for t, _ in results), max(m for _, m in results))
            same = same_bytes(output("before"), output("after"))
            (t0, m0), (t1, m1) = figures["before"], figures["after"]
            print(f"{count:>12,} {command:<8} {t0:>9.2f} {m0 / 1e6:>10.0f} "
                  f"{t1:>8.2f} {m1 / 1e6:>9.0f} {t0 / t1:>8.1f}x {'yes' if same else 'NO':>5}",
                  flush=True)  # fmt: skip
    print(f"load {os.getloadavg()[0]:.2f} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
