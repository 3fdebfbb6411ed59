// The public kernels of stream.h, the list of paths, and the one-time choice
// of the path behind the kernels.
#include "core/stream.h"

#include "core/kernels.h"

#include <atomic>

// Every path, best first: by default the kernels are those of the first one
// the running CPU supports. Each line names a table `extern const simd_path
// NAME_path` that the path's own source file defines (its name, CPU test and
// kernels); adding a path is that file, its line here and its source in
// CMakeLists.txt.
#define TARNVALE_CORE_PATHS(PATH) \
    PATH(avx512)                  \
    PATH(avx2)                    \
    PATH(sse41)                   \
    PATH(neon)                    \
    PATH(scalar)

namespace tarnvale::core {
namespace detail {
#define TARNVALE_DECLARE_PATH(id) extern const simd_path id##_path;
TARNVALE_CORE_PATHS(TARNVALE_DECLARE_PATH)
#undef TARNVALE_DECLARE_PATH
}  // namespace detail

namespace {

constexpr const simd_path* kPaths[] = {
#define TARNVALE_LIST_PATH(id) &detail::id##_path,
    TARNVALE_CORE_PATHS(TARNVALE_LIST_PATH)
#undef TARNVALE_LIST_PATH
};

// Null until the first call or select_path(). Every thread that finds it
// null stores the same table, so a relaxed race is harmless; the tables are
// constants, so the pointer alone carries all that is needed.
std::atomic<const simd_path*> g_active{nullptr};

// Out of line, so that the kernels' calls stay one load, one test and one
// jump: walking the list calls the CPU tests, which would otherwise make
// every call save and restore its arguments.
[[gnu::noinline, gnu::cold]] const simd_path* first_use() noexcept {
    const simd_path* k = best_path();
    g_active.store(k, std::memory_order_relaxed);
    return k;
}

const simd_path& active() noexcept {
    const simd_path* k = g_active.load(std::memory_order_relaxed);
    if (k == nullptr) [[unlikely]]
        k = first_use();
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

std::span<const simd_path* const> all_paths() noexcept { return kPaths; }

const simd_path* find_path(std::string_view name) noexcept {
    for (const simd_path* path : kPaths)
        if (name == path->name) return path;
    return nullptr;
}

const char* path_name(const simd_path* path) noexcept { return path ? path->name : "unknown"; }

bool path_supported(const simd_path* path) noexcept { return path && path->cpu_runs(); }

const simd_path* best_path() noexcept {
    for (const simd_path* path : kPaths)
        if (path->cpu_runs()) return path;
    return &detail::scalar_path;  // not reached: scalar runs everywhere
}

const simd_path* active_path() noexcept { return &active(); }

bool select_path(const simd_path* path) noexcept {
    if (!path_supported(path)) return false;
    g_active.store(path, std::memory_order_relaxed);
    return true;
}

}  // namespace tarnvale::core
