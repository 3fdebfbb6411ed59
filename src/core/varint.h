// The varint and delta layout of an encoded stream, over raw buffers.
//
// A stream is the varints of its stored numbers back to back: no header, no
// count, no terminator. A varint holds an unsigned 32-bit number in 7-bit
// groups, least significant group first; bit 7 is set on every byte but the
// last. The writer gives the shortest form, 1 to 5 bytes. The reader accepts
// longer forms: the fifth byte contributes its payload bits 0-3 (bits 28-31
// of the number), and bits that would land at 32 and above - the fifth byte's
// bits 4-6 and everything from a sixth byte on - are dropped. A varint ends
// only at its first byte with bit 7 clear, however long the run before it.
//
// The stored numbers are the first element, then each difference from the
// predecessor, all taken in 32-bit two's-complement arithmetic.
//
// Nothing here knows Python; both extension modules (src/quillseq, src/arrays)
// build their interpreter side on it, and nothing here includes either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnvale::core {

inline constexpr int kMaxVarintBytes = 5;
inline constexpr uint8_t kContinuation = 0x80;

// Bytes of the shortest varint of `v`: 1 to 5.
inline constexpr size_t varint_length(uint32_t v) noexcept {
    return 1 + (v >= (1u << 7)) + (v >= (1u << 14)) + (v >= (1u << 21)) + (v >= (1u << 28));
}

// Writes the shortest varint of `v` at `out`; returns the end of what it wrote.
inline uint8_t* varint_write(uint8_t* out, uint32_t v) noexcept {
    while (v >= kContinuation) {
        *out++ = static_cast<uint8_t>(v | kContinuation);
        v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
    return out;
}

// The first byte with bit 7 clear in [p, end), or `end` if there is none;
// no byte at or past `end` is read. This walks the continuation bytes of an
// over-long varint, which may run for gigabytes: whole words while eight
// bytes remain, ANDed four at a time, so that a run costs about one test per
// 32 bytes; then byte by byte.
inline const uint8_t* find_varint_end(const uint8_t* p, const uint8_t* end) noexcept {
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    uint64_t w[4];
    while (end - p >= 32) {
        std::memcpy(w, p, sizeof w);
        if ((w[0] & w[1] & w[2] & w[3] & kHighBits) != kHighBits) break;
        p += 32;
    }
    while (end - p >= 8) {
        std::memcpy(w, p, sizeof w[0]);
        const uint64_t clear = ~w[0] & kHighBits;  // bit 7 of each byte that ends a varint
        if (clear != 0) return p + static_cast<size_t>(__builtin_ctzll(clear)) / 8;
        p += 8;
    }
    while (p != end && (*p & kContinuation)) ++p;
    return p;
}

// The number of a varint of five bytes or more that starts at `p` (five
// readable bytes): its first five bytes' payload, bits from 32 on dropped,
// as varint_read takes it.
inline uint32_t long_varint_number(const uint8_t* p) noexcept {
    uint32_t number = 0;
    for (int k = 0; k < kMaxVarintBytes; ++k) number |= static_cast<uint32_t>(p[k] & 0x7F) << (7 * k);
    return number;
}

// Reads the varint that starts at `p` into `*value`; returns the byte after it.
// The caller guarantees a byte with bit 7 clear at or after `p` and before
// `end` (true of every varint of a stream whose last byte has bit 7 clear,
// with `end` the stream's end); no byte at or past `end` is read. From the
// sixth byte on, `find_end` (find_varint_end's contract; a SIMD path passes
// its own, with wider loads) finds where the varint ends.
template <const uint8_t* (*find_end)(const uint8_t*, const uint8_t*) noexcept = find_varint_end>
inline const uint8_t* varint_read(const uint8_t* p, const uint8_t* end, uint32_t* value) noexcept {
    uint32_t b = *p++;
    if (b < kContinuation) {  // one byte: the common case of close neighbours
        *value = b;
        return p;
    }
    uint32_t v = b & 0x7F;
    b = *p++;
    v |= (b & 0x7F) << 7;
    if (b < kContinuation) {
        *value = v;
        return p;
    }
    b = *p++;
    v |= (b & 0x7F) << 14;
    if (b < kContinuation) {
        *value = v;
        return p;
    }
    b = *p++;
    v |= (b & 0x7F) << 21;
    if (b < kContinuation) {
        *value = v;
        return p;
    }
    b = *p++;
    v |= b << 28;  // the shift cuts to 32 bits: only payload bits 0-3 stay
    if (b >= kContinuation) [[unlikely]] {
        p = find_end(p, end) + 1;  // sixth byte on: read past, add nothing
    }
    *value = v;
    return p;
}

// Number of varints that end in `data[0, size)`: its bytes with bit 7 clear.
inline size_t count_varints(const uint8_t* data, size_t size) noexcept {
    // Eight bytes at a time: each byte's "bit 7 clear" as 0 or 1 in its own
    // lane, added up lane by lane over up to 31 words, then the lanes summed
    // into the top byte by one multiplication (8 lanes of at most 31 stay
    // below 256, so no sum carries into the next byte).
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    constexpr uint64_t kLaneOnes = 0x0101010101010101ull;
    constexpr size_t kWordsPerSum = 31;
    size_t count = 0;
    size_t i = 0;
    while (size - i >= 8) {
        const size_t words = (size - i) / 8 < kWordsPerSum ? (size - i) / 8 : kWordsPerSum;
        uint64_t lanes = 0;
        for (size_t k = 0; k < words; ++k, i += 8) {
            uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            lanes += (~word & kHighBits) >> 7;
        }
        count += static_cast<size_t>((lanes * kLaneOnes) >> 56);
    }
    for (; i < size; ++i) {
        count += data[i] < kContinuation;
    }
    return count;
}

// True when a stream of `size` bytes ends inside a varint.
inline bool ends_inside_varint(const uint8_t* data, size_t size) noexcept {
    return size != 0 && (data[size - 1] & kContinuation) != 0;
}

// The stored number for `value` after `prev`: their difference in 32-bit
// two's-complement arithmetic (the first element is stored after 0).
inline constexpr uint32_t delta(int32_t value, int32_t prev) noexcept {
    return static_cast<uint32_t>(value) - static_cast<uint32_t>(prev);
}

// Stream length and writer for an array of stored numbers.
inline size_t encoded_length(const uint32_t* numbers, size_t n) noexcept {
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) total += varint_length(numbers[i]);
    return total;
}

inline uint8_t* encode_numbers(uint8_t* out, const uint32_t* numbers, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) out = varint_write(out, numbers[i]);
    return out;
}

// The stream of values[0, n) after `prev`, in one plain pass: for a few
// values, where the dispatch of the stream kernels costs more than the work.
inline uint8_t* encode_values(uint8_t* out, const int32_t* values, size_t n, int32_t prev) noexcept {
    for (size_t i = 0; i < n; ++i) {
        out = varint_write(out, delta(values[i], prev));
        prev = values[i];
    }
    return out;
}

}  // namespace tarnvale::core
