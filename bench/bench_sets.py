"""The set operations of tarnvale.arrays from Python, beside pyroaring and numpy.

    python -P bench/bench_sets.py            # every SIMD path the CPU has
    python -P bench/bench_sets.py --quick    # smoke run
    python -P bench/bench_sets.py --paths avx2 --rounds 21

Each SIMD path runs in a child process of its own (TARNVALE_SIMD is read at
import), and every contender is measured in that same child. Rounds are
interleaved: a round times every contender, in a new random order, as the
best of three calls one after another (CALLS_A_ROUND); the table gives each
contender's best round and, per ratio, the best and the median of the
per-round ratios.

Sets as bench/setops_peers.py draws them: A, B of 10^6 distinct values in
[0, 10^8), S of 10^4, eight lists of 10^5 to 10^6, each stored as a stream
(bytes) and, for pyroaring, as a serialized bitmap. What a program holding
stored sets pays for an answer:
- tarnvale: intersect(a, b) etc. on the streams, into a new array('i');
- decode both: decode(a) and decode(b) alone, the floor of any answer that
  reads both streams;
- pyroaring: BitMap.deserialize of both, then the operator;
- numpy: decode both, then intersect1d / setdiff1d (assume_unique) and,
  for the union, its sort-based form (sort the concatenation, drop the
  repeats: sorted_union).
The arrays rows: intersect(a, b), union, difference, S & B and their
counts of the numpy int32 arrays, against pyroaring's operators (and
cardinality methods) on bitmaps built beforehand and numpy's functions on
the same arrays; AND8 arrays, the intersection of the eight lists as numpy
int32 arrays against pyroaring's BitMap.intersection of their bitmaps
built beforehand. The targets: A & B from streams at most 1.5x decode
both, at most 0.5x pyroaring; from arrays A & B at most 0.8x pyroaring,
A | B, A - B and S & B at most 1.0x, and A & B, A | B, A - B at least 15x
faster than numpy; OR of 8 from streams at most 0.5x pyroaring; AND of 8
from arrays at most 1.0x pyroaring, from streams at most 0.8x; each count
at most 0.8x the same operation building its result (best against best).
A | B arrays also beside numpy copying both arrays into a new one, the
floor of any union that writes a new array.
Memory:
tracemalloc's peak during one call, and the size of its result (the count
forms show what the pieces alone hold).

Threads: four threads, each intersecting a pair of streams of its own (four
pairs as A and B), against one thread on one pair, beside numpy copying
the same bytes (each thread its own pair, 16 times over, to last as long)
the same way: the speed-up is 4 x (one thread's time) / (four threads'
time), best of the rounds.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np


def distinct(rng, n):
    v = np.unique(rng.integers(0, 10**8, size=n + n // 50))
    while v.size < n:
        v = np.unique(np.concatenate([v, rng.integers(0, 10**8, size=n)]))
    return np.sort(rng.choice(v, size=n, replace=False)).astype(np.int32)


def sorted_union(a, b):
    """numpy's sort-based union: sort the concatenation, drop the repeats.
    (union1d is np.unique of the concatenation, which numpy 2.4 no longer
    does by sorting: about 2.6 s on A and B here, 90x this.)"""
    c = np.sort(np.concatenate((a, b), axis=None))
    keep = np.empty(c.size, bool)
    keep[:1] = True
    np.not_equal(c[1:], c[:-1], out=keep[1:])
    return c[keep]


def contenders(quick):
    from pyroaring import BitMap

    from tarnvale import arrays

    rng = np.random.default_rng(1)
    n = 10**5 if quick else 10**6
    a, b, s = distinct(rng, n), distinct(rng, n), distinct(rng, n // 100)
    lists = [distinct(rng, n // 10 + t * (n - n // 10) // 7) for t in range(8)]
    sa, sb, ss = arrays.encode(a), arrays.encode(b), arrays.encode(s)
    sl = [arrays.encode(v) for v in lists]
    ra, rb, rs = BitMap(a).serialize(), BitMap(b).serialize(), BitMap(s).serialize()
    rl = [BitMap(v).serialize() for v in lists]
    de = BitMap.deserialize
    dec = arrays.decode
    ba, bb = BitMap(a), BitMap(b)
    bl = [BitMap(v) for v in lists]
    bs = BitMap(s)
    return {
        "A&B arrays": {
            "tarnvale": lambda: arrays.intersect(a, b),
            "pyroaring": lambda: ba & bb,
            "numpy": lambda: np.intersect1d(a, b, assume_unique=True),
        },
        "A|B arrays": {
            "tarnvale": lambda: arrays.union(a, b),
            "pyroaring": lambda: ba | bb,
            "numpy": lambda: sorted_union(a, b),
            "copy both": lambda: np.concatenate((a, b)),
        },
        "A-B arrays": {
            "tarnvale": lambda: arrays.difference(a, b),
            "pyroaring": lambda: ba - bb,
            "numpy": lambda: np.setdiff1d(a, b, assume_unique=True),
        },
        "S&B arrays": {
            "tarnvale": lambda: arrays.intersect(s, b),
            "pyroaring": lambda: bs & bb,
            "numpy": lambda: np.intersect1d(s, b, assume_unique=True),
        },
        "A&B arrays count": {
            "tarnvale": lambda: arrays.intersect_count(a, b),
            "pyroaring": lambda: ba.intersection_cardinality(bb),
        },
        "A|B arrays count": {
            "tarnvale": lambda: arrays.union_count(a, b),
            "pyroaring": lambda: ba.union_cardinality(bb),
        },
        "A-B arrays count": {
            "tarnvale": lambda: arrays.difference_count(a, b),
            "pyroaring": lambda: ba.difference_cardinality(bb),
        },
        "A&B": {
            "tarnvale": lambda: arrays.intersect(sa, sb),
            "decode both": lambda: (dec(sa), dec(sb)),
            "pyroaring": lambda: de(ra) & de(rb),
            "numpy": lambda: np.intersect1d(dec(sa), dec(sb), assume_unique=True),
        },
        "A|B": {
            "tarnvale": lambda: arrays.union(sa, sb),
            "decode both": lambda: (dec(sa), dec(sb)),
            "pyroaring": lambda: de(ra) | de(rb),
            "numpy": lambda: sorted_union(dec(sa), dec(sb)),
        },
        "A-B": {
            "tarnvale": lambda: arrays.difference(sa, sb),
            "decode both": lambda: (dec(sa), dec(sb)),
            "pyroaring": lambda: de(ra) - de(rb),
            "numpy": lambda: np.setdiff1d(dec(sa), dec(sb), assume_unique=True),
        },
        "S&B": {
            "tarnvale": lambda: arrays.intersect(ss, sb),
            "decode both": lambda: (dec(ss), dec(sb)),
            "pyroaring": lambda: de(rs) & de(rb),
        },
        "A&B count": {
            "tarnvale": lambda: arrays.intersect_count(sa, sb),
            "decode both": lambda: (dec(sa), dec(sb)),
            "pyroaring": lambda: de(ra).intersection_cardinality(de(rb)),
        },
        "AND8": {
            "tarnvale": lambda: arrays.intersect(*sl),
            "decode all": lambda: [dec(x) for x in sl],
            "pyroaring": lambda: BitMap.intersection(*[de(x) for x in rl]),
        },
        "AND8 arrays": {
            "tarnvale": lambda: arrays.intersect(*lists),
            "pyroaring": lambda: BitMap.intersection(*bl),
        },
        "OR8": {
            "tarnvale": lambda: arrays.union(*sl),
            "decode all": lambda: [dec(x) for x in sl],
            "pyroaring": lambda: BitMap.union(*[de(x) for x in rl]),
        },
        "OR8 count": {
            "tarnvale": lambda: arrays.union_count(*sl),
            "decode all": lambda: [dec(x) for x in sl],
            "pyroaring": lambda: len(BitMap.union(*[de(x) for x in rl])),
        },
        "A-7 count": {
            "tarnvale": lambda: arrays.difference_count(*sl[::-1]),
            "decode all": lambda: [dec(x) for x in sl],
            "pyroaring": lambda: len(de(rl[-1]).difference(*[de(x) for x in rl[:-1]])),
        },
        "A-7": {
            "tarnvale": lambda: arrays.difference(*sl[::-1]),
            "decode all": lambda: [dec(x) for x in sl],
            "pyroaring": lambda: de(rl[-1]).difference(*[de(x) for x in rl[:-1]]),
        },
    }


# Each contender's figure in a round is the best of this many calls one
# after another: on a shared machine a single call now and then runs at a
# fraction of the speed (another guest on the same core), and a ratio from
# one such call says more about the neighbours than about either side.
CALLS_A_ROUND = 3


def timed_call(call):
    t0 = time.perf_counter()
    call()
    return time.perf_counter() - t0


def measure(quick, rounds):
    table = contenders(quick)
    best = {row: {name: float("inf") for name in calls} for row, calls in table.items()}
    ratios = {
        row: {name: [] for name in calls if name != "tarnvale"} for row, calls in table.items()
    }
    for _ in range(rounds):
        for row, calls in table.items():
            order = list(calls)
            random.shuffle(order)
            times = {}
            for name in order:
                calls[name]()  # in cache
                times[name] = min(timed_call(calls[name]) for _ in range(CALLS_A_ROUND))
                best[row][name] = min(best[row][name], times[name])
            for name in ratios[row]:
                ratios[row][name].append(times["tarnvale"] / times[name])
    memory = {row: peak_of(calls["tarnvale"]) for row, calls in table.items()}
    threads = measure_threads(quick, rounds)
    return {"best": best, "ratios": ratios, "memory": memory, "threads": threads}


def measure_threads(quick, rounds):
    from tarnvale import arrays

    rng = np.random.default_rng(5)
    n = 10**5 if quick else 10**6
    pairs = [(arrays.encode(distinct(rng, n)), arrays.encode(distinct(rng, n))) for _ in range(4)]
    copies = [
        (
            np.frombuffer(x, np.uint8),
            np.frombuffer(y, np.uint8),
            np.empty(len(x), np.uint8),
            np.empty(len(y), np.uint8),
        )
        for x, y in pairs
    ]

    def intersect_one(i):
        arrays.intersect(*pairs[i])

    def copy_one(i):
        x, y, cx, cy = copies[i]
        for _ in range(16):
            np.copyto(cx, x)
            np.copyto(cy, y)

    def timed(work, k):
        start = threading.Barrier(k + 1)

        def run(i):
            start.wait()
            work(i)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(k)]
        for th in threads:
            th.start()
        start.wait()
        t = time.perf_counter()
        for th in threads:
            th.join()
        return time.perf_counter() - t

    best = {
        "intersect1": float("inf"),
        "intersect4": float("inf"),
        "copy1": float("inf"),
        "copy4": float("inf"),
    }
    for _ in range(rounds):
        for name, work in (("intersect", intersect_one), ("copy", copy_one)):
            for k in (1, 4):
                best[f"{name}{k}"] = min(best[f"{name}{k}"], timed(work, k))
    return {
        "n": n,
        "intersect_speedup": 4 * best["intersect1"] / best["intersect4"],
        "copy_speedup": 4 * best["copy1"] / best["copy4"],
        "intersect1_ms": best["intersect1"] * 1e3,
    }


def peak_of(call):
    """tracemalloc's peak during call(), and the bytes of what it returned.
    (An array result is made at its largest possible size and cut to its
    count at the end: the peak holds that block, untouched past the count.)"""
    tracemalloc.start()
    result = call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak, result.itemsize * len(result) if hasattr(result, "itemsize") else 0


def report(path, data):
    print(f"== SIMD path {path}")
    print(f"{'':12}{'contender':>14}{'best ms':>10}{'ours/it best':>14}{'median':>9}")
    for row, times in data["best"].items():
        for name, t in times.items():
            if name == "tarnvale":
                print(f"{row:12}{name:>14}{t * 1e3:>10.3f}")
            else:
                r = data["ratios"][row][name]
                print(
                    f"{'':12}{name:>14}{t * 1e3:>10.3f}{min(r):>14.2f}{sorted(r)[len(r) // 2]:>9.2f}"
                )
        peak, size = data["memory"][row]
        print(f"{'':12}{'peak':>14}{peak / 1024:>10.0f} KiB (result {size / 1024:.0f} KiB)")

    def median(row, name):
        r = data["ratios"][row][name]
        return sorted(r)[len(r) // 2]

    print(
        f"targets (medians): A&B from streams {median('A&B', 'decode both'):.2f}x decode both "
        f"(at most 1.5), {median('A&B', 'pyroaring'):.2f}x pyroaring (at most 0.5); from arrays "
        f"A&B {median('A&B arrays', 'pyroaring'):.2f}x pyroaring (at most 0.8), A|B "
        f"{median('A|B arrays', 'pyroaring'):.2f}x, A-B {median('A-B arrays', 'pyroaring'):.2f}x, "
        f"S&B {median('S&B arrays', 'pyroaring'):.2f}x (each at most 1.0); OR8 from "
        f"streams {median('OR8', 'pyroaring'):.2f}x pyroaring (at most 0.5); AND8 from arrays "
        f"{median('AND8 arrays', 'pyroaring'):.2f}x pyroaring (at most 1.0), from streams "
        f"{median('AND8', 'pyroaring'):.2f}x (at most 0.8)"
    )
    print(
        "from arrays, times faster than numpy (medians, at least 15): "
        + ", ".join(
            f"{row} {1 / median(row + ' arrays', 'numpy'):.1f}x" for row in ("A&B", "A|B", "A-B")
        )
    )
    best = {row: times["tarnvale"] for row, times in data["best"].items()}
    print(
        "counts over the operation (best, at most 0.8): "
        + ", ".join(
            f"{row} {best[row] / best[full]:.2f}"
            for row, full in (
                ("A&B arrays count", "A&B arrays"),
                ("A|B arrays count", "A|B arrays"),
                ("A-B arrays count", "A-B arrays"),
                ("A&B count", "A&B"),
                ("OR8 count", "OR8"),
                ("A-7 count", "A-7"),
            )
        )
    )
    t = data["threads"]
    print(
        f"threads: 4 threads on 4 pairs of {t['n']:,} values from streams: "
        f"{t['intersect_speedup']:.2f}x one thread's speed (one pair {t['intersect1_ms']:.2f} ms); "
        f"numpy copying the same bytes: {t['copy_speedup']:.2f}x"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--paths", default="")
    parser.add_argument("--child", default="")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.quick, args.rounds)))
        return
    from tarnvale import arrays

    paths = args.paths.split(",") if args.paths else list(arrays.simd_paths())
    for path in paths:
        env = dict(os.environ, TARNVALE_SIMD=path)
        cmd = [sys.executable, "-P", __file__, "--child", path, "--rounds", str(args.rounds)]
        if args.quick:
            cmd.append("--quick")
        run = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"{path}: child failed ({run.returncode}):\n{run.stderr}")
        report(path, json.loads(run.stdout.splitlines()[-1]))


if __name__ == "__main__":
    main()
