// Unit tests of the stream kernels (src/core/stream.h), on every path the
// running CPU supports.
//
// Expectations come from the reference reader and writer of reference.h: the
// reader walks the stream byte by byte (at most 32 bits from the first five
// groups, the varint ending at its first byte with bit 7 clear), the writer
// builds each shortest varint group by group. Inputs and outputs live in heap blocks of
// exactly their size, at deliberately odd addresses, so that under
// AddressSanitizer a read or write one item too far is a crash.
//
// Build: cmake -DTARNVALE_TESTS=ON (target stream_test); tests/test_core_cpp.py
// builds and runs it under AddressSanitizer and UndefinedBehaviorSanitizer.
#include "core/stream.h"

#include "check.h"
#include "reference.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarnvale::core;
using Bytes = std::vector<uint8_t>;

using check::fail;
using check::hex;

using reference::decoded;

// A heap block of exactly `n` items starting `shift` bytes past a 64-byte
// boundary, so that every SIMD alignment case is met. Reads or writes beyond
// the n items hit the redzone of the allocation under ASan.
template <class T>
struct Block {
    uint8_t* raw;
    T* items;
    size_t n;
    Block(size_t count, size_t shift) : n(count) {
        // Allocate exactly shift + n * sizeof(T) bytes from a 64-byte aligned
        // base: the end of the items is the end of the allocation.
        const size_t bytes = shift + count * sizeof(T);
        void* p = nullptr;
        if (posix_memalign(&p, 64, bytes ? bytes : 1) != 0) std::abort();
        raw = static_cast<uint8_t*>(p);
        items = reinterpret_cast<T*>(raw + shift);
    }
    ~Block() { std::free(raw); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

// Every path the running CPU supports, from the core's list.
std::vector<const simd_path*> supported_paths() {
    std::vector<const simd_path*> paths;
    for (const simd_path* p : all_paths())
        if (path_supported(p)) paths.push_back(p);
    return paths;
}

// Runs `body` once under each supported path.
template <class F>
void on_every_path(F body) {
    for (const simd_path* p : supported_paths()) {
        if (!select_path(p)) {
            fail(__FILE__, __LINE__, std::string("select_path refused ") + path_name(p));
            continue;
        }
        check::label = path_name(p);
        body();
    }
    check::label.clear();
}

// Checks count, scan and both decodes of `in` (placed at offset `shift`)
// against the reference.
void check_stream(const Bytes& in, int32_t start, size_t shift, const std::string& what) {
    const decoded want = reference::decode(in, start);
    const std::string c =
        what + " [" + hex(in) + "] start " + std::to_string(start) + " shift " + std::to_string(shift);
    Block<uint8_t> data(in.size(), shift);
    if (!in.empty()) std::memcpy(data.items, in.data(), in.size());

    size_t zeros = 0;
    for (uint8_t b : in) zeros += b < 0x80;
    EXPECT_EQ_HEX(count(data.items, in.size()), zeros, c);

    const scan_result s = scan(data.items, in.size());
    EXPECT_EQ_HEX(s.count, zeros, c);
    EXPECT_EQ_HEX(s.first_too_large, want.too_large_offset, c);

    // The output has room for exactly count() items; what is not written must
    // keep its fill.
    constexpr int32_t kFill32 = 0x5A5A5A5A;
    Block<int32_t> out32(want.count, (shift * 4) % 64);
    for (size_t i = 0; i < want.count; ++i) out32.items[i] = kFill32;
    size_t offset = 12345;
    const size_t got = decode(data.items, in.size(), start, out32.items, &offset);
    const size_t want_n = want.values.size();
    EXPECT_EQ_HEX(got, want_n, c + ", decode returned");
    EXPECT_EQ_HEX(offset, want.too_large_offset == npos ? 12345 : want.too_large_offset, c + ", offset");
    for (size_t i = 0; i < want.count; ++i) {
        const int32_t expect = i < want_n ? want.values[i] : kFill32;
        if (out32.items[i] != expect) {
            EXPECT_EQ_HEX(static_cast<uint32_t>(out32.items[i]), static_cast<uint32_t>(expect),
                          c + ", int32 item " + std::to_string(i));
            break;
        }
    }

    constexpr int64_t kFill64 = 0x5A5A5A5A5A5A5A5All;
    Block<int64_t> out64(want.count, (shift * 8) % 64);
    for (size_t i = 0; i < want.count; ++i) out64.items[i] = kFill64;
    offset = 12345;
    EXPECT_EQ_HEX(decode(data.items, in.size(), start, out64.items, &offset), want_n,
                  c + ", decode64 returned");
    EXPECT_EQ_HEX(offset, want.too_large_offset == npos ? 12345 : want.too_large_offset, c + ", offset64");
    for (size_t i = 0; i < want.count; ++i) {
        const int64_t expect = i < want_n ? int64_t{want.values[i]} : kFill64;
        if (out64.items[i] != expect) {
            EXPECT_EQ_HEX(out64.items[i], expect, c + ", int64 item " + std::to_string(i));
            break;
        }
    }
}

// Checks encoded_size and encode of `values` against the reference, the
// input and the output at odd addresses, the output exactly sized.
void check_encode(const std::vector<int32_t>& values, int32_t prev, size_t shift, const std::string& what) {
    const Bytes want = reference::encode(values, prev);
    const std::string c = what + ", " + std::to_string(values.size()) + " values, prev " +
                          std::to_string(prev) + ", shift " + std::to_string(shift);
    Block<int32_t> in(values.size(), (shift * 4) % 64);
    if (!values.empty()) std::memcpy(in.items, values.data(), values.size() * 4);
    EXPECT_EQ_HEX(encoded_size(in.items, values.size(), prev), want.size(), c);
    Block<uint8_t> out(want.size(), shift);
    uint8_t* end = encode(in.items, values.size(), prev, out.items);
    EXPECT_EQ_HEX(end - out.items, want.size(), c + ", end");
    if (end == out.items + want.size() && !want.empty() &&
        std::memcmp(out.items, want.data(), want.size()) != 0) {
        fail(__FILE__, __LINE__,
             "bytes [" + hex(out.items, want.size()) + "], want [" + hex(want) + "] (" + c + ")");
    }
}

// ---- cases ------------------------------------------------------------------

void worked_examples() {
    struct Row {
        Bytes in;
        int32_t start;
        std::vector<int32_t> values;
        size_t count;
        size_t too_large_offset;
    };
    const Row rows[] = {
        {{}, 0, {}, 0, npos},
        {{0x00}, 0, {0}, 1, npos},
        {{0x03, 0x02, 0x04, 0xA3, 0x02, 0x01, 0xD3, 0x7A}, 0, {3, 5, 9, 300, 301, 16000}, 6, npos},
        {{0xAC, 0x02, 0x01, 0x80, 0x80, 0x01}, 0, {300, 301, 16685}, 3, npos},
        {{0x01, 0x01}, 10, {11, 12}, 2, npos},
        {{0x80, 0x00}, 0, {0}, 1, npos},                             // long zero
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x7F}, 0, {1}, 1, npos},     // sixth byte adds nothing
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x07}, 0, {INT32_MAX}, 1, npos},   // 2^31 - 1 fits
        {{0x05, 0x80, 0x80, 0x80, 0x80, 0x08, 0x01}, 0, {5}, 3, 1},  // 2^31 stops at offset 1
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x77}, 0, {INT32_MAX}, 1, npos},   // bits 4-6 of byte 5 dropped
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, {}, 1, 0},               // ... but bit 3 is bit 31
        {{0x80, 0x80, 0x80, 0x80, 0xF8, 0x80, 0x00}, 0, {}, 1, 0},   // bit 31 in a 7-byte varint
        {{0x01}, INT32_MAX, {INT32_MIN}, 1, npos},                   // the sum wraps around
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x01}, 1, {INT32_MIN, INT32_MIN + 1}, 2, npos},
        {{0x02, 0x81}, 0, {2}, 1, npos},  // unfinished last varint ignored
        {{0x80, 0x80}, 0, {}, 0, npos},
    };
    on_every_path([&] {
        for (const Row& r : rows) {
            const decoded ref = reference::decode(r.in, r.start);
            // The table is checked against the reference too, so a wrong row
            // cannot pass for a wrong kernel.
            EXPECT_EQ_HEX(ref.values.size(), r.values.size(), "reference of [" + hex(r.in) + "]");
            EXPECT_EQ_HEX(ref.values == r.values, 1, "reference of [" + hex(r.in) + "]");
            EXPECT_EQ_HEX(ref.count, r.count, "reference of [" + hex(r.in) + "]");
            EXPECT_EQ_HEX(ref.too_large_offset, r.too_large_offset, "reference of [" + hex(r.in) + "]");
            check_stream(r.in, r.start, 1, "worked example");
        }
    });
}

