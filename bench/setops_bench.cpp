// Benchmark of the set operations (src/core/setops.h), every path the CPU
// has, side by side in one run: ms per call and ns per input value, best of
// several rounds, beside a memcpy and a sum of the same bytes (what reading
// the inputs once costs).
//
// Sets (fixed seeds): A and B, 10^6 distinct values each drawn from
// [0, 10^8) (|A AND B| about 10^4); S, 10^4 values from the same range
// (S AND B: sizes 100x apart); eight lists of 10^5 to 10^6 values from the
// same range (AND and OR of all eight).
//
// From streams (A and B encoded as `tarnvale.arrays.encode` makes them):
// "decode A,B" decodes both whole, the floor of any answer that reads them;
// "A&B streams" is the intersection as the Python binding drives it (each
// stream decoded a window of 4096 bytes at a time into a block of 4096
// values, each piece checked for order, then the path's step); "A&B
// advance" is the same with the step's compares left out (the blocks of 16
// moved on as the merge moves them, nothing compared, each block's last
// value loaded after the index moves): the chain of a merge that loads its
// block ends, which the x86 intersections no longer do (they keep the next
// ends in registers, setops_filter_x86.h).
//
// Build and run (the library's release build):
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNVALE_MODULES=OFF
//       -DTARNVALE_BENCHMARKS=ON && cmake --build build/rel && build/rel/setops_bench [operation ...]
#include "core/setops.h"
#include "core/setops_kernels.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarnvale::core;
using clock_type = std::chrono::steady_clock;
using values = std::vector<int32_t>;

volatile size_t g_sink;

values distinct_sorted(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(0, 100000000 - 1);
    values v;
    while (v.size() < n) {
        while (v.size() < n) v.push_back(d(rng));
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
    }
    return v;
}

using bytes = std::vector<uint8_t>;

bytes encoded(const values& v) {
    bytes b(v.size() * 5);
    b.resize(static_cast<size_t>(encode(v.data(), v.size(), 0, b.data()) - b.data()));
    return b;
}

// A stream read a piece at a time, as the binding reads it: a window of
// 4096 bytes cut after its last whole varint, decoded into the block and
// checked for order (no value below zero, else first_unsorted).
struct stream_pieces {
    static constexpr size_t window = 4096;
    const bytes* data = nullptr;
    size_t offset = 0;
    int32_t running = 0;
    int32_t prev = INT32_MIN;
    size_t n = 0, used = 0;
    int32_t block[window];

    void start(const bytes* stream) {
        data = stream;
        offset = n = used = 0;
        running = 0;
        prev = INT32_MIN;
    }

    // False at the end of the stream.
    bool next() {
        if (n) prev = block[n - 1];
        n = used = 0;
        if (offset == data->size()) return false;
        const uint8_t* p = data->data() + offset;
        size_t end = std::min(data->size() - offset, window);
        while (end > 0 && p[end - 1] >= 0x80) --end;
        size_t bad = npos;
        const int32_t start = running;
        n = decode(p, end, running, block, &bad);
        running = block[n - 1];
        offset += end;
        g_sink = start >= 0 && all_nonnegative(block, n) ? npos : first_unsorted(block, n, prev);
        return true;
    }
};

// Pieces of both streams through `step` until either ends; the values written.
template <class Step>
size_t over_pieces(stream_pieces& a, stream_pieces& b, int32_t* out, Step step) {
    size_t n = 0;
    int64_t last = kNothingYet;
    for (;;) {
        if (a.used == a.n && !a.next()) break;
        if (b.used == b.n && !b.next()) break;
        const set_step s = step(a.block + a.used, a.n - a.used, b.block + b.used, b.n - b.used,
                                out ? out + n : nullptr, std::min(a.n - a.used, b.n - b.used), last);
        a.used += s.used_a;
        b.used += s.used_b;
        n += s.written;
        last = s.last;
    }
    return n;
}

