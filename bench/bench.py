#!/usr/bin/env python3
"""Benchmark of tarnvale.quillseq against CPython's own containers and common
serialisation formats.

    pip install .[bench]
    python bench/bench.py                 # full run, a few minutes at most
    python bench/bench.py --quick         # smoke run, well under 30 s
    python bench/bench.py --sets a,c,d    # pick data sets
    python bench/bench.py --check         # exit status 2 when a target fails

Method: every contender is checked to round-trip its data once, then called
once more untimed (a warm-up: first-touch page faults, caches, lazy imports),
then timed in
interleaved rounds (each round times every contender once, the order rotating
from round to round) and the best round is kept.  A sample runs the
contender's expression `number` times inside a list comprehension, so the
results are kept alive until the clock has stopped: freeing them is not timed.
Data sets of 10**5 elements and more use one call per sample.  The per-call
set (d) is the exception: there each result is freed before the next call,
as in a program that handles one short list at a time, so its figures
include freeing the result.  The memory figures come from a child process
(tracemalloc stays out of the timing process).

The ratio column divides by `array('I', lst).tobytes()` for encode and by
`a = array('I'); a.frombytes(raw); a.tolist()` for decode: first the ratio of
the best rounds, then in brackets the median of the per-round ratios (the
figure the targets also show).  The rounds column gives how many rounds each
contender was timed; the pure-Python one gets fewer on the large sets.
"""

from __future__ import annotations

import argparse
import gc
import itertools
import math
import os
import platform
import random
import re
import subprocess
import sys
import sysconfig
import time
import tracemalloc
from array import array
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))  # for purepy, whatever the working directory

import purepy  # noqa: E402

SEED = 20240611

# --------------------------------------------------------------------------
# Contenders and peers (a peer that cannot be imported is reported "missing")

MISSING: dict[str, str] = {}

try:
    from tarnvale import quillseq
except Exception as exc:  # noqa: BLE001 - any import failure means "missing"
    quillseq = None
    MISSING["quillseq"] = f"{type(exc).__name__}: {exc}"

import marshal  # noqa: E402
import pickle  # noqa: E402

try:
    import msgpack
except Exception as exc:  # noqa: BLE001
    msgpack = None
    MISSING["msgpack"] = f"{type(exc).__name__}: {exc}"

try:
    from pyroaring import BitMap
except Exception as exc:  # noqa: BLE001
    BitMap = None
    MISSING["pyroaring"] = f"{type(exc).__name__}: {exc}"


