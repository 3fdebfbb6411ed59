// Runs one stream or set kernel on one path a given number of times, for counting
// the instructions it executes (bench/insn_count.py runs it under
// qemu-aarch64-static -singlestep and counts the executed instructions of a
// run with R repeats and of one with 1; their difference over (R - 1) * n is
// the kernel's count per value, the set-up cancelling exactly).
//
//     insn_count PATH KERNEL MAX_GAP N REPEATS
//
// KERNEL: decode32, decode64, count, scan, encode (encoded_size, then
// encode); the set operations intersect, unite, subtract (the whole-input
// functions of setops.h, order checks included, writing the result) over
// the N values and a second input of N values from another seed, and order
// (first_unsorted over the first input). Values: N sorted int32, gaps
// 1..MAX_GAP from a fixed seed.
#include "core/setops.h"
#include "core/stream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tarnvale::core;

volatile size_t g_sink;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: insn_count PATH KERNEL MAX_GAP N REPEATS\n");
        return 2;
    }
    const simd_path* path = find_path(argv[1]);
    const char* kernel = argv[2];
    const uint32_t max_gap = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const size_t n = std::strtoul(argv[4], nullptr, 10);
    const int repeats = std::atoi(argv[5]);
    if (!path_supported(path)) {
        std::fprintf(stderr, "insn_count: path %s not supported here\n", argv[1]);
        return 2;
    }
    const auto sorted_values = [&](uint32_t state) {
        std::vector<int32_t> v(n);
        uint32_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            state = state * 1664525u + 1013904223u;
            sum += 1 + (state >> 8) % max_gap;
            v[i] = static_cast<int32_t>(sum);
        }
        return v;
    };
    const std::vector<int32_t> values = sorted_values(22), others = sorted_values(23);
    std::vector<int32_t> out_set(2 * n);
    select_path(find_path("scalar"));
    std::vector<uint8_t> stream(encoded_size(values.data(), n, 0));
    encode(values.data(), n, 0, stream.data());
    std::vector<int32_t> out32(n);
    std::vector<int64_t> out64(n);
    std::vector<uint8_t> out_stream(stream.size());
    select_path(path);
    size_t offset = npos;
    for (int r = 0; r < repeats; ++r) {
        if (std::strcmp(kernel, "decode32") == 0) {
            g_sink = decode(stream.data(), stream.size(), 0, out32.data(), &offset);
        } else if (std::strcmp(kernel, "decode64") == 0) {
            g_sink = decode(stream.data(), stream.size(), 0, out64.data(), &offset);
        } else if (std::strcmp(kernel, "count") == 0) {
            g_sink = count(stream.data(), stream.size());
        } else if (std::strcmp(kernel, "scan") == 0) {
            g_sink = scan(stream.data(), stream.size()).count;
        } else if (std::strcmp(kernel, "encode") == 0) {
            g_sink = encoded_size(values.data(), n, 0);
            g_sink = static_cast<size_t>(encode(values.data(), n, 0, out_stream.data()) - out_stream.data());
        } else if (std::strcmp(kernel, "intersect") == 0) {
            g_sink = intersect(values.data(), n, others.data(), n, out_set.data()).size;
        } else if (std::strcmp(kernel, "unite") == 0) {
            g_sink = unite(values.data(), n, others.data(), n, out_set.data()).size;
        } else if (std::strcmp(kernel, "subtract") == 0) {
            g_sink = subtract(values.data(), n, others.data(), n, out_set.data()).size;
        } else if (std::strcmp(kernel, "order") == 0) {
            g_sink = first_unsorted(values.data(), n, INT32_MIN) == npos;
        } else {
            std::fprintf(stderr, "insn_count: unknown kernel %s\n", kernel);
            return 2;
        }
    }
    return g_sink == 0 && n != 0;
}
