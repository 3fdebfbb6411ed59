"""An inverted index in SQLite, one encoded posting list per term.

Builds the index of a text corpus (a deterministic synthetic one by
default, or a file of your own with one document a line), stores each
term's posting list - the sorted ids of the documents that hold it - as a
tarnvale stream in an SQLite table, and answers AND queries by decoding and
intersecting posting lists. It prints the database's size beside the same
index stored as JSON text.

    python examples/postings.py                       # synthetic corpus
    python examples/postings.py --docs 500 --vocab 300 --words 40
    python examples/postings.py --corpus notes.txt --query "sqlite index"
"""

from __future__ import annotations

import argparse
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
from collections.abc import Iterable, Sequence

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


def query(conn: sqlite3.Connection, terms: Iterable[str]) -> list[int]:
    """Ids of the documents that hold every term, in order."""
    wanted = sorted({w for t in terms for w in words(t)})
    if not wanted:
        return []
    marks = ",".join("?" * len(wanted))
    rows = conn.execute(
        f"SELECT term, ids FROM postings WHERE term IN ({marks}) ORDER BY doc_freq", wanted
    ).fetchall()
    if len(rows) < len(wanted):  # a term no document holds
        return []
    result = decode_sorted_integers(rows[0][1])
    for _, ids in rows[1:]:
        other = set(decode_sorted_integers(ids))
        result = [d for d in result if d in other]
        if not result:
            break
    return result


def default_queries(index: dict[str, list[int]], count: int = 4) -> list[list[str]]:
    """Queries over a common, a middling and a rare term, picked by frequency."""
    by_freq = sorted(index, key=lambda t: (-len(index[t]), t))
    if len(by_freq) < 3:
        return [by_freq] if by_freq else []
    n = len(by_freq)
    picks = [
        [by_freq[0], by_freq[1]],
        [by_freq[0], by_freq[n // 10]],
        [by_freq[2], by_freq[n // 20], by_freq[n // 5]],
        [by_freq[1], by_freq[n // 2]],
    ]
    return picks[:count]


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
        help="AND query, e.g. 'foo bar' (repeatable; default: a few picked by frequency)",
    )  # fmt: skip
    args = parser.parse_args(argv)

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

        queries = [words(q) for q in args.query] if args.query else default_queries(index)
        print()
        print(f"results are {numbering}")
        with sqlite3.connect(db_path) as conn:
            for terms in queries:
                start = time.perf_counter()
                hits = query(conn, terms)
                elapsed = (time.perf_counter() - start) * 1000
                shown = ", ".join(map(str, hits[:8])) + (", ..." if len(hits) > 8 else "")
                print(
                    f"query {' AND '.join(terms)!r}: {_count(len(hits), 'document')} "
                    f"({elapsed:.1f} ms) [{shown}]"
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
