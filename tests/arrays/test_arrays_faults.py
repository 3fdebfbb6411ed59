"""tarnvale.arrays under stress: threads, buffers held while the GIL is
released, repeated calls, allocation failures, and a stream of more than
2**31 bytes."""

import array
import gc
import json
import sys
import threading
import tracemalloc

import numpy as np
import pytest
from _fault_helpers import describe, filled_bytes, run_fresh

from tarnvale import arrays, quillseq

enc = quillseq.encode_sorted_integers


# ---------------------------------------------------------------------------
# Threads


def stream_of(seed, n):
    rng = np.random.default_rng(seed)
    values = np.cumsum(rng.integers(1, 300, n), dtype=np.int64).astype(np.int32)
    return values, arrays.encode(values)


def test_threads_decoding_in_parallel_get_what_one_thread_gets():
    inputs = [stream_of(seed, 200_000) for seed in range(4)]
    kinds = [bytes, bytearray, lambda d: np.frombuffer(d, np.uint8), memoryview]
    expected = [arrays.decode(data) for _, data in inputs]
    failures = []

    def work(i):
        values, data = inputs[i]
        arg = kinds[i](data)
        out = np.zeros(len(values), dtype=np.int64)
        for _ in range(5):
            if arrays.decode(arg) != expected[i]:
                failures.append((i, "decode"))
            if arrays.decode(arg, out=out) != len(values) or not (out == values).all():
                failures.append((i, "decode out="))
            if arrays.encode(values) != data:
                failures.append((i, "encode"))
            if arrays.count(arg) != len(values):
                failures.append((i, "count"))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


LONG_VARINT = b"\x81" + b"\x80" * (48 * 2**20) + b"\x00"  # one value, 48 MiB


def resize_while_running(make, tries=20):
    """Runs a call in a thread while this one calls `resize(k)` (k = 0, 1,
    ...) until the call ends; the resize must be refused with BufferError
    while the call holds the export. `make()` gives (call, resize) on a
    fresh object. A call can end before this thread first runs (under load,
    on few CPUs), which says nothing either way: such a try is made again,
    and only a call that lets no resize be refused in all `tries` fails.
    Gives ([the call's result], the number of resizes that landed before
    it) of the try that saw the refusal."""
    for _ in range(tries):
        call, resize = make()
        started = threading.Event()
        result = []

        def work():
            started.set()
            result.append(call())

        t = threading.Thread(target=work)
        t.start()
        started.wait()
        appended = 0
        refused = False
        while t.is_alive():
            try:
                resize(appended)
            except BufferError:
                refused = True
                break
            appended += 1
        t.join()
        if refused:
            return result, appended
    pytest.fail(f"no resize was refused while the call ran, in {tries} tries")


@pytest.mark.parametrize(
    "call",
    [
        lambda buf: arrays.decode(buf).tolist(),
        lambda buf: arrays.count(buf),
        lambda buf: (arrays.decode(buf, out=np.zeros(len(buf), np.int32)),),
    ],
    ids=["decode", "count", "decode-out"],
)
def test_a_bytearray_being_read_cannot_be_resized(call):
    # The call holds the export for its whole length, and releases the GIL
    # while it reads: this thread runs meanwhile and its resize is refused.
    def make():
        buf = bytearray(LONG_VARINT)
        return (lambda: call(buf)), (lambda k: buf.append(0))

    # one more value, equal to the last, for every append that lands first
    result, appended = resize_while_running(make)
    n = 1 + appended
    assert result == [[1] * n] or result == [n] or result == [(n,)]


def test_an_array_being_encoded_cannot_be_resized():
    def make():
        values = array.array("i", range(0, 3 * 10**7, 3))
        return (lambda: arrays.encode(values)), (lambda k: values.append(3 * 10**7 + k))

    result, appended = resize_while_running(make)
    assert len(result) == 1 and result[0] == b"\x00" + b"\x03" * (10**7 - 1 + appended)


def test_a_buffer_written_to_during_a_call_gives_an_answer_or_an_error():
    # A writer that changes a numpy stream while it is decoded can give a
    # wrong answer, but never a write beyond the result: with the stream
    # flipping between one long varint and many short ones, every outcome
    # is a result of at most the larger count, or RuntimeError.
    data = np.zeros(2**20, dtype=np.uint8)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            data[:-1] = 0x80
            data[:-1] = 0x01

    t = threading.Thread(target=writer)
    t.start()
    outcomes = set()
    try:
        for _ in range(30):
            try:
                n = len(arrays.decode(data))
            except RuntimeError as exc:
                assert str(exc) == "decode(): the buffer changed while it was being read"
                outcomes.add("changed")
            else:
                assert 1 <= n <= len(data)
                outcomes.add("decoded")
    finally:
        stop.set()
        t.join()
    assert outcomes