void encode_worked_examples() {
    struct Row {
        std::vector<int32_t> values;
        int32_t prev;
        Bytes bytes;
    };
    const Row rows[] = {
        {{}, 0, {}},
        {{3, 5, 9, 300, 301, 16000}, 0, {0x03, 0x02, 0x04, 0xA3, 0x02, 0x01, 0xD3, 0x7A}},
        {{300, 301, 16685}, 0, {0xAC, 0x02, 0x01, 0x80, 0x80, 0x01}},
        {{11, 12}, 10, {0x01, 0x01}},
        {{-1}, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {{INT32_MIN}, INT32_MAX, {0x01}},
        {{INT32_MAX}, INT32_MIN, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {{5, 3}, 0, {0x05, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
        {{7, 7, 7}, 7, {0x00, 0x00, 0x00}},
    };
    on_every_path([&] {
        for (const Row& r : rows) {
            EXPECT_EQ_HEX(reference::encode(r.values, r.prev) == r.bytes, 1,
                          "reference of [" + hex(r.bytes) + "]");
            check_encode(r.values, r.prev, 3, "worked example [" + hex(r.bytes) + "]");
        }
    });
}

// One varint of every length 1 to 12, of each number class, alone and
// between one-byte neighbours, at every offset of a 64-byte line.
void every_varint_length() {
    std::vector<Bytes> varints;
    for (uint32_t v : {0u, 1u, 127u, 128u, 16383u, 16384u, (1u << 21) - 1, 1u << 21, (1u << 28) - 1, 1u << 28,
                       0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        Bytes b;
        reference::put(b, v);
        varints.push_back(b);
    }
    for (size_t len = 2; len <= 12; ++len) {  // long forms: 0x80 runs ending in 0x00, 0x01, 0x08, 0x7F
        for (uint8_t last : {0x00, 0x01, 0x08, 0x7F}) {
            Bytes b(len - 1, 0x80);
            b.push_back(last);
            varints.push_back(b);
            Bytes f(len - 1, 0xFF);
            f.push_back(last);
            varints.push_back(f);
        }
    }
    on_every_path([&] {
        for (const Bytes& v : varints) {
            for (size_t before : {0, 1, 15, 16, 17, 31, 33}) {
                Bytes in(before, 0x01);
                in.insert(in.end(), v.begin(), v.end());
                in.insert(in.end(), 20, 0x02);
                for (size_t shift = 0; shift < 64; shift += 7) check_stream(in, 5, shift, "varint length");
            }
        }
    });
}

// Streams of n varints of one length class for every n around the block
// sizes (16, 32, 64 bytes and their multiples) and the tails.
void lengths_around_blocks() {
    const std::vector<std::vector<uint32_t>> classes = {
        {1}, {200}, {1, 300}, {1, 1, 1, 9000}, {70000}, {1u << 22}, {1u << 29}, {1, 0x80000000u},
    };
    on_every_path([&] {
        for (size_t ci = 0; ci < classes.size(); ++ci) {
            for (size_t n = 0; n <= 140; ++n) {
                Bytes in;
                for (size_t i = 0; i < n; ++i) reference::put(in, classes[ci][i % classes[ci].size()]);
                check_stream(in, -7, n % 5, "class " + std::to_string(ci) + " n " + std::to_string(n));
            }
        }
        // Values whose deltas have those classes, for the encoder.
        for (size_t ci = 0; ci < classes.size(); ++ci) {
            for (size_t n = 0; n <= 140; ++n) {
                std::vector<int32_t> values(n);
                uint32_t x = 1000;
                for (size_t i = 0; i < n; ++i)
                    values[i] = static_cast<int32_t>(x += classes[ci][i % classes[ci].size()]);
                check_encode(values, 1000, n % 7, "class " + std::to_string(ci));
            }
        }
    });
}

// Differences at every varint length boundary, in runs long enough for the
// SIMD steps, each boundary at every position of a step.
void encode_length_boundaries() {
    std::vector<uint32_t> gaps;
    for (int k = 1; k <= 4; ++k) {
        const uint32_t edge = 1u << (7 * k);
        for (uint32_t g : {edge - 2, edge - 1, edge, edge + 1}) gaps.push_back(g);
    }
    for (uint32_t g : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0u}) gaps.push_back(g);
    on_every_path([&] {
        for (uint32_t g : gaps) {
            for (size_t at = 0; at < 40; ++at) {
                for (uint32_t filler : {1u, 100u, 5000u}) {
                    std::vector<int32_t> values(48);
                    uint32_t x = 77;
                    for (size_t i = 0; i < values.size(); ++i)
                        values[i] = static_cast<int32_t>(x += i == at ? g : filler);
                    check_encode(values, 77, at % 5,
                                 "gap " + std::to_string(g) + " at " + std::to_string(at));
                    const Bytes stream = reference::encode(values, 77);
                    check_stream(stream, 77, at % 3, "gap " + std::to_string(g));
                }
            }
        }
    });
}

// A too-large number at every position of a stream of one- and two-byte
// varints: the stop index and offset, and nothing written after it.
void too_large_at_every_position() {
    on_every_path([&] {
        for (size_t at = 0; at < 100; ++at) {
            Bytes in;
            for (size_t i = 0; i < 110; ++i) {
                if (i == at) {
                    in.insert(in.end(), {0x80, 0x80, 0x80, 0x80, 0x08});
                } else {
                    reference::put(in, (i % 3) ? 5 : 400);
                }
            }
            check_stream(in, 0, at % 3, "too large at " + std::to_string(at));
        }
    });
}

// Seeded random streams of mixed lengths, on every path.
void random_streams() {
    on_every_path([&] {
        std::mt19937 rng(0x5EED1001u);
        for (int iter = 0; iter < 4000; ++iter) {
            Bytes in;
            const size_t n = rng() % 300;
            const int mode = iter % 5;
            for (size_t i = 0; i < n; ++i) {
                if (mode == 0) {  // raw random bytes, long varints and all
                    in.push_back(static_cast<uint8_t>(rng()));
                } else if (mode == 1) {  // mostly short, rare long forms and big numbers
                    const uint32_t r = rng();
                    if (r % 50 == 0) {
                        in.insert(in.end(), rng() % 8, 0x80);
                        in.push_back(static_cast<uint8_t>(rng() & 0x7F));
                    } else {
                        reference::put(in, r % 97 == 0 ? rng() : rng() >> (18 + rng() % 14));
                    }
                } else {  // numbers below 2^(7*mode) (one to four bytes)
                    reference::put(in, rng() >> (32 - 7 * (mode - 1) - (rng() % 7)));
                }
            }
            check_stream(in, static_cast<int32_t>(rng()), rng() % 64, "random mode " + std::to_string(mode));
        }
    });
}

void random_encode() {
    on_every_path([&] {
        std::mt19937 rng(0x5EED1002u);
        for (int iter = 0; iter < 3000; ++iter) {
            std::vector<int32_t> values(rng() % 300);
            const int mode = iter % 4;
            int32_t prev = static_cast<int32_t>(rng());
            uint32_t x = static_cast<uint32_t>(prev);
            for (auto& v : values) {
                if (mode == 0) {
                    v = static_cast<int32_t>(rng());  // unsorted, any sign
                } else {
                    x += rng() >> (32 - 7 * mode + rng() % 4);  // sorted, wrapping
                    v = static_cast<int32_t>(x);
                }
            }
            check_encode(values, prev, rng() % 64, "random mode " + std::to_string(mode));
        }
    });
}

// Varints of 6 to 100 bytes, which each path reads past a word or more at
// a time, among short ones: the long one starts at many offsets within a
// SIMD block, its bytes are any with bit 7 set (bit 3 too: it must not pass
// for a fifth byte of a too-large number), and after it comes nothing (its
// terminator is the stream's last byte), short varints, a too-large number,
// or it is itself too large (its fifth byte's bit 3 set).
void long_varints_among_short() {
    on_every_path([&] {
        std::mt19937 rng(0x5EED1004u);
        for (size_t run = 6; run <= 100; ++run) {
            for (const size_t before : {size_t{0}, size_t{1}, (run * 7) % 70}) {
                for (int tail = 0; tail < 4; ++tail) {
                    Bytes in;
                    for (size_t i = 0; i < before; ++i) reference::put(in, i % 4 ? 5 : 300);
                    const size_t at = in.size();
                    for (size_t k = 0; k < run; ++k)
                        in.push_back(static_cast<uint8_t>(k % 2 ? 0x80 | rng() : 0x80));
                    if (tail == 3)
                        in[at + 4] |= 0x08;  // bit 31 of the number
                    else
                        in[at + 4] &= 0xF7;
                    in.push_back(static_cast<uint8_t>(rng() & 0x7F));
                    if (tail == 1) in.insert(in.end(), {0x05, 0x86, 0x01, 0x07});
                    if (tail == 2) in.insert(in.end(), {0x01, 0x80, 0x80, 0x80, 0x80, 0x08, 0x02});
                    if (tail == 3) in.insert(in.end(), {0x01, 0x02});
                    check_stream(in, static_cast<int32_t>(rng()), run % 64,
                                 "run of " + std::to_string(run) + " after " + std::to_string(before) +
                                     ", tail " + std::to_string(tail));
                }
            }
        }
    });
}

// Long streams with the decode stopping late, past many SIMD blocks.
void long_streams() {
    on_every_path([&] {
        std::mt19937 rng(0x5EED1003u);
        for (int iter = 0; iter < 20; ++iter) {
            std::vector<int32_t> values(5000 + rng() % 5000);
            uint32_t x = 0;
            const int width = 4 + iter % 10;
            for (auto& v : values) v = static_cast<int32_t>(x += 1 + (rng() >> (32 - width)));
            Bytes in = reference::encode(values, 0);
            check_stream(in, 0, iter, "long stream, gaps below 2^" + std::to_string(width));
            check_encode(values, 0, iter, "long stream");
            if (iter % 2) {
                const size_t cut = in.size() - 1 - rng() % 100;
                in.insert(in.begin() + static_cast<ptrdiff_t>(cut), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
                check_stream(in, 0, iter, "long stream with a late too-large number");
            }
        }
    });
}

// Runs before anything picks a path: threads that all make their first
// call at the same moment each get the right values, and the path then in
// use is the best one.
void concurrent_first_use() {
    std::vector<int32_t> values(20000);
    std::mt19937 rng(0x5EED1004u);
    uint32_t x = 0;
    for (auto& v : values) v = static_cast<int32_t>(x += 1 + (rng() >> (18 + rng() % 14)));
    const Bytes stream = reference::encode(values, 0);
    constexpr int kThreads = 8;
    std::atomic<bool> go{false};
    std::vector<int> same(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int32_t> out(values.size());
            while (!go.load()) {}
            size_t offset = npos;
            const size_t n = decode(stream.data(), stream.size(), 0, out.data(), &offset);
            same[t] = n == values.size() && offset == npos && out == values;
        });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ_HEX(same[t], 1, "thread " + std::to_string(t));
    EXPECT_EQ_HEX(active_path() == best_path(), 1, path_name(active_path()));
}

void path_selection() {
    // The list: names unique and found by name, scalar last; the best path
    // is the first one the CPU supports.
    const auto paths = all_paths();
    EXPECT_EQ_HEX(paths.empty(), 0, "no paths");
    if (paths.empty()) return;
    EXPECT_EQ_HEX(std::string(path_name(paths.back())) == "scalar", 1, path_name(paths.back()));
    EXPECT_EQ_HEX(path_supported(paths.back()), 1, "scalar is always there");
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ_HEX(find_path(path_name(paths[i])) == paths[i], 1, path_name(paths[i]));
        for (size_t j = 0; j < i; ++j)
            EXPECT_EQ_HEX(std::string(path_name(paths[i])) == path_name(paths[j]), 0, path_name(paths[i]));
    }
    const simd_path* first = nullptr;
    for (const simd_path* p : paths)
        if (!first && path_supported(p)) first = p;
    EXPECT_EQ_HEX(best_path() == first, 1, path_name(best_path()));
    for (const char* name : {"", "best", "sve", "AVX2", "sse4.1 ", "NEON"})
        EXPECT_EQ_HEX(find_path(name) == nullptr, 1, std::string("find_path(\"") + name + "\")");
    EXPECT_EQ_HEX(std::string(path_name(nullptr)) == "unknown", 1, "no path");
    EXPECT_EQ_HEX(path_supported(nullptr), 0, "no path");
    for (const simd_path* p : supported_paths()) {
        EXPECT_EQ_HEX(select_path(p), 1, path_name(p));
        EXPECT_EQ_HEX(active_path() == p, 1, path_name(p));
    }
    // A path this CPU lacks is refused and leaves the choice alone (so is
    // none at all).
    EXPECT_EQ_HEX(select_path(paths.back()), 1, "scalar");
    EXPECT_EQ_HEX(select_path(nullptr), 0, "no path refused");
    for (const simd_path* p : paths)
        if (!path_supported(p)) EXPECT_EQ_HEX(select_path(p), 0, path_name(p));
    EXPECT_EQ_HEX(active_path() == paths.back(), 1, "choice kept");
    // The CPU tests of the paths: the x86-64 ones where the CPU has their
    // instructions, NEON on every AArch64 CPU; no CPU of another
    // architecture runs them.
    const simd_path* avx512 = find_path("avx512");
    const simd_path* avx2 = find_path("avx2");
    const simd_path* sse41 = find_path("sse4.1");
    const simd_path* neon = find_path("neon");
    EXPECT_EQ_HEX(avx512 != nullptr && avx2 != nullptr && sse41 != nullptr && neon != nullptr, 1,
                  "every path known by name");
#if defined(__x86_64__)
    const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    const bool has_sse41 = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt");
    // (The compiler's own test asks the operating system about the ZMM
    // state as well.)
    const bool has_avx512 = has_avx2 && __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512vl");
#else
    const bool has_avx2 = false, has_sse41 = false, has_avx512 = false;
#endif
#if defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const bool has_neon = true;
#else
    const bool has_neon = false;
#endif
    EXPECT_EQ_HEX(path_supported(avx512), has_avx512, "avx512");
    EXPECT_EQ_HEX(path_supported(avx2), has_avx2, "avx2");
    EXPECT_EQ_HEX(path_supported(sse41), has_sse41, "sse4.1");
    EXPECT_EQ_HEX(path_supported(neon), has_neon, "neon");
    // The list's order: the widest path the CPU has is the best.
    const simd_path* want = has_avx512  ? avx512
                            : has_avx2  ? avx2
                            : has_sse41 ? sse41
                            : has_neon  ? neon
                                        : paths.back();
    EXPECT_EQ_HEX(best_path() == want, 1, path_name(best_path()));
}

// concurrent_first_use must stay first: it needs the path still unchosen.
const check::Case kCases[] = {
    {"concurrent_first_use", concurrent_first_use},
    {"path_selection", path_selection},
    {"worked_examples", worked_examples},
    {"encode_worked_examples", encode_worked_examples},
    {"every_varint_length", every_varint_length},
    {"lengths_around_blocks", lengths_around_blocks},
    {"encode_length_boundaries", encode_length_boundaries},
    {"too_large_at_every_position", too_large_at_every_position},
    {"random_streams", random_streams},
    {"random_encode", random_encode},
    {"long_varints_among_short", long_varints_among_short},
    {"long_streams", long_streams},
};

}  // namespace

int main() {
    std::printf("paths:");
    for (const simd_path* p : supported_paths()) std::printf(" %s", path_name(p));
    std::printf("\n");
    return check::run_cases(kCases);
}
