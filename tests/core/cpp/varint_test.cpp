// Unit tests of the plain C++ varint core (src/core/varint.h).
//
// Every expectation comes from the independent reference of reference.h: a
// shortest-form writer that builds the bytes group by group, and a reader
// that gathers at most 32 bits and walks to the first byte with bit 7 clear.
// Exhaustive where the space is small (every value of up to three groups,
// every one-, two- and three-byte varint, every fifth byte), seeded random
// beyond. Inputs live in heap blocks of exactly their size, so that under
// AddressSanitizer a read one byte too far is a crash.
//
// Build: cmake -DTARNVALE_TESTS=ON (target varint_test, varint.h alone);
// tests/test_core_cpp.py builds and runs it under the sanitizers.
#include "core/varint.h"

#include "check.h"
#include "reference.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarnvale::core;
using Bytes = std::vector<uint8_t>;

using check::fail;
using check::hex;

#define EXPECT_BYTES(got, want, context)                                                             \
    do {                                                                                             \
        if ((got) != (want)) {                                                                       \
            check::fail(__FILE__, __LINE__,                                                          \
                        std::string(#got) + ": got [" + hex(got) + "], want [" + hex(want) + "] (" + \
                            std::string(context) + ")");                                             \
        }                                                                                            \
    } while (0)

std::string ctx_value(uint32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "value 0x%08" PRIX32, v);
    return buf;
}

// A heap block of exactly `b.size()` bytes (at least one allocated byte is
// never handed out: a zero-size stream is a block of size 0).
struct Exact {
    std::unique_ptr<uint8_t[]> block;
    size_t size;
    explicit Exact(const Bytes& b) : block(new uint8_t[b.size() ? b.size() : 1]), size(b.size()) {
        if (!b.empty()) std::memcpy(block.get(), b.data(), b.size());
    }
    const uint8_t* data() const { return block.get(); }
};

// Every boundary of the length table and its neighbours, plus sign-bit ones.
std::vector<uint32_t> boundary_values() {
    std::vector<uint32_t> v;
    for (int k = 0; k <= 32; ++k) {
        const uint64_t p = uint64_t{1} << k;
        for (int64_t d = -2; d <= 2; ++d) {
            const int64_t x = static_cast<int64_t>(p) + d;
            if (x >= 0 && x <= 0xFFFFFFFFll) v.push_back(static_cast<uint32_t>(x));
        }
    }
    for (uint32_t x : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFF80u, 0xFFFFFFFEu, 0xFFFFFFFFu, 300u}) v.push_back(x);
    return v;
}

// Write v at offset `shift` inside a guarded buffer and read it back from
// there, checking length, bytes, untouched guards and the end pointers.
void check_round_trip_at(uint32_t v, size_t shift) {
    constexpr uint8_t kGuard = 0xA5;
    uint8_t buf[kMaxVarintBytes + 16];
    std::memset(buf, kGuard, sizeof buf);
    uint8_t* start = buf + shift;
    uint8_t* end = varint_write(start, v);
    const Bytes want = reference::encode(v);
    const std::string c = ctx_value(v) + ", offset " + std::to_string(shift);
    EXPECT_EQ_HEX(end - start, want.size(), c);
    EXPECT_EQ_HEX(varint_length(v), want.size(), c);
    if (static_cast<size_t>(end - start) == want.size()) {
        EXPECT_BYTES(Bytes(start, end), want, c);
    }
    for (uint8_t* g = buf; g < start; ++g) EXPECT_EQ_HEX(*g, kGuard, c + ", guard before");
    for (uint8_t* g = start + want.size(); g < buf + sizeof buf; ++g)
        EXPECT_EQ_HEX(*g, kGuard, c + ", guard after");
    uint32_t back = ~v;
    const uint8_t* after = varint_read(start, buf + sizeof buf, &back);
    EXPECT_EQ_HEX(back, v, c);
    EXPECT_EQ_HEX(after - start, want.size(), c);
}

