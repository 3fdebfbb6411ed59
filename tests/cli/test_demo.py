"""The demo's timing method and its report.

`measure` is run against a scripted clock, so the tests see exactly when
the clock is read, when each step runs and when its result is freed.
"""

from __future__ import annotations

import gc
import json
import pickle
import re
import subprocess
import sys

import pytest

from tarnvale import _demo
from tarnvale._demo import demo_ids, format_report, measure, run_demo
from tarnvale.quillseq import encode_sorted_integers


class _Result:
    """A step's result that logs when it is freed."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __del__(self):
        self.log.append(("free", self.name))


@pytest.fixture
def scripted(monkeypatch):
    """Steps whose durations are scripted per round, and a clock that logs its reads."""
    log = []
    now = [0.0]

    def clock():
        log.append(("clock",))
        return now[0]

    monkeypatch.setattr(_demo.time, "perf_counter", clock)

    def steps(durations):
        rounds = {name: iter(ds) for name, ds in durations.items()}

        def step(name):
            def run():
                log.append(("run", name, gc.isenabled()))
                now[0] += next(rounds[name])
                return _Result(log, name)

            return run

        return {name: step(name) for name in durations}

    return steps, log


def test_every_step_is_timed_alone_and_freed_after_the_clock_stops(scripted):
    steps, log = scripted
    durations = {"a": [5.0, 3.0, 4.0], "b": [1.0, 2.0, 0.5], "c": [7.0, 7.0, 6.0]}

    best = measure(steps(durations), repeat=3)

    assert best == {"a": 3.0, "b": 0.5, "c": 6.0}
    # Round r starts at step r; the GC is paused while steps run.
    order = ["a", "b", "c", "b", "c", "a", "c", "a", "b"]
    expected = []
    for name in order:
        expected += [("clock",), ("run", name, False), ("clock",), ("free", name)]
    assert log == expected


def test_collector_state_is_restored_also_when_a_step_raises(scripted):
    steps, _ = scripted

    def fail():
        raise ZeroDivisionError("step failed")

    assert gc.isenabled()
    with pytest.raises(ZeroDivisionError, match="step failed"):
        measure({**steps({"a": [1.0]}), "fail": fail}, repeat=1)
    assert gc.isenabled()

    gc.disable()
    try:
        measure(steps({"a": [1.0]}), repeat=1)
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_repeat_below_one_still_runs_one_round(scripted):
    steps, log = scripted
    assert measure(steps({"a": [2.0]}), repeat=0) == {"a": 2.0}
    assert [e for e in log if e[0] == "run"] == [("run", "a", False)]


def test_report_figures_and_stated_method():
    ids = demo_ids(3000, seed=11)
    report = run_demo(3000, seed=11, repeat=2)

    assert report["stream"] == encode_sorted_integers(ids)
    assert report["round_trip_ok"] is True
    assert (report["count"], report["min"], report["max"]) == (3000, ids[0], ids[-1])
    assert report["repeat"] == 2
    assert report["timing"].startswith("best of 2 interleaved rounds;")
    sizes = {name: f["bytes"] for name, f in report["formats"].items()}
    assert sizes == {
        "quillseq": len(encode_sorted_integers(ids)),
        "JSON": len(json.dumps(ids, separators=(",", ":"))),
        "pickle": len(pickle.dumps(ids, pickle.HIGHEST_PROTOCOL)),
        "raw int32": 4 * 3000,
    }
    # The quillseq row and the steps come from the same samples.
    steps, row = report["steps"], report["formats"]["quillseq"]
    assert (steps["encode"], steps["decode"]) == (row["write"], row["read"])
    times = [steps["check"]] + [
        t for f in report["formats"].values() for t in (f["write"], f["read"])
    ]
    assert all(0 < t < float("inf") for t in times)

    # The same ids from and into array('i'): the same stream, one timing method.
    rows = report["array_formats"]
    assert {name: f["bytes"] for name, f in rows.items()} == {
        "arrays": sizes["quillseq"], "arrays out=": sizes["quillseq"], "raw int32": 4 * 3000,
    }  # fmt: skip
    assert rows["arrays out="]["write"] is None
    assert all(0 < f["read"] < float("inf") for f in rows.values())
    assert all(0 < f["write"] < float("inf") for n, f in rows.items() if n != "arrays out=")

    text = format_report(report)
    assert "the same ids from and into array('i'), with tarnvale.arrays:" in text
    assert re.search(r"\narrays out=\s+[\d,]+\s+[\d.]+\s+1\.00x\s+-\s+[\d.]+ ms\n", text)
    assert "times: best of 2 interleaved rounds;" in text
    assert "results are freed after the clock stops" in " ".join(text.split())
    assert "ok, 3,000 ids decoded back identical" in text


def test_a_format_that_does_not_read_back_its_ids_stops_the_demo(monkeypatch):
    real = _demo._codecs

    def broken(ids):
        codecs = real(ids)
        write, _ = codecs["pickle"]
        codecs["pickle"] = (write, lambda data: [])
        return codecs

    monkeypatch.setattr(_demo, "_codecs", broken)
    with pytest.raises(RuntimeError, match="pickle did not read back the ids it wrote"):
        run_demo(100, seed=1, repeat=1)


@pytest.mark.parametrize("row", ["arrays", "arrays out=", "raw int32"])
def test_an_array_format_that_does_not_read_back_its_ids_stops_the_demo(monkeypatch, row):
    real = _demo._array_codecs

    def broken(ids):
        codecs, into = real(ids)
        write, read, source = codecs[row]
        codecs[row] = (write, lambda data: _demo._int32_array(ids[:-1]), source)
        return codecs, into

    monkeypatch.setattr(_demo, "_array_codecs", broken)
    with pytest.raises(RuntimeError, match=f"{re.escape(row)} did not read back the ids it wrote"):
        run_demo(100, seed=1, repeat=1)


def test_default_demo_states_its_timing_method(tmp_path):
    result = subprocess.run(
        [sys.executable, "-P", "-m", "tarnvale", "demo"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    assert (result.returncode, result.stderr) == (0, "")
    assert "1,000,000 sorted ids" in result.stdout
    assert f"times: best of {_demo.DEFAULT_REPEAT} interleaved rounds;" in result.stdout