// The blocks of 16 and then the values moved on as the merge moves them,
// nothing compared but the blocks' last values; counts the blocks that
// start alike (so that the loop has a result).
set_step advance_only(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t*, size_t,
                      int64_t last) noexcept {
    size_t i = 0, j = 0, n = 0;
    while (i + 16 <= na && j + 16 <= nb) {
        n += a[i] == b[j];
        detail::advance_blocks(a[i + 15], b[j + 15], 16, i, j);
    }
    while (i < na && j < nb) {
        const int32_t x = a[i], y = b[j];
        i += x <= y;
        j += y <= x;
    }
    return {i, j, n, last};
}

stream_pieces g_a, g_b;
bytes g_stream_a, g_stream_b;
values g_decoded;

// Best of `rounds` rounds, in ms per call.
template <class F>
double best_ms(F call) {
    call();
    double best = 1e300;
    for (int r = 0; r < 11; ++r) {
        const auto t0 = clock_type::now();
        call();
        const auto t1 = clock_type::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    auto wanted = [&](const std::string& name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (name == argv[i]) return true;
        return false;
    };
    const values A = distinct_sorted(1000000, 1), B = distinct_sorted(1000000, 2),
                 S = distinct_sorted(10000, 3);
    std::vector<values> lists;
    for (int t = 0; t < 8; ++t) lists.push_back(distinct_sorted(100000 + t * 900000 / 7, 10 + t));
    std::vector<set_input> eight;
    size_t eight_total = 0;
    for (const values& v : lists) {
        eight.push_back({v.data(), v.size()});
        eight_total += v.size();
    }
    values out(eight_total + A.size() + B.size());
    std::printf("|A & B| = %zu, |S & B| = %zu, eight lists of %zu values in all\n",
                intersect(A.data(), A.size(), B.data(), B.size(), nullptr).size,
                intersect(S.data(), S.size(), B.data(), B.size(), nullptr).size, eight_total);

    std::vector<const simd_path*> paths;
    for (auto p = all_paths().rbegin(); p != all_paths().rend(); ++p)
        if (path_supported(*p)) paths.push_back(*p);

    struct operation {
        const char* name;
        size_t inputs;  // values read
        size_t (*run)(const values&, const values&, const values&, const std::vector<set_input>&, int32_t*);
        bool counts = true;  // also timed with no output
    };
    g_stream_a = encoded(A);
    g_stream_b = encoded(B);
    g_decoded.resize(A.size() + B.size());
    const operation ops[] = {
        {"A&B", 2000000,
         [](const values& a, const values& b, const values&, const std::vector<set_input>&, int32_t* o) {
             return intersect(a.data(), a.size(), b.data(), b.size(), o).size;
         }},
        {"A&B pieces", 2000000,
         // As a caller holding each input 4096 values at a time (the
         // binding's pieces) drives the steps.
         [](const values& a, const values& b, const values&, const std::vector<set_input>&, int32_t* o) {
             size_t i = 0, j = 0, n = 0;
             int64_t last = kNothingYet;
             while (i < a.size() && j < b.size()) {
                 const size_t ae = std::min(a.size(), (i / 4096 + 1) * 4096);
                 const size_t be = std::min(b.size(), (j / 4096 + 1) * 4096);
                 const set_step s = intersect_step(a.data() + i, ae - i, b.data() + j, be - j,
                                                   o ? o + n : nullptr, o ? a.size() - n : 0, last);
                 i += s.used_a;
                 j += s.used_b;
                 n += s.written;
                 last = s.last;
             }
             return n;
         }},
        {"decode A,B", 2000000,
         [](const values&, const values&, const values&, const std::vector<set_input>&, int32_t*) {
             size_t bad = npos;
             const size_t na = decode(g_stream_a.data(), g_stream_a.size(), 0, g_decoded.data(), &bad);
             return na + decode(g_stream_b.data(), g_stream_b.size(), 0, g_decoded.data() + na, &bad);
         },
         false},
        {"A&B streams", 2000000,
         [](const values&, const values&, const values&, const std::vector<set_input>&, int32_t* o) {
             g_a.start(&g_stream_a);
             g_b.start(&g_stream_b);
             return over_pieces(g_a, g_b, o, intersect_step);
         }},
        {"A&B advance", 2000000,
         [](const values&, const values&, const values&, const std::vector<set_input>&, int32_t*) {
             g_a.start(&g_stream_a);
             g_b.start(&g_stream_b);
             return over_pieces(g_a, g_b, nullptr, advance_only);
         },
         false},
        {"A|B", 2000000,
         [](const values& a, const values& b, const values&, const std::vector<set_input>&, int32_t* o) {
             return unite(a.data(), a.size(), b.data(), b.size(), o).size;
         }},
        {"A|B windows", 2000000,
         [](const values& a, const values& b, const values&, const std::vector<set_input>&, int32_t* o) {
             const set_input two[] = {{a.data(), a.size()}, {b.data(), b.size()}};
             return unite_many(two, o).size;
         }},
        {"A-B", 2000000,
         [](const values& a, const values& b, const values&, const std::vector<set_input>&, int32_t* o) {
             return subtract(a.data(), a.size(), b.data(), b.size(), o).size;
         }},
        {"S&B", 1010000,
         [](const values&, const values& b, const values& s, const std::vector<set_input>&, int32_t* o) {
             return intersect(s.data(), s.size(), b.data(), b.size(), o).size;
         }},
        {"AND8", 0,
         [](const values&, const values&, const values&, const std::vector<set_input>& e, int32_t* o) {
             return intersect_many(e, o).size;
         }},
        {"OR8", 0,
         [](const values&, const values&, const values&, const std::vector<set_input>& e, int32_t* o) {
             return unite_many(e, o).size;
         }},
    };

    std::printf("ms per call (ns per input value), best of 11; best path on this CPU: %s\n",
                path_name(best_path()));
    std::printf("%-12s", "operation");
    for (const simd_path* p : paths) std::printf(" %20s", path_name(p));
    std::printf("\n");
    for (const operation& op : ops) {
        const size_t n_in = op.inputs ? op.inputs : eight_total;
        for (int count_only = 0; count_only < (op.counts ? 2 : 1); ++count_only) {
            const std::string name = std::string(op.name) + (count_only ? " count" : "");
            if (!wanted(op.name) && !wanted(name)) continue;
            std::printf("%-12s", name.c_str());
            size_t first = npos;
            for (const simd_path* p : paths) {
                select_path(p);
                size_t got = 0;
                const double ms = best_ms(
                    [&] { g_sink = got = op.run(A, B, S, eight, count_only ? nullptr : out.data()); });
                if (first == npos) first = got;
                std::printf(" %9.3f (%6.3f)%s", ms, ms * 1e6 / static_cast<double>(n_in),
                            got == first ? "   " : " !!");
            }
            std::printf("\n");
        }
    }
    // Reading the bytes of A and B once: a copy, and a sum.
    if (wanted("memcpy")) {
        values dst(2000000);
        const double ms = best_ms([&] {
            std::memcpy(dst.data(), A.data(), A.size() * 4);
            std::memcpy(dst.data() + A.size(), B.data(), B.size() * 4);
            g_sink = static_cast<size_t>(dst[12345]);
        });
        std::printf("%-12s %9.3f (%6.3f)  (A and B, 8 MB)\n", "memcpy", ms, ms * 1e6 / 2e6);
    }
    if (wanted("sum")) {
        const double ms = best_ms([&] {
            uint64_t s = 0;
            for (int32_t x : A) s += static_cast<uint32_t>(x);
            for (int32_t x : B) s += static_cast<uint32_t>(x);
            g_sink = static_cast<size_t>(s);
        });
        std::printf("%-12s %9.3f (%6.3f)  (A and B, 8 MB)\n", "sum", ms, ms * 1e6 / 2e6);
    }
    return 0;
}
