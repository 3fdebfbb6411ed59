"""An inverted index built on a Dask cluster and stored in a Parquet file.

The corpus is synthetic and deterministic: document `d` is drawn from its own
random generator, seeded by the corpus seed and `d`, with a Zipf-like law
over the vocabulary, so any worker can make any range of documents and the
corpus does not depend on how it is split.  The build runs in three kinds
of task:

1. `index_partition`, one a partition of ascending document ids: makes the
   partition's documents and encodes each term's posting list with
   `encode_sorted_integers`, grouped into buckets of terms (ranges of the
   sorted vocabulary);
2. `pick`, one a partition and bucket: takes one bucket out of a partition
   where the partition lies, so only that bucket moves;
3. `merge_bucket`, one a bucket: joins each term's pieces in partition order
   (the partitions cover ascending ranges of ids, so the joined list is
   still sorted) into one stream: each later piece is re-encoded by
   `tarnvale.arrays.encode(..., start=)` from the previous piece's last id
   and the streams are concatenated.

The client gathers the merged buckets, writes them in term order as one
Parquet file (columns term: string, count: int32, postings: binary) and
answers AND / OR / AND NOT queries by reading only the row groups whose term
range can hold a query's terms and combining those rows' streams with
`tarnvale.arrays`' `intersect`, `union` and `difference`, nothing decoded in
between.  The same queries are answered on the cluster too, before it
closes, by a fourth kind of task: `query_partition`, one a partition, runs
them where the partition lies, on its own streams, and returns each answer
as a stream; the partitions cover ascending ranges of ids, so the client
joins each query's answers as the merge joins posting lists.

Only bytes cross the network: every task result is one bytes object (a
bucket of posting lists packed by `pack`; a partition's result is a tuple
of them, one a bucket), task arguments are a few ints (and the query texts), and the tasks carry
tarnvale.quillseq's and tarnvale.arrays' functions by reference (module and name).  The example
checks this and stops with an error if it finds anything else: each task checks the
task results it is given, as they arrived (a result that another worker
made came over the network), and the client checks what it gathers.  What
moved between workers in this run is read, while the run's futures are
still held, from each worker's log of incoming transfers, counting only
this run's keys: a worker keeps that log across client sessions.

    python examples/dask_index.py                              # LocalCluster, 4 workers
    python examples/dask_index.py --workers 2 --docs 20000
    python examples/dask_index.py --scheduler tcp://127.0.0.1:8786
    python examples/dask_index.py --query "ba be" --query "ba | zo" --query "ba -be"
"""

from __future__ import annotations

import argparse
import array
import bisect
import functools
import gc
import itertools
import json
import logging
import os
import pickle
import random
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from collections.abc import Callable, Iterable, Sequence
from typing import Any

from tarnvale import arrays
from tarnvale.quillseq import decode_sorted_integers, encode_sorted_integers

try:
    import cloudpickle
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.parquet as pq
    from dask.distributed import Client, LocalCluster, wait
except ImportError as e:
    raise SystemExit(
        f"examples/dask_index.py needs Dask's distributed scheduler and pyarrow "
        f"({e.name or e} is missing): pip install '.[dask]' from the root of a "
        f"clone of tarnvale"
    ) from None

DEFAULT_DOCS = 200_000
DEFAULT_VOCAB = 50_000
DEFAULT_WORDS = 40
DEFAULT_SEED = 1
DEFAULT_WORKERS = 4
ROW_GROUP_ROWS = 1000
QUERY_ROUNDS = 5  # each query timed both ways, best of so many interleaved rounds
# How the messages of a task that was given something else than bytes begin.
NOT_BYTES = (
    "a packed bucket must be bytes",
    "a partition must be a tuple of bytes",
    "a partition's answers must be a tuple of bytes",
)

_SYLLABLES = [c + v for c in "bdfgklmnprstvz" for v in "aeiou"]


# -- corpus --------------------------------------------------------------------


def term_name(rank: int) -> str:
    """The word of frequency rank `rank` (0 = most common): its base-70 digits as syllables."""
    parts = []
    while True:
        rank, digit = divmod(rank, len(_SYLLABLES))
        parts.append(_SYLLABLES[digit])
        if rank == 0:
            return "".join(parts)
        rank -= 1  # bijective numbering: every word stands for one rank


def vocabulary(size: int) -> list[str]:
    """The `size` words of the corpus, most common first."""
    return [term_name(rank) for rank in range(size)]


def zipf_cum_weights(size: int) -> list[float]:
    return list(itertools.accumulate(1.0 / rank**1.07 for rank in range(1, size + 1)))