def _make_protobuf_class():
    """A message `Seq { repeated uint32 v = 1 [packed]; }` built at run time."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    fdp = descriptor_pb2.FileDescriptorProto(
        name="quillseq_bench.proto", package="quillseq_bench", syntax="proto3"
    )
    msg = fdp.message_type.add(name="Seq")
    fld = msg.field.add(
        name="v",
        number=1,
        type=descriptor_pb2.FieldDescriptorProto.TYPE_UINT32,
        label=descriptor_pb2.FieldDescriptorProto.LABEL_REPEATED,
    )
    fld.options.packed = True
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fdp)
    desc = pool.FindMessageTypeByName("quillseq_bench.Seq")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(desc)
    return message_factory.MessageFactory(pool).GetPrototype(desc)  # old protobuf


try:
    Seq = _make_protobuf_class()
except Exception as exc:  # noqa: BLE001
    Seq = None
    MISSING["protobuf"] = f"{type(exc).__name__}: {exc}"


def _protobuf_backend() -> str:
    try:
        from google.protobuf.internal import api_implementation

        return api_implementation.Type()
    except Exception:  # noqa: BLE001
        return "?"


def _version(modname: str) -> str:
    try:
        from importlib.metadata import version

        return version(modname)
    except Exception:  # noqa: BLE001
        return "?"


@dataclass
class Contender:
    """One format: how to encode, how to decode, and what it needs."""

    name: str
    requires: str | None  # key in MISSING, or None for the standard library
    enc: str | None  # expression of `x` (the list)
    dec: str | None  # expression of `x` (the encoded bytes; or n for the floor)
    encode_fn: object = None  # used once to make the decoder's input
    sets_only: bool = False  # needs unique values (a set)
    slow: bool = False  # only a few rounds: pure Python on 10**6 elements


CONTENDERS = [
    Contender("quillseq", "quillseq", "q_enc(x)", "q_dec(x)"),
    Contender(
        "array('I') tobytes / frombytes+tolist",
        None,
        "array('I', x).tobytes()",
        "(_a := array('I')).frombytes(x) or _a.tolist()",
    ),
    Contender("array('i', lst) (unboxing floor)", None, "array('i', x)", None),
    Contender("list(range(n)) (boxing floor)", None, None, "list(range(x))"),
    Contender("pickle.dumps(lst, 5) / loads", None, "p_dumps(x, 5)", "p_loads(x)"),
    Contender("marshal", None, "m_dumps(x)", "m_loads(x)"),
    Contender("msgpack", "msgpack", "mp_packb(x)", "mp_unpackb(x)"),
    Contender(
        "protobuf packed uint32",
        "protobuf",
        "Seq(v=x).SerializeToString()",
        "list(Seq.FromString(x).v)",
    ),
    Contender(
        "pyroaring BitMap",
        "pyroaring",
        "BitMap(x).serialize()",
        "list(BitMap_deserialize(x))",
        sets_only=True,
    ),
    Contender("pure Python (bench/purepy.py)", None, "py_enc(x)", "py_dec(x)", slow=True),
]
REF = "array('I') tobytes / frombytes+tolist"
FLOOR_ENC = "array('i', lst) (unboxing floor)"
FLOOR_DEC = "list(range(n)) (boxing floor)"
PEERS_TO_BEAT = {
    "pickle": "pickle.dumps(lst, 5) / loads",
    "marshal": "marshal",
    "msgpack": "msgpack",
    "protobuf": "protobuf packed uint32",
}

NAMESPACE = {
    "array": array,
    "p_dumps": pickle.dumps,
    "p_loads": pickle.loads,
    "m_dumps": marshal.dumps,
    "m_loads": marshal.loads,
    "py_enc": purepy.encode_sorted_integers,
    "py_dec": purepy.decode_sorted_integers,
}
if quillseq is not None:
    NAMESPACE["q_enc"] = quillseq.encode_sorted_integers
    NAMESPACE["q_dec"] = quillseq.decode_sorted_integers
if msgpack is not None:
    NAMESPACE["mp_packb"] = msgpack.packb
    NAMESPACE["mp_unpackb"] = msgpack.unpackb
if Seq is not None:
    NAMESPACE["Seq"] = Seq
if BitMap is not None:
    NAMESPACE["BitMap"] = BitMap
    NAMESPACE["BitMap_deserialize"] = BitMap.deserialize

# --------------------------------------------------------------------------
# Data sets (deterministic)


@dataclass
class DataSet:
    key: str
    title: str
    per_call: bool  # report ns per call instead of ns per element
    unique: bool
    data: list = field(default_factory=list)
    n: int = 0

    def __post_init__(self):
        self.n = len(self.data)


def _gaps(rng: random.Random, start: int, n: int, lo: int, hi: int) -> list[int]:
    return list(itertools.accumulate((rng.randint(lo, hi) for _ in range(n - 1)), initial=start))


def make_set(key: str) -> DataSet:
    rng = random.Random(f"{SEED}-{key}")
    if key == "a":
        data = _gaps(rng, 10**6 + rng.randrange(1000), 10**6, 1, 16)
        return DataSet(
            key,
            "10^6 sorted unique ints, gaps 1..16 from ~10^6 (1-byte varints)",
            False,
            True,
            data,
        )
    if key == "b":
        data = sorted(rng.sample(range(1 << 31), 10**6))
        return DataSet(
            key,
            "10^6 sorted unique ints from [0, 2^31), sorted(random.sample())",
            False,
            True,
            data,
        )
    if key == "c":
        data = _gaps(rng, rng.randrange(10**5), 10**4, 1, 8)
        return DataSet(key, "10^4 sorted unique ints, gaps 1..8", False, True, data)
    if key == "d":
        data = sorted(rng.sample(range(1 << 20), 10))
        return DataSet(key, "10-element sorted list from [0, 2^20) (per call)", True, True, data)
    if key == "e":
        data = sorted(rng.randrange(256) for _ in range(10**6))
        return DataSet(
            key, "10^6 sorted ints below 256 (duplicates, cached small ints)", False, False, data
        )
    raise ValueError(f"unknown data set {key!r}")


ALL_SETS = "abcde"

# --------------------------------------------------------------------------
# Timing


def compile_runner(expr: str, keep: bool = True):
    """A function (x, it) -> elapsed ns of `[expr for _ in it]`, or with
    keep=False of `for _ in it: expr` (each result freed before the next call)."""
    if keep:
        body = f"    _res = [{expr} for _ in _it]\n    _t1 = _clock()\n    del _res\n"
    else:
        body = f"    for _ in _it: {expr}\n    _t1 = _clock()\n"
    src = f"def _runner(x, _it, _clock=_clock):\n    _t0 = _clock()\n{body}    return _t1 - _t0\n"
    ns = dict(NAMESPACE)
    ns["_clock"] = time.perf_counter_ns
    exec(compile(src, f"<bench {expr}>", "exec"), ns)  # noqa: S102 - fixed local templates
    return ns["_runner"]


@dataclass
class Job:
    contender: str
    op: str  # "enc" or "dec"
    expr: str
    arg: object
    runner: object
    number: int = 1
    max_rounds: int = 10**9
    samples: list = field(default_factory=list)

    def run_once(self) -> None:
        self.samples.append(self.runner(self.arg, itertools.repeat(None, self.number)))

    @property
    def best_ns(self) -> float:
        return min(self.samples) / self.number

    @property
    def median_ns(self) -> float:
        s = sorted(self.samples)
        return s[len(s) // 2] / self.number


def calibrate(job: Job, n_elems: int, sample_ns: float) -> None:
    """Calls per sample: one for large sets, else enough for `sample_ns`.

    Every job makes at least one untimed call here, so no contender (the
    `list(range(n))` floor included) has its first call in the timed rounds."""
    job.number = 1
    if n_elems >= 10**5:
        job.runner(job.arg, itertools.repeat(None, 1))  # warm-up, not recorded
        return
    cap = max(1, 2 * 10**6 // n_elems)  # results kept alive: at most ~2e6 elements
    t = job.runner(job.arg, itertools.repeat(None, job.number))
    while t < sample_ns and job.number < cap:
        job.number = min(
            cap, max(job.number * 2, math.ceil(job.number * sample_ns / max(t, 1) * 1.1))
        )
        t = job.runner(job.arg, itertools.repeat(None, job.number))


def run_rounds(jobs: list[Job], rounds: int) -> None:
    gc_was = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        k = len(jobs)
        for r in range(rounds):
            order = jobs[r % k :] + jobs[: r % k]
            for job in order:
                if len(job.samples) < job.max_rounds:
                    job.run_once()
    finally:
        if gc_was:
            gc.enable()


# --------------------------------------------------------------------------
# Memory: extra peak of one module call, seen by tracemalloc


def _call(fn, arg):
    return fn(arg)  # the one line whose allocations count as the call's


_CALL_LINE = _call.__code__.co_firstlineno + 1


def extra_memory(fn, arg) -> tuple[int, int]:
    """(extra peak of one call, bytes it still holds once its result is freed).

    Extra peak = the highest traced memory during the call minus what is still
    held when it returns (the result): the temporary memory of the call.  The
    input exists before tracing starts, so it is outside the measurement by
    construction.

    The second number is what the call allocated and did not give back: the
    traced blocks made by the call that are still alive after the result has
    been dropped.  Only blocks allocated while tracing, and only those from the
    call's own line, are summed, so the figure cannot go below zero and the
    measurement's own objects (the readings) are left out.  (An earlier version
    subtracted getsizeof-based sizes rounded up to 8 bytes from traced sizes,
    which are the requested ones: 28 bytes for a one-digit int, hence
    "-4,000,000 B" on a million of them.)  The list free list is filled first,
    so a freed result list is not counted as held.  Non-zero means a leak or a
    cache of the module.  tracemalloc sees the PyMem/PyObject allocators only,
    not plain malloc or operator new."""
    junk = [[] for _ in range(200)]  # more than the list free list holds
    del junk
    gc.collect()
    tracemalloc.start(8)
    try:
        tracemalloc.clear_traces()
        res = _call(fn, arg)
        cur, peak = tracemalloc.get_traced_memory()
        del res  # no cycles in a bytes or int list: freed here
        snap = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    mine = snap.filter_traces([tracemalloc.Filter(True, __file__, _CALL_LINE, all_frames=True)])
    held = sum(stat.size for stat in mine.statistics("filename"))
    return peak - cur, held


def memory_in_child(key: str) -> dict:
    """extra_memory() of encode and decode on set `key`, in a child process.

    tracemalloc stays out of the timing process: on CPython 3.13.0,
    tracemalloc.stop() leaves its reference tracer installed, and from then
    on every object the interpreter makes calls it (a decode of ten ints got
    ~1.7x slower in every later set)."""
    out = subprocess.run(
        [sys.executable, "-P", str(Path(__file__).resolve()), "--memory-of", key],
        capture_output=True,
        text=True,
        timeout=600,
    )
    if out.returncode != 0:
        raise RuntimeError(f"memory measurement of set {key} failed:\n{out.stderr}")
    enc_peak, enc_held, dec_peak, dec_held = map(int, out.stdout.split())
    return {"enc": (enc_peak, enc_held), "dec": (dec_peak, dec_held)}


def print_memory_of(key: str) -> None:
    x = make_set(key).data
    encoded = NAMESPACE["q_enc"](x)
    enc = extra_memory(NAMESPACE["q_enc"], x)
    dec = extra_memory(NAMESPACE["q_dec"], encoded)
    print(*enc, *dec)


# --------------------------------------------------------------------------
# Round-trip checks


def roundtrip_ok(c: Contender, ds: DataSet, encoded) -> tuple[bool, str]:
    x = ds.data
    try:
        if c.dec is None:  # array('i') floor: the array itself
            back = encoded.tolist()
        else:
            back = eval(c.dec, dict(NAMESPACE), {"x": encoded})  # noqa: S307
        if back != x:
            return False, "decoded list differs from the input"
    except Exception as exc:  # noqa: BLE001
        return False, f"{type(exc).__name__}: {exc}"
    return True, ""


# --------------------------------------------------------------------------
# Header


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def git_commit() -> str:
    try:
        out = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"],
            cwd=HERE.parent,
            capture_output=True,
            text=True,
            timeout=10,
        )
        if out.returncode == 0:
            dirty = subprocess.run(
                ["git", "status", "--porcelain", "--untracked-files=no"],
                cwd=HERE.parent,
                capture_output=True,
                text=True,
                timeout=10,
            ).stdout.strip()
            return out.stdout.strip() + (" (+uncommitted changes)" if dirty else "")
        err = out.stderr.strip()
        if "Needed a single revision" in err or "unknown revision" in err:
            return "none (no commit yet)"
        return "unknown (" + (err.splitlines() or ["git failed"])[-1] + ")"
    except (OSError, subprocess.SubprocessError) as exc:
        return f"unknown ({exc})"


def extension_compiler(path: str | None) -> str:
    """The compiler named in the extension's ELF .comment section, if any."""
    if not path:
        return "n/a"
    try:
        blob = Path(path).read_bytes()
    except OSError:
        return "?"
    found = []
    for m in re.finditer(rb"(GCC: \([^)\x00]*\) [0-9][0-9.]*|clang version [0-9][0-9.]*)", blob):
        s = m.group(1).decode("ascii", "replace")
        if s not in found:
            found.append(s)
    return "; ".join(found) or "?"


