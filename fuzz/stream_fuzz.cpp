// libFuzzer target for the stream kernels (src/core/stream.h): every path
// the CPU has (scalar and each SIMD path, from the core's list) against the
// reference reader and writer of tests/core/cpp/reference.h, byte by byte.
//
// The first input byte picks how the rest is used and where it is placed:
//   bits 0-1  what the rest is:
//             0, 1: a stream of raw bytes;
//             2:    gaps, one per byte, of a sorted array (0x00-0x7F a gap
//                   of that size, 0x80-0xFF one of (1 + bits 0-4) shifted
//                   by 7, 14, 21 or 28 as bits 5-6 say, with every 61st gap
//                   taken from 32 input bits), so that the kernels see long
//                   runs of varints of each length and their SIMD steps;
//             3:    int32 values, 4 bytes each, little endian (any order, any
//                   sign: differences of every length and 2^31 and more).
//   bits 2-7  the misalignment of the input and output blocks (0-63 bytes).
// Modes 2 and 3 build an array of values; it is encoded by the reference and
// every path (encoded_size, then encode into a block of exactly that many
// bytes) and the stream decoded again by every path. Every stream is checked:
// count and scan, both decodes (returned index, the offset of a number of
// 2^31 or more, every item written, the items after the stop untouched), with
// the stream in a heap block of exactly its size and outputs of exactly
// count() items, so AddressSanitizer sees any access past either end.
//
// Build: make build/fuzz/stream_fuzz (CMake, -DTARNVALE_FUZZERS=ON with clang++).
#include "core/stream.h"

#include "reference.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace tarnvale::core;

[[noreturn]] void die(const char* path, const char* what, uint64_t got, uint64_t want) {
    std::fprintf(stderr, "stream_fuzz [%s]: %s: got 0x%llX, want 0x%llX\n", path, what,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    std::abort();
}

void expect(bool ok, const char* path, const char* what, uint64_t got, uint64_t want) {
    if (!ok) die(path, what, got, want);
}

// ---- exact blocks ------------------------------------------------------------

// `n` items at `shift` bytes into a heap block that ends right after them.
template <class T>
struct block {
    uint8_t* raw;
    T* items;
    block(size_t n, size_t shift) {
        raw = static_cast<uint8_t*>(std::malloc(shift + n * sizeof(T) + (shift + n == 0)));
        if (!raw) std::abort();
        items = reinterpret_cast<T*>(raw + shift);
    }
    ~block() { std::free(raw); }
    block(const block&) = delete;
    block& operator=(const block&) = delete;
};

std::vector<const simd_path*> g_paths;

// Item shifts keep the item types' alignment; byte shifts are free.
template <class T>
void check_decode(const char* name, const uint8_t* stream, size_t size, int32_t start, size_t shift,
                  const reference::decoded& want) {
    constexpr T kFill = static_cast<T>(0x5A5A5A5A5A5A5A5All);
    block<T> out(want.count, (shift * sizeof(T)) % 64);
    for (size_t i = 0; i < want.count; ++i) out.items[i] = kFill;
    size_t offset = 0xC0FFEE;
    const size_t n = decode(stream, size, start, out.items, &offset);
    expect(n == want.values.size(), name, "decode returned", n, want.values.size());
    expect(offset == (want.too_large_offset == npos ? 0xC0FFEE : want.too_large_offset), name,
           "too-large offset", offset, want.too_large_offset);
    for (size_t i = 0; i < want.count; ++i) {
        const T expected = i < want.values.size() ? static_cast<T>(want.values[i]) : kFill;
        expect(out.items[i] == expected, name, "decoded item", static_cast<uint64_t>(out.items[i]),
               static_cast<uint64_t>(expected));
    }
}

void check_stream(const uint8_t* bytes, size_t size, int32_t start, size_t shift) {
    block<uint8_t> in(size, shift);
    if (size) std::memcpy(in.items, bytes, size);
    const reference::decoded want = reference::decode(in.items, size, start);
    for (const simd_path* p : g_paths) {
        select_path(p);
        const char* name = path_name(p);
        expect(count(in.items, size) == want.count, name, "count", count(in.items, size), want.count);
        const scan_result s = scan(in.items, size);
        expect(s.count == want.count, name, "scan count", s.count, want.count);
        expect(s.first_too_large == want.too_large_offset, name, "scan first_too_large", s.first_too_large,
               want.too_large_offset);
        check_decode<int32_t>(name, in.items, size, start, shift, want);
        check_decode<int64_t>(name, in.items, size, start, shift, want);
    }
}

void check_values(const std::vector<int32_t>& values, int32_t prev, size_t shift) {
    const std::vector<uint8_t> want = reference::encode(values, prev);
    block<int32_t> in(values.size(), (shift * 4) % 64);
    if (!values.empty()) std::memcpy(in.items, values.data(), values.size() * 4);
    for (const simd_path* p : g_paths) {
        select_path(p);
        const char* name = path_name(p);
        const size_t size = encoded_size(in.items, values.size(), prev);
        expect(size == want.size(), name, "encoded_size", size, want.size());
        block<uint8_t> out(size, shift);
        const uint8_t* end = encode(in.items, values.size(), prev, out.items);
        expect(end == out.items + size, name, "encode end", static_cast<uint64_t>(end - out.items), size);
        for (size_t i = 0; i < size; ++i)
            expect(out.items[i] == want[i], name, "encoded byte", out.items[i], want[i]);
    }
    // Decoding gives the values back up to the first difference of 2^31 or more.
    check_stream(want.data(), want.size(), prev, shift);
    const reference::decoded back = reference::decode(want.data(), want.size(), prev);
    for (size_t i = 0; i < back.values.size(); ++i)
        expect(back.values[i] == values[i], "reference", "round trip", static_cast<uint32_t>(back.values[i]),
               static_cast<uint32_t>(values[i]));
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const simd_path* p : all_paths())
        if (path_supported(p)) g_paths.push_back(p);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        check_stream(data, 0, 0, 0);
        check_values({}, 0, 0);
        return 0;
    }
    const unsigned mode = data[0] & 3;
    const size_t shift = data[0] >> 2;
    ++data;
    --size;
    // A start value from the last four bytes when there are enough of them,
    // so that the sums wrap around too.
    const int32_t start = size >= 8 ? static_cast<int32_t>(le32(data + size - 4)) : 0;
    if (mode <= 1) {
        check_stream(data, size, start, shift);
    } else if (mode == 2) {
        std::vector<int32_t> values(size);
        uint32_t x = static_cast<uint32_t>(start);
        for (size_t i = 0; i < size; ++i) {
            const uint32_t b = data[i];
            uint32_t gap = b < 0x80 ? b : ((b & 0x1F) + 1) << (7 + 7 * ((b >> 5) & 3));
            if (i % 61 == 60 && i + 4 <= size) gap = le32(data + i - 3);
            values[i] = static_cast<int32_t>(x += gap);
        }
        check_values(values, start, shift);
    } else {
        std::vector<int32_t> values(size / 4);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(le32(data + 4 * i));
        check_values(values, start, shift);
    }
    return 0;
}