// Reads one varint from an exact-size block and compares with the reference.
void check_read(const Bytes& bytes, uint32_t want_value, size_t want_length, const std::string& c) {
    Exact in(bytes);
    uint32_t value = 0xDEADBEEF;
    const uint8_t* after = varint_read(in.data(), in.data() + in.size, &value);
    EXPECT_EQ_HEX(value, want_value, c + " [" + hex(bytes) + "]");
    EXPECT_EQ_HEX(after - in.data(), want_length, c + " [" + hex(bytes) + "]");
}

// ---- cases ------------------------------------------------------------------

void worked_examples() {
    struct Row {
        uint32_t value;
        Bytes bytes;
    };
    const Row rows[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {(1u << 14) - 1, {0xFF, 0x7F}},
        {1u << 14, {0x80, 0x80, 0x01}},
        {(1u << 21) - 1, {0xFF, 0xFF, 0x7F}},
        {1u << 21, {0x80, 0x80, 0x80, 0x01}},
        {(1u << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
        {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {0x7FFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {0x80000000u, {0x80, 0x80, 0x80, 0x80, 0x08}},
        {static_cast<uint32_t>(-128), {0x80, 0xFF, 0xFF, 0xFF, 0x0F}},
        {static_cast<uint32_t>(-2), {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const Row& r : rows) {
        uint8_t out[kMaxVarintBytes];
        uint8_t* end = varint_write(out, r.value);
        EXPECT_BYTES(Bytes(out, end), r.bytes, ctx_value(r.value));
        EXPECT_EQ_HEX(varint_length(r.value), r.bytes.size(), ctx_value(r.value));
        check_read(r.bytes, r.value, r.bytes.size(), ctx_value(r.value));
    }
}

void length_is_constexpr_and_monotone() {
    static_assert(varint_length(0) == 1 && varint_length(127) == 1);
    static_assert(varint_length(128) == 2 && varint_length((1u << 14) - 1) == 2);
    static_assert(varint_length(1u << 14) == 3 && varint_length((1u << 21) - 1) == 3);
    static_assert(varint_length(1u << 21) == 4 && varint_length((1u << 28) - 1) == 4);
    static_assert(varint_length(1u << 28) == 5 && varint_length(0xFFFFFFFFu) == 5);
    for (uint32_t v : boundary_values())
        EXPECT_EQ_HEX(varint_length(v), reference::encode(v).size(), ctx_value(v));
}

void round_trip_small_values_exhaustive() {
    // Every value of one, two and three groups, at an aligned address.
    for (uint32_t v = 0; v < (1u << 21); ++v) {
        uint8_t buf[kMaxVarintBytes];
        uint8_t* end = varint_write(buf, v);
        uint32_t back = ~v;
        const uint8_t* after = varint_read(buf, end, &back);
        if (back != v || after != end || static_cast<size_t>(end - buf) != varint_length(v)) {
            check_round_trip_at(v, 0);  // repeats it with full diagnostics
        }
    }
}

void round_trip_boundaries_misaligned() {
    for (uint32_t v : boundary_values())
        for (size_t shift = 0; shift < 8; ++shift) check_round_trip_at(v, shift);
}

void round_trip_random_values() {
    std::mt19937 rng(0x5EED0001u);
    for (int i = 0; i < 200000; ++i) {
        // Uniform 32-bit values are nearly all five bytes long; mask to a
        // random width as well so every length is covered.
        uint32_t v = rng();
        if (i & 1) v >>= rng() % 32;
        check_round_trip_at(v, rng() % 8);
    }
}

void read_every_short_varint_exhaustive() {
    // Every byte string that is one varint of one, two or three bytes.
    for (uint32_t a = 0; a < 256; ++a) {
        if (!(a & 0x80)) {
            check_read({uint8_t(a)}, a, 1, "one byte");
            continue;
        }
        for (uint32_t b = 0; b < 256; ++b) {
            if (!(b & 0x80)) {
                Bytes in{uint8_t(a), uint8_t(b)};
                check_read(in, reference::read(in.data(), in.data() + 2).value, 2, "two bytes");
                continue;
            }
            for (uint32_t c = 0; c < 128; ++c) {
                // Room for the longest varint, so that no compiler sees a read past it.
                uint8_t in[kMaxVarintBytes] = {uint8_t(a), uint8_t(b), uint8_t(c)};
                uint32_t value;
                const uint8_t* after = varint_read(in, in + kMaxVarintBytes, &value);
                const uint32_t want = (a & 0x7F) | (b & 0x7F) << 7 | c << 14;
                if (value != want || after != in + 3) check_read(Bytes(in, in + 3), want, 3, "three bytes");
            }
        }
    }
}

void fifth_byte_keeps_only_four_bits() {
    // Every terminating fifth byte after four continuation bytes of each
    // payload extreme: only payload bits 0-3 land, at bits 28-31.
    for (uint8_t lead : {uint8_t{0x80}, uint8_t{0xFF}, uint8_t{0xAA}}) {
        for (uint32_t fifth = 0; fifth < 0x80; ++fifth) {
            const Bytes in{lead, lead, lead, lead, uint8_t(fifth)};
            const uint32_t low = (lead & 0x7Fu) * (1u | 1u << 7 | 1u << 14 | 1u << 21);
            check_read(in, low | (fifth & 0x0F) << 28, 5, "fifth byte");
        }
    }
    check_read({0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu, 5, "FF FF FF FF 7F");
    check_read({0x80, 0x80, 0x80, 0x80, 0x7F}, 0xF0000000u, 5, "fifth 7F reads as 0F");
    check_read({0x80, 0x80, 0x80, 0x80, 0x70}, 0, 5, "fifth 70 adds nothing");
}

void sixth_and_later_bytes_are_dropped() {
    struct Row {
        Bytes in;
        uint32_t value;
        const char* what;
    };
    const Row rows[] = {
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x7F}, 1, "sixth byte 7F"},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, "80 x5 then 00"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu, "FF x6 then 7F"},
        {{0x85, 0x80, 0x80, 0x80, 0xF3, 0xFF, 0xFF, 0x01}, 0x30000005u, "fifth F3 continues"},
        {{0x80, 0x80, 0x80, 0x80, 0x8F, 0x01}, 0xF0000000u, "fifth 8F then 01"},
    };
    for (const Row& r : rows) check_read(r.in, r.value, r.in.size(), r.what);

    // A run of continuation bytes of any length, then 05: the value is the
    // first five groups' (all zero), the varint spans the whole run.
    for (size_t run : {size_t{5}, size_t{6}, size_t{7}, size_t{31}, size_t{32}, size_t{33}, size_t{64},
                       size_t{1000}, size_t{100000}, size_t{1} << 22}) {
        Bytes in(run, 0x80);
        in.push_back(0x05);
        check_read(in, 0, in.size(), "run of " + std::to_string(run) + " x 80, then 05");
    }
    // A shorter run keeps the 05 as a real group.
    for (size_t run = 0; run < 5; ++run) {
        Bytes in(run, 0x80);
        in.push_back(0x05);
        check_read(in, 5u << (7 * run), run + 1, "run of " + std::to_string(run) + " x 80, then 05");
    }
}

// Runs of 6 to 100 continuation bytes: the reader walks them a word at a
// time, so the terminating byte lands at every offset within a word and
// within the four words tested together, the run starts at every address
// modulo 8, and its bytes are any with bit 7 set (not only 80). The
// terminator is the block's last byte or has up to nine bytes after it.
void long_runs_end_at_every_offset() {
    std::mt19937 rng(0x5EED0008u);
    for (size_t run = 6; run <= 100; ++run) {
        for (size_t after = 0; after < 10; ++after) {
            for (size_t shift = 0; shift < 8; ++shift) {
                Bytes in(shift, 0x01);  // one-byte varints before the long one
                for (size_t k = 0; k < run; ++k)
                    in.push_back(static_cast<uint8_t>(k % 3 ? 0x80 | rng() : 0x80));
                in.push_back(static_cast<uint8_t>(rng() & 0x7F));
                for (size_t k = 0; k < after; ++k) in.push_back(static_cast<uint8_t>(rng()));
                if (after) in.back() &= 0x7F;  // the block still ends a varint
                Exact block(in);
                const uint8_t* p = block.data() + shift;
                const uint8_t* end = block.data() + block.size;
                const reference::varint want = reference::read(p, end);
                const std::string c = "run of " + std::to_string(run) + ", " + std::to_string(after) +
                                      " bytes after, at " + std::to_string(shift) + " [" + hex(in) + "]";
                uint32_t value = ~want.value;
                const uint8_t* got = varint_read(p, end, &value);
                EXPECT_EQ_HEX(value, want.value, c);
                EXPECT_EQ_HEX(got - p, run + 1, c);
                EXPECT_EQ_HEX(find_varint_end(p + 5, end) - p, run, c + ", end from the sixth byte");
                if (after == 0) {  // the block cut before the terminator: no end in it
                    const Exact cut(Bytes(in.begin(), in.end() - 1));
                    EXPECT_EQ_HEX(find_varint_end(cut.data() + shift, cut.data() + cut.size) - cut.data(),
                                  cut.size, c + ", cut before the terminator");
                }
            }
        }
    }
}

void long_forms_read_like_shortest() {
    // Padding a value with zero groups (80 ... 00) changes nothing but the length.
    std::mt19937 rng(0x5EED0002u);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t v = rng() >> (rng() % 32);
        Bytes in = reference::encode(v);
        const size_t pad = 1 + rng() % 8;
        in.back() |= 0x80;
        for (size_t k = 1; k < pad; ++k) in.push_back(0x80);
        in.push_back(0x00);
        check_read(in, v, in.size(), ctx_value(v) + " padded");
    }
}

void random_streams_read_back() {
    // Streams of random byte strings whose last byte ends a varint, read
    // varint by varint from exact-size blocks: every value matches the
    // reference, the reader stops at the end, and the count agrees.
    std::mt19937 rng(0x5EED0003u);
    for (int iter = 0; iter < 20000; ++iter) {
        const size_t size = 1 + rng() % 64;
        const unsigned bias = rng() % 4;  // how often a byte continues
        Bytes in(size);
        for (auto& b : in) b = static_cast<uint8_t>(rng() | ((rng() % 4) < bias ? 0x80 : 0));
        in.back() &= 0x7F;
        Exact block(in);
        const uint8_t* p = block.data();
        const uint8_t* end = p + size;
        size_t n = 0;
        while (p < end) {
            const reference::varint want = reference::read(p, end);
            uint32_t value;
            const uint8_t* after = varint_read(p, end, &value);
            EXPECT_EQ_HEX(value, want.value, "stream [" + hex(in) + "] varint " + std::to_string(n));
            EXPECT_EQ_HEX(after - p, want.length, "stream [" + hex(in) + "] varint " + std::to_string(n));
            if (after - p != static_cast<ptrdiff_t>(want.length)) break;
            p = after;
            ++n;
        }
        EXPECT_EQ_HEX(count_varints(block.data(), size), n, "stream [" + hex(in) + "]");
        EXPECT_EQ_HEX(ends_inside_varint(block.data(), size), 0, "stream [" + hex(in) + "]");
    }
}

void count_varints_and_ends_inside() {
    struct Row {
        Bytes in;
        size_t count;
        bool inside;
    };
    const Row rows[] = {
        {{}, 0, false},
        {{0x00}, 1, false},
        {{0x80}, 0, true},
        {{0x05, 0x80}, 1, true},
        {{0xAC, 0x02, 0x01, 0x80, 0x80, 0x01}, 3, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x80}, 1, true},
        {{0x7F, 0x7F, 0x7F}, 3, false},
        {{0xFF, 0xFF, 0xFF}, 0, true},
    };
    for (const Row& r : rows) {
        Exact in(r.in);
        EXPECT_EQ_HEX(count_varints(in.data(), in.size), r.count, "[" + hex(r.in) + "]");
        EXPECT_EQ_HEX(ends_inside_varint(in.data(), in.size), r.inside, "[" + hex(r.in) + "]");
    }
    // Every single byte and every last byte of random strings.
    std::mt19937 rng(0x5EED0004u);
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes in(rng() % 40);
        size_t want = 0;
        for (auto& b : in) {
            b = static_cast<uint8_t>(rng());
            want += b < 0x80;
        }
        Exact block(in);
        EXPECT_EQ_HEX(count_varints(block.data(), in.size()), want, "[" + hex(in) + "]");
        EXPECT_EQ_HEX(ends_inside_varint(block.data(), in.size()), !in.empty() && in.back() >= 0x80,
                      "[" + hex(in) + "]");
    }
}

// count_varints adds up its lanes over many words before it sums them:
// lengths around every multiple of those words, all bytes ending a varint
// (the largest lane sums) or none, and random bytes.
void count_varints_of_long_strings() {
    std::mt19937 rng(0x5EED0009u);
    for (size_t size = 0; size <= 8 * 31 * 3 + 16; ++size) {
        for (int fill = 0; fill < 3; ++fill) {
            Bytes in(size, fill == 0 ? 0x00 : 0x80);
            size_t want = fill == 0 ? size : 0;
            if (fill == 2) {
                want = 0;
                for (auto& b : in) {
                    b = static_cast<uint8_t>(rng());
                    want += b < 0x80;
                }
            }
            Exact block(in);
            EXPECT_EQ_HEX(count_varints(block.data(), size), want,
                          "fill " + std::to_string(fill) + " [" + hex(in) + "]");
        }
    }
}

void encode_numbers_matches_concatenation() {
    std::mt19937 rng(0x5EED0005u);
    for (int iter = 0; iter < 5000; ++iter) {
        std::vector<uint32_t> numbers(rng() % 50);
        for (auto& v : numbers) v = rng() >> (rng() % 33 == 32 ? 0 : rng() % 32);
        Bytes want;
        for (uint32_t v : numbers) {
            const Bytes b = reference::encode(v);
            want.insert(want.end(), b.begin(), b.end());
        }
        const size_t length = encoded_length(numbers.data(), numbers.size());
        EXPECT_EQ_HEX(length, want.size(), "encoded_length of " + std::to_string(numbers.size()));
        Bytes out(length + 8, 0xA5);
        uint8_t* end = encode_numbers(out.data() + 1, numbers.data(), numbers.size());
        EXPECT_EQ_HEX(end - (out.data() + 1), want.size(), "encode_numbers end");
        EXPECT_BYTES(Bytes(out.begin() + 1, out.begin() + 1 + want.size()), want, "encode_numbers");
        EXPECT_EQ_HEX(out[0], 0xA5, "guard before");
        EXPECT_EQ_HEX(out[1 + want.size()], 0xA5, "guard after");
        Exact block(want);
        EXPECT_EQ_HEX(count_varints(block.data(), block.size), numbers.size(), "count of encoded");
        EXPECT_EQ_HEX(ends_inside_varint(block.data(), block.size), 0, "encoded stream ends");
        const uint8_t* p = block.data();
        for (size_t i = 0; i < numbers.size(); ++i) {
            uint32_t v;
            p = varint_read(p, block.data() + block.size, &v);
            EXPECT_EQ_HEX(v, numbers[i], "number " + std::to_string(i));
        }
        EXPECT_EQ_HEX(p - block.data(), block.size, "reader ends at the end");
    }
}

void delta_wraps_around() {
    constexpr int32_t kMin = INT32_MIN, kMax = INT32_MAX;
    struct Row {
        int32_t value, prev;
        uint32_t want;
    };
    const Row rows[] = {
        {5, 0, 5},
        {0, 0, 0},
        {7, 7, 0},
        {5, 3, 2},
        {3, 5, 0xFFFFFFFEu},
        {-1, 0, 0xFFFFFFFFu},
        {-3, -5, 2},
        {kMax, 0, 0x7FFFFFFFu},
        {kMin, 0, 0x80000000u},
        {kMax, kMin, 0xFFFFFFFFu},  // +(2^32 - 1) wraps to -1
        {kMin, kMax, 1},            // -(2^32 - 1) wraps to 1
        {kMin, 1, 0x7FFFFFFFu},
        {kMax, -1, 0x80000000u},
    };
    for (const Row& r : rows) {
        char c[64];
        std::snprintf(c, sizeof c, "delta(0x%08" PRIX32 ", 0x%08" PRIX32 ")", uint32_t(r.value),
                      uint32_t(r.prev));
        EXPECT_EQ_HEX(delta(r.value, r.prev), r.want, c);
    }
    static_assert(delta(INT32_MIN, INT32_MAX) == 1u);
    std::mt19937 rng(0x5EED0006u);
    for (int i = 0; i < 100000; ++i) {
        const int32_t a = static_cast<int32_t>(rng()), b = static_cast<int32_t>(rng());
        const uint32_t d = delta(a, b);
        const int64_t exact = int64_t{a} - int64_t{b};
        EXPECT_EQ_HEX(d, static_cast<uint32_t>(static_cast<uint64_t>(exact)),
                      "low 32 bits of the difference");
        EXPECT_EQ_HEX(static_cast<uint32_t>(b) + d, static_cast<uint32_t>(a), "prev + delta");
    }
}

void sorted_list_stream_round_trip() {
    // The layout a sorted list of non-negative 32-bit ints produces: the
    // first value, then differences. Summing what is read gives it back.
    std::mt19937 rng(0x5EED0007u);
    for (int iter = 0; iter < 2000; ++iter) {
        std::vector<int32_t> list(rng() % 100);
        uint32_t x = rng() >> (rng() % 32);
        for (auto& v : list) {
            v = static_cast<int32_t>(x & 0x7FFFFFFF);
            x = (x & 0x7FFFFFFF) + (rng() >> (1 + rng() % 31));
            if (x > 0x7FFFFFFF) x = 0x7FFFFFFF;
        }
        std::vector<uint32_t> numbers;
        int32_t prev = 0;
        for (int32_t v : list) {
            numbers.push_back(delta(v, prev));
            prev = v;
        }
        Bytes stream(encoded_length(numbers.data(), numbers.size()));
        encode_numbers(stream.data(), numbers.data(), numbers.size());
        Exact block(stream);
        EXPECT_EQ_HEX(count_varints(block.data(), block.size), list.size(), "element count");
        const uint8_t* p = block.data();
        uint32_t sum = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            uint32_t v;
            p = varint_read(p, block.data() + block.size, &v);
            EXPECT_EQ_HEX(v <= 0x7FFFFFFFu, 1, "stored number below 2^31");
            sum += v;
            EXPECT_EQ_HEX(sum, static_cast<uint32_t>(list[i]), "element " + std::to_string(i));
        }
    }
}

