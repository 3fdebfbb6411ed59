"""Benchmark of tarnvale.arrays against pyfastpfor, numpy and the list API.

    python bench/bench_arrays.py            # full run, every SIMD path the CPU has
    python bench/bench_arrays.py --quick    # smoke run
    python bench/bench_arrays.py --check    # exit 1 when a target fails
    python bench/bench_arrays.py --paths scalar,avx2 --rounds 30 --cpu 3

Each SIMD path runs in a child process of its own (TARNVALE_SIMD is read at
import), and every contender is measured in that same child, so that every
ratio compares figures taken side by side. Rounds are interleaved: a round
times every contender once, in a new random order each round (a contender
that runs just after the list API, which frees a million ints, runs slower
for a while). Before a sample of one call, each contender makes one untimed
call, so that its data is in cache (pyfastpfor's encode needs its input
copied in before each call anyway). The
table shows the best round (best of N) and, for each target, the median of
the per-round ratios too, which holds up better on a busy machine.

Contenders, on the same values and count:
- arrays: decode into a new array.array, decode with out= (numpy int32),
  encode from an int32 array, count;
- pyfastpfor: maskedvbyte decode + prefixSum1, delta1 + maskedvbyte encode,
  and its plain varint codec, on preallocated uint32 arrays;
- numpy: cumsum over the gaps (decode's last step alone) and diff (encode's
  first step alone);
- the list API: decode_sorted_integers, encode_sorted_integers.

Two ways a program holds what it decodes, measured on the large sets (a, b)
for both decoders, since the list API's cost depends on them:
- "previous result freed" (the plain contenders, on every set): each timed
  call runs just after the result of the call before was dropped, as in a
  loop that decodes, uses and forgets. The list API then gets its int
  objects from memory just freed, already mapped and in cache.
- "results kept": every result stays alive until the set is done, as in a
  program that builds an index in memory. Each call's result then lands in
  memory not used before, page faults included, for both decoders.
The 30x target is checked with the previous result freed. The kept rows
are shown beside it with the machine's own price of fresh memory, measured
in the same run: where a first touch of a page costs microseconds (a
virtual machine whose host backs its memory lazily), both kept figures are
mostly that price times the bytes each result occupies (4 per value here,
about 40 for a list of ints), so their ratio tells the machine more than
the decoder. Their best rounds can also come early in a set, in memory
that other contenders just freed: their medians say more.

Sets: a (10^6 values, gaps 1 to 16), b (10^6, gaps up to 4294), c (10^4,
gaps 1 to 16), d (10 values, per call). Threads: 4 threads decoding 4
different streams of 10^7 values, against one thread, and against numpy
copying the same output. Memory: tracemalloc's peak during one call beyond
its result.
"""

import argparse
import gc
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import threading
import time
import tracemalloc
from itertools import repeat

import numpy as np

PATH_VAR = "TARNVALE_SIMD"


def make_sets(quick):
    """The sets of bench/bench.py where they match (a from near 10^6, d from
    [0, 2^20), so that the list API makes int objects beyond the cached
    small ones), b with gaps up to 4294."""
    rng = np.random.default_rng(20240611)
    n = 10**5 if quick else 10**6
    sets = {
        "a": 10**6 + np.cumsum(rng.integers(1, 17, n), dtype=np.int64),
        "b": np.cumsum(rng.integers(1, 4295, n), dtype=np.int64),
        "c": 10**5 + np.cumsum(rng.integers(1, 17, 10**4), dtype=np.int64),
        "d": np.sort(rng.choice(2**20, 10, replace=False)).astype(np.int64),
    }
    return {k: v.astype(np.int32) for k, v in sets.items()}


# ---------------------------------------------------------------------------
# Contenders: each is make(values) -> run(number), timed over `number` calls.


