"""examples/postings.py: an inverted index of encoded posting lists in SQLite."""

from __future__ import annotations

import importlib.util
import os
import re
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from tarnvale import arrays
from tarnvale.quillseq import decode_sorted_integers

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "postings.py"


@pytest.fixture(scope="module")
def postings():
    spec = importlib.util.spec_from_file_location("postings_example", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def brute_force(corpus, terms):
    return [i for i, doc in enumerate(corpus) if set(terms) <= set(doc)]


def test_index_in_sqlite_answers_and_queries(postings, tmp_path):
    corpus = postings.generate_corpus(docs=400, vocab=150, words=30, seed=5)
    assert corpus == postings.generate_corpus(docs=400, vocab=150, words=30, seed=5)
    db = tmp_path / "index.sqlite"
    postings.write_database(str(db), postings.build_index(corpus))

    with sqlite3.connect(db) as conn:
        stored = {
            t: decode_sorted_integers(b) for t, b in conn.execute("SELECT term, ids FROM postings")
        }
        freqs = dict(conn.execute("SELECT term, doc_freq FROM postings"))
        vocabulary = sorted(stored)
        assert stored == {t: brute_force(corpus, [t]) for t in {w for doc in corpus for w in doc}}
        assert freqs == {t: len(ids) for t, ids in stored.items()}

        by_freq = sorted(vocabulary, key=lambda t: -len(stored[t]))
        queries = [
            [by_freq[0]],
            [by_freq[0], by_freq[1]],
            [by_freq[0], by_freq[40], by_freq[3]],
            [by_freq[-1], by_freq[-2]],
            [by_freq[0], "nosuchword"],
            [by_freq[5].upper(), by_freq[5]],
        ]
        for terms in queries:
            assert postings.query(conn, terms) == brute_force(corpus, [t.lower() for t in terms])
    conn.close()


@pytest.fixture(scope="module")
def indexed(postings, tmp_path_factory):
    """A small synthetic corpus, its index in SQLite (open), and its terms by frequency."""
    corpus = postings.generate_corpus(docs=400, vocab=150, words=30, seed=5)
    db = tmp_path_factory.mktemp("postings") / "index.sqlite"
    postings.write_database(str(db), postings.build_index(corpus))
    conn = sqlite3.connect(db)
    terms = {w for doc in corpus for w in doc}
    by_freq = sorted(terms, key=lambda t: (-sum(t in doc for doc in corpus), t))
    yield corpus, conn, by_freq
    conn.close()


def selected(corpus, query):
    """The model: the documents whose words, as a set, satisfy one of the query's groups."""
    docs = [set(doc) for doc in corpus]
    return [i for i, doc in enumerate(docs)
            if any(set(inc) <= doc and not set(exc) & doc for inc, exc in query)]  # fmt: skip


# {n} is the n-th most frequent term of the corpus; `empty` says whether the
# answer on this corpus is empty, so that each case checks what it names.
@pytest.mark.parametrize(("text", "empty"), [
    pytest.param("{0}", False, id="one-term"),
    pytest.param("{0} {1}", False, id="and"),
    pytest.param("{0} {40} {3}", False, id="and-of-three"),
    pytest.param("{60} | {80}", False, id="or"),
    pytest.param("{0} {70} | {1} {90} | {140}", False, id="or-of-ands"),
    pytest.param("{0} -{1}", False, id="and-not"),
    pytest.param("{20} -{3} -{8}", False, id="and-not-two"),
    pytest.param("{0} -{0}", True, id="and-not-itself-empty"),
    pytest.param("{0} -{1} | {3} -{0}", False, id="or-of-and-nots"),
    pytest.param("{145} {146} {147} {148}", True, id="rare-terms-empty"),
    pytest.param("{0} nosuchword", True, id="missing-term"),
    pytest.param("nosuchword | {100}", False, id="missing-term-in-or"),
    pytest.param("{4} -nosuchword", False, id="missing-term-excluded"),
    pytest.param("nosuchword", True, id="only-a-missing-term"),
])  # fmt: skip
def test_queries_on_the_streams_match_sets(postings, indexed, text, empty):
    corpus, conn, by_freq = indexed
    q = postings.parse_query(text.format(*by_freq))
    expected = selected(corpus, q)
    assert (expected == []) is empty
    got = postings.search(conn, q)
    assert got.typecode == "i" and got.tolist() == expected
    assert postings.search_decoded(conn, q) == expected


def test_queries_decode_nothing(postings, indexed, monkeypatch):
    """The rows' streams go to the set operations as they are: no decoder runs."""
    corpus, conn, by_freq = indexed
    q = postings.parse_query(f"{by_freq[0]} {by_freq[20]} -{by_freq[1]} | {by_freq[30]}")
    expected = selected(corpus, q)

    def refuse(*args, **kwargs):
        raise AssertionError("a posting list was decoded")

    monkeypatch.setattr(postings, "decode_sorted_integers", refuse)
    monkeypatch.setattr(arrays, "decode", refuse)
    assert postings.search(conn, q).tolist() == expected
    assert postings.query(conn, [by_freq[0], by_freq[20]]) == selected(
        corpus, [([by_freq[0], by_freq[20]], [])]
    )


@pytest.mark.parametrize(("text", "query"), [
    ("cat dog", [(["cat", "dog"], [])]),
    ("Dog  cat CAT", [(["dog", "cat"], [])]),
    ("cat | dog cat", [(["cat"], []), (["dog", "cat"], [])]),
    ("cat -dog -Eel", [(["cat"], ["dog", "eel"])]),
    ("-café l'été", [(["l'été"], ["café"])]),
    ("cat | | !!", [(["cat"], [])]),
    ("", []),
])  # fmt: skip
def test_parse_query(postings, text, query):
    assert postings.parse_query(text) == query


@pytest.mark.parametrize(("text", "part"), [("-cat", "-cat"), ("cat | -dog -eel ", "-dog -eel")])
def test_a_part_of_only_excluded_terms_is_refused(postings, text, part):
    with pytest.raises(ValueError) as e:
        postings.parse_query(text)
    assert str(e.value) == f"a part of the query has only '-' terms: {part!r}"


def test_script_reports_sizes_and_queries(tmp_path):
    (tmp_path / "corpus.txt").write_text(
        "The cat sat on the mat.\nA dog and a cat.\n\nCats, dogs and the CAT's hat; the cat!\n"
    )
    db = tmp_path / "kept.sqlite"
    result = subprocess.run(
        [sys.executable, "-P", str(SCRIPT), "--corpus", "corpus.txt", "--db", str(db),
         "-q", "the cat", "-q", "cat", "-q", "dog zebra", "-q", "dog | hat", "-q", "cat -the"],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )  # fmt: skip
    assert (result.returncode, result.stderr) == (0, "")
    out = result.stdout
    assert "4 documents, 12 terms, 16 postings" in out
    sizes = dict(re.findall(r"^(SQLite, tarnvale streams|SQLite, JSON text lists"
                            r"|index as one JSON file) +([\d,]+) bytes", out, re.M))  # fmt: skip
    assert len(sizes) == 3
    assert int(sizes["SQLite, tarnvale streams"].replace(",", "")) == db.stat().st_size
    assert "query 'the AND cat': 2 documents" in out and "[0, 3]" in out
    assert "query 'cat': 3 documents" in out and "[0, 1, 3]" in out
    assert "query 'dog AND zebra': 0 documents" in out
    assert "query 'dog OR hat': 2 documents" in out and "[1, 3]" in out
    assert re.search(r"^query 'cat AND NOT the': 1 document \([\d.]+ ms; decode \+ sets "
                     r"[\d.]+ ms, [\d.]+x\) \[1\]$", out, re.M), out  # fmt: skip


def test_default_synthetic_run_is_small_enough_to_try(tmp_path):
    result = subprocess.run(
        [sys.executable, "-P", str(SCRIPT), "--docs", "300", "--vocab", "200", "--words", "30"],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )  # fmt: skip
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("corpus: synthetic (seed 1), 300 documents, 200 terms,")
    assert len(re.findall(r"^query '.+': [\d,]+ documents", result.stdout, re.M)) == 6
    assert "query 'domi AND NOT vo': " in result.stdout


def run_script(tmp_path, *args):
    return subprocess.run(
        [sys.executable, "-P", str(SCRIPT), *args],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )  # fmt: skip


@pytest.mark.parametrize(
    ("query", "hits"),
    [
        pytest.param("café", "[0, 2]", id="composed"),
        pytest.param("CAFÉ", "[0, 2]", id="upper-case"),
        pytest.param("cafe\u0301", "[0, 2]", id="decomposed-accent"),
        pytest.param("straße", "[1]", id="sharp-s"),
        pytest.param("STRASSE", "[1]", id="sharp-s-case-folded"),
        pytest.param("l'été", "[2]", id="apostrophe-inside"),
        pytest.param("naïve_test", "[3]", id="underscore-separates"),
    ],
)
def test_unicode_words_are_indexed_whole(tmp_path, query, hits):
    (tmp_path / "corpus.txt").write_text(
        "Café au lait\nDie Straße\nCafe\u0301 de l'été\nnaïve test_\n", encoding="utf-8"
    )
    result = run_script(tmp_path, "--corpus", "corpus.txt", "-q", query)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    n = hits.count(",") + 1
    assert re.search(rf"^query .+: {n} documents? .*{re.escape(hits)}$",
                     result.stdout, re.M), result.stdout  # fmt: skip


def test_words_keep_their_letters(postings):
    assert postings.words("Café, naïve; Ωmega 42x l'été _a_") == [
        "café",
        "naïve",
        "ωmega",
        "42x",
        "l'été",
        "a",
    ]


def test_output_says_what_a_result_number_is(tmp_path):
    (tmp_path / "corpus.txt").write_text("apple\n\napple pie\n")
    result = run_script(tmp_path, "--corpus", "corpus.txt", "-q", "apple")
    assert (result.returncode, result.stderr) == (0, "")
    assert "results are 0-based line numbers of corpus.txt, blank lines counted" in result.stdout
    assert "query 'apple': 2 documents" in result.stdout and "[0, 2]" in result.stdout


def test_missing_corpus_is_one_line_not_a_traceback(tmp_path):
    result = run_script(tmp_path, "--corpus", "missing.txt")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "postings.py: error: cannot read missing.txt: No such file or directory\n"
    )


