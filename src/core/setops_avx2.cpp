// The AVX2 set kernels: the block compare of setops_sse41.cpp on blocks of
// eight. A block of `a` meets the eight rotations of a block of `b` (one
// lane permute each); the matching lanes are packed by one permute whose
// indices come from a table of 256 (a byte a lane, widened).
// Same advance rules, same repeat rules, the scalar merges finish the step.
//
// Compiled for baseline x86-64: every function carries the target attribute;
// the kernels run only where avx2_runs() (stream_avx2.cpp) says so.
#include "core/setops_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>

#define TV_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

namespace tarnvale::core::detail {
namespace {

// Lane indices that pack the lanes of an 8-bit mask to the front.
constexpr std::array<uint64_t, 256> build_pack8() {
    std::array<uint64_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        uint64_t x = 0;
        unsigned k = 0;
        for (unsigned lane = 0; lane < 8; ++lane)
            if (m & (1u << lane)) x |= uint64_t{lane} << (8 * k++);
        t[m] = x;
    }
    return t;
}
alignas(64) constexpr auto kPack8 = build_pack8();

TV_TARGET inline __m256i load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

TV_TARGET inline unsigned mask8(__m256i m) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
}

// Lane k set: block lane k equals some lane of `vb`. The seven rotations
// come from `vb` each (not one from the other), so they do not wait on each
// other.
TV_TARGET inline unsigned matches8(__m256i va, __m256i vb) {
    __m256i m = _mm256_cmpeq_epi32(va, vb);
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(vb, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0))));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(vb, _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 0, 1))));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(vb, _mm256_setr_epi32(3, 4, 5, 6, 7, 0, 1, 2))));
    // The rotation by 4: the halves swapped.
    const __m256i swapped = _mm256_permute2x128_si256(vb, vb, 0x01);
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, swapped));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(vb, _mm256_setr_epi32(5, 6, 7, 0, 1, 2, 3, 4))));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(vb, _mm256_setr_epi32(6, 7, 0, 1, 2, 3, 4, 5))));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(vb, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6))));
    return mask8(m);
}

// Lanes that repeat their left neighbour, or are at or below `last`.
TV_TARGET inline unsigned repeats8(__m256i va, int64_t last) {
    const __m256i left = _mm256_permutevar8x32_epi32(va, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    unsigned r = mask8(_mm256_cmpeq_epi32(va, left)) & 0xFE;
    if (last != kNothingYet) {
        const __m256i l = _mm256_set1_epi32(static_cast<int32_t>(last));
        r |= mask8(_mm256_or_si256(_mm256_cmpgt_epi32(l, va), _mm256_cmpeq_epi32(l, va)));
    }
    return r;
}

template <bool Write>
TV_TARGET inline void emit8(__m256i va, const int32_t* a, unsigned keep, int32_t* out, size_t room, size_t& n,
                            int64_t& last) {
    if constexpr (Write) {
        if (n + 8 <= room) {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPack8[keep])));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm256_permutevar8x32_epi32(va, idx));
        } else {
            size_t k = n;
            for (unsigned lane = 0; lane < 8; ++lane)
                if (keep & (1u << lane)) out[k++] = a[lane];
        }
    }
    n += static_cast<size_t>(__builtin_popcount(keep));
    last = a[31 - __builtin_clz(keep)];
}

template <bool Write>
TV_TARGET set_step intersect_avx2_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                    size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    while (i + 8 <= na && j + 8 <= nb) {
        const __m256i va = load8(a + i);
        unsigned m = matches8(va, load8(b + j));
        if (m) [[unlikely]] {
            m &= ~repeats8(va, last);
            if (m) emit8<Write>(va, a + i, m, out, room, n, last);
        }
        const int32_t amax = a[i + 7], bmax = b[j + 7];
        i += (amax <= bmax) * 8;
        j += (bmax <= amax) * 8;
    }
    return intersect_merge<Write>(a, na, b, nb, out, room, last, i, j, n);
}

template <bool Write>
TV_TARGET set_step subtract_avx2_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                   size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    size_t j_block = 0;
    unsigned seen = 0;
    while (i + 8 <= na && j + 8 <= nb) {
        const __m256i va = load8(a + i);
        seen |= matches8(va, load8(b + j));
        if (a[i + 7] <= b[j + 7]) {
            const unsigned keep = ~(seen | repeats8(va, last)) & 0xFF;
            if (keep) emit8<Write>(va, a + i, keep, out, room, n, last);
            seen = 0;
            i += 8;
            j_block = j;
        } else {
            j += 8;
        }
    }
    if (seen) j = j_block;
    return subtract_merge<Write>(a, na, b, nb, out, room, last, i, j, n);
}

set_step intersect_avx2(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                        int64_t last) noexcept {
    return out ? intersect_avx2_t<true>(a, na, b, nb, out, room, last)
               : intersect_avx2_t<false>(a, na, b, nb, out, room, last);
}

set_step subtract_avx2(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                       int64_t last) noexcept {
    return out ? subtract_avx2_t<true>(a, na, b, nb, out, room, last)
               : subtract_avx2_t<false>(a, na, b, nb, out, room, last);
}

set_step unite_avx2(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                    int64_t last) noexcept {
    return out ? unite_merge<true>(a, na, b, nb, out, room, last, 0, 0, 0)
               : unite_merge<false>(a, na, b, nb, out, room, last, 0, 0, 0);
}

TV_TARGET size_t first_unsorted_avx2(const int32_t* v, size_t n, int32_t prev) noexcept {
    if (n == 0) return npos;
    if (v[0] < prev) return 0;
    size_t i = 1;
    for (; i + 32 <= n; i += 32) {
        __m256i bad = _mm256_cmpgt_epi32(load8(v + i - 1), load8(v + i));
        bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(load8(v + i + 7), load8(v + i + 8)));
        bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(load8(v + i + 15), load8(v + i + 16)));
        bad = _mm256_or_si256(bad, _mm256_cmpgt_epi32(load8(v + i + 23), load8(v + i + 24)));
        if (!_mm256_testz_si256(bad, bad)) break;
    }
    return first_unsorted_tail(v, i, n, v[i - 1]);
}

}  // namespace

extern const set_kernels avx2_set_kernels = {
    .first_unsorted = first_unsorted_avx2,
    .intersect = intersect_avx2,
    .unite = unite_avx2,
    .subtract = subtract_avx2,
};

}  // namespace tarnvale::core::detail

#endif  // __x86_64__
