"""The built-in demo: a deterministic sorted id set and the measurements on it.

`demo_ids` stands in for a real id set, say the ids of the documents that
hold a common word, or of the users active in a month: mostly close
together, with runs of consecutive ids and, now and then, a long jump.
Each gap is drawn as `2**b + r` with `0 <= r < 2**b`, where the bit width
`b` follows the weights below (in hundredths): most gaps fit in one varint
byte, about a sixth need two, a few need three.

Every write, read and check is timed by `measure`, one method for all of
them, so that the figures can be set side by side.
"""

from __future__ import annotations

import array
import functools
import gc
import itertools
import json
import pickle
import random
import textwrap
import time
from collections.abc import Callable
from typing import Any

DEFAULT_COUNT = 1_000_000
DEFAULT_SEED = 20240611
DEFAULT_REPEAT = 5

# Weight (in hundredths) of each gap bit width b = 0, 1, 2, ...
_GAP_BIT_WEIGHTS = (
    3000, 1200, 1000, 900, 800, 700, 600, 500, 400,
    300, 250, 150, 100, 60, 30, 15, 7, 3,
)  # fmt: skip
_CUM_WEIGHTS = tuple(itertools.accumulate(_GAP_BIT_WEIGHTS))
_FIRST_ID_BASE = 1_000_000

TIMING_METHOD = (
    "best of {repeat} interleaved rounds; each round times every step once, "
    "starting one step further on; results are freed after the clock stops; "
    "the cyclic GC is paused"
)


def demo_ids(count: int = DEFAULT_COUNT, seed: int = DEFAULT_SEED) -> list[int]:
    """`count` strictly increasing ids in [0, 2**31), the same for the same seed."""
    if count < 0:
        raise ValueError("count must not be negative")
    rng = random.Random(seed)
    if count == 0:
        return []
    widths = rng.choices(range(len(_GAP_BIT_WEIGHTS)), cum_weights=_CUM_WEIGHTS, k=count - 1)
    bits = rng.getrandbits
    gaps = [(1 << b) + bits(b) for b in widths]
    first = _FIRST_ID_BASE + bits(20)
    ids = list(itertools.accumulate(gaps, initial=first))
    if ids[-1] >= 2**31:
        raise ValueError(f"{count:,} ids do not fit below 2^31")
    return ids


def measure(steps: dict[str, Callable[[], object]], repeat: int) -> dict[str, float]:
    """Best time in seconds of each step over `repeat` interleaved rounds.

    A step's result lives until the clock has stopped and is freed before
    the next step starts, so that no step pays for freeing another's (a
    million ints take milliseconds to free).  Each round starts one step
    further on, so that no step always runs first on a fresh heap or right
    after the same neighbour.
    """
    names = list(steps)
    fns = [steps[name] for name in names]
    best = [float("inf")] * len(fns)
    clock = time.perf_counter
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        for round_ in range(max(1, repeat)):
            gc.collect()
            for k in range(len(fns)):
                i = (round_ + k) % len(fns)
                fn = fns[i]
                start = clock()
                result = fn()
                elapsed = clock() - start
                del result
                best[i] = min(best[i], elapsed)
    finally:
        if was_enabled:
            gc.enable()
    return dict(zip(names, best))


def _int32_array(values: list[int]) -> array.array[int]:
    for code in "il":
        if array.array(code).itemsize == 4:
            return array.array(code, values)
    raise RuntimeError("this platform has no 32-bit array type")  # pragma: no cover


def _codecs(ids: list[int]) -> dict[str, tuple[Callable[[], bytes], Callable[[bytes], object]]]:
    """Each format's (write the ids, read them back from what was written)."""
    from . import quillseq

    encode = quillseq.encode_sorted_integers

    def read_raw(data: bytes) -> list[int]:
        back = _int32_array([])
        back.frombytes(data)
        return back.tolist()

    return {
        "quillseq": (lambda: encode(ids), quillseq.decode_sorted_integers),
        "JSON": (lambda: json.dumps(ids, separators=(",", ":")).encode(), json.loads),
        "pickle": (lambda: pickle.dumps(ids, pickle.HIGHEST_PROTOCOL), pickle.loads),
        "raw int32": (lambda: _int32_array(ids).tobytes(), read_raw),
    }


_ArrayCodec = tuple[Callable[[], bytes] | None, Callable[[bytes], object], str]


def _array_codecs(ids: list[int]) -> tuple[dict[str, _ArrayCodec], array.array[int]]:
    """Formats written from an array('i') of the ids and read back into one.

    Each is (write, read, the format whose written bytes it reads); a row
    without a write reads what another row wrote.  Also returns the buffer
    that `decode(..., out=)` fills.
    """
    from . import arrays

    values = _int32_array(ids)
    into = _int32_array([0]) * len(ids)

    def read_raw(data: bytes) -> array.array[int]:
        back = _int32_array([])
        back.frombytes(data)
        return back

    codecs: dict[str, _ArrayCodec] = {
        "arrays": (lambda: arrays.encode(values), arrays.decode, "arrays"),
        "arrays out=": (None, lambda data: arrays.decode(data, out=into), "arrays"),
        "raw int32": (values.tobytes, read_raw, "raw int32"),
    }
    return codecs, into


