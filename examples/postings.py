"""An inverted index in SQLite, one encoded posting list per term.

Builds the index of a text corpus (a deterministic synthetic one by
default, or a file of your own with one document a line), stores each
term's posting list - the sorted ids of the documents that hold it - as a
tarnvale stream in an SQLite table, and answers queries with
tarnvale.arrays' set operations straight on the streams of the rows, with
nothing decoded in between: "a b" is a AND b, "a | b c" is a OR (b AND c),
"a -b" is a AND NOT b. It prints the database's size beside the same index
stored as JSON text, and each query's time beside the way it was answered
before (decoding each list into Python ints and intersecting them with a
set).

    python examples/postings.py                       # synthetic corpus
    python examples/postings.py --docs 500 --vocab 300 --words 40
    python examples/postings.py --corpus notes.txt --query "sqlite index"
    python examples/postings.py --corpus notes.txt --query "sqlite | parquet -dask"
"""

from __future__ import annotations

import argparse
import functools
import gc
import itertools
import json
import os
import random
import re
import sqlite3
import sys
import tempfile
import time
import unicodedata
from array import array
from collections.abc import Callable, Iterable, Sequence

from tarnvale import arrays
from tarnvale.quillseq import decode_sorted_integers, encode_sorted_integers

SCHEMA = """
CREATE TABLE postings (
    term     TEXT PRIMARY KEY,
    doc_freq INTEGER NOT NULL,
    ids      BLOB NOT NULL      -- tarnvale stream (or JSON text, for comparison)
)
"""

_SYLLABLES = [c + v for c in "bdfgklmnprstvz" for v in "aeiou"]
# A word: letters and digits of any script, with apostrophes inside
# ("l'été", "cat's"); the underscore, which \w also matches, is not a letter.
_WORD = re.compile(r"[^\W_]+(?:'[^\W_]+)*")


def normalise(text: str) -> str:
    """The form words are indexed and looked up in: NFC, then case-folded.

    NFC first, so that "é" typed as "e" plus a combining accent is the same
    word as the single character "é".
    """
    return unicodedata.normalize("NFC", text).casefold()


def words(text: str) -> list[str]:
    return _WORD.findall(normalise(text))


# -- corpus --------------------------------------------------------------------


def make_vocabulary(size: int, seed: int) -> list[str]:
    """`size` distinct pseudo-words, most common first."""
    rng = random.Random(seed)
    words: list[str] = []
    seen: set[str] = set()
    while len(words) < size:
        word = "".join(rng.choice(_SYLLABLES) for _ in range(rng.randint(1, 4)))
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words


