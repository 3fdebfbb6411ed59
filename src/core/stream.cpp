// The public kernels of stream.h and the one-time choice of the path behind
// them.
#include "core/stream.h"

#include "core/kernels.h"

#include <atomic>

namespace tarnvale::core {
namespace {

using detail::kernels;

// Null until the first call or select_path(). Every thread that finds it
// null stores the same table, so a relaxed race is harmless; the tables are
// constants, so the pointer alone carries all that is needed.
std::atomic<const kernels*> g_active{nullptr};

bool cpu_has(simd_path path) noexcept {
    switch (path) {
        case simd_path::scalar:
            return true;
#if defined(__x86_64__)
        case simd_path::sse41:
            return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt");
        case simd_path::avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                   __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#endif
        default:
            return false;
    }
}

const kernels* table_of(simd_path path) noexcept {
    switch (path) {
#if defined(__x86_64__)
        case simd_path::sse41:
            return &detail::sse41_kernels;
        case simd_path::avx2:
            return &detail::avx2_kernels;
#endif
        default:
            return &detail::scalar_kernels;
    }
}

const kernels& active() noexcept {
    const kernels* k = g_active.load(std::memory_order_relaxed);
    if (k == nullptr) {
        k = table_of(best_path());
        g_active.store(k, std::memory_order_relaxed);
    }
    return *k;
}

}  // namespace

size_t count(const uint8_t* data, size_t size) noexcept { return active().count(data, size); }

scan_result scan(const uint8_t* data, size_t size) noexcept { return active().scan(data, size); }

size_t decode(const uint8_t* data, size_t size, int32_t start, int32_t* out,
              size_t* too_large_offset) noexcept {
    return active().decode32(data, size, start, out, too_large_offset);
}

size_t decode(const uint8_t* data, size_t size, int32_t start, int64_t* out,
              size_t* too_large_offset) noexcept {
    return active().decode64(data, size, start, out, too_large_offset);
}

size_t encoded_size(const int32_t* values, size_t n, int32_t prev) noexcept {
    return active().encoded_size(values, n, prev);
}

uint8_t* encode(const int32_t* values, size_t n, int32_t prev, uint8_t* out) noexcept {
    return active().encode(values, n, prev, out);
}

simd_path active_path() noexcept { return active().path; }

const char* path_name(simd_path path) noexcept {
    switch (path) {
        case simd_path::scalar:
            return "scalar";
        case simd_path::sse41:
            return "sse4.1";
        case simd_path::avx2:
            return "avx2";
    }
    return "unknown";
}

bool path_supported(simd_path path) noexcept { return cpu_has(path); }

bool select_path(simd_path path) noexcept {
    if (!cpu_has(path)) return false;
    g_active.store(table_of(path), std::memory_order_relaxed);
    return true;
}

simd_path best_path() noexcept {
    if (cpu_has(simd_path::avx2)) return simd_path::avx2;
    if (cpu_has(simd_path::sse41)) return simd_path::sse41;
    return simd_path::scalar;
}

}  // namespace tarnvale::core
