// libFuzzer target for the stream kernels (src/core/stream.h): every path
// the CPU has (scalar and each SIMD path) against a reference reader and
// writer written here, byte by byte.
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
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//        fuzz/stream_fuzz.cpp src/core/*.cpp
#include "core/stream.h"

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

// ---- reference ---------------------------------------------------------------

struct reference {
    std::vector<int32_t> values;  // up to the first number of 2^31 or more
    size_t count = 0;             // bytes with bit 7 clear
    size_t too_large = npos;      // offset of the first number of 2^31 or more
};

// Varint by varint: a varint runs to its first byte with bit 7 clear; the
// number is the low 32 bits of the groups at bits 0, 7, ..., 28; a last
// varint without its terminating byte is not read.
reference read_reference(const uint8_t* data, size_t size, int32_t start) {
    reference r;
    for (size_t i = 0; i < size; ++i) r.count += data[i] < 0x80;
    uint32_t sum = static_cast<uint32_t>(start);
    size_t i = 0;
    while (i < size && r.too_large == npos) {
        const size_t first = i;
        uint64_t v = 0;
        size_t k = 0;
        while (i < size && (data[i] & 0x80)) {
            if (k < 5) v |= static_cast<uint64_t>(data[i] & 0x7F) << (7 * k);
            ++i;
            ++k;
        }
        if (i == size) break;  // unfinished
        if (k < 5) v |= static_cast<uint64_t>(data[i]) << (7 * k);
        ++i;
        const uint32_t n = static_cast<uint32_t>(v);
        if (n >= 0x80000000u) {
            r.too_large = first;
        } else {
            sum += n;
            r.values.push_back(static_cast<int32_t>(sum));
        }
    }
    return r;
}

std::vector<uint8_t> write_reference(const std::vector<int32_t>& values, int32_t prev) {
    std::vector<uint8_t> out;
    for (int32_t v : values) {
        uint32_t d = static_cast<uint32_t>(v) - static_cast<uint32_t>(prev);
        prev = v;
        while (d >= 0x80) {
            out.push_back(static_cast<uint8_t>(d | 0x80));
            d >>= 7;
        }
        out.push_back(static_cast<uint8_t>(d));
    }
    return out;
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

std::vector<simd_path> g_paths;

// Item shifts keep the item types' alignment; byte shifts are free.
template <class T>
void check_decode(const char* name, const uint8_t* stream, size_t size, int32_t start, size_t shift,
                  const reference& want) {
    constexpr T kFill = static_cast<T>(0x5A5A5A5A5A5A5A5All);
    block<T> out(want.count, (shift * sizeof(T)) % 64);
    for (size_t i = 0; i < want.count; ++i) out.items[i] = kFill;
    size_t offset = 0xC0FFEE;
    const size_t n = decode(stream, size, start, out.items, &offset);
    expect(n == want.values.size(), name, "decode returned", n, want.values.size());
    expect(offset == (want.too_large == npos ? 0xC0FFEE : want.too_large), name, "too-large offset", offset,
           want.too_large);
    for (size_t i = 0; i < want.count; ++i) {
        const T expected = i < want.values.size() ? static_cast<T>(want.values[i]) : kFill;
        expect(out.items[i] == expected, name, "decoded item", static_cast<uint64_t>(out.items[i]),
               static_cast<uint64_t>(expected));
    }
}

void check_stream(const uint8_t* bytes, size_t size, int32_t start, size_t shift) {
    block<uint8_t> in(size, shift);
    if (size) std::memcpy(in.items, bytes, size);
    const reference want = read_reference(in.items, size, start);
    for (simd_path p : g_paths) {
        select_path(p);
        const char* name = path_name(p);
        expect(count(in.items, size) == want.count, name, "count", count(in.items, size), want.count);
        const scan_result s = scan(in.items, size);
        expect(s.count == want.count, name, "scan count", s.count, want.count);
        expect(s.first_too_large == want.too_large, name, "scan first_too_large", s.first_too_large,
               want.too_large);
        check_decode<int32_t>(name, in.items, size, start, shift, want);
        check_decode<int64_t>(name, in.items, size, start, shift, want);
    }
}

void check_values(const std::vector<int32_t>& values, int32_t prev, size_t shift) {
    const std::vector<uint8_t> want = write_reference(values, prev);
    block<int32_t> in(values.size(), (shift * 4) % 64);
    if (!values.empty()) std::memcpy(in.items, values.data(), values.size() * 4);
    for (simd_path p : g_paths) {
        select_path(p);
        const char* name = path_name(p);
        const size_t size = encoded_size(in.items, values.size(), prev);
        expect(size == want.size(), name, "encoded_size", size, want.size());
        block<uint8_t> out(size, shift);
        const uint8_t* end = encode(in.items, values.size(), prev, out.items);
        expect(end == out.items + size, name, "encode end", static_cast<uint64_t>(end - out.items), size);
        for (size_t i = 0; i < size; ++i) expect(out.items[i] == want[i], name, "encoded byte", out.items[i], want[i]);
    }
    // Decoding gives the values back up to the first difference of 2^31 or more.
    check_stream(want.data(), want.size(), prev, shift);
    const reference back = read_reference(want.data(), want.size(), prev);
    for (size_t i = 0; i < back.values.size(); ++i)
        expect(back.values[i] == values[i], "reference", "round trip", static_cast<uint32_t>(back.values[i]),
               static_cast<uint32_t>(values[i]));
}

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (simd_path p : {simd_path::scalar, simd_path::sse41, simd_path::avx2})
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
