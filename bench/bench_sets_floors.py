"""The floors behind the set operations' targets that are not met, side by side.

    python -P bench/bench_sets_floors.py

On the sets of bench_sets.py (the eight lists of 10^5 to 10^6 values in
[0, 10^8), as streams and as int32 arrays), in one process on the SIMD path
chosen at import, rounds in a new order each round, each figure the best of
three calls and then of the rounds (ms):

- AND of 8 from arrays beside what any answer that keeps the order contract
  must pay: the order check of every list alone (their intersection count
  with an empty array, which does nothing else), and numpy reading the same
  17.6 MB (the max of each list); pyroaring's AND of the lists' bitmaps.
- OR of 8 from streams beside its count (the decoding, the order checks and
  the bitmaps, without the result), numpy writing the result's size
  (`fill`) and copying it, and pyroaring's union from bytes and from bitmaps.
"""

import os
import random
import sys
import time

import numpy as np
from pyroaring import BitMap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_sets import distinct  # noqa: E402

from tarnvale import arrays  # noqa: E402


def main():
    rng = np.random.default_rng(1)
    lists = [distinct(rng, 100000 + t * 900000 // 7) for t in range(8)]
    streams = [arrays.encode(v) for v in lists]
    serialized = [BitMap(v).serialize() for v in lists]
    bitmaps = [BitMap(v) for v in lists]
    empty = np.empty(0, np.int32)
    total = sum(v.size for v in lists)
    union = np.asarray(arrays.union(*streams))
    into = np.empty(total, np.int32)
    calls = {
        "AND8 arrays": lambda: arrays.intersect(*lists),
        "  their order check alone": lambda: arrays.intersect_count(*lists, empty),
        "  numpy max of each list": lambda: [v.max() for v in lists],
        "  pyroaring AND8 of bitmaps": lambda: BitMap.intersection(*bitmaps),
        "OR8 streams": lambda: arrays.union(*streams),
        "  its count": lambda: arrays.union_count(*streams),
        "  into out=": lambda: arrays.union(*streams, out=into),
        "  numpy fill of the result's size": lambda: into[: union.size].fill(7),
        "  numpy copy of the result": lambda: np.copyto(into[: union.size], union),
        "  pyroaring OR8 from bytes": lambda: BitMap.union(
            *[BitMap.deserialize(b) for b in serialized]
        ),
        "  pyroaring OR8 of bitmaps": lambda: BitMap.union(*bitmaps),
    }
    best = dict.fromkeys(calls, float("inf"))
    order = list(calls)
    for _ in range(15):
        random.shuffle(order)
        for name in order:
            for _ in range(3):
                t0 = time.perf_counter()
                calls[name]()
                best[name] = min(best[name], time.perf_counter() - t0)
    print(
        f"SIMD path {arrays.simd_path()}; {total} values in the 8 lists, {union.size} in their union"
    )
    for name in calls:
        print(f"{name:<40} {best[name] * 1e3:8.3f} ms")


if __name__ == "__main__":
    main()