def print_header(args) -> None:
    mod_path = getattr(quillseq, "__file__", None) if quillseq is not None else None
    print("tarnvale.quillseq benchmark")
    print(
        f"  CPU       : {cpu_model()} ({os.cpu_count()} logical CPUs"
        + (f", pinned to CPU {args.cpu}" if args.cpu is not None else "")
        + ")"
    )
    print(f"  CPython   : {platform.python_version()} ({' '.join(sys.version.split())})")
    print(f"  python    : {sys.executable}")
    print(
        f"  CC        : {sysconfig.get_config_var('CC')} (sysconfig); "
        f"extension built by: {extension_compiler(mod_path)}"
    )
    print(f"  git       : {git_commit()}")
    print(f"  module    : {mod_path or 'missing (' + MISSING.get('quillseq', '') + ')'}")
    peers = []
    for name, key in (("msgpack", "msgpack"), ("protobuf", "protobuf"), ("pyroaring", "pyroaring")):
        peers.append(f"{name} missing" if key in MISSING else f"{name} {_version(name)}")
    backend = "" if "protobuf" in MISSING else f" [protobuf backend: {_protobuf_backend()}]"
    print(f"  peers     : {', '.join(peers)}{backend}")
    load = os.getloadavg()
    busy = "  <- busy machine: other work skews the numbers" if load[0] > 1.5 else ""
    print(f"  load avg  : {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} (1, 5, 15 min){busy}")
    print(
        f"  mode      : {'quick' if args.quick else 'full'}; rounds {args.rounds} "
        f"(pure Python: {args.slow_rounds}), best of N, interleaved, seed {SEED}"
    )
    print()