@pytest.mark.parametrize(("corpus", "query", "line"), [
    ("cat\ndog\n", "cat", "query 'cat': 1 document ("),
    ("cat\ncat\n", "cat", "query 'cat': 2 documents ("),
    ("cat\ndog\n", "eel", "query 'eel': 0 documents ("),
])  # fmt: skip
def test_counts_are_in_the_singular_for_one(tmp_path, corpus, query, line):
    (tmp_path / "corpus.txt").write_text(corpus)
    result = run_script(tmp_path, "--corpus", "corpus.txt", "-q", query)
    assert (result.returncode, result.stderr) == (0, "")
    assert line in result.stdout
    one = run_script(tmp_path, "--docs", "1", "--vocab", "1", "--words", "1")
    assert one.returncode == 0
    assert "1 document, 1 term, 1 posting (" in one.stdout


def test_a_reader_that_went_away_ends_it_quietly(tmp_path):
    # As in `| head -1` once head has exited: the first write meets a pipe
    # without a reader.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = subprocess.run(
            [sys.executable, "-P", str(SCRIPT), "--docs", "300", "--vocab", "200"],
            stdout=write_end, stderr=subprocess.PIPE, cwd=tmp_path, timeout=120,
        )  # fmt: skip
    finally:
        os.close(write_end)
    assert (result.returncode, result.stderr) == (1, b"")