const check::Case kCases[] = {
    {"worked_examples", worked_examples},
    {"length_is_constexpr_and_monotone", length_is_constexpr_and_monotone},
    {"round_trip_small_values_exhaustive", round_trip_small_values_exhaustive},
    {"round_trip_boundaries_misaligned", round_trip_boundaries_misaligned},
    {"round_trip_random_values", round_trip_random_values},
    {"read_every_short_varint_exhaustive", read_every_short_varint_exhaustive},
    {"fifth_byte_keeps_only_four_bits", fifth_byte_keeps_only_four_bits},
    {"sixth_and_later_bytes_are_dropped", sixth_and_later_bytes_are_dropped},
    {"long_runs_end_at_every_offset", long_runs_end_at_every_offset},
    {"long_forms_read_like_shortest", long_forms_read_like_shortest},
    {"random_streams_read_back", random_streams_read_back},
    {"count_varints_and_ends_inside", count_varints_and_ends_inside},
    {"count_varints_of_long_strings", count_varints_of_long_strings},
    {"encode_numbers_matches_concatenation", encode_numbers_matches_concatenation},
    {"delta_wraps_around", delta_wraps_around},
    {"sorted_list_stream_round_trip", sorted_list_stream_round_trip},
};

}  // namespace

int main() { return check::run_cases(kCases); }
