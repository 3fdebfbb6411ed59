// Internal to the core: the table of kernels one path provides, and the
// scalar pieces every path shares (the tails, the long varints).
//
// stream.cpp holds the list of paths and one pointer to the table in use;
// the public functions of stream.h call through it, so a call costs one
// indirect jump whatever its size.
#pragma once

#include "core/stream.h"
#include "core/varint.h"

#include <cstddef>
#include <cstdint>

namespace tarnvale::core {

struct set_kernels;  // core/setops_kernels.h

// A path: its name (the value of TARNVALE_SIMD that forces it), whether the
// running CPU can run it, and its kernels. The kernels are called only once
// cpu_runs() said yes; a path built for another architecture has none.
struct simd_path {
    const char* name;
    bool (*cpu_runs)() noexcept;
    size_t (*count)(const uint8_t* data, size_t size) noexcept;
    scan_result (*scan)(const uint8_t* data, size_t size) noexcept;
    size_t (*decode32)(const uint8_t* data, size_t size, int32_t start, int32_t* out,
                       size_t* too_large_offset) noexcept;
    size_t (*decode64)(const uint8_t* data, size_t size, int32_t start, int64_t* out,
                       size_t* too_large_offset) noexcept;
    size_t (*encoded_size)(const int32_t* values, size_t n, int32_t prev) noexcept;
    uint8_t* (*encode)(const int32_t* values, size_t n, int32_t prev, uint8_t* out) noexcept;
    // The set operations of setops.h (their own table, in setops_NAME.cpp).
    const set_kernels* sets;
};

}  // namespace tarnvale::core

namespace tarnvale::core::detail {

// The CPU test of a path this build has no kernels for.
inline bool never_runs() noexcept { return false; }

// A path this build's architecture has no kernels for: known by name (so that
// TARNVALE_SIMD=name is understood everywhere), never chosen.
constexpr simd_path absent_path(const char* name) noexcept {
    return simd_path{.name = name,
                     .cpu_runs = never_runs,
                     .count = nullptr,
                     .scan = nullptr,
                     .decode32 = nullptr,
                     .decode64 = nullptr,
                     .encoded_size = nullptr,
                     .encode = nullptr,
                     .sets = nullptr};
}

// The AVX2 path's stream kernels and CPU test (stream_avx2.cpp; x86-64
// only), which the avx512 path shares.
size_t avx2_count(const uint8_t* data, size_t size) noexcept;
scan_result avx2_scan(const uint8_t* data, size_t size) noexcept;
size_t avx2_decode32(const uint8_t* data, size_t size, int32_t start, int32_t* out,
                     size_t* too_large_offset) noexcept;
size_t avx2_decode64(const uint8_t* data, size_t size, int32_t start, int64_t* out,
                     size_t* too_large_offset) noexcept;
size_t avx2_encoded_size(const int32_t* values, size_t n, int32_t prev) noexcept;
uint8_t* avx2_encode(const int32_t* values, size_t n, int32_t prev, uint8_t* out) noexcept;
bool avx2_cpu_runs() noexcept;

// The end of the part of data[0, size) made of whole varints: an unfinished
// last varint is cut off, so that every varint before the result has its
// terminating byte before it too.
inline size_t whole_varints_end(const uint8_t* data, size_t size) noexcept {
    while (size != 0 && (data[size - 1] & kContinuation)) --size;
    return size;
}

// Where a decode loop stands: the next byte, the running sum, the items
// written so far.
struct decode_state {
    const uint8_t* p;
    uint32_t sum;
    size_t written;
};

// Decodes varint by varint from st.p, each that starts before `stop`; `end`
// (at or after stop; it ends a varint, or equals st.p) bounds the reads, for
// a varint that starts before stop may run past it. Returns false at a
// stored number of 2^31 or more, with st.p at its first byte; true once st.p
// reaches stop or beyond. `find_end` walks a varint's bytes from the sixth on
// (as varint_read's).
template <const uint8_t* (*find_end)(const uint8_t*, const uint8_t*) noexcept = find_varint_end, class T>
inline bool decode_tail(decode_state& st, const uint8_t* stop, const uint8_t* end, T* out) noexcept {
    const uint8_t* p = st.p;
    uint32_t sum = st.sum;
    size_t i = st.written;
    while (p < stop) {
        uint32_t v;
        const uint8_t* next = varint_read<find_end>(p, end, &v);
        if (v & 0x80000000u) {
            st = {p, sum, i};
            return false;
        }
        sum += v;
        out[i++] = static_cast<T>(static_cast<int32_t>(sum));
        p = next;
    }
    st = {p, sum, i};
    return true;
}

// Counts and finds the first too-large varint from p to end (which ends a
// varint, or equals p); returns its offset from `data`, or npos.
inline size_t find_too_large_tail(const uint8_t* data, const uint8_t* p, const uint8_t* end) noexcept {
    while (p < end) {
        uint32_t v;
        const uint8_t* next = varint_read(p, end, &v);
        if (v & 0x80000000u) return static_cast<size_t>(p - data);
        p = next;
    }
    return npos;
}

// The fifth bytes of varints whose number is 2^31 or more, from the masks of
// a block of 64 bytes (bit i for byte i): byte i has bit 3 set (bit 31 of the
// number), the four bytes before it continue, and the byte before those does
// not, so that those four begin a varint. `prev` holds the continuation bits
// of the block before (0 at the start of the stream: the stream begins a
// varint).
inline uint64_t too_large_fifth_bytes(uint64_t cont, uint64_t prev, uint64_t bit3) noexcept {
    const auto back = [cont, prev](int k) { return (cont << k) | (prev >> (64 - k)); };
    return bit3 & back(1) & back(2) & back(3) & back(4) & ~back(5);
}

// The shortest varints of the differences of values[i, n) after prev.
inline uint8_t* encode_tail(const int32_t* values, size_t i, size_t n, int32_t prev, uint8_t* out) noexcept {
    return encode_values(out, values + i, n - i, prev);
}

inline size_t encoded_size_tail(const int32_t* values, size_t i, size_t n, int32_t prev) noexcept {
    size_t total = 0;
    for (; i < n; ++i) {
        total += varint_length(delta(values[i], prev));
        prev = values[i];
    }
    return total;
}

}  // namespace tarnvale::core::detail
