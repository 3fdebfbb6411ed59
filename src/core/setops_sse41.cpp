// The SSE4.1 set kernels: blocks of four against blocks of four.
//
// Intersection (Schlegel et al.'s all-pairs block compare, as Lemire,
// Boytsov and Kurz run it): a block of `a` is compared with the four
// rotations of a block of `b`, the matching lanes are packed by one shuffle
// from a table of 16 and stored; then the block with the smaller last value
// moves on, both on a tie, without a branch (Inoue et al.'s branch-free
// advance). Difference: the matches of a block of `a` gather over the blocks
// of `b` it meets, and its unmatched lanes are written when it moves on (a
// tie moves `a` only, so a value repeated across blocks of `a` meets the
// block of `b` that holds it). Repeats: lanes equal to their left neighbour,
// and lanes at or below the last value written, are dropped. The union is
// the bitonic block merge of setops_avx2.cpp on blocks of four (half-cleaners
// at distances 2 and 1), its kept lanes packed by the same shuffle table.
// The whole-input forms check order as setops_avx2.cpp's do. The scalar
// merges finish each step.
//
// Compiled for baseline x86-64: every function carries the target attribute;
// the kernels run only where sse41_runs() (stream_sse41.cpp) says so.
#include "core/setops_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>

#define TV_TARGET __attribute__((target("sse4.1,popcnt")))

namespace tarnvale::core::detail {
namespace {

// Shuffle masks that pack the lanes of a 4-bit mask to the front.
constexpr std::array<std::array<uint8_t, 16>, 16> build_pack4() {
    std::array<std::array<uint8_t, 16>, 16> t{};
    for (unsigned m = 0; m < 16; ++m) {
        unsigned k = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            if (!(m & (1u << lane))) continue;
            for (unsigned byte = 0; byte < 4; ++byte)
                t[m][4 * k + byte] = static_cast<uint8_t>(4 * lane + byte);
            ++k;
        }
        for (unsigned x = 4 * k; x < 16; ++x) t[m][x] = 0x80;
    }
    return t;
}
alignas(16) constexpr auto kPack4 = build_pack4();

TV_TARGET inline __m128i load4(const int32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Lane k set: block lane k equals some lane of `vb`.
TV_TARGET inline unsigned matches4(__m128i va, __m128i vb) {
    __m128i m = _mm_cmpeq_epi32(va, vb);
    m = _mm_or_si128(m, _mm_cmpeq_epi32(va, _mm_shuffle_epi32(vb, 0x39)));
    m = _mm_or_si128(m, _mm_cmpeq_epi32(va, _mm_shuffle_epi32(vb, 0x4E)));
    m = _mm_or_si128(m, _mm_cmpeq_epi32(va, _mm_shuffle_epi32(vb, 0x93)));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(m)));
}

// Lanes that repeat their left neighbour, or are at or below `last`.
TV_TARGET inline unsigned repeats4(__m128i va, int64_t last) {
    unsigned r =
        static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(va, _mm_slli_si128(va, 4))))) &
        0xE;
    if (last != kNothingYet) {
        const __m128i l = _mm_set1_epi32(static_cast<int32_t>(last));
        r |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(l, va))));
        r |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(l, va))));
    }
    return r;
}

// Writes the lanes of `keep` (block at `a`), n and last moved on.
template <bool Write>
TV_TARGET inline void emit4(__m128i va, const int32_t* a, unsigned keep, int32_t* out, size_t room, size_t& n,
                            int64_t& last) {
    if constexpr (Write) {
        if (n + 4 <= room) {
            const __m128i packed =
                _mm_shuffle_epi8(va, _mm_load_si128(reinterpret_cast<const __m128i*>(kPack4[keep].data())));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), packed);
        } else {
            // Near the end of `room`: lane by lane, none past it (a writer
            // changing an input may leave more values than room was made for).
            size_t k = n;
            for (unsigned lane = 0; lane < 4 && k < room; ++lane)
                if (keep & (1u << lane)) out[k++] = a[lane];
        }
    }
    n += static_cast<size_t>(__builtin_popcount(keep));
    last = a[31 - __builtin_clz(keep)];
}

// Sixteen neighbour pairs a step; the scalar loop finds the index.
TV_TARGET size_t first_unsorted_sse41(const int32_t* v, size_t n, int32_t prev) noexcept {
    if (n == 0) return npos;
    if (v[0] < prev) return 0;
    size_t i = 1;
    for (; i + 16 <= n; i += 16) {
        __m128i bad = _mm_cmpgt_epi32(load4(v + i - 1), load4(v + i));
        bad = _mm_or_si128(bad, _mm_cmpgt_epi32(load4(v + i + 3), load4(v + i + 4)));
        bad = _mm_or_si128(bad, _mm_cmpgt_epi32(load4(v + i + 7), load4(v + i + 8)));
        bad = _mm_or_si128(bad, _mm_cmpgt_epi32(load4(v + i + 11), load4(v + i + 12)));
        if (!_mm_testz_si128(bad, bad)) break;
    }
    return first_unsorted_tail(v, i, n, v[i - 1]);
}

