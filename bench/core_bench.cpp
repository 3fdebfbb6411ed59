// Micro-benchmark of the stream kernels (src/core/stream.h), every path the
// CPU has, side by side in one run: ns per value, best of several rounds.
//
// Sets (sorted int32 values, gaps drawn uniformly, fixed seeds):
//   a: 10^6 values, gaps 1..16      (one-byte varints)
//   b: 10^6 values, gaps 1..4294    (mostly two-byte varints)
//   w: 10^6 values, gaps 1..2^20    (mostly three-byte varints)
//   c: 10^4 values, gaps 1..4294    (fits in L1/L2)
// Kernels: decode into int32 and into int64 (with the running sum), encode
// (encoded_size, then encode: what a caller that sizes its buffer pays),
// count, scan. memcpy of the int32 output is printed as the floor.
//
// Build and run: make bench-core (CMake, -DTARNVALE_BENCHMARKS=ON: the
// library's release build).
#include "core/stream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarnvale::core;
using clock_type = std::chrono::steady_clock;

volatile size_t g_sink;  // keeps results alive

struct data_set {
    const char* name;
    std::vector<int32_t> values;
    std::vector<uint8_t> stream;
};

data_set make_set(const char* name, size_t n, uint32_t max_gap, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> gap(1, max_gap);
    data_set s{name, std::vector<int32_t>(n), {}};
    uint32_t x = 0;
    for (auto& v : s.values) v = static_cast<int32_t>(x += gap(rng));
    select_path(all_paths().back());  // scalar
    s.stream.resize(encoded_size(s.values.data(), n, 0));
    encode(s.values.data(), n, 0, s.stream.data());
    return s;
}

// Best time of `rounds` rounds of `reps` calls, in ns per value.
template <class F>
double best_ns_per_value(size_t values, F call) {
    const size_t reps = values >= 100000 ? 3 : 300;
    const int rounds = 15;
    call();  // warm the caches and the branch predictors
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = clock_type::now();
        for (size_t k = 0; k < reps; ++k) call();
        const auto t1 = clock_type::now();
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        best = std::min(best, ns / static_cast<double>(reps * values));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // Optional: a subset of kernels, e.g. "decode32 encode".
    auto wanted = [&](const char* kernel) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], kernel) == 0) return true;
        return false;
    };
    std::vector<data_set> sets;
    sets.push_back(make_set("a", 1000000, 16, 1));
    sets.push_back(make_set("b", 1000000, 4294, 2));
    sets.push_back(make_set("w", 1000000, 1u << 20, 3));
    sets.push_back(make_set("c", 10000, 4294, 4));

    // Scalar first: the core's list of paths, reversed.
    std::vector<const simd_path*> paths;
    for (auto p = all_paths().rbegin(); p != all_paths().rend(); ++p)
        if (path_supported(*p)) paths.push_back(*p);

    std::printf("ns per value, best of 15 rounds; best path on this CPU: %s\n", path_name(best_path()));
    std::printf("%-10s %-4s %10s", "kernel", "set", "bytes/val");
    for (const simd_path* p : paths) std::printf(" %10s", path_name(p));
    std::printf("\n");

    const char* kernels[] = {"decode32", "decode64", "encode", "count", "scan", "memcpy"};
    for (const char* kernel : kernels) {
        if (!wanted(kernel)) continue;
        for (const data_set& s : sets) {
            const size_t n = s.values.size();
            std::vector<int32_t> out32(n);
            std::vector<int64_t> out64(n);
            std::vector<uint8_t> bytes(s.stream.size());
            std::printf("%-10s %-4s %10.3f", kernel, s.name, static_cast<double>(s.stream.size()) / n);
            for (const simd_path* p : paths) {
                select_path(p);
                double ns = 0;
                const std::string k = kernel;
                if (k == "decode32") {
                    ns = best_ns_per_value(n, [&] {
                        size_t off = npos;
                        g_sink = decode(s.stream.data(), s.stream.size(), 0, out32.data(), &off);
                    });
                    if (out32 != s.values) std::printf(" (WRONG)");
                } else if (k == "decode64") {
                    ns = best_ns_per_value(n, [&] {
                        size_t off = npos;
                        g_sink = decode(s.stream.data(), s.stream.size(), 0, out64.data(), &off);
                    });
                    if (!std::equal(out64.begin(), out64.end(), s.values.begin())) std::printf(" (WRONG)");
                } else if (k == "encode") {
                    ns = best_ns_per_value(n, [&] {
                        const size_t size = encoded_size(s.values.data(), n, 0);
                        g_sink =
                            static_cast<size_t>(encode(s.values.data(), n, 0, bytes.data()) - bytes.data()) +
                            size;
                    });
                    if (bytes != s.stream) std::printf(" (WRONG)");
                } else if (k == "count") {
                    ns = best_ns_per_value(n, [&] { g_sink = count(s.stream.data(), s.stream.size()); });
                    if (count(s.stream.data(), s.stream.size()) != n) std::printf(" (WRONG)");
                } else if (k == "scan") {
                    ns = best_ns_per_value(n, [&] { g_sink = scan(s.stream.data(), s.stream.size()).count; });
                    const scan_result r = scan(s.stream.data(), s.stream.size());
                    if (r.count != n || r.first_too_large != npos) std::printf(" (WRONG)");
                } else {
                    ns = best_ns_per_value(n, [&] {
                        std::memcpy(out32.data(), s.values.data(), n * sizeof(int32_t));
                        g_sink = static_cast<size_t>(out32[n / 2]);
                    });
                }
                std::printf(" %10.3f", ns);
            }
            std::printf("\n");
        }
    }
    return 0;
}
