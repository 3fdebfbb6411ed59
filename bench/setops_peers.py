"""pyroaring beside the core's set operations, in one run.

Builds the sets of bench/setops_bench.cpp with numpy (same sizes and range,
other draws), times pyroaring's operations on bitmaps built beforehand (best
of 11, ms), then runs the setops_bench binary given on the command line, so
that both tables come from the same minute of the same machine, and prints
the ratio of each path's time to pyroaring's for each operation.

    python -P bench/setops_peers.py build/rel/setops_bench
"""

import re
import subprocess
import sys
import time

import numpy as np
from pyroaring import BitMap


def distinct(rng, n):
    v = np.unique(rng.integers(0, 10**8, size=n + n // 50))
    while v.size < n:
        v = np.unique(np.concatenate([v, rng.integers(0, 10**8, size=n)]))
    return np.sort(rng.choice(v, size=n, replace=False)).astype(np.int32)


def best_ms(call):
    call()
    best = float("inf")
    for _ in range(11):
        t0 = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def main(binary):
    rng = np.random.default_rng(1)
    a, b, s = distinct(rng, 10**6), distinct(rng, 10**6), distinct(rng, 10**4)
    lists = [distinct(rng, 100000 + t * 900000 // 7) for t in range(8)]
    ra, rb, rs = BitMap(a), BitMap(b), BitMap(s)
    rl = [BitMap(v) for v in lists]
    peers = {
        "A&B": best_ms(lambda: ra & rb),
        "A|B": best_ms(lambda: ra | rb),
        "A-B": best_ms(lambda: ra - rb),
        "S&B": best_ms(lambda: rs & rb),
        "AND8": best_ms(lambda: BitMap.intersection(*rl)),
        "OR8": best_ms(lambda: BitMap.union(*rl)),
        "A&B count": best_ms(lambda: ra.intersection_cardinality(rb)),
        "A|B count": best_ms(lambda: ra.union_cardinality(rb)),
        "A-B count": best_ms(lambda: ra.difference_cardinality(rb)),
    }
    run = subprocess.run([binary], capture_output=True, text=True, check=True)
    print(run.stdout)
    # The header names the paths, scalar first and the best path last; each
    # row: the name, then "ms (ns per value)" per path.
    paths, ours = [], {}
    for line in run.stdout.splitlines():
        if line.startswith("operation"):
            paths = line.split()[1:]
            continue
        name = line[:12].strip()
        times = [float(ms) for ms in re.findall(r"(\d+\.\d+) \(\s*\d", line[12:])]
        if times and len(times) == len(paths):
            ours[name] = times
    print("time of each path / pyroaring's (lower is better)")
    print(f"{'operation':<12} {'pyroaring ms':>13}" + "".join(f" {p:>8}" for p in paths))
    for name, ms in peers.items():
        if name in ours:
            print(f"{name:<12} {ms:13.3f}" + "".join(f" {t / ms:8.2f}" for t in ours[name]))


if __name__ == "__main__":
    main(sys.argv[1])