def contenders(values):
    from array import array

    import pyfastpfor

    from tarnvale import arrays, quillseq

    n = len(values)
    data = arrays.encode(values)
    lst = values.tolist()
    arr_i = array("i", lst)
    out32 = np.zeros(n, dtype=np.int32)
    mvb = pyfastpfor.getCodec("maskedvbyte")
    vint = pyfastpfor.getCodec("varint")
    u32 = values.astype(np.uint32)
    gaps = u32.copy()
    pyfastpfor.delta1(gaps, n)
    cap = n + 1024
    comp_mvb = np.zeros(cap * 2, dtype=np.uint32)
    words_mvb = mvb.encodeArray(gaps, n, comp_mvb, len(comp_mvb))
    comp_vint = np.zeros(cap * 2, dtype=np.uint32)
    words_vint = vint.encodeArray(gaps, n, comp_vint, len(comp_vint))
    dec_out = np.zeros(cap, dtype=np.uint32)
    enc_in = np.zeros(n, dtype=np.uint32)
    enc_out = np.zeros(cap * 2, dtype=np.uint32)
    gaps32 = gaps.astype(np.int32)
    cum_out = np.zeros(n, dtype=np.int32)

    # Correctness first: every contender reproduces the values.
    assert arrays.decode(data).tolist() == lst
    assert data == quillseq.encode_sorted_integers(lst)
    assert mvb.decodeArray(comp_mvb, words_mvb, dec_out, cap) == n
    pyfastpfor.prefixSum1(dec_out, n)
    assert (dec_out[:n] == u32).all()
    assert vint.decodeArray(comp_vint, words_vint, dec_out, cap) == n

    clock = time.perf_counter

    # Each runner makes `number` calls and returns the seconds they took.
    # Large sets make one call a sample, whose result is freed after the
    # clock stops. Sets of many calls a sample (c, d) free each result before
    # the next call, so that there too every call runs just after the result
    # of the call before was freed: holding a sample's thousands of results
    # grows the heap by fresh pages, and their faults were most of what was
    # timed (set c's decode into a new array: 3.4 ns a value held, 0.4
    # freed). Calls are made inline, with local names: per call on small
    # inputs the loop's own cost matters.
    free_each = n < 10**5

    def one_arg(f, arg):
        if free_each:

            def run(number, f=f, a=arg):
                t = clock()
                for _ in repeat(None, number):
                    f(a)
                return clock() - t
        else:

            def run(number, f=f, a=arg):
                t = clock()
                keep = [f(a) for _ in repeat(None, number)]
                t = clock() - t
                del keep
                return t

        return run

    r_dec = one_arg(arrays.decode, data)

    def r_dec_out(number, d=data, f=arrays.decode, o=out32):
        t = clock()
        for _ in repeat(None, number):
            f(d, out=o)
        return clock() - t

    r_enc = one_arg(arrays.encode, arr_i)
    r_enc_np = one_arg(arrays.encode, values)
    r_count = one_arg(arrays.count, data)
    r_list_dec = one_arg(quillseq.decode_sorted_integers, data)

    # "Results kept": every result of these two stays alive until the set is
    # done (the list is dropped with the contenders), so no call reuses the
    # memory of an earlier one.
    held = []

    def kept_run(f, arg):
        def run(number, f=f, a=arg, held=held):
            t = clock()
            keep = [f(a) for _ in repeat(None, number)]
            t = clock() - t
            held.append(keep)
            return t

        return run

    r_dec_kept = kept_run(arrays.decode, data)
    r_list_dec_kept = kept_run(quillseq.decode_sorted_integers, data)

    r_list_enc = one_arg(quillseq.encode_sorted_integers, lst)

    def r_mvb_dec(
        number,
        c=comp_mvb,
        w=words_mvb,
        o=dec_out,
        cap=cap,
        n=n,
        dec=mvb.decodeArray,
        ps=pyfastpfor.prefixSum1,
    ):
        t = clock()
        for _ in repeat(None, number):
            dec(c, w, o, cap)
            ps(o, n)
        return clock() - t

    def r_mvb_enc(
        number,
        src=u32,
        t_in=enc_in,
        o=enc_out,
        n=n,
        cap=len(enc_out),  # noqa: B008 (bound once, as the timed loop's local)
        enc=mvb.encodeArray,
        d1=pyfastpfor.delta1,
        copy=np.copyto,
    ):
        # delta1 works in place, so each call needs the values copied in
        # first: before the clock for one call, else timed alone and taken
        # out again.
        if number == 1:
            copy(t_in, src)
            t = clock()
            d1(t_in, n)
            enc(t_in, n, o, cap)
            return clock() - t
        t = clock()
        for _ in repeat(None, number):
            copy(t_in, src)
            d1(t_in, n)
            enc(t_in, n, o, cap)
        t = clock() - t
        c = clock()
        for _ in repeat(None, number):
            copy(t_in, src)
        return t - (clock() - c)

    def r_vint_dec(
        number,
        c=comp_vint,
        w=words_vint,
        o=dec_out,
        cap=cap,
        n=n,
        dec=vint.decodeArray,
        ps=pyfastpfor.prefixSum1,
    ):
        t = clock()
        for _ in repeat(None, number):
            dec(c, w, o, cap)
            ps(o, n)
        return clock() - t

    def r_cumsum(number, g=gaps32, o=cum_out, f=np.cumsum):
        t = clock()
        for _ in repeat(None, number):
            f(g, out=o)
        return clock() - t

    r_diff = one_arg(np.diff, values)

    kept = {}
    if n >= 10**5:  # one call a sample: what is kept stays small enough
        kept = {
            "arrays.decode, results kept": r_dec_kept,
            "decode_sorted_integers, results kept": r_list_dec_kept,
        }
    return {
        "arrays.decode": r_dec,
        "arrays.decode out=": r_dec_out,
        "arrays.encode": r_enc,
        "arrays.encode numpy": r_enc_np,
        "arrays.count": r_count,
        "pyfastpfor maskedvbyte+prefixSum1": r_mvb_dec,
        "pyfastpfor delta1+maskedvbyte": r_mvb_enc,
        "pyfastpfor varint+prefixSum1": r_vint_dec,
        "numpy.cumsum": r_cumsum,
        "numpy.diff": r_diff,
        "decode_sorted_integers": r_list_dec,
        "encode_sorted_integers": r_list_enc,
    } | kept


