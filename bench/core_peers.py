"""The stream kernels beside pyfastpfor, on the same arrays, in one process.

The kernels are reached through ctypes (bench/core_shim.cpp, built by
`make bench-core`); a ctypes call costs about a microsecond, which is
noise at 10^6 values and about 0.1 ns/value at 10^4. pyfastpfor is run as a
peer only: `maskedvbyte` encode after `delta1` (on a scratch copy, since
delta1 works in place; the copy is timed on its own line too) and decode
followed by `prefixSum1`. Prints ns per value, best of several rounds, and
the ratio of each kernel to its pyfastpfor counterpart.

Usage: python bench/core_peers.py build/core_shim.so
"""

import ctypes
import sys
import time

import numpy as np
import pyfastpfor


def best_ns_per_value(n, call, rounds=15):
    reps = 3 if n >= 100_000 else 300
    call()
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        for _ in range(reps):
            call()
        best = min(best, (time.perf_counter_ns() - t0) / (reps * n))
    return best


def make_set(n, max_gap, seed):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.integers(1, max_gap + 1, n, dtype=np.int64)).astype(np.int32)


def main(shim_path):
    lib = ctypes.CDLL(shim_path)
    u8p, i32p = ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_int32)
    lib.tv_decode32.argtypes = [
        u8p,
        ctypes.c_size_t,
        ctypes.c_int32,
        i32p,
        ctypes.POINTER(ctypes.c_size_t),
    ]
    lib.tv_decode32.restype = ctypes.c_size_t
    lib.tv_count.argtypes = [u8p, ctypes.c_size_t]
    lib.tv_count.restype = ctypes.c_size_t
    lib.tv_encoded_size.argtypes = [i32p, ctypes.c_size_t, ctypes.c_int32]
    lib.tv_encoded_size.restype = ctypes.c_size_t
    lib.tv_size_and_encode.argtypes = [i32p, ctypes.c_size_t, ctypes.c_int32, u8p]
    lib.tv_size_and_encode.restype = ctypes.c_size_t
    lib.tv_path_name.restype = ctypes.c_char_p
    # The core's list of paths is best first; they run from scalar up.
    paths = [p for p in reversed(range(lib.tv_path_count())) if lib.tv_path_supported(p)]

    codec = pyfastpfor.getCodec("maskedvbyte")
    sets = [("a", 1_000_000, 16, 1), ("b", 1_000_000, 4294, 2), ("c", 10_000, 4294, 3)]
    print("ns per value, best of 15 rounds")
    print(f"{'set':<4} {'kernel':<34} {'ns/value':>9} {'vs peer':>8}")
    for name, n, max_gap, seed in sets:
        values = make_set(n, max_gap, seed)
        uvalues = values.view(np.uint32)
        size = lib.tv_encoded_size(values.ctypes.data_as(i32p), n, 0)
        stream = np.zeros(size, dtype=np.uint8)
        lib.tv_size_and_encode(values.ctypes.data_as(i32p), n, 0, stream.ctypes.data_as(u8p))
        out = np.zeros(n, dtype=np.int32)
        off = ctypes.c_size_t(0)

        # The peer.
        scratch = np.zeros(n, dtype=np.uint32)
        packed = np.zeros(2 * n + 1024, dtype=np.uint32)
        np.copyto(scratch, uvalues)
        pyfastpfor.delta1(scratch, n)
        packed_len = codec.encodeArray(scratch, n, packed, len(packed))
        peer_out = np.zeros(n + 1024, dtype=np.uint32)

        def peer_decode():
            codec.decodeArray(packed, packed_len, peer_out, n)
            pyfastpfor.prefixSum1(peer_out, n)

        def peer_encode():
            np.copyto(scratch, uvalues)
            pyfastpfor.delta1(scratch, n)
            codec.encodeArray(scratch, n, packed, len(packed))

        peer_dec = best_ns_per_value(n, peer_decode)
        assert np.array_equal(peer_out[:n], uvalues), "peer decode differs"
        peer_enc = best_ns_per_value(n, peer_encode)
        copy = best_ns_per_value(n, lambda: np.copyto(scratch, uvalues))
        print(f"{name:<4} {'pyfastpfor maskedvbyte+prefixSum1':<34} {peer_dec:9.3f}")
        print(f"{name:<4} {'pyfastpfor copy+delta1+maskedvbyte':<34} {peer_enc:9.3f}")
        print(f"{name:<4} {'  (of which the copy)':<34} {copy:9.3f}")
        print(
            f"{name:<4} {'stream bytes/value (ours; peer)':<34} {size / n:9.3f} {4 * packed_len / n:8.3f}"
        )

        sp, op = stream.ctypes.data_as(u8p), out.ctypes.data_as(i32p)
        vp = values.ctypes.data_as(i32p)
        encoded = np.zeros(size + 64, dtype=np.uint8)
        ep = encoded.ctypes.data_as(u8p)
        for p in paths:
            lib.tv_select_path(p)
            pname = lib.tv_path_name(p).decode()
            dec = best_ns_per_value(n, lambda: lib.tv_decode32(sp, size, 0, op, ctypes.byref(off)))
            assert np.array_equal(out, values), f"{pname} decode differs"
            enc = best_ns_per_value(n, lambda: lib.tv_size_and_encode(vp, n, 0, ep))
            assert np.array_equal(encoded[:size], stream), f"{pname} encode differs"
            cnt = best_ns_per_value(n, lambda: lib.tv_count(sp, size))
            print(f"{name:<4} {pname + ' decode':<34} {dec:9.3f} {dec / peer_dec:7.2f}x")
            print(
                f"{name:<4} {pname + ' encoded_size+encode':<34} {enc:9.3f} {enc / peer_enc:7.2f}x"
            )
            print(f"{name:<4} {pname + ' count (vs own decode)':<34} {cnt:9.3f} {cnt / dec:7.2f}x")


if __name__ == "__main__":
    main(sys.argv[1])
