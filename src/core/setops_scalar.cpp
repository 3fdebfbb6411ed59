// The portable set kernels: the branch-free merges of setops_kernels.h as
// they are. The reference the SIMD paths are tested against.
#include "core/setops_kernels.h"

namespace tarnvale::core::detail {
namespace {

size_t first_unsorted_scalar(const int32_t* v, size_t n, int32_t prev) noexcept {
    return first_unsorted_tail(v, 0, n, prev);
}

bool all_nonnegative_scalar(const int32_t* v, size_t n) noexcept { return all_nonnegative_tail(v, 0, n); }

// `last` is the last value already written, or kNothingYet, so a value repeated across two steps
// is not written twice.
set_step intersect_scalar(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                          int64_t last) noexcept {
    // A null `out` picks the Write = false merge, which counts without storing. The three zeros
    // are the starting i, j and n; SIMD kernels pass where their blocks stopped.
    return out ? intersect_merge<true>(a, na, b, nb, out, room, last, 0, 0, 0)
               : intersect_merge<false>(a, na, b, nb, out, room, last, 0, 0, 0);
}

set_step unite_scalar(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                      int64_t last) noexcept {
    return out ? unite_merge<true>(a, na, b, nb, out, room, last, 0, 0, 0)
               : unite_merge<false>(a, na, b, nb, out, room, last, 0, 0, 0);
}

// Not symmetric: keeps values of `a` absent from `b`.
set_step subtract_scalar(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                         int64_t last) noexcept {
    return out ? subtract_merge<true>(a, na, b, nb, out, room, last, 0, 0, 0)
               : subtract_merge<false>(a, na, b, nb, out, room, last, 0, 0, 0);
}

}  // namespace

// A namespace-scope const has internal linkage by default, hence `extern`. Callers must test the
// null entries before calling them.
extern const set_kernels scalar_set_kernels = {
    .first_unsorted = first_unsorted_scalar,
    .all_nonnegative = all_nonnegative_scalar,
    .intersect = intersect_scalar,
    .unite = unite_scalar,
    .subtract = subtract_scalar,
    // The reference: the drivers check its blocks ahead of the merges.
    .intersect_whole = nullptr,
    .unite_whole = nullptr,
    .subtract_whole = nullptr,
    .intersect_count_increasing = nullptr,
    .intersect_skewed = nullptr,
    .subtract_skewed = nullptr,
};

}  // namespace tarnvale::core::detail