TV_TARGET bool all_nonnegative_sse41(const int32_t* v, size_t n) noexcept {
    __m128i signs = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        signs = _mm_or_si128(signs, _mm_or_si128(_mm_or_si128(load4(v + i), load4(v + i + 4)),
                                                 _mm_or_si128(load4(v + i + 8), load4(v + i + 12))));
    return _mm_movemask_ps(_mm_castsi128_ps(signs)) == 0 && all_nonnegative_tail(v, i, n);
}

// v[i, n) in order after v[i - 1] (nothing before v[0]).
TV_TARGET inline bool rest_in_order(const int32_t* v, size_t i, size_t n) {
    return first_unsorted_sse41(v + i, n - i, i ? v[i - 1] : INT32_MIN) == npos;
}

// Lanes of the block at v[i] below their predecessor (v[i - 1] for lane 0;
// nothing at i == 0, whose lane 0 has none).
TV_TARGET inline __m128i below4(const int32_t* v, size_t i, __m128i vv) {
    const __m128i before = i ? load4(v + i - 1) : _mm_shuffle_epi32(vv, 0x90);
    return _mm_cmpgt_epi32(before, vv);
}

// Check: the whole-input form (stops at a block out of order, `unsorted` set).
template <bool Write, bool Check>
TV_TARGET whole_step intersect_sse41_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                       size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    while (i + 4 <= na && j + 4 <= nb) {
        const __m128i va = load4(a + i), vb = load4(b + j);
        if constexpr (Check) {
            const __m128i bad = _mm_or_si128(below4(a, i, va), below4(b, j, vb));
            if (!_mm_testz_si128(bad, bad)) [[unlikely]]
                return {{i, j, n, last}, true};
        }
        unsigned m = matches4(va, vb);
        if (m) [[unlikely]] {
            m &= ~repeats4(va, last);
            if (m) emit4<Write>(va, a + i, m, out, room, n, last);
        }
        advance_blocks(a[i + 3], b[j + 3], 4, i, j);
    }
    if constexpr (Check) {
        if (!rest_in_order(a, i, na) || !rest_in_order(b, j, nb)) return {{i, j, n, last}, true};
    }
    return {intersect_merge<Write>(a, na, b, nb, out, room, last, i, j, n), false};
}

template <bool Write, bool Check>
TV_TARGET whole_step subtract_sse41_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                      size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    size_t j_block = 0;  // where the current block of `a` met `b` first
    unsigned seen = 0;   // its lanes matched so far
    while (i + 4 <= na && j + 4 <= nb) {
        const __m128i va = load4(a + i), vb = load4(b + j);
        if constexpr (Check) {
            const __m128i bad = _mm_or_si128(below4(a, i, va), below4(b, j, vb));
            if (!_mm_testz_si128(bad, bad)) [[unlikely]]
                return {{i, j, n, last}, true};
        }
        seen |= matches4(va, vb);
        if (a[i + 3] <= b[j + 3]) {
            const unsigned keep = ~(seen | repeats4(va, last)) & 0xF;
            if (keep) emit4<Write>(va, a + i, keep, out, room, n, last);
            seen = 0;
            i += 4;
            j_block = j;
        } else {
            j += 4;
        }
    }
    // The block of `a` still open goes to the scalar merge from where it
    // met `b`: everything before that is below it.
    if (seen) j = j_block;
    if constexpr (Check) {
        if (!rest_in_order(a, i, na) || !rest_in_order(b, j, nb)) return {{i, j, n, last}, true};
    }
    return {subtract_merge<Write>(a, na, b, nb, out, room, last, i, j, n), false};
}

// The bitonic merge of two sorted blocks: `lo` gets the four smallest of
// the eight, `hi` the four largest, each sorted.
TV_TARGET inline void clean4(__m128i& x) {
    __m128i y = _mm_shuffle_epi32(x, 0x4E);
    x = _mm_blend_epi16(_mm_min_epi32(x, y), _mm_max_epi32(x, y), 0xF0);
    y = _mm_shuffle_epi32(x, 0xB1);
    x = _mm_blend_epi16(_mm_min_epi32(x, y), _mm_max_epi32(x, y), 0xCC);
}

