// The portable path: plain loops over the helpers of varint.h. It is the
// reference the SIMD paths are tested against, and the only path off x86-64.
#include "core/kernels.h"
#include "core/setops_kernels.h"

namespace tarnvale::core::detail {
namespace {

size_t count_scalar(const uint8_t* data, size_t size) noexcept { return count_varints(data, size); }

scan_result scan_scalar(const uint8_t* data, size_t size) noexcept {
    const size_t end = whole_varints_end(data, size);
    // Counting over the full size is harmless: an unfinished last varint has only continuation
    // bytes, and a varint counts by its final byte.
    return {count_varints(data, size), find_too_large_tail(data, data, data + end)};
}

template <class T>
size_t decode_scalar(const uint8_t* data, size_t size, int32_t start, T* out,
                     size_t* too_large_offset) noexcept {
    // The running sum is unsigned, so deltas that overflow wrap instead of being undefined.
    decode_state st{data, static_cast<uint32_t>(start), 0};
    const uint8_t* const end = data + whole_varints_end(data, size);
    // The stopping point and the input's end coincide, so one call reads everything.
    // *too_large_offset is written only on failure, from where st.p stopped.
    if (!decode_tail(st, end, end, out)) *too_large_offset = static_cast<size_t>(st.p - data);
    return st.written;
}

size_t encoded_size_scalar(const int32_t* values, size_t n, int32_t prev) noexcept {
    // Starting at index 0 makes prev the value that values[0] is subtracted from.
    return encoded_size_tail(values, 0, n, prev);
}

uint8_t* encode_scalar(const int32_t* values, size_t n, int32_t prev, uint8_t* out) noexcept {
    return encode_tail(values, 0, n, prev, out);
}

bool scalar_runs() noexcept { return true; }

}  // namespace

// Without extern, a const at namespace scope would have internal linkage and be invisible to other
// sources.
extern const simd_path scalar_path = {
    .name = "scalar",
    .cpu_runs = scalar_runs,
    .count = count_scalar,
    .scan = scan_scalar,
    .decode32 = decode_scalar<int32_t>,
    .decode64 = decode_scalar<int64_t>,
    .encoded_size = encoded_size_scalar,
    .encode = encode_scalar,
    .sets = &scalar_set_kernels,
};

}  // namespace tarnvale::core::detail
