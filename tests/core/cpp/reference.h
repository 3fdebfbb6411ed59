// The reference reader and writer the C++ tests and the fuzzers check the
// core against: written byte by byte from the layout that core/varint.h
// describes, sharing no code with the core.
//
// A varint runs to its first byte with bit 7 clear, however long; its number
// is the low 32 bits of the 7-bit groups at bits 0, 7, ..., 28 (the fifth
// byte gives its low four bits, later bytes nothing). The writer gives the
// shortest form, group by group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

inline constexpr size_t none = static_cast<size_t>(-1);

struct varint {
    uint32_t value;
    size_t length;  // bytes, 0 when no byte before `end` has bit 7 clear
};

// The varint that starts at p, not reading at or past end.
inline varint read(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    for (size_t i = 0; p + i < end; ++i) {
        if (i < 5) v |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
        if (!(p[i] & 0x80)) return {static_cast<uint32_t>(v), i + 1};
    }
    return {0, 0};
}

// A whole stream after `start`, as the core's decode reads it.
struct decoded {
    std::vector<int32_t> values;     // the running sums, up to the first number of 2^31 or more
    size_t count = 0;                // every whole varint (an unfinished last one is not)
    size_t too_large_index = none;   // the first number of 2^31 or more, if any
    size_t too_large_offset = none;  // and its first byte
};

inline decoded decode(const uint8_t* data, size_t size, int32_t start) {
    decoded r;
    uint32_t sum = static_cast<uint32_t>(start);
    for (size_t i = 0; i < size;) {
        const varint v = read(data + i, data + size);
        if (v.length == 0) break;  // unfinished
        if (v.value >= 0x80000000u && r.too_large_index == none) {
            r.too_large_index = r.count;
            r.too_large_offset = i;
        }
        if (r.too_large_index == none) {
            sum += v.value;
            r.values.push_back(static_cast<int32_t>(sum));
        }
        ++r.count;
        i += v.length;
    }
    return r;
}

inline decoded decode(const std::vector<uint8_t>& in, int32_t start) {
    return decode(in.data(), in.size(), start);
}

// Appends the shortest varint of v.
inline void put(std::vector<uint8_t>& out, uint32_t v) {
    uint64_t rest = v;
    do {
        const uint8_t group = rest & 0x7F;
        rest >>= 7;
        out.push_back(rest ? (group | 0x80) : group);
    } while (rest);
}

inline std::vector<uint8_t> encode(uint32_t v) {
    std::vector<uint8_t> out;
    put(out, v);
    return out;
}

// The stream of values after prev: each difference in 32-bit wrap-around.
inline std::vector<uint8_t> encode(const std::vector<int32_t>& values, int32_t prev) {
    std::vector<uint8_t> out;
    for (int32_t v : values) {
        put(out, static_cast<uint32_t>(static_cast<int64_t>(v) - prev));
        prev = v;
    }
    return out;
}

}  // namespace reference
