"""Time and memory of the set operations' stream results (as_stream=True).

    python -P bench/bench_sets_stream.py                   # this build
    python -P bench/bench_sets_stream.py --against DIR     # beside another build
    python -P bench/bench_sets_stream.py --quick

Times: each row is one call's best time over the rounds (a round calls every
row a few times, rows in a new random order each round), for pairs and
several inputs, from streams and from int32 arrays; one row of each kind
gives an array result instead, for comparison.

Memory: each row runs in a child interpreter of its own, on two or three
streams of --mb MB (one byte a value): the growth of the child's resident
memory during the one call (its peak, reset just before the call through
/proc/self/clear_refs, less what it held before) and tracemalloc's peak
during the call, each less the result's own bytes.

--against DIR: DIR holds another build's `tarnvale` package (a copy of an
installed one); every round runs this build and that one in child processes
one after the other, and the table puts them side by side with the ratio of
the best rounds (this build's time over the other's).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import time

import numpy as np


def distinct(rng, n, top=10**8):
    return np.unique(rng.integers(0, top, size=n + n // 20))[:n].astype(np.int32)


def dense(rng, n):
    # steps of 1 to 15: one byte a value
    return np.cumsum(rng.integers(1, 16, size=n), dtype=np.int64).astype(np.int32)


def cases(quick):
    from tarnvale import arrays

    rng = np.random.default_rng(1)
    n = 10**5 if quick else 10**6
    a, b = distinct(rng, n), distinct(rng, n)
    c = distinct(rng, n // 2)
    lists = [distinct(rng, n // 10 + t * (n - n // 10) // 7) for t in range(8)]
    d = [dense(rng, 2 * n) for _ in range(3)]
    sa, sb, sc = arrays.encode(a), arrays.encode(b), arrays.encode(c)
    sl = [arrays.encode(v) for v in lists]
    sd = [arrays.encode(v) for v in d]
    i, u, s = arrays.intersect, arrays.union, arrays.difference
    return {
        "A&B streams": lambda: i(sa, sb, as_stream=True),
        "A|B streams": lambda: u(sa, sb, as_stream=True),
        "A-B streams": lambda: s(sa, sb, as_stream=True),
        "A|B streams, array": lambda: u(sa, sb),
        "A&B arrays": lambda: i(a, b, as_stream=True),
        "A|B arrays": lambda: u(a, b, as_stream=True),
        "A-B arrays": lambda: s(a, b, as_stream=True),
        "A|B arrays, array": lambda: u(a, b),
        "A&B&C streams": lambda: i(sa, sb, sc, as_stream=True),
        "A-B-C streams": lambda: s(sa, sb, sc, as_stream=True),
        "OR8 streams": lambda: u(*sl, as_stream=True),
        "OR8 streams, array": lambda: u(*sl),
        "dense OR3 streams": lambda: u(*sd, as_stream=True),
        "dense A|B streams": lambda: u(sd[0], sd[1], as_stream=True),
    }


def one_run(rounds, quick, repeat=5):
    """Best seconds of each row over `rounds` rounds."""
    rows = cases(quick)
    best = dict.fromkeys(rows, float("inf"))
    names = list(rows)
    rng = random.Random(7)
    for _ in range(rounds):
        rng.shuffle(names)
        for name in names:
            call = rows[name]
            for _ in range(repeat):
                t = time.perf_counter()
                call()
                best[name] = min(best[name], time.perf_counter() - t)
    return best


_MEMORY_CHILD = """
import sys, tracemalloc
import numpy as np
sys.path[:0] = [p for p in sys.argv[4:5] if p]
from tarnvale import arrays
op, k, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(3)
streams = [arrays.encode(np.cumsum(rng.integers(1, 16, size=mb * 10**6), dtype=np.int64)
           .astype(np.int32)) for _ in range(k)]
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
call = getattr(arrays, op)
call(b"\\x01", as_stream=True)
tracemalloc.start()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
held = status("VmRSS")
traced = tracemalloc.get_traced_memory()[0]
result = call(*streams, as_stream=True)
peak_rss = status("VmHWM") - held
peak_traced = tracemalloc.get_traced_memory()[1] - traced
print(len(result), peak_rss - len(result), peak_traced - len(result))
"""


def memory_row(op, k, mb, where):
    proc = subprocess.run(
        [sys.executable, "-P", "-c", _MEMORY_CHILD, op, str(k), str(mb), where or ""],
        capture_output=True,
        text=True,
    )
    if proc.returncode != 0:
        raise SystemExit(f"memory child failed ({proc.returncode}): {proc.stderr}")
    size, rss, traced = map(int, proc.stdout.split())
    return size, rss, traced


def child_times(rounds, quick, where):
    args = [sys.executable, "-P", __file__, "--child", "--rounds", str(rounds)]
    if quick:
        args.append("--quick")
    env = dict(os.environ)
    if where:
        env["PYTHONPATH"] = where
    proc = subprocess.run(args, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise SystemExit(f"timing child failed ({proc.returncode}): {proc.stderr}")
    return json.loads(proc.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds a child runs")
    parser.add_argument("--children", type=int, default=4, help="children of each build")
    parser.add_argument("--mb", type=int, default=40, help="MB of each stream of the memory rows")
    parser.add_argument("--against", help="folder holding another build's tarnvale package")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        sys.path[:0] = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        print(json.dumps(one_run(opts.rounds, opts.quick)))
        return 0
    builds = {"this": None}
    if opts.against:
        builds["other"] = os.path.abspath(opts.against)
    best = {name: {} for name in builds}
    for k in range(1 if opts.quick else opts.children):
        # each build first in turn
        order = list(builds.items())[:: 1 if k % 2 == 0 else -1]
        for name, where in order:
            for row, t in child_times(opts.rounds, opts.quick, where).items():
                best[name][row] = min(best[name].get(row, float("inf")), t)
    print(f"python {sys.version.split()[0]}, load {os.getloadavg()[0]:.1f}")
    head = f"{'row':22} {'this ms':>9}"
    if opts.against:
        head += f" {'other ms':>9} {'this/other':>11}"
    print(head)
    for row, t in best["this"].items():
        line = f"{row:22} {t * 1e3:9.3f}"
        if opts.against:
            o = best["other"][row]
            line += f" {o * 1e3:9.3f} {t / o:11.3f}"
        print(line)
    mb = 2 if opts.quick else opts.mb
    print(f"\nmemory beyond the result during one call, streams of {mb} MB (one byte a value)")
    print(f"{'row':22} {'result MB':>10} " + " ".join(f"{n + ' rss MB':>14} {n + ' traced MB':>17}"
                                                        for n in builds))  # fmt: skip
    for op, k in (("union", 2), ("intersect", 2), ("difference", 2), ("union", 3)):
        line = f"{op + ' of ' + str(k):22}"
        for i, where in enumerate(builds.values()):
            size, rss, traced = memory_row(op, k, mb, where)
            if i == 0:
                line += f" {size / 1e6:10.1f}"
            line += f" {rss / 1e6:14.2f} {traced / 1e6:17.2f}"
        print(line)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
