"""examples/dask_index.py: an index built on a Dask cluster, stored in Parquet.

The example runs as users run it, as a script in a child process, on a small
corpus and 2 worker processes bound to 127.0.0.1; its Parquet file and its
query results are checked against a plain in-process computation from the
same corpus generator, and every query also against a brute-force scan of
the documents.
"""

from __future__ import annotations

import contextlib
import importlib.util
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pyarrow.parquet as pq
import pytest

from tarnvale import arrays
from tarnvale.quillseq import decode_sorted_integers, encode_sorted_integers

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "dask_index.py"
CORPUS = {"docs": 3000, "vocab": 2000, "words": 20, "seed": 7}


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("dask_index_example", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def documents(example):
    """Each document's set of terms, made by the example's own generator."""
    weights = example.zipf_cum_weights(CORPUS["vocab"])
    return [
        {example.term_name(r) for r in
         example.document_ranks(d, weights, CORPUS["words"], CORPUS["seed"])}
        for d in range(CORPUS["docs"])
    ]  # fmt: skip


@pytest.fixture(scope="module")
def reference(example):
    return example.build_in_process(
        CORPUS["docs"], CORPUS["vocab"], CORPUS["words"], CORPUS["seed"]
    )


def queries(example):
    t = example.term_name
    return [
        f"{t(0)}",
        f"{t(0)} {t(1)}",
        f"{t(2)} {t(40)} {t(9)}",
        f"{t(300)} | {t(1500)}",
        f"{t(5)} {t(60)} | {t(7)} {t(90)}",
        f"{t(3)} nosuchterm",
        f"nosuchterm | {t(1999)}",
        f"{t(0)} -{t(1)}",
        f"{t(2)} {t(6)} -{t(0)} -{t(3)} | {t(1999)}",
        f"{t(0)} -{t(0)}",
        f"{t(4)} -nosuchterm",
    ]


# Queries of `queries` whose answer on the test corpus is empty (the others'
# is not): an AND of a term and a missing one, and a term AND NOT itself.
EMPTY = (5, 9)


def brute_force(documents, groups):
    """The documents holding every term of a group and none of its '-' terms, any group."""

    def holds(terms, group):
        return all((t[1:] not in terms) if t.startswith("-") else (t in terms) for t in group)

    return [d for d, terms in enumerate(documents) if any(holds(terms, g) for g in groups)]


def run_example(tmp_path, *args, prefix=(sys.executable,)):
    return subprocess.run(
        [*prefix, "-P", str(SCRIPT), *(f"--{k}={v}" for k, v in CORPUS.items()), *args],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )  # fmt: skip


def assert_gone(pids):
    """None of `pids` runs any more (a zombie waiting to be reaped counts as gone)."""
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            continue
        assert state in ("Z", "X"), f"worker process {pid} is still running ({state})"


def check_run(example, documents, reference, tmp_path, result, expected_workers):
    assert (result.returncode, result.stderr) == (0, "")
    report = json.loads((tmp_path / "report.json").read_text())
    index = tmp_path / "index.parquet"

    # The Parquet file: every term of the reference, in term order, with its
    # exact stream and count; row groups in ascending, disjoint term ranges.
    table = pq.read_table(index)
    assert table.schema.names == ["term", "count", "postings"]
    assert [str(t) for t in table.schema.types] == ["string", "int32", "binary"]
    terms = table["term"].to_pylist()
    assert terms == sorted(reference)
    streams = dict(zip(terms, table["postings"].to_pylist()))
    assert streams == {t: encode_sorted_integers(ids) for t, ids in reference.items()}
    assert dict(zip(terms, table["count"].to_pylist())) == {
        t: len(ids) for t, ids in reference.items()
    }
    meta = pq.ParquetFile(index).metadata
    ranges = [
        (meta.row_group(g).column(0).statistics.min, meta.row_group(g).column(0).statistics.max)
        for g in range(meta.num_row_groups)
    ]
    assert len(ranges) > 1
    assert all(hi < lo for (_, hi), (lo, _) in zip(ranges, ranges[1:]))

    # Queries: against the reference lists and a scan of the documents.
    for q in queries(example):
        groups = example.parse_query(q)
        expected = brute_force(documents, groups)
        assert example.evaluate(groups, reference) == expected, q
        got = report["queries"][q]
        assert got["ids"] == expected, q
        assert got["cluster_ids"] == expected, q
        words = {t.removeprefix("-") for g in groups for t in g}
        touched = sum(1 for lo, hi in ranges if any(lo <= t <= hi for t in words))
        assert (got["row_groups_read"], got["row_groups"]) == (touched, len(ranges)), q

    # Task results moved between the workers (the tasks that were given them
    # checked they were bytes; the run would have stopped otherwise).
    network = report["network"]
    assert report["scheduler"].startswith("tcp://127.0.0.1:")
    assert all(addr.startswith("tcp://127.0.0.1:") for addr in network)
    assert len(network) == report["workers"] == expected_workers
    assert sum(w["results"] for w in network.values()) > 0
    assert all((w["transfers"] > 0) == (w["bytes"] > 0) == (w["results"] > 0)
               for w in network.values())  # fmt: skip
    sizes = report["function_pickle_bytes"]
    codecs = ["quillseq.encode_sorted_integers", "quillseq.decode_sorted_integers",
              "arrays.encode", "arrays.decode", "arrays.count"]  # fmt: skip
    assert all(sizes[name] < 100 for name in codecs)

    # Sizes: the index file and the comparison stores, each per posting.
    postings = sum(map(len, reference.values()))
    assert report["postings"] == postings
    assert report["stream_bytes"] == sum(map(len, streams.values()))
    assert report["sizes"]["Parquet, tarnvale streams"]["bytes"] == index.stat().st_size
    assert set(report["sizes"]) == {
        "Parquet, tarnvale streams", "Parquet, tarnvale streams + zstd",
        "Parquet list<int32>, plain", "Parquet list<int32>, delta + zstd", "JSON {term: [ids]}",
    }  # fmt: skip
    assert report["sizes"]["Parquet list<int32>, plain"]["bytes"] > 4 * postings
    assert "moved between workers" in result.stdout and "all of them bytes" in result.stdout
    return report


def test_local_cluster_build_matches_the_in_process_index(example, documents, reference, tmp_path):
    args = ["--workers=2", "--partitions=5", "--buckets=3",
            "--out=index.parquet", "--json=report.json"]  # fmt: skip
    args += [f"--query={q}" for q in queries(example)]
    result = run_example(tmp_path, *args)
    report = check_run(example, documents, reference, tmp_path, result, expected_workers=2)
    assert (report["partitions"], report["buckets"]) == (5, 3)
    # The cluster was closed: its worker processes are gone with it.
    assert_gone(w["pid"] for w in report["network"].values())


BUSY = "while True: pass"


def test_local_cluster_on_two_busy_cores(example, documents, reference, tmp_path):
    """The example and its cluster pinned to two CPUs, which two spinning processes share."""
    cores = sorted(os.sched_getaffinity(0))[:2]
    pin = f"import os, sys; os.sched_setaffinity(0, {cores}); os.execv(sys.executable, [sys.executable, *sys.argv[1:]])"
    busy = [subprocess.Popen([sys.executable, "-c", pin, "-c", BUSY]) for _ in cores]
    try:
        args = ["--workers=2", "--partitions=8", "--buckets=4", "--out=index.parquet",
                "--json=report.json", *(f"--query={q}" for q in queries(example))]  # fmt: skip
        result = run_example(tmp_path, *args, prefix=[sys.executable, "-c", pin])
    finally:
        for proc in busy:
            proc.kill()
            proc.wait(timeout=60)
    report = check_run(example, documents, reference, tmp_path, result, expected_workers=2)
    assert (report["partitions"], report["buckets"]) == (8, 4)


@contextlib.contextmanager
def cluster(tmp_path):
    """A scheduler and 2 worker processes under one nanny, started as the README says,
    on free loopback ports; yields the scheduler's address and the processes.

    Each runs in a session of its own, so that whatever is left of it (the
    nanny's workers too) can be stopped as a group; the cluster is shut down
    on the way out however the body ends, within a bounded time.
    """
    scheduler_file = tmp_path / "scheduler.json"
    env = {**os.environ, "DASK_DISTRIBUTED__LOGGING__DISTRIBUTED": "error"}
    dask = str(Path(sys.executable).parent / "dask")
    logs = [tmp_path / f"{name}.log" for name in ("scheduler", "workers", "shutdown")]
    commands = [
        [dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
         "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(scheduler_file)],
        [dask, "worker", "--scheduler-file", str(scheduler_file), "--nthreads", "1",
         "--nworkers", "2", "--host", "127.0.0.1", "--no-dashboard",
         "--dashboard-address", "127.0.0.1:0"],
    ]  # fmt: skip
    procs = []
    address = None
    statuses = None
    try:
        for command, log in zip(commands, logs):
            with open(log, "w") as out:
                procs.append(subprocess.Popen(
                    command, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                    stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                ))  # fmt: skip
            if len(procs) == 1:  # the workers need the scheduler's file
                address = scheduler_address(procs[0], scheduler_file, logs[0])
        assert address.startswith("tcp://127.0.0.1:")
        yield address, procs
    finally:
        statuses = stop(procs, address, logs[2])
    assert statuses == [0, 0], [log.read_text()[-2000:] for log in logs if log.exists()]


SHUTDOWN = """
import sys
from dask.distributed import Client
try:
    with Client(sys.argv[1], timeout=60) as client:
        client.shutdown()
except OSError:  # the scheduler is gone or does not answer
    pass
"""


def stop(procs, address, log):
    """Shut the cluster down through its scheduler (what that says goes to `log`) and
    return the processes' exit statuses.

    (An interrupted worker can hang on its way out; a worker told by the
    scheduler to close does not.)  Whatever still runs then is interrupted,
    and at last killed, each process with its group.
    """
    if address is not None and procs[0].poll() is None:
        # From a child: a client in this process would leave its event-loop
        # thread running in the test worker, allocating beside the tests
        # that count allocated blocks. Whatever it leaves is stopped below.
        with open(log, "w") as out, contextlib.suppress(subprocess.TimeoutExpired):
            subprocess.run([sys.executable, "-P", "-c", SHUTDOWN, address], stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.STDOUT, timeout=300)  # fmt: skip
    statuses = []
    for proc in procs:
        for sig in (None, signal.SIGINT, signal.SIGKILL):
            if sig is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(proc.pid, sig)
            try:
                status = proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                continue
            statuses.append(status if sig is None else f"{status} after {sig.name}")
            break
    for proc in procs:  # the nanny's worker processes, should any outlive it
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
    return statuses


def scheduler_address(proc, scheduler_file, log):
    for _ in range(1200):  # a hang guard of about two minutes, not a timing check
        assert proc.poll() is None, log.read_text()
        try:
            return json.loads(scheduler_file.read_text())["address"]
        except (FileNotFoundError, json.JSONDecodeError):
            time.sleep(0.1)
    raise AssertionError(f"the scheduler wrote no address: {log.read_text()}")


def test_two_builds_against_one_running_cluster(example, documents, reference, tmp_path):
    """Two runs, one after the other, against the same scheduler and nanny workers: each
    counts what moved in its own run, not what the workers' logs keep from before."""
    pids, keys = [], []
    with cluster(tmp_path) as (address, procs):
        for run in (1, 2):
            out = tmp_path / f"run{run}"
            out.mkdir()
            args = [f"--scheduler={address}", "--workers=2", "--partitions=5", "--buckets=3",
                    "--out=index.parquet", "--json=report.json",
                    *(f"--query={q}" for q in queries(example))]  # fmt: skip
            result = run_example(out, *args)
            report = check_run(example, documents, reference, out, result, expected_workers=2)
            network = report["network"].values()
            pids.append(sorted(w["pid"] for w in network))
            keys.append({k for w in network for k in w["keys"]})
            assert len(keys[-1]) >= max(w["results"] for w in network)
        assert all(proc.poll() is None for proc in procs)
    assert pids[0] == pids[1]  # the same two worker processes served both runs
    assert not keys[0] & keys[1]  # the second run counted none of the first's fetches
    assert_gone(pids[0])


# -- the parts that cross the network ----------------------------------------------


@pytest.mark.parametrize(
    "bucket",
    [
        {},
        {"ba": b"\x05"},
        {"ba": encode_sorted_integers([3, 5, 300]), "bé": b"", "zu": encode_sorted_integers([7])},
        {f"t{i:04}": encode_sorted_integers(list(range(i, 40 * i + 1, i))) for i in range(1, 300)},
    ],
    ids=["empty", "one", "unicode-and-empty-stream", "many"],
)
def test_pack_round_trips_a_bucket(example, bucket):
    packed = example.pack(bucket)
    assert type(packed) is bytes
    back = example.unpack(packed)
    assert back == bucket and list(back) == list(bucket)
    assert all(type(v) is bytes for v in back.values())


def test_unpack_refuses_what_is_not_a_packed_bucket(example):
    packed = example.pack({"ba": b"\x01\x02", "be": b"\x03"})
    with pytest.raises(TypeError, match="a packed bucket must be bytes, not dict"):
        example.unpack({"ba": b"\x01"})
    with pytest.raises(TypeError, match="not bytearray"):
        example.unpack(bytearray(packed))
    with pytest.raises(ValueError, match="a packed bucket is damaged"):
        example.unpack(packed + b"\x00")
    with pytest.raises(ValueError, match="a packed bucket is damaged"):
        example.unpack(packed[:-1])


@pytest.mark.parametrize(
    "pieces",
    [[[4, 9]], [[0, 1, 2], [3], [10, 2**31 - 1]], [[5], [6]], [[1, 200, 70000], [70001, 2**20]]],
)
def test_join_streams_gives_the_stream_of_the_joined_ids(example, pieces):
    joined = example.join_streams([encode_sorted_integers(p) for p in pieces])
    ids = [i for p in pieces for i in p]
    assert joined == encode_sorted_integers(ids)
    assert decode_sorted_integers(joined) == ids


@pytest.mark.parametrize(
    "value, expected",
    [(b"x", True), ((b"a", b""), True), ((), True), ({"a": b"x"}, False), ([b"x"], False),
     ((b"a", "b"), False), (bytearray(b"x"), False), (memoryview(b"x"), False)],
)  # fmt: skip
def test_bytes_only_accepts_bytes_and_tuples_of_bytes(example, value, expected):
    assert example.bytes_only(value) is expected


@pytest.mark.parametrize(
    "task, args, message",
    [("pick", ((b"a", bytearray(b"b")), 0), "a partition must be a tuple of bytes, not a tuple of bytearray, bytes"),
     ("pick", ([b"a"], 0), "a partition must be a tuple of bytes, not list"),
     ("merge_bucket", (b"", {"ba": b"x"}), "a packed bucket must be bytes, not dict")],
)  # fmt: skip
def test_tasks_refuse_task_results_that_are_not_bytes(example, task, args, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        getattr(example, task)(*args)


def test_stream_count_counts_the_ids(example):
    for ids in ([], [0], [1, 2, 3], [127, 128, 16511, 2**31 - 1], list(range(0, 10**6, 997))):
        assert example.stream_count(encode_sorted_integers(ids)) == len(ids)


@pytest.mark.parametrize(
    "codec, module",
    [(encode_sorted_integers, b"tarnvale.quillseq"), (arrays.encode, b"tarnvale.arrays")],
)
def test_codec_and_task_functions_pickle_by_reference(example, codec, module):
    import pickle

    data = pickle.dumps(codec)
    assert module in data and codec.__name__.encode() in data and len(data) < 100
    assert pickle.loads(data) is codec
    sizes = example.reference_pickles()
    assert set(sizes) == {"quillseq.encode_sorted_integers", "quillseq.decode_sorted_integers",
                          "arrays.encode", "arrays.decode", "arrays.count",
                          "index_partition", "merge_bucket"}  # fmt: skip


# -- queries and the command line ----------------------------------------------------


@pytest.mark.parametrize(
    "text, groups",
    [("ba", [["ba"]]), ("Ba  BE", [["ba", "be"]]), ("ba | be bi", [["ba"], ["be", "bi"]]),
     ("ba -BE | bi", [["ba", "-be"], ["bi"]])],
)  # fmt: skip
def test_parse_query(example, text, groups):
    assert example.parse_query(text) == groups


@pytest.mark.parametrize(
    "bad, message",
    [("-ba", "a term group of only '-' terms in query '-ba'"),
     ("ba | -be -bi", "a term group of only '-' terms in query 'ba | -be -bi'"),
     ("ba - be", "a '-' without its term in query 'ba - be'")],
)  # fmt: skip
def test_parse_query_refuses_a_group_without_a_term_to_hold(example, bad, message):
    with pytest.raises(ValueError) as e:
        example.parse_query(bad)
    assert str(e.value) == message


def test_queries_have_the_answers_they_are_meant_to(example, documents):
    answers = [brute_force(documents, example.parse_query(q)) for q in queries(example)]
    assert [i for i, a in enumerate(answers) if not a] == list(EMPTY)


def test_combine_streams_matches_sets(example, documents, reference):
    """The streams of the in-process index combined by tarnvale.arrays, against the
    model of sets on the same lists and a scan of the documents, for each query."""
    streams = {t: encode_sorted_integers(ids) for t, ids in reference.items()}
    for text in queries(example):
        groups = example.parse_query(text)
        got = example.combine_streams(groups, streams)
        expected = brute_force(documents, groups)
        assert (got.typecode, got.tolist()) == ("i", expected), text
        assert example.evaluate(groups, reference) == expected, text


SOME_DOCS = 1200  # the first documents of the corpus, indexed in this process


def test_partitions_answer_queries_on_their_own_streams(example, documents):
    """query_partition in this process, on partitions index_partition made: each query's
    answers joined in partition order are the scan's."""
    vocab, words, seed, buckets = CORPUS["vocab"], CORPUS["words"], CORPUS["seed"], 3
    texts = tuple(queries(example))
    answers = [
        example.query_partition(example.index_partition(a, b, vocab, words, seed, buckets), texts)
        for a, b in example.partition_ranges(SOME_DOCS, 4)
    ]  # fmt: skip
    assert all(example.bytes_only(a) and len(a) == len(texts) for a in answers)
    found = []
    for i, text in enumerate(texts):
        joined = example.join_answers([a[i] for a in answers])
        found.append(decode_sorted_integers(joined))
        assert found[-1] == brute_force(documents[:SOME_DOCS], example.parse_query(text)), text
    assert sum(map(bool, found)) > len(texts) // 2  # most answers hold ids


@pytest.mark.parametrize("bad", ["", "ba |", "| ba", "ba || be", "   "])
def test_empty_query_groups_are_usage_errors(tmp_path, bad):
    result = run_example(tmp_path, f"--query={bad}")
    assert result.returncode == 2
    assert "empty term group in query" in result.stderr


def test_missing_dependencies_say_what_to_install(tmp_path):
    code = (
        "import runpy, sys; sys.modules['pyarrow'] = None; "
        f"sys.argv = [{str(SCRIPT)!r}]; runpy.run_path({str(SCRIPT)!r}, run_name='__main__')"
    )
    result = subprocess.run(
        [sys.executable, "-P", "-c", code], cwd=tmp_path, capture_output=True, text=True,
        timeout=600,
    )  # fmt: skip
    assert result.returncode == 1
    assert "pyarrow is missing" in result.stderr
    assert "pip install '.[dask]' from the root of a clone of tarnvale" in result.stderr
    assert "tarnvale[dask]" not in result.stderr
    assert "Traceback" not in result.stderr


def test_demo_ids_table(tmp_path):
    result = subprocess.run(
        [sys.executable, "-P", str(SCRIPT), "--demo-ids"], cwd=tmp_path, capture_output=True,
        text=True, timeout=600,
    )  # fmt: skip
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert lines[0].startswith("the demo's 1,000,000 ids as one list")
    assert lines[1].split() == ["store", "bytes", "bytes/id", "read", "list", "read", "array"]
    rows = {line[:40].strip(): line[40:].split() for line in lines[2:]}
    assert rows["tarnvale stream (bytes in memory)"][:2] == ["1,186,540", "1.187"]
    assert 4.0 < float(rows["Parquet list<int32>, plain"][1]) < 4.01  # 4 bytes an id, plus the file
    assert list(rows) == [
        "tarnvale stream (bytes in memory)", "Parquet binary, tarnvale stream",
        "Parquet binary, tarnvale stream + zstd", "Parquet list<int32>, plain",
        "Parquet list<int32>, delta", "Parquet list<int32>, delta + zstd",
    ]  # fmt: skip