TV_TARGET inline void merge4(__m128i& lo, __m128i& hi) {
    const __m128i r = _mm_shuffle_epi32(hi, 0x1B);
    __m128i l = _mm_min_epi32(lo, r), h = _mm_max_epi32(lo, r);
    clean4(l);
    clean4(h);
    lo = l;
    hi = h;
}

// Writes the lanes of the sorted block `v` above their left neighbour and
// above `lastv` (the last value written, or the caller's `last`, in every
// lane); lastv moves on. `extra`: lanes kept whatever their value.
template <bool Write>
TV_TARGET inline void emit_distinct4(__m128i v, __m128i& lastv, unsigned extra, int32_t* out, size_t room,
                                     size_t& n) {
    const __m128i up = _mm_alignr_epi8(v, lastv, 12);
    const __m128i above = _mm_and_si128(_mm_cmpgt_epi32(v, up), _mm_cmpgt_epi32(v, lastv));
    const unsigned keep = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(above))) | extra;
    if constexpr (Write) {
        const __m128i packed =
            _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(kPack4[keep].data())));
        if (n + 4 <= room) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), packed);
        } else {
            alignas(16) int32_t lanes[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), packed);
            for (size_t k = 0, c = static_cast<size_t>(__builtin_popcount(keep)); k < c && n + k < room; ++k)
                out[n + k] = lanes[k];
        }
    }
    n += static_cast<size_t>(__builtin_popcount(keep));
    lastv = _mm_max_epi32(lastv, _mm_shuffle_epi32(v, 0xFF));
}

template <bool Write, bool Check>
TV_TARGET whole_step unite_sse41_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                   size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    if (na >= 8 && nb >= 8) {
        __m128i lo = load4(a), hi = load4(b);
        if constexpr (Check) {
            const __m128i bad = _mm_or_si128(below4(a, 0, lo), below4(b, 0, hi));
            if (!_mm_testz_si128(bad, bad)) [[unlikely]]
                return {{0, 0, 0, last}, true};
        }
        i = j = 4;
        merge4(lo, hi);
        const bool fresh = last == kNothingYet;
        __m128i lastv = _mm_set1_epi32(fresh ? INT32_MIN : static_cast<int32_t>(last));
        emit_distinct4<Write>(lo, lastv, fresh ? 1u : 0u, out, room, n);
        const bool in_order = walk_union_blocks<4>(a, na, b, nb, i, j, [&](const int32_t* p) TV_TARGET {
            lo = load4(p);
            if constexpr (Check) {
                const __m128i bad = _mm_cmpgt_epi32(load4(p - 1), lo);
                if (!_mm_testz_si128(bad, bad)) [[unlikely]]
                    return false;
            }
            merge4(lo, hi);
            if constexpr (Write) prefetch_output(out + n);
            emit_distinct4<Write>(lo, lastv, 0, out, room, n);
            return true;
        });
        if (!in_order) [[unlikely]]
            return {{i, j, n, last}, true};
        // `hi` holds the four largest values read; those above the last one
        // written are the last ones read of each input.
        last = _mm_cvtsi128_si32(lastv);
        const auto above = [&](const int32_t* p) {
            return static_cast<size_t>(__builtin_popcount(
                static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(load4(p), lastv))))));
        };
        i -= above(a + i - 4);
        j -= above(b + j - 4);
    }
    if constexpr (Check) {
        if (!rest_in_order(a, i, na) || !rest_in_order(b, j, nb)) return {{i, j, n, last}, true};
    }
    return {unite_merge<Write>(a, na, b, nb, out, room, last, i, j, n), false};
}

TARNVALE_SET_STEP(intersect_sse41, intersect_sse41_t)
TARNVALE_SET_STEP(unite_sse41, unite_sse41_t)
TARNVALE_SET_STEP(subtract_sse41, subtract_sse41_t)
TARNVALE_SET_WHOLE(intersect_whole_sse41, intersect_sse41_t)
TARNVALE_SET_WHOLE(unite_whole_sse41, unite_sse41_t)
TARNVALE_SET_WHOLE(subtract_whole_sse41, subtract_sse41_t)

}  // namespace

extern const set_kernels sse41_set_kernels = {
    .first_unsorted = first_unsorted_sse41,
    .all_nonnegative = all_nonnegative_sse41,
    .intersect = intersect_sse41,
    .unite = unite_sse41,
    .subtract = subtract_sse41,
    .intersect_whole = intersect_whole_sse41,
    .unite_whole = unite_whole_sse41,
    .subtract_whole = subtract_whole_sse41,
    .intersect_count_increasing = nullptr,
    .intersect_skewed = nullptr,
    .subtract_skewed = nullptr,
};

}  // namespace tarnvale::core::detail

#endif  // __x86_64__