def test_a_stream_written_to_during_a_decode_into_out_never_writes_past_its_count():
    # The same flipping stream decoded into out=: every outcome is a count of
    # at most the stream's length or RuntimeError, and out's items past the
    # stream's length (more than any count the scan can find) stay as they
    # were. Also with the stream in out's own memory, where it is copied.
    # (The writer keeps the last byte 0x01 and writes only 0x80 and 0x01: no
    # stream it makes ends inside a varint or holds a number too large.)
    size = 2**20
    out = np.full(size + 64, -7, dtype=np.int32)
    shared = np.zeros(size // 4 + size + 64, dtype=np.int32)
    streams = {"apart": np.zeros(size, dtype=np.uint8), "inside-out": shared.view(np.uint8)[:size]}
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            for data in streams.values():
                data[:-1] = 0x80
                data[-1] = 0x01
                data[:-1] = 0x01

    t = threading.Thread(target=writer)
    t.start()
    try:
        for name, target in (("apart", out), ("inside-out", shared)):
            for _ in range(20):
                # In place, the last call's values lie over the stream: a
                # clean one each time, which the writer then flips.
                streams[name][:] = 0x01
                try:
                    n = arrays.decode(streams[name], out=target)
                except RuntimeError as exc:
                    assert str(exc) == "decode(): the buffer changed while it was being read"
                else:
                    assert 1 <= n <= size
                assert (target[size : size + 64] == (-7 if name == "apart" else 0)).all(), name
    finally:
        stop.set()
        t.join()


# ---------------------------------------------------------------------------
# Repeated calls hold nothing

ROUNDS = 2000
WARM_UP = 200
NOISE = 20


def fresh(i, n=8):
    return array.array("i", range(1000 + i, 1000 + i + n * 300, 300))


_LONG = array.array("q", range(9000 + 256))


def long_q(i):
    """A new array of 9000 consecutive values from i % 256 on (copied in C from
    a template: building it from a range each call would cost more than the
    call under test)."""
    return _LONG[i % 256 : i % 256 + 9000]


CALLS = {
    "encode": (lambda i: arrays.encode(fresh(i)), None),
    "encode-start": (lambda i: arrays.encode(fresh(i), start=i), None),
    "encode-strided": (lambda i: arrays.encode(memoryview(fresh(i, 40))[::3]), None),
    "encode-int64-long": (lambda i: arrays.encode(long_q(i)), None),
    "encode-overflow": (lambda i: arrays.encode(array.array("q", [i, 2**40 + i])), OverflowError),
    "encode-list": (lambda i: arrays.encode(list(fresh(i))), TypeError),
    "encode-float": (lambda i: arrays.encode(array.array("d", [i])), TypeError),
    "encode-2d": (lambda i: arrays.encode(memoryview(bytes(8)).cast("i", (1, 2))), TypeError),
    "encode-bad-start": (lambda i: arrays.encode(fresh(i), start=2**40 + i), OverflowError),
    "encode-bad-keyword": (lambda i: arrays.encode(fresh(i), **{f"k{i % 5}": i}), TypeError),
    "decode": (lambda i: arrays.decode(enc(list(fresh(i)))), None),
    "decode-bytearray": (lambda i: arrays.decode(bytearray(enc(list(fresh(i))))), None),
    "decode-long-bytearray": (lambda i: arrays.decode(bytearray(b"\x01" * (5000 + i))), None),
    "decode-out": (
        lambda i: arrays.decode(enc(list(fresh(i))), out=array.array("q", [0] * 9)),
        None,
    ),
    "decode-start": (lambda i: arrays.decode(enc(list(fresh(i))), start=-i), None),
    "decode-incomplete": (lambda i: arrays.decode(enc(list(fresh(i))) + b"\x80"), ValueError),
    "decode-too-large": (
        lambda i: arrays.decode(enc(list(fresh(i))) + b"\xff\xff\xff\xff\x0f"),
        OverflowError,
    ),
    "decode-out-too-small": (
        lambda i: arrays.decode(enc(list(fresh(i))), out=array.array("i", [0] * 2)),
        ValueError,
    ),
    "decode-out-wrong-type": (
        lambda i: arrays.decode(enc(list(fresh(i))), out=array.array("H", [0] * 9)),
        TypeError,
    ),
    "decode-wrong-type": (lambda i: arrays.decode(str(i)), TypeError),
    "decode-strided": (lambda i: arrays.decode(memoryview(bytes(8 + i % 3))[::2]), TypeError),
    "count": (lambda i: arrays.count(bytearray(enc(list(fresh(i))))), None),
    "count-incomplete": (lambda i: arrays.count(b"\x01" * i + b"\x80"), ValueError),
    "intersect": (lambda i: arrays.intersect(fresh(i), enc(list(fresh(i + 300)))), None),
    "intersect-many-long": (
        lambda i: arrays.intersect(long_q(i), bytearray(b"\x01" * (5000 + i)), fresh(i)),
        None,
    ),
    "union-many-long": (
        lambda i: arrays.union(long_q(i), bytearray(b"\x01" * (5000 + i)), fresh(i)),
        None,
    ),
    "difference-many-long": (
        lambda i: arrays.difference(long_q(i), bytearray(b"\x01" * (5000 + i)), fresh(i)),
        None,
    ),
    "union-stream": (lambda i: arrays.union(fresh(i), fresh(i + 1), as_stream=True), None),
    "union-out": (
        lambda i: arrays.union(fresh(i), fresh(i + 1), out=array.array("q", [0] * 16)),
        None,
    ),
    "union-count": (lambda i: arrays.union_count(fresh(i), enc(list(fresh(i)))), None),
    "union-out-too-small": (
        lambda i: arrays.union(fresh(i), fresh(i + 1), out=array.array("i", [0] * 2)),
        ValueError,
    ),
    "difference-unsorted": (lambda i: arrays.difference(fresh(i), fresh(i)[::-1]), ValueError),
    "intersect-incomplete": (lambda i: arrays.intersect(fresh(i), b"\x01\x80"), ValueError),
    "intersect-too-large": (
        lambda i: arrays.intersect(b"\x01\xff\xff\xff\xff\x0f", fresh(i)),
        OverflowError,
    ),
    "union-wrong-type": (lambda i: arrays.union(fresh(i), [i]), TypeError),
    "union-bad-keyword": (lambda i: arrays.union(fresh(i), **{f"k{i % 5}": i}), TypeError),
}


def call_quietly(call, i, raises):
    if raises is None:
        call(i)
    else:
        with pytest.raises(raises):
            call(i)


@pytest.mark.parametrize("name", CALLS)
def test_repeated_calls_hold_nothing(name):
    call, raises = CALLS[name]
    for i in range(WARM_UP):
        call_quietly(call, i, raises)
    gc.collect()
    before = sys.getallocatedblocks()
    for i in range(WARM_UP, WARM_UP + ROUNDS):
        call_quietly(call, i, raises)
    gc.collect()
    growth = sys.getallocatedblocks() - before
    assert growth < NOISE, f"{growth} blocks more after {ROUNDS} calls"


def test_exports_are_released_on_every_path():
    # A bytearray can be resized again after each call, whatever it raised.
    buf = bytearray(enc([1, 2, 3]))
    out = array.array("i", [0])
    bad_out = array.array("H", [0] * 4)
    for call, raises in [
        (lambda: arrays.decode(buf), None),
        (lambda: arrays.decode(buf, out=out), ValueError),
        (lambda: arrays.decode(buf, out=bad_out), TypeError),
        (lambda: arrays.decode(buf, start=2**40), OverflowError),
        (lambda: arrays.count(buf), None),
        (lambda: arrays.encode(memoryview(buf)), None),
        (lambda: arrays.encode(memoryview(buf), start=None), TypeError),
    ]:
        if raises is None:
            call()
        else:
            with pytest.raises(raises):
                call()
        buf.append(5)
        buf.pop()
        out.append(0)
        out.pop()
        bad_out.append(0)
        bad_out.pop()


@pytest.mark.parametrize(
    "call, raises",
    [
        (lambda i: arrays.union(b"\x01" * (200_000 + i), b"\x02" * 1000, as_stream=True), None),
        # out of order after many blocks were encoded
        (
            lambda i: arrays.union(
                b"\x01" * (60_000 + i) + b"\xff\xff\xff\xff\x07", b"\x01" * 99, as_stream=True
            ),
            ValueError,
        ),
    ],
    ids=["long", "unsorted-late"],
)
def test_stream_results_hold_no_memory_after_the_call(call, raises):
    # A stream result's buffer comes from the raw allocator, which
    # sys.getallocatedblocks() does not see: tracemalloc does.
    tracemalloc.start()
    try:
        for i in range(3):
            call_quietly(call, i, raises)
        before = tracemalloc.get_traced_memory()[0]
        for i in range(3, 23):
            call_quietly(call, i, raises)
        growth = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert growth < 4096, f"{growth} bytes more after 20 calls"


# ---------------------------------------------------------------------------
# Allocation failures

SWEEP = """
import array, gc, json, sys
import _testcapi
from tarnvale import arrays

def outcome(out):
    if isinstance(out, BaseException):
        return ["raise", type(out).__name__, str(out)]
    return ["return", type(out).__name__, repr(out)]

def trial(call, start, stop):
    sys._getframe()
    _testcapi.set_nomemory(start, stop)
    try:
        out = call()
    except BaseException as exc:
        out = exc
        # On 3.12+ CPython raises its one preallocated MemoryError when memory
        # runs out; its traceback would carry this raise's frames on to the next.
        exc.__traceback__ = None
    try:
        bytes(64)
    except MemoryError:
        clean = False
    else:
        clean = True
    _testcapi.remove_mem_hooks()
    return out, clean

def sweep(make_call, limit=3000):
    gc.disable()
    call, watched = make_call()
    expected = outcome(trial(call, 10**9, 0)[0])
    for _ in range(2):
        trial(make_call()[0], 10**9, 0)
    violations, memory_errors, k = [], 0, 0
    def check(where, out, watched, before):
        nonlocal memory_errors
        if type(out) is MemoryError:
            memory_errors += 1
            if watched is not None and list(watched) != before:
                violations.append(where + ": out changed on MemoryError")
        elif outcome(out) != expected:
            violations.append(f"{where}: {outcome(out)} instead of {expected}")
    while True:
        call, watched = make_call()
        before = list(watched) if watched is not None else None
        out, clean = trial(call, k, 0)
        check(f"from k={k}", out, watched, before)
        del out
        if clean:
            break
        k += 1
        if k > limit:
            violations.append("still allocating")
            break
    allocations = k - 1
    def single_round():
        for k in range(allocations):
            call, watched = make_call()
            before = list(watched) if watched is not None else None
            out, _ = trial(call, k, k + 1)
            check(f"single k={k}", out, watched, before)
            del out
    single_round()
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(3):
        single_round()
    gc.collect()
    return {"expected": expected, "allocations": allocations, "memory_errors": memory_errors,
            "growth": sys.getallocatedblocks() - blocks, "violations": violations}
"""

# (expression making (call, watched buffer or None), whether it allocates)
SWEEPS = {
    "encode": "(lambda: arrays.encode(array.array('i', [3, 300, 70000])), None)",
    "encode-empty": "(lambda: arrays.encode(array.array('i')), None)",
    "encode-overflow": "(lambda: arrays.encode(array.array('q', [1, 2**40])), None)",
    "encode-list": "(lambda: arrays.encode([1, 2]), None)",
    "encode-start": "(lambda: arrays.encode(array.array('i', [5]), start=3), None)",
    "encode-big-start": "(lambda: arrays.encode(array.array('i', [5]), start=2**40), None)",
    "decode": "(lambda: arrays.decode(b'\\x03\\xa9\\x02\\x01'), None)",
    "decode-empty": "(lambda: arrays.decode(b''), None)",
    "decode-bytearray": "(lambda: arrays.decode(bytearray(b'\\x03' * 5000)), None)",
    "decode-start": "(lambda: arrays.decode(b'\\x03', start=-7), None)",
    "decode-incomplete": "(lambda: arrays.decode(b'\\x03\\x80'), None)",
    "decode-too-large": "(lambda: arrays.decode(b'\\x03\\xff\\xff\\xff\\xff\\x0f'), None)",
    "decode-out": "(lambda o=array.array('q', [-1] * 4): (lambda: arrays.decode(b'\\x03\\x04', "
    "out=o), o))()",
    "decode-out-too-small": "(lambda o=array.array('i', [-1]): (lambda: arrays.decode("
    "b'\\x03\\x04', out=o), o))()",
    # the stream in out's own memory: out must stay as it was when the copy
    # of the stream cannot be made
    "decode-out-in-place": "(lambda o=array.array('i', [0] * 100): (lambda m=memoryview(o)"
    ".cast('B'): (m.__setitem__(slice(0, 80), b'\\x01' * 80), "
    "(lambda: arrays.decode(m[:80], out=o), o))[1])())()",
    "decode-out-wrong": "(lambda: arrays.decode(b'\\x03', out=array.array('d', [0.0])), None)",
    "count": "(lambda: arrays.count(bytearray(b'\\x03\\x04')), None)",
    "count-incomplete": "(lambda: arrays.count(b'\\x83'), None)",
    "intersect": "(lambda: arrays.intersect(b'\\x03\\x01', array.array('q', [3, 4, 9])), None)",
    "intersect-many": "(lambda: arrays.intersect(b'\\x03\\x01', array.array('h', [3, 4]), "
    "bytearray(b'\\x04'), b'\\x04'), None)",
    "union-many": "(lambda: arrays.union(b'\\x03\\x01', array.array('h', [3, 5]), "
    "bytearray(b'\\x04')), None)",
    "difference-many": "(lambda: arrays.difference(b'\\x03\\x01\\x01', array.array('h', [3]), "
    "bytearray(b'\\x05')), None)",
    "union-stream": "(lambda: arrays.union(b'\\x03', array.array('i', [7]), as_stream=True), None)",
    # a result of more than a megabyte: its buffer grows, then is cut as
    # it is joined into bytes
    "union-stream-long": "(lambda: arrays.union(b'\\x02' * 600000, b'\\x01' * 1200000, "
    "as_stream=True), None)",
    "union-count": "(lambda: arrays.union_count(b'\\x03', array.array('i', [7])), None)",
    "union-unsorted": "(lambda: arrays.union(b'\\x03', array.array('i', [7, 1])), None)",
    "union-incomplete": "(lambda: arrays.union(b'\\x03', b'\\x83'), None)",
    "union-out": "(lambda o=array.array('q', [-1] * 4): (lambda: arrays.union(b'\\x03\\x04', "
    "array.array('i', [1]), out=o), o))()",
    "union-out-too-small": "(lambda o=array.array('i', [-1]): (lambda: arrays.union("
    "b'\\x03\\x04', out=o), o))()",
    "union-out-wrong": "(lambda: arrays.union(b'\\x03', out=array.array('d', [0.0])), None)",
}
# (small ints and the empty bytes are shared objects)
MAY_NOT_ALLOCATE = {"encode-empty", "count", "decode-out"}


@pytest.mark.parametrize("name", SWEEPS)
def test_every_allocation_may_fail(name, tmp_path):
    code = SWEEP + f"\nprint(json.dumps(sweep(lambda: {SWEEPS[name]})))\n"
    proc = run_fresh(code, cwd=tmp_path, env={"PYTHONMALLOC": "debug"})
    assert proc.returncode == 0, describe(proc)
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report["violations"] == []
    assert report["expected"][1] != "SystemError"
    if name not in MAY_NOT_ALLOCATE:
        assert report["memory_errors"] > 0, report
    assert report["growth"] < 3, report


# ---------------------------------------------------------------------------
# A stream of more than 2**31 bytes


@pytest.fixture  # one test's, freed with it (big-memory tests run one at a time)
def huge_buffer():
    n = 2**31 + 16
    buf = bytearray(b"\x80") * n
    buf[0] = 0x81
    buf[-10:] = b"\x00\x02\x03\x04" + b"\x80\x80\x80\x80\x08" + b"\x05"
    yield buf
    del buf


def test_stream_of_more_than_two_gibibytes(huge_buffer):
    # The long varint reads as 1; the one at the end is 2**31 after 1+2+3+4.
    buf = huge_buffer
    tail = len(buf) - 6
    message = (
        "value too large to convert to int: the stored number at byte offset "
        f"{tail} is 2**31 or more"
    )
    assert arrays.count(buf) == 6
    with pytest.raises(OverflowError) as info:
        arrays.decode(buf)
    assert str(info.value) == message
    buf[tail + 4] = 0x00  # now 0, after 10
    assert arrays.decode(buf).tolist() == [1, 3, 6, 10, 10, 15]
    out = np.zeros(6, dtype=np.int64)
    assert arrays.decode(buf, out=out) == 6 and out.tolist() == [1, 3, 6, 10, 10, 15]
    # The same as bytes: no export, the core reads the whole stream in one go.
    # (The buffer goes first, so that the two never take 4 GiB together.)
    n, head, end = len(buf), bytes(buf[:1]), bytes(buf[-10:])
    buf.clear()
    data = filled_bytes(n, 0x80, head, end)
    try:
        assert arrays.count(data) == 6
        assert arrays.decode(data, start=-1).tolist() == [0, 2, 5, 9, 9, 14]
    finally:
        del data