def generate_corpus(docs: int, vocab: int, words: int, seed: int = 1) -> list[list[str]]:
    """`docs` documents of about `words` words, drawn from a Zipf-like law."""
    vocabulary = make_vocabulary(vocab, seed)
    rng = random.Random(seed + 1)
    cum_weights = list(itertools.accumulate(1.0 / rank**1.07 for rank in range(1, vocab + 1)))
    corpus = []
    for _ in range(docs):
        length = rng.randint(max(1, words // 4), max(1, words * 7 // 4))
        corpus.append(rng.choices(vocabulary, cum_weights=cum_weights, k=length))
    return corpus


def read_corpus(path: str) -> list[list[str]]:
    """One document a line (blank lines too: they keep the numbering)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return [words(line) for line in f]


# -- index ---------------------------------------------------------------------


def build_index(corpus: Sequence[Iterable[str]]) -> dict[str, list[int]]:
    """{term: sorted ids of the documents (their line numbers, from 0) holding it}."""
    index: dict[str, list[int]] = {}
    for doc_id, doc in enumerate(corpus):
        for term in set(doc):
            index.setdefault(term, []).append(doc_id)
    return dict(sorted(index.items()))


def write_database(path: str, index: dict[str, list[int]], as_json: bool = False) -> None:
    """Store `index` in a new SQLite file: encoded streams, or JSON text."""
    if os.path.exists(path):
        os.remove(path)
    with sqlite3.connect(path) as conn:
        conn.execute(SCHEMA)
        rows: Iterable[tuple[str, int, str | bytes]]
        if as_json:
            rows = ((t, len(ids), json.dumps(ids, separators=(",", ":")))
                    for t, ids in index.items())  # fmt: skip
        else:
            rows = ((t, len(ids), encode_sorted_integers(ids)) for t, ids in index.items())
        conn.executemany("INSERT INTO postings VALUES (?, ?, ?)", rows)
    conn.close()
    conn = sqlite3.connect(path)
    conn.execute("VACUUM")
    conn.close()


def posting_list(conn: sqlite3.Connection, term: str) -> list[int]:
    row = conn.execute("SELECT ids FROM postings WHERE term = ?", (term,)).fetchone()
    return decode_sorted_integers(row[0]) if row else []


# -- queries -------------------------------------------------------------------

# An OR of groups, each group the terms a document must hold (at least one)
# and the terms it must not hold.
Query = list[tuple[list[str], list[str]]]


def parse_query(text: str) -> Query:
    """'a b | c -d' -> [(['a', 'b'], []), (['c'], ['d'])]: a OR of ANDs, '-' for AND NOT.

    Each word once, in the order it first comes.

    A part without words ("a |") is left out; a part of only '-' terms
    would ask for every document but some, and is refused (ValueError).
    """
    query: Query = []
    for part in text.split("|"):
        include: dict[str, None] = {}  # the words in order, each once
        exclude: dict[str, None] = {}
        for token in part.split():
            (exclude if token.startswith("-") else include).update(dict.fromkeys(words(token)))
        if include:
            query.append((list(include), list(exclude)))
        elif exclude:
            raise ValueError(f"a part of the query has only '-' terms: {part.strip()!r}")
    return query


def describe_query(query: Query) -> str:
    """The query as words: 'a AND b OR c AND NOT d'."""
    return " OR ".join(
        " AND ".join(include) + "".join(f" AND NOT {t}" for t in exclude)
        for include, exclude in query
    )


def fetch_streams(conn: sqlite3.Connection, terms: Iterable[str]) -> dict[str, bytes]:
    """{term: its stored stream} for the terms in the index, as the rows give them."""
    wanted = sorted(set(terms))
    if not wanted:
        return {}
    marks = ",".join("?" * len(wanted))
    return dict(conn.execute(f"SELECT term, ids FROM postings WHERE term IN ({marks})", wanted))


def combine(query: Query, streams: dict[str, bytes]) -> array[int]:
    """The ids that `query` selects, computed on the streams themselves.

    Each group is one intersect of its terms' streams (a term not in
    `streams` empties the group), less one difference with the streams of
    its '-' terms; the groups are joined by one union.
    """
    hits = []
    for include, exclude in query:
        if not all(t in streams for t in include):
            continue
        found = arrays.intersect(*(streams[t] for t in include))
        absent = [streams[t] for t in exclude if t in streams]
        if absent and found:
            found = arrays.difference(found, *absent)
        hits.append(found)
    if len(hits) > 1:
        return arrays.union(*hits)
    return hits[0] if hits else array("i")


def search(conn: sqlite3.Connection, query: Query) -> array[int]:
    """Ids of the documents `query` selects, in order: one SELECT, then `combine`."""
    terms = {t for include, exclude in query for t in (*include, *exclude)}
    return combine(query, fetch_streams(conn, terms))


def search_list(conn: sqlite3.Connection, query: Query) -> list[int]:
    """`search`'s answer as a list of ints, as `search_decoded` gives it."""
    return search(conn, query).tolist()


def search_decoded(conn: sqlite3.Connection, query: Query) -> list[int]:
    """The same answer as `search`, the way this example found it before: each
    posting list decoded into Python ints, the rarest term's filtered through a
    set of each other's. Kept to compare the two."""
    hits: set[int] = set()
    for include, exclude in query:
        wanted = sorted(set(include))
        marks = ",".join("?" * len(wanted))
        rows = conn.execute(
            f"SELECT term, ids FROM postings WHERE term IN ({marks}) ORDER BY doc_freq", wanted
        ).fetchall()
        if len(rows) < len(wanted):  # a term no document holds
            continue
        result = decode_sorted_integers(rows[0][1])
        for _, ids in rows[1:]:
            other = set(decode_sorted_integers(ids))
            result = [d for d in result if d in other]
            if not result:
                break
        for term in exclude:
            gone = set(posting_list(conn, term))
            result = [d for d in result if d not in gone]
        hits.update(result)
    return sorted(hits)


def query(conn: sqlite3.Connection, terms: Iterable[str]) -> list[int]:
    """Ids of the documents that hold every term, in order."""
    wanted = sorted({w for t in terms for w in words(t)})
    return search(conn, [(wanted, [])]).tolist() if wanted else []


def best_times(steps: dict[str, Callable[[], object]], repeat: int) -> dict[str, float]:
    """Best time in seconds of each step over `repeat` interleaved rounds (each round
    starts one step further on), the cyclic GC paused, each result freed off the clock."""
    names = list(steps)
    best = dict.fromkeys(names, float("inf"))
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        for round_ in range(max(1, repeat)):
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


def default_queries(index: dict[str, list[int]]) -> list[Query]:
    """AND queries over a common, a middling and a rare term, picked by frequency,
    an OR and an AND NOT."""
    by_freq = sorted(index, key=lambda t: (-len(index[t]), t))
    if len(by_freq) < 3:
        return [[(by_freq, [])]] if by_freq else []
    n = len(by_freq)
    return [
        [([by_freq[0], by_freq[1]], [])],
        [([by_freq[0], by_freq[n // 10]], [])],
        [([by_freq[2], by_freq[n // 20], by_freq[n // 5]], [])],
        [([by_freq[1], by_freq[n // 2]], [])],
        [([by_freq[n // 10]], []), ([by_freq[n // 20]], [])],
        [([by_freq[0]], [by_freq[1]])],
    ]


# -- command line --------------------------------------------------------------


def _size(n: int) -> str:
    return f"{n:>12,} bytes"


def _count(n: int, what: str) -> str:
    return f"{n:,} {what}{'' if n == 1 else 's'}"


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", metavar="FILE", help="index FILE, one document a line")
    parser.add_argument("--docs", type=int, default=20_000, help="synthetic documents (20,000)")
    parser.add_argument("--vocab", type=int, default=5_000, help="synthetic vocabulary (5,000)")
    parser.add_argument("--words", type=int, default=80, help="mean words per document (80)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the synthetic corpus")
    parser.add_argument("--db", metavar="PATH", help="keep the database at PATH")
    parser.add_argument(
        "--query", "-q", action="append", metavar="TERMS",
        help="'a b' is a AND b, 'a | b c' is a OR (b AND c), 'a -b' is a AND NOT b "
             "(repeatable; default: a few picked by frequency)",
    )  # fmt: skip
    parser.add_argument(
        "--repeat", type=int, default=5, help="rounds of each query timed (best of; 5)"
    )
    args = parser.parse_args(argv)
    try:
        asked = [parse_query(q) for q in args.query or []]
    except ValueError as e:
        parser.error(str(e))

    start = time.perf_counter()
    if args.corpus:
        try:
            corpus = read_corpus(args.corpus)
        except OSError as e:
            print(f"{parser.prog}: error: cannot read {args.corpus}: {e.strerror or e}",
                  file=sys.stderr)  # fmt: skip
            return 1
        source = args.corpus
        numbering = f"0-based line numbers of {args.corpus}, blank lines counted"
    else:
        corpus = generate_corpus(args.docs, args.vocab, args.words, args.seed)
        source = f"synthetic (seed {args.seed})"
        numbering = "0-based document numbers"
    index = build_index(corpus)
    postings = sum(len(ids) for ids in index.values())
    print(
        f"corpus: {source}, {_count(len(corpus), 'document')}, {_count(len(index), 'term')}, "
        f"{_count(postings, 'posting')} ({time.perf_counter() - start:.2f} s)"
    )

    with tempfile.TemporaryDirectory() as scratch:
        db_path = args.db or os.path.join(scratch, "index.sqlite")
        json_db_path = os.path.join(scratch, "index-json.sqlite")
        json_path = os.path.join(scratch, "index.json")

        start = time.perf_counter()
        write_database(db_path, index)
        t_db = time.perf_counter() - start
        write_database(json_db_path, index, as_json=True)
        with open(json_path, "w") as f:
            json.dump(index, f, separators=(",", ":"))

        stream_bytes = sum(len(encode_sorted_integers(ids)) for ids in index.values())
        print()
        print(f"SQLite, tarnvale streams {_size(os.path.getsize(db_path))}  ({t_db:.2f} s)")
        print(f"SQLite, JSON text lists  {_size(os.path.getsize(json_db_path))}")
        print(f"index as one JSON file   {_size(os.path.getsize(json_path))}")
        print(
            f"posting lists alone: {stream_bytes:,} bytes encoded, "
            f"{stream_bytes / max(postings, 1):.2f} bytes per posting"
        )

        queries = asked if args.query else default_queries(index)
        print()
        print(f"results are {numbering}")
        load = os.getloadavg()[0]
        print(
            f"time of a query: best of {max(1, args.repeat)} interleaved rounds, its SELECT "
            f"included, on the streams by tarnvale.arrays, then decoded into Python ints and "
            f"intersected with sets as before (load average {load:.1f}, "
            f"{len(os.sched_getaffinity(0))} CPUs)"
        )
        with sqlite3.connect(db_path) as conn:
            for q in queries:
                hits = search_list(conn, q)
                if hits != search_decoded(conn, q):
                    raise RuntimeError(f"the two ways disagree on {describe_query(q)!r}")
                times = best_times(
                    {"streams": functools.partial(search_list, conn, q),
                     "decoded": functools.partial(search_decoded, conn, q)},
                    args.repeat,
                )  # fmt: skip
                fast, slow = times["streams"] * 1000, times["decoded"] * 1000
                shown = ", ".join(map(str, hits[:8])) + (", ..." if len(hits) > 8 else "")
                print(
                    f"query {describe_query(q)!r}: {_count(len(hits), 'document')} "
                    f"({fast:.3f} ms; decode + sets {slow:.3f} ms, {slow / fast:.1f}x) [{shown}]"
                )
        conn.close()
    return 0


if __name__ == "__main__":
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, as the command line
        # does, and keep Python from complaining again when it flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    sys.exit(status)
