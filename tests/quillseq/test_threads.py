"""Many threads calling the module at once, and a second interpreter.

Calls share nothing but read-only state and two lazily filled caches; an
element's conversion can hand the interpreter to another thread in the
middle of a call. Whatever the other threads do meanwhile, each call's
result must be its own and correct.
"""

import sys
import threading
import time

import pytest
from _fault_helpers import ENC, describe, module_entries, run_fresh
from model import encode as expected_stream

from tarnvale import quillseq

enc = quillseq.encode_sorted_integers
dec = quillseq.decode_sorted_integers

THREADS = 8
ROUNDS = 150


class Yields:
    """An element whose conversion lets other threads run first."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        time.sleep(0)
        return self.value


@pytest.fixture
def busy_switching():
    """Hand the interpreter from thread to thread as often as it will go."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(work, count=THREADS):
    """Run work(index) in `count` threads started together; returns the
    exceptions they raised."""
    errors = []
    start = threading.Barrier(count)

    def body(index):
        start.wait()
        try:
            work(index)
        except BaseException as exc:  # collected, reported by the caller
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def one_threads_calls(index):
    """Encodes and decodes data of its own, on the fast and the converting
    paths and on failing paths, checking every outcome."""
    base = 1000 * index
    for r in range(ROUNDS):
        values = [base + r + 7 * k for k in range(40)]
        stream = expected_stream(values)
        assert enc(values) == stream
        assert dec(stream) == values
        long_values = list(range(base, base + 3 * 700, 3))
        assert dec(enc(long_values)) == long_values
        mixed = [Yields(values[0])] + values[1:20] + [Yields(values[20]), float(values[21])]
        assert enc(mixed) == expected_stream(values[:22])
        with pytest.raises(OverflowError) as info:
            enc([Yields(base), base + 1, 2**31 + r])
        assert str(info.value) == "value too large to convert to int"
        assert module_entries(info.value)[0] == (ENC, 76)
        with pytest.raises(ValueError) as info:
            dec(stream + b"\x80")
        assert len(module_entries(info.value)) == 3
        with pytest.raises(OverflowError):
            dec(stream + b"\xff\xff\xff\xff\x0f")


def test_threads_calling_at_once(busy_switching):
    assert run_threads(one_threads_calls) == []


def test_shared_list_rewritten_by_other_threads(busy_switching):
    # Writers keep putting new, equal elements in the list while readers
    # encode it; each replaced element is released at once, while a reader
    # may be in the middle of converting it. Every result is the same.
    values = [100 + 3 * k for k in range(30)]
    shared = [Yields(v) for v in values]
    stream = expected_stream(values)
    stop = threading.Event()

    def work(index):
        if index % 2:
            k = index
            while not stop.is_set():
                k = (k + 7) % len(values)
                shared[k] = Yields(values[k])
        else:
            try:
                for _ in range(ROUNDS):
                    assert enc(shared) == stream
            finally:
                stop.set()

    assert run_threads(work) == []


SUBINTERPRETER = """
import threading
import _testcapi
import tarnvale.quillseq as qs

# A legacy sub-interpreter (shared GIL, no extension check), so that the
# module's own refusal is reached on every version.
def imports_there():
    assert _testcapi.run_in_subinterp('''if True:
        for attempt in range(2):
            try:
                import tarnvale.quillseq
            except ImportError as exc:
                print(type(exc).__name__, exc, flush=True)
            else:
                print("imported", flush=True)
    ''') == 0

results = []
def works_here():
    for i in range(2000):
        results.append(qs.decode_sorted_integers(qs.encode_sorted_integers([i, i + 1])) == [i, i + 1])

threads = [threading.Thread(target=works_here) for _ in range(3)]
threads.append(threading.Thread(target=imports_there))
for t in threads:
    t.start()
for t in threads:
    t.join()
imports_there()
print(all(results) and len(results) == 6000)
print(qs.decode_sorted_integers(qs.encode_sorted_integers([3, 9, 400])))
"""

REFUSED = (
    "ImportError Interpreter change detected - this module can only be loaded "
    "into one interpreter per process."
)


def test_second_interpreter_refused_while_threads_use_the_first(tmp_path):
    proc = run_fresh(SUBINTERPRETER, cwd=tmp_path)
    assert proc.returncode == 0, describe(proc)
    assert proc.stdout.splitlines() == [REFUSED] * 4 + ["True", "[3, 9, 400]"]