def calibrate(run, target=0.01):
    number = 1
    while True:
        if run(number) >= target or number >= 10**6:
            return number
        number *= 4


def measure_set(values, rounds):
    runs = contenders(values)
    names = list(runs)
    numbers = {k: (1 if len(values) >= 10**5 else calibrate(runs[k])) for k in names}
    samples = {k: [] for k in names}
    shuffler = random.Random(len(values))
    gc.disable()
    try:
        for _ in range(rounds):
            # A new order each round: what runs just before a contender
            # (the list API frees a million ints) slows it for a while.
            order = names[:]
            shuffler.shuffle(order)
            for k in order:
                if numbers[k] == 1:
                    runs[k](1)  # so that every contender starts with its data in cache
                samples[k].append(runs[k](numbers[k]) / numbers[k])
    finally:
        gc.enable()
    del runs  # and with them every result kept
    return samples


# ---------------------------------------------------------------------------
# Threads and memory


def measure_threads(quick, rounds):
    from tarnvale import arrays

    n = 10**6 if quick else 10**7
    rng = np.random.default_rng(7)
    streams = [
        arrays.encode(np.cumsum(rng.integers(1, 17, n), dtype=np.int64).astype(np.int32))
        for _ in range(4)
    ]
    outs = [np.zeros(n, dtype=np.int32) for _ in range(4)]
    srcs = [np.arange(n, dtype=np.int32) + i for i in range(4)]

    def decode_one(i):
        arrays.decode(streams[i], out=outs[i])

    def copy_one(i):
        np.copyto(outs[i], srcs[i])

    def timed(work, k):
        threads = [threading.Thread(target=work, args=(i,)) for i in range(k)]
        t = time.perf_counter()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        return time.perf_counter() - t

    res = {"decode1": [], "decode4": [], "copy1": [], "copy4": []}
    for _ in range(max(3, rounds // 3)):
        res["decode1"].append(timed(decode_one, 1))
        res["decode4"].append(timed(decode_one, 4))
        res["copy1"].append(timed(copy_one, 1))
        res["copy4"].append(timed(copy_one, 4))
    best = {k: min(v) for k, v in res.items()}
    return {
        "n": n,
        "decode_speedup": 4 * best["decode1"] / best["decode4"],
        "copy_speedup": 4 * best["copy1"] / best["copy4"],
        "decode1_ns": best["decode1"] / n * 1e9,
    }


def measure_memory(values):
    from tarnvale import arrays

    data = arrays.encode(values)
    n = len(values)
    result = {}
    for name, call in [
        ("decode", lambda: arrays.decode(data)),
        ("encode", lambda: arrays.encode(values)),
    ]:
        call()
        gc.collect()
        tracemalloc.start()
        out = call()
        held = tracemalloc.get_traced_memory()[0]
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        result[name] = {
            "extra_per_value": (peak - held) / n,
            "held": held,
            "result_bytes": memoryview(out).nbytes,
        }
        del out
    return result


def measure_fresh_pages(size=64 << 20, rounds=3):
    """Microseconds for the first touch of a page of memory new to the
    process: what every result kept alive pays for each page it occupies."""
    import mmap

    page = mmap.PAGESIZE
    best = float("inf")
    for _ in range(rounds):
        m = mmap.mmap(-1, size)
        t = time.perf_counter()
        for i in range(0, size, page):
            m[i] = 1
        best = min(best, time.perf_counter() - t)
        m.close()
    return best / (size // page) * 1e6


def child(args):
    from tarnvale import arrays

    sets = make_sets(args.quick)
    report = {"path": arrays.simd_path(), "sets": {}}
    for name in args.sets.split(","):
        report["sets"][name] = measure_set(sets[name], args.rounds)
    report["threads"] = measure_threads(args.quick, args.rounds)
    report["memory"] = measure_memory(sets["a"])
    report["fresh_page_us"] = measure_fresh_pages()
    json.dump(report, sys.stdout)


# ---------------------------------------------------------------------------
# The parent: one child per path, the tables, the targets


def ratio(samples, a, b):
    best = min(samples[a]) / min(samples[b])
    med = statistics.median(x / y for x, y in zip(samples[a], samples[b]))
    return best, med


TARGETS = [
    # (sets, what, contender, reference, at most)
    ("ab", "decode into a new array", "arrays.decode", "pyfastpfor maskedvbyte+prefixSum1", 1.0),
    (
        "ab",
        "decode 30x faster than the list API, previous result freed",
        "arrays.decode",
        "decode_sorted_integers",
        1 / 30,
    ),
    ("ab", "decode out=", "arrays.decode out=", "pyfastpfor maskedvbyte+prefixSum1", 0.9),
    ("ab", "encode from int32", "arrays.encode", "pyfastpfor delta1+maskedvbyte", 1.0),
    ("a", "encode 4x faster than the list API", "arrays.encode", "encode_sorted_integers", 0.25),
    ("abc", "count", "arrays.count", "arrays.decode", 0.25),
    ("d", "per call: decode bytes", "arrays.decode", "decode_sorted_integers", 0.75),
    ("d", "per call: decode numpy out=", "arrays.decode out=", "decode_sorted_integers", 0.6),
    ("d", "per call: encode array('i')", "arrays.encode", "encode_sorted_integers", 1.5),
]

# Shown beside the targets, checked against none (see the module's docstring).
INFO = [
    (
        "ab",
        "decode against the list API, results kept",
        "arrays.decode, results kept",
        "decode_sorted_integers, results kept",
    ),
]


def header():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    commit = (
        subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True
        ).stdout.strip()
        or "?"
    )
    import pyfastpfor  # noqa: F401

    return (
        f"CPU {cpu}, {os.cpu_count()} CPUs; CPython {platform.python_version()}; numpy "
        f"{np.__version__}; commit {commit}; load average "
        f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}"
    )


def print_report(report, sizes):
    print(f"\n== SIMD path: {report['path']}")
    for name, samples in report["sets"].items():
        unit = "ns per call" if name == "d" else "ns per value"
        scale = 1e9 if name == "d" else 1e9 / sizes[name]
        print(
            f"\nset {name} ({sizes[name]:,} values), best of {len(next(iter(samples.values())))}"
            f" rounds, {unit}"
        )
        for k, v in samples.items():
            print(f"  {k:38s} {min(v) * scale:10.3f}   median {statistics.median(v) * scale:10.3f}")
        if any(k.endswith("results kept") for k in samples):
            print(
                "  (each timed call of the other rows runs just after the result of the call "
                "before was freed;\n   'results kept': every result stays alive until the set "
                "is done)"
            )
    t = report["threads"]
    print(
        f"\nthreads: 4 threads decoding 4 streams of {t['n']:,} values (out=): "
        f"{t['decode_speedup']:.2f}x one thread; numpy copying the same output: "
        f"{t['copy_speedup']:.2f}x; one thread {t['decode1_ns']:.3f} ns per value"
    )
    m = report["memory"]
    print(
        f"memory (set a): decode {m['decode']['extra_per_value']:.3f} bytes per value beyond "
        f"its result; encode {m['encode']['extra_per_value']:.3f}"
    )


def check_targets(report):
    failed = []
    lines = []
    for sets, what, a, b, limit in TARGETS:
        for s in sets:
            if s not in report["sets"]:
                continue
            best, med = ratio(report["sets"][s], a, b)
            ok = best <= limit
            noisy = (best <= limit) != (med <= limit)
            lines.append(
                f"  {'PASS' if ok else 'FAIL'} {s}: {what}: {best:.3f}x (median "
                f"{med:.3f}x), at most {limit:.3f}x{'  noisy' if noisy else ''}"
            )
            if not ok:
                failed.append((s, what))
    for sets, what, a, b in INFO:
        for s in sets:
            if s in report["sets"] and a in report["sets"][s]:
                best, med = ratio(report["sets"][s], a, b)
                lines.append(
                    f"  info {s}: {what}: {best:.3f}x (median {med:.3f}x); a page of "
                    f"fresh memory costs {report['fresh_page_us']:.2f} us here"
                )
    t = report["threads"]
    ok = t["decode_speedup"] >= 3.0 or t["decode_speedup"] >= 0.85 * t["copy_speedup"]
    lines.append(
        f"  {'PASS' if ok else 'FAIL'} threads: {t['decode_speedup']:.2f}x (at least 3x, "
        f"or 0.85 x numpy's {t['copy_speedup']:.2f}x)"
    )
    if not ok:
        failed.append(("threads", "speed-up"))
    m = report["memory"]
    ok = m["decode"]["extra_per_value"] <= 0.01 and m["encode"]["extra_per_value"] <= 1.0
    lines.append(
        f"  {'PASS' if ok else 'FAIL'} memory: decode allocates its result only "
        f"({m['decode']['extra_per_value']:.3f} extra bytes per value), encode "
        f"{m['encode']['extra_per_value']:.3f} at most 1"
    )
    if not ok:
        failed.append(("memory", "extra"))
    return lines, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sets, fewer rounds")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target fails")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--sets", default="a,b,c,d")
    parser.add_argument("--paths", default=None, help="SIMD paths, comma separated (default: all)")
    parser.add_argument("--cpu", type=int, default=None, help="pin to one CPU")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rounds is None:
        args.rounds = 5 if args.quick else 21
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    if args.child:
        child(args)
        return 0

    from tarnvale import arrays

    paths = args.paths.split(",") if args.paths else list(arrays.simd_paths())
    print(header())
    sizes = {k: len(v) for k, v in make_sets(args.quick).items()}
    failed_best = []
    best_path = arrays.simd_paths()[-1]
    for path in paths:
        cmd = [
            sys.executable,
            "-P",
            os.path.abspath(__file__),
            "--child",
            "--rounds",
            str(args.rounds),
            "--sets",
            args.sets,
        ] + (["--quick"] if args.quick else [])
        proc = subprocess.run(
            cmd, env=dict(os.environ, **{PATH_VAR: path}), capture_output=True, text=True
        )
        if proc.returncode != 0:
            print(proc.stdout, proc.stderr, file=sys.stderr)
            return 1
        report = json.loads(proc.stdout)
        if report["path"] != path:
            print(f"asked for path {path}, ran {report['path']}", file=sys.stderr)
            return 1
        print_report(report, sizes)
        lines, failed = check_targets(report)
        print(f"\ntargets on the {path} path:")
        print("\n".join(lines))
        if path == best_path:
            failed_best = failed
    if best_path not in paths:
        print(f"\n(the targets apply to the default path, {best_path}, which did not run)")
    if failed_best:
        print(f"\n{len(failed_best)} target(s) failed on the default path {best_path}")
    if args.check and (failed_best or best_path not in paths):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
