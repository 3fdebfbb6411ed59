// Byte-shuffle tables of the x86-64 SIMD paths, built at compile time.
//
// Decoding gathers the bytes of several short varints into fixed lanes with
// one byte shuffle (pshufb): the lane layout depends only on the lengths of
// the varints, so a small table indexed by those lengths holds every shuffle.
// Encoding does the inverse: it lays each number out as two bytes and drops
// the second byte of the one-byte varints with a shuffle indexed by which
// numbers need two. An index byte of 0x80 makes pshufb write a zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarnvale::core::detail {

struct alignas(16) shuffle16 {
    uint8_t b[16];
};

// Eight varints of one or two bytes into eight 16-bit lanes. Bit k of the
// index is set when varint k has two bytes; lane k gets its first byte low
// and its second (or zero) high. They span 8 + popcount(index) bytes.
inline constexpr std::array<shuffle16, 256> make_pairs_table() {
    std::array<shuffle16, 256> t{};
    for (size_t index = 0; index < 256; ++index) {
        uint8_t pos = 0;
        for (size_t k = 0; k < 8; ++k) {
            const bool two = (index >> k) & 1;
            t[index].b[2 * k] = pos++;
            t[index].b[2 * k + 1] = two ? pos++ : 0x80;
        }
    }
    return t;
}

// Four varints of one to four bytes into four 32-bit lanes. Bits 2k and
// 2k + 1 of the index hold the length of varint k minus one; lane k gets its
// bytes from the lowest, zeros above.
inline constexpr std::array<shuffle16, 256> make_quads_table() {
    std::array<shuffle16, 256> t{};
    for (size_t index = 0; index < 256; ++index) {
        uint8_t pos = 0;
        for (size_t k = 0; k < 4; ++k) {
            const size_t length = ((index >> (2 * k)) & 3) + 1;
            for (size_t j = 0; j < 4; ++j) t[index].b[4 * k + j] = j < length ? pos++ : 0x80;
        }
    }
    return t;
}

// Encoding: eight numbers laid out as 16-bit lanes [first byte, second byte];
// bit k of the index is set when number k needs two bytes. The shuffle packs
// the bytes that belong to the stream to the front (8 + popcount(index)).
inline constexpr std::array<shuffle16, 256> make_pack_table() {
    std::array<shuffle16, 256> t{};
    for (size_t index = 0; index < 256; ++index) {
        size_t pos = 0;
        for (size_t k = 0; k < 8; ++k) {
            t[index].b[pos++] = static_cast<uint8_t>(2 * k);
            if ((index >> k) & 1) t[index].b[pos++] = static_cast<uint8_t>(2 * k + 1);
        }
        while (pos < 16) t[index].b[pos++] = 0x80;
    }
    return t;
}

// Encoding: four numbers of one to four bytes laid out in 32-bit lanes (the
// 7-bit groups from the lowest byte up); bits 2k and 2k + 1 of the index
// hold the length of number k minus one. The shuffle packs the bytes that
// belong to the stream to the front.
inline constexpr std::array<shuffle16, 256> make_unquads_table() {
    std::array<shuffle16, 256> t{};
    for (size_t index = 0; index < 256; ++index) {
        size_t pos = 0;
        for (size_t k = 0; k < 4; ++k) {
            const size_t length = ((index >> (2 * k)) & 3) + 1;
            for (size_t j = 0; j < length; ++j) t[index].b[pos++] = static_cast<uint8_t>(4 * k + j);
        }
        while (pos < 16) t[index].b[pos++] = 0x80;
    }
    return t;
}

// The lengths of the varints that end in one byte's worth of continuation
// bits (bit i set: byte i continues), for a byte with no two continuation
// bytes in a row that begins at the start of a varint: bit k of `twos` is
// set when varint k has two bytes, `ends` varints end in the byte, and
// `open` tells that its last byte begins a two-byte varint.
struct pair_lengths {
    uint8_t twos;
    uint8_t ends;
    uint8_t open;
};

inline constexpr std::array<pair_lengths, 256> make_pair_lengths_table() {
    std::array<pair_lengths, 256> t{};
    for (size_t bits = 0; bits < 256; ++bits) {
        uint8_t twos = 0, ends = 0, open = 0;
        for (size_t i = 0; i < 8;) {
            if ((bits >> i) & 1) {
                if (i == 7) {
                    open = 1;
                    break;
                }
                twos |= static_cast<uint8_t>(1u << ends++);
                i += 2;
            } else {
                ++ends;
                i += 1;
            }
        }
        t[bits] = {twos, ends, open};
    }
    return t;
}

// For a mask with no two continuation bits in a row, every continuation
// byte and every byte after an ending byte begins a varint, so each byte of
// the mask can be read on its own once the bit before it is known. Index:
// bit 0 the continuation bit of the byte before, bits 1-8 the byte's own;
// `twos` has a bit for each varint that begins in the byte, in order, set
// when it has two bytes, and `starts` counts them.
struct pair_starts {
    uint8_t twos;
    uint8_t starts;
};

inline constexpr std::array<pair_starts, 512> make_pair_starts_table() {
    std::array<pair_starts, 512> t{};
    for (size_t index = 0; index < 512; ++index) {
        uint8_t twos = 0, starts = 0;
        for (size_t i = 0; i < 8; ++i) {
            const bool before = (index >> i) & 1;  // bit i of the index: byte i - 1 continues
            const bool self = (index >> (i + 1)) & 1;
            if (!before) twos |= static_cast<uint8_t>(self << starts++);
        }
        t[index] = {twos, starts};
    }
    return t;
}

inline constexpr std::array<shuffle16, 256> kPairs = make_pairs_table();
inline constexpr std::array<shuffle16, 256> kQuads = make_quads_table();
inline constexpr std::array<shuffle16, 256> kPack = make_pack_table();
inline constexpr std::array<shuffle16, 256> kUnquads = make_unquads_table();
inline constexpr std::array<pair_lengths, 256> kPairLengths = make_pair_lengths_table();
inline constexpr std::array<pair_starts, 512> kPairStarts = make_pair_starts_table();

}  // namespace tarnvale::core::detail