def document_ranks(doc: int, cum_weights: Sequence[float], words: int, seed: int) -> set[int]:
    """The distinct term ranks of document `doc`, about `words` words long."""
    rng = random.Random(seed * 1_000_003 + doc)
    length = rng.randint(max(1, words // 4), max(1, words * 7 // 4))
    return set(rng.choices(range(len(cum_weights)), cum_weights=cum_weights, k=length))


def bucket_bounds(vocab: int, buckets: int) -> list[str]:
    """The first term of each bucket but the first: the sorted vocabulary cut in equal parts."""
    terms = sorted(vocabulary(vocab))
    return [terms[len(terms) * b // buckets] for b in range(1, buckets)]


def partition_ranges(docs: int, partitions: int) -> list[tuple[int, int]]:
    cuts = [docs * p // partitions for p in range(partitions + 1)]
    return [(a, b) for a, b in itertools.pairwise(cuts) if a < b]


# -- tasks (run on the workers) -------------------------------------------------


def pack(bucket: dict[str, bytes]) -> bytes:
    """A bucket of term -> stream as one bytes object, the form that crosses the network.

    Dask sends a dict value by value, as one frame each, which costs far
    more than the bytes themselves; one bytes object goes as one frame.
    Layout: the lengths of the next two parts (4 bytes each, little
    endian), the terms joined by newlines in UTF-8, the streams' end
    offsets as a stream (they ascend, so they encode in a byte or two
    each), then the streams back to back.
    """
    terms = "\n".join(bucket).encode()
    ends = encode_sorted_integers(list(itertools.accumulate(map(len, bucket.values()))))
    return b"".join(
        [len(terms).to_bytes(4, "little"), len(ends).to_bytes(4, "little"), terms, ends,
         *bucket.values()]
    )  # fmt: skip


def unpack(data: bytes) -> dict[str, bytes]:
    if type(data) is not bytes:  # what came over the network
        raise TypeError(f"a packed bucket must be bytes, not {type(data).__name__}")
    n_terms = int.from_bytes(data[0:4], "little")
    n_ends = int.from_bytes(data[4:8], "little")
    terms_end = 8 + n_terms
    base = terms_end + n_ends
    ends = decode_sorted_integers(data[terms_end:base])
    if not ends:
        return {}
    terms = data[8:terms_end].decode().split("\n")
    if len(terms) != len(ends) or base + ends[-1] != len(data):
        raise ValueError("a packed bucket is damaged")
    starts = [base, *(base + e for e in ends[:-1])]
    return {t: data[a : base + e] for t, a, e in zip(terms, starts, ends)}


def index_partition(
    first: int, stop: int, vocab: int, words: int, seed: int, buckets: int
) -> tuple[bytes, ...]:
    """Documents first..stop-1 indexed: per bucket, its terms' posting lists packed."""
    cum_weights = zipf_cum_weights(vocab)
    postings: defaultdict[int, list[int]] = defaultdict(list)
    for doc in range(first, stop):
        for rank in document_ranks(doc, cum_weights, words, seed):
            postings[rank].append(doc)
    bounds = bucket_bounds(vocab, buckets)
    out: list[dict[str, bytes]] = [{} for _ in range(buckets)]
    for rank in sorted(postings, key=term_name):
        term = term_name(rank)
        out[bisect.bisect_right(bounds, term)][term] = encode_sorted_integers(postings[rank])
    return tuple(map(pack, out))


def pick(partition: tuple[bytes, ...], bucket: int) -> bytes:
    if not bytes_only(partition):  # as it came, perhaps from another worker
        raise TypeError(f"a partition must be a tuple of bytes, not {describe(partition)}")
    return partition[bucket]


def join_streams(pieces: Sequence[bytes]) -> bytes:
    """One stream of the ids of `pieces`, each piece's ids above the one before's.

    The first piece is kept as it is; each later one is re-encoded from
    the previous piece's last id (`start=`), so that its first id is
    stored as a gap like every other, and the streams are joined.
    """
    if len(pieces) == 1:
        return pieces[0]
    out = [pieces[0]]
    last = arrays.decode(pieces[0])[-1]
    for piece in pieces[1:]:
        ids = arrays.decode(piece)
        out.append(arrays.encode(ids, start=last))
        last = ids[-1]
    return b"".join(out)


def join_answers(pieces: Sequence[bytes]) -> bytes:
    """`join_streams` of the pieces that hold ids (a partition's answer may be empty)."""
    held = [p for p in pieces if p]
    return join_streams(held) if held else b""


def query_partition(partition: tuple[bytes, ...], queries: tuple[str, ...]) -> tuple[bytes, ...]:
    """Each query answered on one partition's own streams: the stream of its ids.

    Every bucket is unpacked, which costs less (50 ms on a default partition)
    than working out the buckets' bounds from the vocabulary again (0.1 s).
    """
    if not bytes_only(partition):  # as it came, perhaps from another worker
        raise TypeError(f"a partition must be a tuple of bytes, not {describe(partition)}")
    streams = {t: s for bucket in partition for t, s in unpack(bucket).items()}
    return tuple(
        arrays.encode(combine_streams(groups, streams)) for groups in map(parse_query, queries)
    )


def merge_bucket(*pieces: bytes) -> bytes:
    """The partitions' pieces of one bucket (in partition order), joined per term."""
    by_term: defaultdict[str, list[bytes]] = defaultdict(list)
    for piece in pieces:
        for term, stream in unpack(piece).items():
            by_term[term].append(stream)
    return pack({term: join_streams(by_term[term]) for term in sorted(by_term)})


def bytes_only(value: object) -> bool:
    """True for bytes, or a tuple of bytes (a partition's buckets)."""
    if type(value) is tuple:
        return all(type(v) is bytes for v in value)
    return type(value) is bytes


def describe(value: object) -> str:
    if type(value) is tuple:
        return "a tuple of " + ", ".join(sorted({type(v).__name__ for v in value}))
    return type(value).__name__


def worker_transfers(keys: Sequence[Any], dask_worker: Any) -> dict[str, Any]:
    """Run on each worker: the results of this run (`keys`) it fetched from other workers.

    The worker's log of incoming transfers outlives client sessions and
    names keys it may since have freed, so only this run's keys are
    counted, each fetch with the size the sending worker measured.  (The
    tasks that were given those results checked they were bytes.)
    """
    ours = set(keys)
    fetched: dict[Any, int] = {}
    transfers = 0
    for entry in list(dask_worker.transfer_incoming_log):
        mine = {k: n for k, n in entry["keys"].items() if k in ours}
        if mine:
            transfers += 1
            fetched.update(mine)
    return {
        "transfers": transfers,
        "results": len(fetched),
        "bytes": sum(fetched.values()),
        "keys": sorted(map(str, fetched)),
        "pid": os.getpid(),
    }


# -- build ------------------------------------------------------------------------


def build_on_cluster(
    client: Client,
    docs: int,
    vocab: int,
    words: int,
    seed: int,
    partitions: int,
    buckets: int,
    queries: Sequence[str] = (),
) -> tuple[list[dict[str, bytes]], dict[str, float], dict[str, Any], dict[str, list[int]]]:
    """The index built on the cluster: its buckets in term order, the phases' times, what
    each worker received from the others in this run, and each query's ids as the
    partitions answered it where they lie."""
    times: dict[str, float] = {}
    start = time.perf_counter()
    parts = [
        client.submit(index_partition, a, b, vocab, words, seed, buckets, pure=False)
        for a, b in partition_ranges(docs, partitions)
    ]
    wait(parts)
    times["index partitions"] = time.perf_counter() - start

    start = time.perf_counter()
    picks = [[client.submit(pick, p, b) for p in parts] for b in range(buckets)]
    merged = [client.submit(merge_bucket, *row) for row in picks]
    wait(merged)
    times["merge buckets"] = time.perf_counter() - start

    start = time.perf_counter()
    packed = client.gather(merged)
    times["gather"] = time.perf_counter() - start

    start = time.perf_counter()
    # pure=False: a key of its own without hashing the function and the queries.
    asked = [client.submit(query_partition, p, tuple(queries), pure=False) for p in parts]
    answers = client.gather(asked)
    times["queries on the workers"] = time.perf_counter() - start
    for part_answers in answers:  # what came over the network to the client
        if not bytes_only(part_answers) or type(part_answers) is not tuple:
            raise TypeError(
                f"a partition's answers must be a tuple of bytes, not {describe(part_answers)}"
            )
    on_cluster = {
        q: arrays.decode(join_answers([a[i] for a in answers])).tolist()
        for i, q in enumerate(queries)
    }
    # Read while the futures are held, so that their keys are this run's.
    keys = [f.key for f in itertools.chain(parts, *picks, merged, asked)]
    transfers = client.run(worker_transfers, keys)
    del parts, picks, merged, asked
    # unpack() refuses anything but bytes: what came over the network to the client.
    return [unpack(b) for b in packed], times, transfers, on_cluster


def build_in_process(docs: int, vocab: int, words: int, seed: int) -> dict[str, list[int]]:
    """The same index as plain lists, computed here in one loop (the reference)."""
    cum_weights = zipf_cum_weights(vocab)
    postings: defaultdict[int, list[int]] = defaultdict(list)
    for doc in range(docs):
        for rank in document_ranks(doc, cum_weights, words, seed):
            postings[rank].append(doc)
    return {term_name(rank): ids for rank, ids in postings.items()}


def stream_count(stream: bytes) -> int:
    """The number of ids in a stream, counted without decoding it."""
    return arrays.count(stream)


def write_parquet(
    path: str, buckets: Iterable[dict[str, bytes]], postings_compression: str = "none"
) -> int:
    """The index as a Parquet file, in term order; returns the number of rows."""
    schema = pa.schema([("term", pa.string()), ("count", pa.int32()), ("postings", pa.binary())])
    rows = 0
    with pq.ParquetWriter(
        path, schema,
        compression={"term": "zstd", "count": "zstd", "postings": postings_compression},
        use_dictionary=False,
    ) as writer:  # fmt: skip
        for bucket in buckets:
            if not bucket:
                continue
            terms = list(bucket)
            blobs = list(bucket.values())
            table = pa.table(
                [
                    pa.array(terms, pa.string()),
                    pa.array([stream_count(s) for s in blobs], pa.int32()),
                    pa.array(blobs, pa.binary()),
                ],
                schema=schema,
            )
            writer.write_table(table, row_group_size=ROW_GROUP_ROWS)
            rows += len(terms)
    return rows


# -- the same index in other stores, for comparison ------------------------------


def as_list_table(index: dict[str, bytes]) -> pa.Table:
    """term: string, postings: list<int32>, the ids decoded from `index`."""
    flat = array.array("i")
    offsets = array.array("i", [0])
    for stream in index.values():
        flat += arrays.decode(stream)
        offsets.append(len(flat))
    values = pa.Array.from_buffers(pa.int32(), len(flat), [None, pa.py_buffer(flat)])
    lists = pa.ListArray.from_arrays(pa.array(offsets, pa.int32()), values)
    return pa.table({"term": pa.array(list(index), pa.string()), "postings": lists})


def comparison_sizes(buckets: list[dict[str, bytes]], tmp: str) -> dict[str, dict[str, float]]:
    """Bytes and write time of the index with zstd over the streams, as Parquet
    list<int32> (two ways) and as JSON."""
    out: dict[str, dict[str, float]] = {}
    path = os.path.join(tmp, "compare.parquet")
    start = time.perf_counter()
    write_parquet(path, buckets, "zstd")
    out["Parquet, tarnvale streams + zstd"] = {
        "bytes": os.path.getsize(path),
        "write": time.perf_counter() - start,
    }
    index = {t: s for bucket in buckets for t, s in bucket.items()}
    table = as_list_table(index)
    element = "postings.list.element"
    for name, options in [
        ("Parquet list<int32>, plain", {"compression": "none",
                                        "column_encoding": {element: "PLAIN"}}),
        ("Parquet list<int32>, delta + zstd", {"compression": "zstd",
                                               "column_encoding": {element: "DELTA_BINARY_PACKED"}}),
    ]:  # fmt: skip
        path = os.path.join(tmp, "compare.parquet")
        start = time.perf_counter()
        pq.write_table(table, path, use_dictionary=False, **options)
        out[name] = {"bytes": os.path.getsize(path), "write": time.perf_counter() - start}
        os.unlink(path)
    start = time.perf_counter()
    text = json.dumps(
        {t: decode_sorted_integers(s) for t, s in index.items()}, separators=(",", ":")
    )
    out["JSON {term: [ids]}"] = {"bytes": len(text.encode()), "write": time.perf_counter() - start}
    return out


def measure(
    steps: dict[str, Callable[[], object]], repeat: int, collect: bool = True
) -> dict[str, float]:
    """Best time in seconds of each step over `repeat` interleaved rounds, as the demo
    times: each round starts one step further on, a step's result is freed after the
    clock stops, and the cyclic GC is paused (and, with `collect`, run before each
    round: a tenth of a second once Dask and Arrow are loaded)."""
    names = list(steps)
    best = dict.fromkeys(names, float("inf"))
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        for round_ in range(max(1, repeat)):
            if collect:
                gc.collect()
            for k in range(len(names)):
                name = names[(round_ + k) % len(names)]
                start = time.perf_counter()
                result = steps[name]()
                elapsed = time.perf_counter() - start
                del result
                best[name] = min(best[name], elapsed)
    finally:
        if was_enabled:
            gc.enable()
    return best


def demo_stream(tmp: str) -> bytes:
    """The stream of the demo's million ids, saved by `python -m tarnvale demo --stream`."""
    path = os.path.join(tmp, "demo.qs")
    subprocess.run(
        [sys.executable, "-P", "-m", "tarnvale", "demo", "--repeat=1", f"--stream={path}"],
        stdout=subprocess.DEVNULL, check=True,
    )  # fmt: skip
    with open(path, "rb") as f:
        return f.read()


def demo_ids_sizes(tmp: str, repeat: int = 5) -> dict[str, dict[str, Any]]:
    """The demo's million ids (`python -m tarnvale demo`) stored each way, as one row:
    the bytes, and the time to read them back into a list of ints (timed as the demo
    times, interleaved rounds with results freed outside the clock)."""
    stream = demo_stream(tmp)
    ids = decode_sorted_integers(stream)
    lists = pa.ListArray.from_arrays(pa.array([0, len(ids)], pa.int32()), pa.array(ids, pa.int32()))
    binary = pa.table({"postings": pa.array([stream])})
    element = "postings.list.element"

    def from_stream(path: str) -> list[int]:
        return decode_sorted_integers(pq.read_table(path)["postings"][0].as_py())

    def from_stream_to_array(path: str) -> array.array[int]:
        return arrays.decode(pq.read_table(path)["postings"][0].as_py())

    def from_lists(path: str) -> list[int]:
        return pq.read_table(path)["postings"].chunk(0).flatten().to_pylist()  # type: ignore[no-any-return]

    stores: list[tuple[str, pa.Table, dict[str, Any], Any]] = [
        ("Parquet binary, tarnvale stream", binary, {"compression": "none"}, from_stream),
        ("Parquet binary, tarnvale stream + zstd", binary, {"compression": "zstd"}, from_stream),
        ("Parquet list<int32>, plain", pa.table({"postings": lists}),
         {"compression": "none", "column_encoding": {element: "PLAIN"}}, from_lists),
        ("Parquet list<int32>, delta", pa.table({"postings": lists}),
         {"compression": "none", "column_encoding": {element: "DELTA_BINARY_PACKED"}}, from_lists),
        ("Parquet list<int32>, delta + zstd", pa.table({"postings": lists}),
         {"compression": "zstd", "column_encoding": {element: "DELTA_BINARY_PACKED"}}, from_lists),
    ]  # fmt: skip
    sizes = {"tarnvale stream (bytes in memory)": len(stream)}
    steps: dict[str, Any] = {
        "tarnvale stream (bytes in memory)": lambda: decode_sorted_integers(stream),
        "tarnvale stream (bytes in memory) (array)": lambda: arrays.decode(stream),
    }
    for i, (name, table, options, read) in enumerate(stores):
        path = os.path.join(tmp, f"ids{i}.parquet")
        pq.write_table(table, path, use_dictionary=False, **options)
        if read(path) != ids:
            raise RuntimeError(f"{name} did not read back the ids")
        sizes[name] = os.path.getsize(path)
        steps[name] = functools.partial(read, path)
        # Into an int32 array: Arrow's own buffer, or array('i') through tarnvale.arrays.
        to_array = pq.read_table if read is from_lists else from_stream_to_array
        steps[f"{name} (array)"] = functools.partial(to_array, path)
    times = measure(steps, repeat)
    return {
        name: {"bytes": sizes[name], "read": times[name], "read_array": times[f"{name} (array)"]}
        for name in sizes
    }


# -- queries ------------------------------------------------------------------------


def parse_query(text: str) -> list[list[str]]:
    """'a b | c -d' -> [['a', 'b'], ['c', '-d']]: an OR of ANDs, '-' for AND NOT."""
    groups = [part.split() for part in text.lower().split("|")]
    if not groups or any(not g for g in groups):
        raise ValueError(f"empty term group in query {text!r}")
    for g in groups:
        if "-" in g:
            raise ValueError(f"a '-' without its term in query {text!r}")
        if all(t.startswith("-") for t in g):
            raise ValueError(f"a term group of only '-' terms in query {text!r}")
    return groups


def query_terms(groups: list[list[str]]) -> list[str]:
    """The terms whose posting lists `groups` needs, '-' taken off, sorted."""
    return sorted({t.removeprefix("-") for g in groups for t in g})


def read_postings(path: str, terms: Iterable[str]) -> tuple[dict[str, bytes], int, int]:
    """The rows of `terms`, reading only the row groups whose term range can hold them.

    Returns term -> stream for the terms present, the row groups read and
    the row groups in the file.
    """
    wanted = sorted(set(terms))
    f = pq.ParquetFile(path)
    meta = f.metadata
    groups = []
    for g in range(meta.num_row_groups):
        stats = meta.row_group(g).column(0).statistics
        lo, hi = stats.min, stats.max
        i = bisect.bisect_left(wanted, lo)
        if i < len(wanted) and wanted[i] <= hi:
            groups.append(g)
    if not groups:
        return {}, 0, meta.num_row_groups
    table = f.read_row_groups(groups, columns=["term", "postings"])
    table = table.filter(pc.is_in(table["term"], value_set=pa.array(wanted, pa.string())))
    found = dict(zip(table["term"].to_pylist(), table["postings"].to_pylist()))
    return found, len(groups), meta.num_row_groups


def evaluate(groups: list[list[str]], lists: dict[str, list[int]]) -> list[int]:
    """OR of ANDs over posting lists, with Python sets; a missing term matches nothing
    ('-' terms: is absent from every document)."""
    hits: set[int] = set()
    for group in groups:
        wanted = [t for t in group if not t.startswith("-")]
        members = sorted((lists.get(t, []) for t in wanted), key=len)
        found = set(members[0])
        for other in members[1:]:
            found.intersection_update(other)
        for t in group:
            if t.startswith("-"):
                found.difference_update(lists.get(t[1:], []))
        hits |= found
    return sorted(hits)


def combine_streams(groups: list[list[str]], streams: dict[str, bytes]) -> array.array[int]:
    """What `evaluate` computes, on the streams themselves: each group one intersect of
    its terms' streams (a term not in `streams` empties it) less one difference with
    its '-' terms' streams, the groups joined by one union."""
    hits = []
    for group in groups:
        wanted = [t for t in group if not t.startswith("-")]
        if not all(t in streams for t in wanted):
            continue
        found = arrays.intersect(*(streams[t] for t in wanted))
        absent = [streams[t[1:]] for t in group if t.startswith("-") and t[1:] in streams]
        if absent and found:
            found = arrays.difference(found, *absent)
        hits.append(found)
    if len(hits) > 1:
        return arrays.union(*hits)
    return hits[0] if hits else array.array("i")


def run_query(path: str, text: str) -> tuple[list[int], int, int]:
    """A query answered from the Parquet file: its rows' streams combined by tarnvale.arrays."""
    groups = parse_query(text)
    rows, read, total = read_postings(path, query_terms(groups))
    return combine_streams(groups, rows).tolist(), read, total


def decode_and_evaluate(groups: list[list[str]], rows: dict[str, bytes]) -> list[int]:
    """How this example combined the rows before: each decoded into Python ints, then sets."""
    return evaluate(groups, {t: decode_sorted_integers(s) for t, s in rows.items()})


def run_query_before(path: str, text: str) -> tuple[list[int], int, int]:
    """`run_query` as it was before, kept to compare the two."""
    groups = parse_query(text)
    rows, read, total = read_postings(path, query_terms(groups))
    return decode_and_evaluate(groups, rows), read, total


def default_queries() -> list[str]:
    t = term_name
    return [
        f"{t(0)} {t(1)}",
        f"{t(3)} {t(30)} {t(300)}",
        f"{t(100)} {t(2000)}",
        f"{t(500)} | {t(5000)}",
        f"{t(10)} {t(1000)} | {t(20)} {t(4000)}",
        f"{t(2)} {t(30)} -{t(0)}",
    ]


# -- main ------------------------------------------------------------------------------


def _start_client(args: argparse.Namespace) -> tuple[Client, LocalCluster | None]:
    # On a busy machine Dask's client can leave a connection attempt that
    # timed out in the background, which asyncio reports on its own logger
    # ("Future exception was never retrieved") after the work is done. What
    # goes wrong in the work reaches this process as an exception.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    if args.scheduler:
        client = Client(args.scheduler, timeout=60)
        client.wait_for_workers(args.workers or 1, timeout=120)
        return client, None
    cluster = LocalCluster(
        n_workers=args.workers or DEFAULT_WORKERS,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        # The scheduler serves a few HTTP routes even without a dashboard:
        # on a free loopback port, not on 8787, which another cluster may hold.
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        # Not even errors: on a busy machine a worker whose heartbeat meets
        # the scheduler closing logs one on the way out. What goes wrong in
        # a task reaches the client as its exception.
        silence_logs=logging.CRITICAL,
    )
    return Client(cluster), cluster


def reference_pickles() -> dict[str, int]:
    """Pickled sizes of the task functions; fails unless the codec goes by reference."""
    sizes = {}
    codecs = [encode_sorted_integers, decode_sorted_integers, arrays.encode, arrays.decode,
              arrays.count]  # fmt: skip
    for codec in codecs:
        data = pickle.dumps(codec)
        if codec.__module__.encode() not in data or len(data) > 100:
            raise TypeError(f"{codec.__name__} does not pickle by reference: {data!r}")
        sizes[f"{codec.__module__.removeprefix('tarnvale.')}.{codec.__name__}"] = len(data)
    for task, module in (
        (index_partition, b"tarnvale.quillseq"),
        (merge_bucket, b"tarnvale.arrays"),
    ):
        data = cloudpickle.dumps(task)
        if module not in data:
            raise TypeError(f"{task.__name__} does not name {module.decode()}")
        sizes[task.__name__] = len(data)
    return sizes


def main(argv: Sequence[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--docs", type=int, default=DEFAULT_DOCS, help="documents in the corpus")
    p.add_argument("--vocab", type=int, default=DEFAULT_VOCAB, help="distinct terms")
    p.add_argument("--words", type=int, default=DEFAULT_WORDS, help="mean words a document")
    p.add_argument("--seed", type=int, default=DEFAULT_SEED)
    p.add_argument(
        "--workers",
        type=int,
        help=f"worker processes of the LocalCluster (default {DEFAULT_WORKERS}); "
        "with --scheduler, the workers to wait for (default 1)",
    )
    p.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="use the Dask scheduler at ADDRESS (tcp://HOST:PORT) instead",
    )
    p.add_argument("--partitions", type=int, help="document partitions (default 4 a worker)")
    p.add_argument("--buckets", type=int, help="term buckets merged apart (default 2 a worker)")
    p.add_argument(
        "--query",
        action="append",
        metavar="TERMS",
        help="'a b' is a AND b, 'a | b c' is a OR (b AND c), 'a -b' is a AND NOT b; repeatable",
    )
    p.add_argument("--out", metavar="FILE", help="keep the Parquet index in FILE")
    p.add_argument("--json", metavar="FILE", help="also write the figures and results as JSON")
    p.add_argument("--no-compare", action="store_true", help="skip the other stores")
    p.add_argument(
        "--demo-ids",
        action="store_true",
        help="only store the demo's million ids each way and print the sizes",
    )
    args = p.parse_args(argv)
    if args.demo_ids:
        with tempfile.TemporaryDirectory() as tmp:
            stored = demo_ids_sizes(tmp)
        print(
            "the demo's 1,000,000 ids as one list; read: into a list of ints, or into an "
            "int32 array (Arrow's, or array('i') by tarnvale.arrays); best of 5 interleaved "
            "rounds"
        )
        print(f"{'store':<40}{'bytes':>12}{'bytes/id':>10}{'read list':>12}{'read array':>12}")
        for name, row in stored.items():
            print(
                f"{name:<40}{row['bytes']:>12,}{row['bytes'] / 1e6:>10.3f}"
                f"{row['read'] * 1000:>9.1f} ms{row['read_array'] * 1000:>9.1f} ms"
            )
        return 0
    for name in ("docs", "vocab", "words", "workers", "partitions", "buckets"):
        if getattr(args, name) is not None and getattr(args, name) < 1:
            p.error(f"--{name} must be at least 1")
    queries = args.query or default_queries()
    try:
        for q in queries:
            parse_query(q)
    except ValueError as e:
        p.error(str(e))

    function_sizes = reference_pickles()
    times: dict[str, float] = {}
    start = time.perf_counter()
    client, cluster = _start_client(args)
    try:
        times["start cluster" if cluster else "connect"] = time.perf_counter() - start
        scheduler = client.scheduler.address
        workers = len(client.scheduler_info()["workers"])
        partitions = args.partitions or 4 * workers
        buckets = args.buckets or 2 * workers
        try:
            built, build_times, transfers, on_cluster = build_on_cluster(
                client, args.docs, args.vocab, args.words, args.seed, partitions, buckets, queries
            )
        except TypeError as e:  # raised by a task, or by unpack on what was gathered
            if not str(e).startswith(NOT_BYTES):
                raise
            raise SystemExit(
                f"a task result that is not bytes came over the network: {e}"
            ) from None
        times.update(build_times)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    with tempfile.TemporaryDirectory() as tmp:
        path = args.out or os.path.join(tmp, "index.parquet")
        start = time.perf_counter()
        rows = write_parquet(path, built)
        times["write Parquet"] = time.perf_counter() - start
        index_bytes = os.path.getsize(path)
        index = {t: s for bucket in built for t, s in bucket.items()}
        postings = sum(map(stream_count, index.values()))
        stream_bytes = sum(map(len, index.values()))

        results: dict[str, dict[str, Any]] = {}
        start = time.perf_counter()
        for q in queries:
            q_start = time.perf_counter()
            ids, read, total = run_query(path, q)
            results[q] = {"ids": ids, "row_groups_read": read, "row_groups": total,
                          "time": time.perf_counter() - q_start}  # fmt: skip
        times["queries"] = time.perf_counter() - start
        gc.collect()  # once for all the queries' rounds below
        for q, r in results.items():
            if on_cluster[q] != r["ids"] or run_query_before(path, q)[0] != r["ids"]:
                raise RuntimeError(f"the ways of answering {q!r} disagree")
            groups = parse_query(q)
            streams = read_postings(path, query_terms(groups))[0]
            best = measure(
                {"query": functools.partial(run_query, path, q),
                 "query before": functools.partial(run_query_before, path, q),
                 "combine": functools.partial(combine_streams, groups, streams),
                 "combine before": functools.partial(decode_and_evaluate, groups, streams)},
                QUERY_ROUNDS, collect=False,
            )  # fmt: skip
            r.update({"cluster_ids": on_cluster[q], "best": best})

        sizes = {
            "Parquet, tarnvale streams": {"bytes": index_bytes, "write": times["write Parquet"]}
        }
        if not args.no_compare:
            start = time.perf_counter()
            sizes.update(comparison_sizes(built, tmp))
            times["other stores"] = time.perf_counter() - start

    moved = sum(t["results"] for t in transfers.values())
    moved_bytes = sum(t["bytes"] for t in transfers.values())
    print(
        f"corpus: {args.docs:,} documents, {len(index):,} of {args.vocab:,} terms used, "
        f"{postings:,} postings; {workers} workers, {partitions} partitions, {buckets} buckets"
    )
    print(
        f"index: {rows:,} rows, {stream_bytes:,} bytes of streams "
        f"({stream_bytes / postings:.2f} bytes a posting)"
    )
    print()
    print(f"{'store':<36}{'bytes':>14}{'bytes/posting':>15}{'vs ours':>9}{'write':>11}")
    for name, s in sizes.items():
        print(
            f"{name:<36}{s['bytes']:>14,}{s['bytes'] / postings:>15.2f}"
            f"{s['bytes'] / index_bytes:>8.2f}x{s['write'] * 1000:>8.0f} ms"
        )
    print()
    print(f"{'phase':<36}{'time':>14}")
    for name, t in times.items():
        print(f"{name:<36}{t * 1000:>11.0f} ms")
    print()
    print(
        f"network: {moved:,} task results ({moved_bytes:,} bytes) moved between workers and "
        f"{len(built)} merged buckets went to the client, all of them bytes; the task "
        f"functions pickle to "
        + ", ".join(f"{b} B ({n})" for n, b in function_sizes.items())
        + ", the codecs' by reference"
    )
    print()
    for q, r in results.items():
        ids = r["ids"]
        head = ", ".join(map(str, ids[:5])) + (", ..." if len(ids) > 5 else "")
        print(
            f"query {q!r}: {len(ids):,} documents [{head}] "
            f"(read {r['row_groups_read']} of {r['row_groups']} row groups, "
            f"{r['time'] * 1000:.1f} ms)"
        )
    print()
    print(
        f"query times, best of {QUERY_ROUNDS} interleaved rounds (load average "
        f"{os.getloadavg()[0]:.1f}, {len(os.sched_getaffinity(0))} CPUs): the rows' streams "
        f"combined by tarnvale.arrays, against decoded into Python ints and combined with "
        f"sets as before; the whole query reads its row groups of the file first"
    )
    print(f"{'query':<36}{'whole query':>14}{'before':>10}{'combine':>12}{'before':>11}"
          f"{'ratio':>8}")  # fmt: skip
    for q, r in results.items():
        b = {k: v * 1000 for k, v in r["best"].items()}
        print(
            f"{q:<36}{b['query']:>11.2f} ms{b['query before']:>7.2f} ms"
            f"{b['combine']:>9.3f} ms{b['combine before']:>8.3f} ms"
            f"{b['combine before'] / b['combine']:>7.1f}x"
        )
    print(
        f"the same queries answered on the workers, each partition on its own streams where "
        f"it lies, then joined: {times['queries on the workers'] * 1000:.0f} ms for all "
        f"{len(queries)} together, the same ids"
    )

    if args.json:
        report = {
            "docs": args.docs, "vocab": args.vocab, "words": args.words, "seed": args.seed,
            "scheduler": scheduler, "workers": workers, "partitions": partitions, "buckets": buckets,
            "terms": len(index), "postings": postings, "rows": rows,
            "stream_bytes": stream_bytes, "sizes": sizes, "times": times,
            "network": transfers, "function_pickle_bytes": function_sizes,
            "queries": results,
        }  # fmt: skip
        with open(args.json, "w") as f:
            json.dump(report, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