# --------------------------------------------------------------------------
# One data set


@dataclass
class SetResult:
    ds: DataSet
    enc: dict  # contender name -> best ns (per element, or per call for per_call sets)
    dec: dict
    size: dict  # contender name -> bytes per element
    status: dict  # contender name -> "missing" / "n/a ..." / "FAILED ..."
    mem: dict
    spread: float
    rounds: dict = field(default_factory=dict)  # (op, name) -> per-round ns per unit

    def paired(self, op: str, a: str, b: str) -> float | None:
        """Median over rounds of a's time / b's time in the same round."""
        ra, rb = self.rounds.get((op, a)), self.rounds.get((op, b))
        if not ra or not rb:
            return None
        q = sorted(x / y for x, y in zip(ra, rb))
        return q[len(q) // 2]


def bench_set(ds: DataSet, args) -> SetResult:
    n = ds.n
    unit = 1 if ds.per_call else n
    x = ds.data
    status: dict[str, str] = {}
    encoded: dict[str, object] = {}
    size: dict[str, float] = {}
    jobs: list[Job] = []
    roundtrip_failures = []

    for c in CONTENDERS:
        if c.requires and c.requires in MISSING:
            status[c.name] = "missing"
            continue
        if c.sets_only and not ds.unique:
            status[c.name] = "n/a (needs unique values)"
            continue
        if c.enc is not None:
            try:
                enc_out = eval(c.enc, dict(NAMESPACE), {"x": x})  # noqa: S307
            except Exception as exc:  # noqa: BLE001
                status[c.name] = f"FAILED encode: {type(exc).__name__}: {exc}"
                roundtrip_failures.append(c.name)
                continue
            ok, why = roundtrip_ok(c, ds, enc_out)
            if not ok:
                status[c.name] = f"FAILED round trip: {why}"
                roundtrip_failures.append(c.name)
                continue
            encoded[c.name] = enc_out
            if isinstance(enc_out, array):
                size[c.name] = enc_out.itemsize
            else:
                size[c.name] = len(enc_out) / n

    # The module must write exactly the stream that the pure-Python version writes.
    if "quillseq" in encoded and "pure Python (bench/purepy.py)" in encoded:
        if encoded["quillseq"] != encoded["pure Python (bench/purepy.py)"]:
            status["quillseq"] = "FAILED: bytes differ from bench/purepy.py"
            roundtrip_failures.append("quillseq")
            del encoded["quillseq"]
        elif NAMESPACE["q_dec"](encoded["pure Python (bench/purepy.py)"]) != x:
            status["quillseq"] = "FAILED: decode of purepy's bytes differs"
            roundtrip_failures.append("quillseq")
            del encoded["quillseq"]

    # Per call, each result is freed before the next call, as in a program
    # that decodes one short list per request: holding every result of a
    # sample (up to 200,000 lists of ten ints, ~90 MB) made the heap grow by
    # fresh pages each sample, and their page faults (3 to 6 us each in a VM)
    # were most of the time measured, for every contender alike.
    keep = not ds.per_call
    for c in CONTENDERS:
        if c.name in status:
            continue
        limit = args.slow_rounds if (c.slow and n >= 10**5) else 10**9
        if c.enc is not None and c.name in encoded:
            jobs.append(Job(c.name, "enc", c.enc, x, compile_runner(c.enc, keep), max_rounds=limit))
        if c.dec is not None:
            arg = n if c.enc is None else encoded.get(c.name)
            if arg is None:
                continue
            jobs.append(
                Job(c.name, "dec", c.dec, arg, compile_runner(c.dec, keep), max_rounds=limit)
            )

    target_ns = args.sample_ms * 1e6
    for job in jobs:
        calibrate(job, n, target_ns)
    run_rounds(jobs, args.rounds)

    enc = {j.contender: j.best_ns / unit for j in jobs if j.op == "enc"}
    dec = {j.contender: j.best_ns / unit for j in jobs if j.op == "dec"}
    spread = max(((j.median_ns / j.best_ns) - 1 for j in jobs if len(j.samples) > 2), default=0.0)

    mem = memory_in_child(ds.key) if "quillseq" in encoded else {}
    res = SetResult(ds, enc, dec, size, status, mem, spread)
    res.rounds = {(j.op, j.contender): [t / j.number / unit for t in j.samples] for j in jobs}
    res.roundtrip_failures = roundtrip_failures
    return res


# --------------------------------------------------------------------------
# Output


def fmt_ns(v: float | None) -> str:
    if v is None:
        return ""
    if v >= 1000:
        return f"{v:,.0f}"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def fmt_ratio(v: float | None) -> str:
    return "" if v is None else f"{v:.2f}x"


def fmt_ratio_pair(best: float | None, median: float | None) -> str:
    """Ratio of the best rounds, then the median of the per-round ratios."""
    if best is None:
        return ""
    return f"{best:.2f}x ({median:.2f}x)" if median is not None else f"{best:.2f}x"


def print_set(r: SetResult) -> None:
    ds = r.ds
    unit = "ns/call" if ds.per_call else "ns/elem"
    print(f"({ds.key}) {ds.title}: n = {ds.n:,}")
    w = 40
    rw = 15  # "0.34x (0.35x)": ratio of minima, (median of per-round ratios)
    print(
        f"  {'contender':<{w}} {'encode ' + unit:>15} {'ratio (median)':>{rw}} "
        f"{'decode ' + unit:>15} {'ratio (median)':>{rw}} {'bytes/elem':>10} {'rounds':>6}"
    )
    ref_e, ref_d = r.enc.get(REF), r.dec.get(REF)
    for c in CONTENDERS:
        if c.name in r.status:
            print(f"  {c.name:<{w}} {r.status[c.name]}")
            continue
        e, d = r.enc.get(c.name), r.dec.get(c.name)
        er = e / ref_e if (e is not None and ref_e) else None
        dr = d / ref_d if (d is not None and ref_d) else None
        em = r.paired("enc", c.name, REF) if er is not None else None
        dm = r.paired("dec", c.name, REF) if dr is not None else None
        sz = r.size.get(c.name)
        counts = sorted({len(v) for (op, name), v in r.rounds.items() if name == c.name})
        rounds = "/".join(str(k) for k in counts) or "-"
        print(
            f"  {c.name:<{w}} {fmt_ns(e) or '-':>15} {fmt_ratio_pair(er, em):>{rw}} "
            f"{fmt_ns(d) or '-':>15} {fmt_ratio_pair(dr, dm):>{rw}} "
            f"{(f'{sz:.3f}' if sz is not None else '-'):>10} {rounds:>6}"
        )
    if r.mem:
        n = ds.n
        (ep, el), (dp, dl) = r.mem["enc"], r.mem["dec"]
        print(
            f"  quillseq extra peak memory of one call (tracemalloc peak minus result): "
            f"encode {ep:,} B = {ep / n:.3f} B/elem, decode {dp:,} B = {dp / n:.3f} B/elem"
        )
        if el or dl:
            print(
                f"  quillseq memory the call still holds once its result is freed: "
                f"encode {el:,} B, decode {dl:,} B"
            )
    print(f"  noise: worst median/best spread over contenders {r.spread * 100:.1f}%")
    print()


def evaluate_targets(results: dict[str, SetResult]) -> list[tuple[str, str, str]]:
    """(target, verdict, detail) for every target that applies to the sets run."""
    out = []
    enc_lim = {"a": 0.4, "b": 0.5, "c": 0.4, "d": 0.4}
    dec_lim = {"a": 1.0, "b": 1.0, "c": 1.0, "d": 0.6, "e": 0.5}

    def ratio_target(key, op, lim):
        r = results[key]
        table = r.enc if op == "enc" else r.dec
        ref = "array('I').tobytes()" if op == "enc" else "array('I') frombytes+tolist"
        label = f"({key}) {'encode' if op == 'enc' else 'decode'} <= {lim}x {ref}"
        if "quillseq" not in table or REF not in table:
            return (label, "N/A", r.status.get("quillseq", "module missing"))
        v = table["quillseq"] / table[REF]
        p = r.paired(op, "quillseq", REF)
        detail = f"{v:.2f}x (median of per-round ratios {p:.2f}x)"
        if (v <= lim) != (p <= lim):
            detail += "  <- noisy: the two disagree"
        return (label, "PASS" if v <= lim else "FAIL", detail)

    for key in results:
        if key in enc_lim:
            out.append(ratio_target(key, "enc", enc_lim[key]))
        if key in dec_lim:
            out.append(ratio_target(key, "dec", dec_lim[key]))
    for key, r in results.items():
        for op, table in (("encode", r.enc), ("decode", r.dec)):
            label = f"({key}) {op} faster than pickle, marshal, msgpack, protobuf"
            if "quillseq" not in table:
                out.append((label, "N/A", r.status.get("quillseq", "module missing")))
                continue
            worst, missing, fails, noisy = None, [], [], []
            key_op = "enc" if op == "encode" else "dec"
            for peer, cname in PEERS_TO_BEAT.items():
                if cname not in table:
                    missing.append(peer)
                    continue
                v = table["quillseq"] / table[cname]
                p = r.paired(key_op, "quillseq", cname)
                if p is not None and (p < 1.0) != (v < 1.0):
                    noisy.append(peer)
                if worst is None or v > worst[1]:
                    worst = (peer, v, p)
                if v >= 1.0:
                    fails.append(peer)
            detail = ""
            if worst:
                detail = f"closest: {worst[0]} {worst[1]:.2f}x"
                if worst[2] is not None:
                    detail += f" (median of per-round ratios {worst[2]:.2f}x)"
            if fails:
                detail += f"; slower than: {', '.join(fails)}"
            if noisy:
                detail += f"  <- noisy vs {', '.join(noisy)}"
            if missing:
                detail += f"; missing: {', '.join(missing)}"
            verdict = "FAIL" if fails else ("N/A" if missing else "PASS")
            out.append((label, verdict, detail))
    for key, r in results.items():
        n = r.ds.n
        if not r.mem:
            out.append((f"({key}) extra memory", "N/A", "module missing"))
            continue
        ep, dp = r.mem["enc"][0] / n, r.mem["dec"][0] / n
        out.append(
            (
                f"({key}) encode extra memory <= 1 B/elem",
                "PASS" if ep <= 1 else "FAIL",
                f"{ep:.3f} B/elem",
            )
        )
        out.append(
            (
                f"({key}) decode extra memory <= 0.1 B/elem",
                "PASS" if dp <= 0.1 else "FAIL",
                f"{dp:.3f} B/elem",
            )
        )
    return out


def print_targets(targets) -> None:
    print("targets")
    w = max(len(t[0]) for t in targets)
    for label, verdict, detail in targets:
        print(f"  {verdict:<4}  {label:<{w}}  {detail}")
    counts = {v: sum(1 for t in targets if t[1] == v) for v in ("PASS", "FAIL", "N/A")}
    print(f"  -- {counts['PASS']} PASS, {counts['FAIL']} FAIL, {counts['N/A']} N/A")


# --------------------------------------------------------------------------


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="few rounds, short samples (CI smoke run)")
    ap.add_argument(
        "--sets",
        default=",".join(ALL_SETS),
        help="comma-separated data sets out of a,b,c,d,e (default: all)",
    )
    ap.add_argument("--rounds", type=int, help="interleaved rounds (default 40, quick 3)")
    ap.add_argument("--cpu", type=int, help="pin the process to this CPU")
    ap.add_argument(
        "--check",
        action="store_true",
        help="exit with status 2 when a target fails (plain runs exit 0)",
    )
    ap.add_argument("--memory-of", metavar="SET", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.memory_of:
        print_memory_of(args.memory_of)
        return 0

    keys = [k.strip() for k in args.sets.split(",") if k.strip()]
    bad = [k for k in keys if k not in ALL_SETS or len(k) != 1]
    if bad or not keys:
        ap.error(f"--sets takes letters out of {','.join(ALL_SETS)}; got {args.sets!r}")
    keys = list(dict.fromkeys(keys))
    if args.rounds is None:
        args.rounds = 3 if args.quick else 40
    args.slow_rounds = 1 if args.quick else 3
    args.sample_ms = 2.0 if args.quick else 10.0
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    print_header(args)
    t_start = time.perf_counter()
    results: dict[str, SetResult] = {}
    failures = []
    for key in keys:
        ds = make_set(key)
        r = bench_set(ds, args)
        results[key] = r
        failures += [f"({key}) {name}" for name in r.roundtrip_failures]
        print_set(r)
        ds.data = []  # the tables keep only the numbers
        del ds, r
        gc.collect()
    targets = evaluate_targets(results)
    print_targets(targets)
    load = os.getloadavg()
    print(
        f"\nwall time {time.perf_counter() - t_start:.1f} s; load average at the end "
        f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"
    )
    if failures:
        print("round-trip check FAILED for: " + ", ".join(failures))
        return 1
    failed = [label for label, verdict, _ in targets if verdict == "FAIL"]
    if args.check and failed:
        print(f"--check: {len(failed)} target(s) FAILED: " + "; ".join(failed))
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
