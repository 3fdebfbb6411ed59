// C entry points to the stream kernels for bench/core_peers.py (ctypes), so
// that the kernels and the peers are timed side by side on the same arrays
// in one process. Benchmark use only: the extension modules link the core
// directly.
#include "core/stream.h"

using namespace tarnvale::core;

extern "C" {

// Paths by their index in the core's list (best first).
static const simd_path* path_at(int i) {
    return i >= 0 && static_cast<size_t>(i) < all_paths().size() ? all_paths()[static_cast<size_t>(i)]
                                                                 : nullptr;
}
int tv_path_count() { return static_cast<int>(all_paths().size()); }
int tv_select_path(int path) { return select_path(path_at(path)) ? 1 : 0; }
int tv_path_supported(int path) { return path_supported(path_at(path)) ? 1 : 0; }
const char* tv_path_name(int path) { return path_name(path_at(path)); }

size_t tv_count(const uint8_t* data, size_t size) { return count(data, size); }

size_t tv_decode32(const uint8_t* data, size_t size, int32_t start, int32_t* out, size_t* too_large_offset) {
    return decode(data, size, start, out, too_large_offset);
}

size_t tv_encoded_size(const int32_t* values, size_t n, int32_t prev) {
    return encoded_size(values, n, prev);
}

size_t tv_encode(const int32_t* values, size_t n, int32_t prev, uint8_t* out) {
    return static_cast<size_t>(encode(values, n, prev, out) - out);
}

// What a caller that sizes its output first pays: both passes.
size_t tv_size_and_encode(const int32_t* values, size_t n, int32_t prev, uint8_t* out) {
    const size_t size = encoded_size(values, n, prev);
    const size_t written = static_cast<size_t>(encode(values, n, prev, out) - out);
    return written == size ? written : 0;
}
}