def run_demo(
    count: int = DEFAULT_COUNT, seed: int = DEFAULT_SEED, repeat: int = DEFAULT_REPEAT
) -> dict[str, Any]:
    """Generate, encode, decode and check the id set; measure the other formats.

    Returns a report: the id set's figures, the time in seconds of each step
    and, per format, its size in bytes and the time to write it and to read
    it back.  Each format is first written and read back once, untimed, and
    must give back the ids; then every write and read and the round-trip
    check are timed together by `measure`.  The generation runs once.
    """
    from . import quillseq

    repeat = max(1, repeat)
    start = time.perf_counter()
    ids = demo_ids(count, seed)
    t_generate = time.perf_counter() - start

    codecs = _codecs(ids)
    written = {name: write() for name, (write, _) in codecs.items()}
    decoded = quillseq.decode_sorted_integers(written["quillseq"])
    ok = decoded == ids
    for name, (_, read) in codecs.items():
        if name != "quillseq" and read(written[name]) != ids:
            raise RuntimeError(f"{name} did not read back the ids it wrote")

    # The same ids from and into array('i'), through tarnvale.arrays.
    array_codecs, into = _array_codecs(ids)
    values = _int32_array(ids)
    array_written = {name: w() for name, (w, _, _) in array_codecs.items() if w is not None}
    if array_written["arrays"] != written["quillseq"]:
        raise RuntimeError("tarnvale.arrays wrote another stream than tarnvale.quillseq")
    for name, (_, read, source) in array_codecs.items():
        back = read(array_written[source])
        if (into if name == "arrays out=" else back) != values:
            raise RuntimeError(f"{name} did not read back the ids it wrote")

    steps: dict[str, Callable[[], object]] = {"check": lambda: decoded == ids}
    for name, (write, read) in codecs.items():
        steps[f"{name} write"] = write
        steps[f"{name} read"] = functools.partial(read, written[name])
    for name, (write_a, read, source) in array_codecs.items():
        if write_a is not None:
            steps[f"array {name} write"] = write_a
        steps[f"array {name} read"] = functools.partial(read, array_written[source])
    times = measure(steps, repeat)

    return {
        "count": len(ids),
        "seed": seed,
        "repeat": repeat,
        "timing": TIMING_METHOD.format(repeat=repeat),
        "min": ids[0] if ids else None,
        "max": ids[-1] if ids else None,
        "round_trip_ok": ok,
        "steps": {
            "generate": t_generate,
            "encode": times["quillseq write"],
            "decode": times["quillseq read"],
            "check": times["check"],
        },
        "formats": {
            name: {
                "bytes": len(written[name]),
                "write": times[f"{name} write"],
                "read": times[f"{name} read"],
            }
            for name in codecs
        },
        "array_formats": {
            name: {
                "bytes": len(array_written[source]),
                "write": times.get(f"array {name} write"),
                "read": times[f"array {name} read"],
            }
            for name, (_, _, source) in array_codecs.items()
        },
        "stream": written["quillseq"],
    }


def _ms(seconds: float) -> str:
    return f"{seconds * 1000:9.1f} ms"


def format_report(report: dict[str, Any]) -> str:
    count = report["count"]
    lines = [
        f"tarnvale demo: {count:,} sorted ids from the built-in generator (seed {report['seed']})",
    ]
    if count:
        lines.append(f"ids {report['min']:,} .. {report['max']:,}")
    lines += textwrap.wrap(f"times: {report['timing']}", 78, subsequent_indent="  ")
    steps = report["steps"]
    verdict = (
        f"ok, {count:,} ids decoded back identical"
        if report["round_trip_ok"]
        else "FAILED, the decoded list differs from the input"
    )
    lines += [
        "",
        f"{'step':<20}{'time':>12}",
        f"{'generate ids':<20}{_ms(steps['generate'])}",
        f"{'encode':<20}{_ms(steps['encode'])}",
        f"{'decode':<20}{_ms(steps['decode'])}",
        f"{'check round trip':<20}{_ms(steps['check'])}   {verdict}",
        "",
        f"{'format':<12}{'bytes':>13}{'bytes/id':>10}{'vs quillseq':>13}{'write':>12}{'read':>12}",
    ]
    base = report["formats"]["quillseq"]["bytes"]

    def rows(formats: dict[str, Any]) -> None:
        for name, f in formats.items():
            per_id = f"{f['bytes'] / count:.2f}" if count else "-"
            ratio = f"{f['bytes'] / base:.2f}x" if base else "-"
            write = _ms(f["write"]) if f["write"] is not None else f"{'-':>12}"
            lines.append(
                f"{name:<12}{f['bytes']:>13,}{per_id:>10}{ratio:>13}{write}{_ms(f['read'])}"
            )

    rows(report["formats"])
    if report.get("array_formats"):
        lines += ["", "the same ids from and into array('i'), with tarnvale.arrays:"]
        rows(report["array_formats"])
    return "\n".join(lines) + "\n"
