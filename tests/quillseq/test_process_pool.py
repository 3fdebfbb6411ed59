"""The codec functions as task functions of a process pool.

They pickle by reference (module and name), so a spawned worker imports
tarnvale.quillseq itself and runs the same functions.  Spawned workers take
over the parent's sys.path, which under ``python -P`` leaves out the current
directory: they import the installed package, not the source tree.
"""

from __future__ import annotations

import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor
from importlib.util import find_spec
from pathlib import Path

import pytest

from tarnvale.quillseq import decode_sorted_integers, encode_sorted_integers

SOURCE_PACKAGE = Path(__file__).resolve().parents[2] / "tarnvale"


@pytest.fixture(scope="module")
def pool():
    with ProcessPoolExecutor(
        max_workers=2, mp_context=multiprocessing.get_context("spawn")
    ) as executor:
        yield executor


@pytest.mark.parametrize("function", [encode_sorted_integers, decode_sorted_integers])
def test_functions_pickle_by_reference(function):
    data = pickle.dumps(function)
    assert b"tarnvale.quillseq" in data and function.__name__.encode() in data
    assert pickle.loads(data) is function


def test_workers_import_the_installed_extension(pool):
    origin = pool.submit(find_spec, "tarnvale.quillseq").result(timeout=120).origin
    assert origin == find_spec("tarnvale.quillseq").origin
    assert SOURCE_PACKAGE not in Path(origin).parents


def test_map_encode_and_decode_over_chunks(pool):
    chunks = [
        [],
        [0],
        list(range(0, 3000, 3)),
        [2**31 - 1],
        list(range(10**6, 10**6 + 50_000)),
        [7 * i * i for i in range(2000)],
    ]
    streams = list(pool.map(encode_sorted_integers, chunks, timeout=120))
    assert streams == [encode_sorted_integers(chunk) for chunk in chunks]
    assert list(pool.map(decode_sorted_integers, streams, timeout=120)) == chunks


def test_worker_errors_come_back_as_the_same_exceptions(pool):
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        pool.submit(encode_sorted_integers, [2**31]).result(timeout=120)
    with pytest.raises(ValueError, match=r"^Incomplete varint encountered\.$"):
        pool.submit(decode_sorted_integers, b"\x80").result(timeout=120)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        pool.submit(decode_sorted_integers, encode_sorted_integers([5, 3])).result(timeout=120)
