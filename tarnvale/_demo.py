"""The built-in demo: a deterministic sorted id set and the measurements on it.

`demo_ids` stands in for a real id set, say the ids of the documents that
hold a common word, or of the users active in a month: mostly close
together, with runs of consecutive ids and, now and then, a long jump.
Each gap is drawn as `2**b + r` with `0 <= r < 2**b`, where the bit width
`b` follows the weights below (in hundredths): most gaps fit in one varint
byte, about a sixth need two, a few need three.
"""

from __future__ import annotations

import array
import itertools
import json
import pickle
import random
import time
from collections.abc import Callable
from typing import Any, TypeVar

DEFAULT_COUNT = 1_000_000
DEFAULT_SEED = 20240611
DEFAULT_REPEAT = 3

# Weight (in hundredths) of each gap bit width b = 0, 1, 2, ...
_GAP_BIT_WEIGHTS = (
    3000, 1200, 1000, 900, 800, 700, 600, 500, 400,
    300, 250, 150, 100, 60, 30, 15, 7, 3,
)  # fmt: skip
_CUM_WEIGHTS = tuple(itertools.accumulate(_GAP_BIT_WEIGHTS))
_FIRST_ID_BASE = 1_000_000

_T = TypeVar("_T")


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


def _timed(fn: Callable[[], _T], repeat: int = 1) -> tuple[_T, float]:
    """fn's result and its best time in seconds over `repeat` runs."""
    best = float("inf")
    for _ in range(max(1, repeat)):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def _int32_array(values: list[int]) -> array.array[int]:
    for code in "il":
        if array.array(code).itemsize == 4:
            return array.array(code, values)
    raise RuntimeError("this platform has no 32-bit array type")  # pragma: no cover


def run_demo(
    count: int = DEFAULT_COUNT, seed: int = DEFAULT_SEED, repeat: int = DEFAULT_REPEAT
) -> dict[str, Any]:
    """Generate, encode, decode and check the id set; measure the other formats.

    Returns a report: the id set's figures, the time in seconds of each step
    and, per format, its size in bytes and the time to write it and to read
    it back.  Every time but the generation's is the best of `repeat` runs.
    """
    from . import quillseq

    ids, t_generate = _timed(lambda: demo_ids(count, seed))
    stream, t_encode = _timed(lambda: quillseq.encode_sorted_integers(ids), repeat)
    decoded, t_decode = _timed(lambda: quillseq.decode_sorted_integers(stream), repeat)
    ok, t_check = _timed(lambda: decoded == ids, repeat)

    def write_json() -> bytes:
        return json.dumps(ids, separators=(",", ":")).encode()

    def write_raw() -> bytes:
        return _int32_array(ids).tobytes()

    def read_raw() -> list[int]:
        back = _int32_array([])
        back.frombytes(raw)
        return back.tolist()

    text, t_json_w = _timed(write_json, repeat)
    _, t_json_r = _timed(lambda: json.loads(text), repeat)
    pickled, t_pickle_w = _timed(lambda: pickle.dumps(ids, pickle.HIGHEST_PROTOCOL), repeat)
    _, t_pickle_r = _timed(lambda: pickle.loads(pickled), repeat)
    raw, t_raw_w = _timed(write_raw, repeat)
    _, t_raw_r = _timed(read_raw, repeat)

    return {
        "count": len(ids),
        "seed": seed,
        "repeat": max(1, repeat),
        "min": ids[0] if ids else None,
        "max": ids[-1] if ids else None,
        "round_trip_ok": ok,
        "steps": {
            "generate": t_generate,
            "encode": t_encode,
            "decode": t_decode,
            "check": t_check,
        },
        "formats": {
            "quillseq": {"bytes": len(stream), "write": t_encode, "read": t_decode},
            "JSON": {"bytes": len(text), "write": t_json_w, "read": t_json_r},
            "pickle": {"bytes": len(pickled), "write": t_pickle_w, "read": t_pickle_r},
            "raw int32": {"bytes": len(raw), "write": t_raw_w, "read": t_raw_r},
        },
        "stream": stream,
    }


def _ms(seconds: float) -> str:
    return f"{seconds * 1000:9.1f} ms"


def format_report(report: dict[str, Any]) -> str:
    count = report["count"]
    lines = [
        f"tarnvale demo: {count:,} sorted ids from the built-in generator (seed {report['seed']})",
    ]
    repeat = report["repeat"]
    best = f", times best of {repeat} runs" if repeat > 1 else ""
    if count:
        lines.append(f"ids {report['min']:,} .. {report['max']:,}{best}")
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
    for name, f in report["formats"].items():
        per_id = f"{f['bytes'] / count:.2f}" if count else "-"
        ratio = f"{f['bytes'] / base:.2f}x" if base else "-"
        lines.append(
            f"{name:<12}{f['bytes']:>13,}{per_id:>10}{ratio:>13}{_ms(f['write'])}{_ms(f['read'])}"
        )
    return "\n".join(lines) + "\n"
