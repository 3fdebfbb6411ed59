// The AVX-512 set kernels: blocks of sixteen, the lanes that matter held in
// mask registers.
//
// Intersection and difference: blocks of eight (as setops_avx2.cpp: a block
// of `a` against the eight rotations of a block of `b`, compares into
// vectors), the kept lanes packed by one compress of AVX-512VL into a
// register and a plain store (a compress straight to memory is slow), the
// masks in mask registers. Sixteen against sixteen, all pairs with each
// value of `b` broadcast from memory, measured slower on this class of CPU
// (a compare into a mask register issues on one port only, and sixteen of
// them a block outweigh the seven permutes of eight rotations). Same
// advance and repeat rules as setops_sse41.cpp. The intersection walks
// blocks of eight behind the filter of setops_filter_x86.h with the advance
// on block ends in registers, as setops_avx2.cpp's does; for whole inputs,
// whose loop checks order, and for the strict count, the table takes the
// avx2 path's functions (setops_kernels.h says why). The difference walks
// blocks of sixteen behind the four-compare filter.
//
// Union: the bitonic block merge of setops_avx2.cpp on sixteen lanes
// (half-cleaners at distances 8, 4, 2, 1, each a min and a masked max; the
// upper sixteen kept falling, the next block chosen from registers), the
// repeats dropped by one compare with the block moved a lane up (alignr
// with the last value written), the rest packed by a compress.
//
// The whole-input forms check order in the block loops as setops_avx2.cpp's
// do. The scalar merges finish each step.
//
// Compiled for baseline x86-64: every function carries the target attribute;
// the kernels run only where avx512_runs() (stream_avx512.cpp) says so.
#include "core/setops_kernels.h"

#if defined(__x86_64__)

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register
// (`__Y = __Y`), which -Wmaybe-uninitialized reports at every inlined use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#define TV_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,sse4.2,bmi,bmi2,popcnt")))

namespace tarnvale::core::detail {
namespace {

TV_TARGET inline __m512i load16(const int32_t* p) { return _mm512_loadu_si512(p); }

TV_TARGET inline __m256i load8(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The lowest `limit` set lanes of `keep` (all of them when it has fewer):
// what fits in what is left of `room` (a writer changing an input may leave
// more values than room was made for).
TV_TARGET inline __mmask8 first_lanes8(__mmask8 keep, size_t limit) {
    return limit >= 8 ? keep : static_cast<__mmask8>(_pdep_u32((1u << limit) - 1, keep));
}

TV_TARGET inline __mmask16 first_lanes16(__mmask16 keep, size_t limit) {
    return limit >= 16 ? keep : static_cast<__mmask16>(_pdep_u32((1u << limit) - 1, keep));
}

// Thirty-two neighbour pairs a step, on 256-bit registers as the avx2 path
// does (sixty-four a step on 512-bit ones, with loads or alignr, measured
// slower: the check of the large input is most of a galloping
// intersection's time); the scalar loop finds the index.
TV_TARGET size_t first_unsorted_avx512(const int32_t* v, size_t n, int32_t prev) noexcept {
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

// v[i, n) in order after v[i - 1] (nothing before v[0]).
TV_TARGET inline bool rest_in_order(const int32_t* v, size_t i, size_t n) {
    return first_unsorted_avx512(v + i, n - i, i ? v[i - 1] : INT32_MIN) == npos;
}

// Lanes of the block at v[i] below their predecessor (v[i - 1] for lane 0;
// nothing at i == 0, whose lane 0 has none).
TV_TARGET inline __mmask16 below16(const int32_t* v, size_t i, __m512i vv) {
    const __m512i before =
        i ? load16(v + i - 1)
          : _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14),
                                     vv);
    return _mm512_cmpgt_epi32_mask(before, vv);
}

// Lanes of the block at v[i] below their predecessor (v[i - 1] for lane 0;
// nothing at i == 0, whose lane 0 has none).
TV_TARGET inline __mmask8 below8(const int32_t* v, size_t i, __m256i vv) {
    const __m256i before =
        i ? load8(v + i - 1) : _mm256_permutexvar_epi32(_mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6), vv);
    return _mm256_cmpgt_epi32_mask(before, vv);
}

// Lane k set: block lane k equals some lane of `vb` (the rotations each
// from `vb`, so that they do not wait on each other).
TV_TARGET inline __mmask8 matches8(__m256i va, __m256i vb) {
    __m256i m = _mm256_cmpeq_epi32(va, vb);
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_alignr_epi32(vb, vb, 1)));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_alignr_epi32(vb, vb, 2)));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_alignr_epi32(vb, vb, 3)));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permute2x128_si256(vb, vb, 0x01)));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_alignr_epi32(vb, vb, 5)));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_alignr_epi32(vb, vb, 6)));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_alignr_epi32(vb, vb, 7)));
    return _mm256_movepi32_mask(m);
}

#include "core/setops_filter_x86.h"

// Lanes that repeat their left neighbour, or are at or below `last`.
TV_TARGET inline __mmask8 repeats8(__m256i va, int64_t last) {
    __mmask8 r = static_cast<__mmask8>(_mm256_cmpeq_epi32_mask(va, _mm256_alignr_epi32(va, va, 7)) & 0xFE);
    if (last != kNothingYet) r |= _mm256_cmple_epi32_mask(va, _mm256_set1_epi32(static_cast<int32_t>(last)));
    return r;
}

template <bool Write>
TV_TARGET inline void emit8(__m256i va, const int32_t* a, __mmask8 keep, int32_t* out, size_t room, size_t& n,
                            int64_t& last) {
    if constexpr (Write) {
        if (n + 8 <= room)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm256_maskz_compress_epi32(keep, va));
        else if (n < room)
            _mm256_mask_compressstoreu_epi32(out + n, first_lanes8(keep, room - n), va);
    }
    n += static_cast<size_t>(__builtin_popcount(keep));
    last = a[31 - __builtin_clz(keep)];
}

// Whether a value of the blocks of sixteen at a[i] (a0, a1) or b[j] (b0,
// b1) is below its predecessor.
TV_TARGET inline bool blocks_out_of_order(const int32_t* a, size_t i, __m256i a0, __m256i a1,
                                          const int32_t* b, size_t j, __m256i b0, __m256i b1) {
    return (below8(a, i, a0) | _mm256_cmpgt_epi32_mask(load8(a + i + 7), a1) | below8(b, j, b0) |
            _mm256_cmpgt_epi32_mask(load8(b + j + 7), b1)) != 0;
}

// What intersect_blocks8 asks of this path: the steps' form only (no order
// checks), as the table takes the avx2 path's whole-input intersection.
struct blocks8 {
    template <bool Write>
    TV_TARGET static void emit_matches(__m256i va, __m256i vb, const int32_t* p, int32_t* out, size_t room,
                                       size_t& n, int64_t& last) {
        const __mmask8 m = static_cast<__mmask8>(matches8(va, vb) & ~repeats8(va, last));
        if (m) emit8<Write>(va, p, m, out, room, n, last);
    }
};

// The steps' intersection (pieces known in order). Check is there for
// TARNVALE_SET_STEP, always false: the whole-input form, which checks order,
// is the avx2 path's (setops_kernels.h says why).
template <bool Write, bool Check>
TV_TARGET whole_step intersect_avx512_t(const int32_t* a, size_t na, const int32_t* b, size_t nb,
                                        int32_t* out, size_t room, int64_t last) {
    static_assert(!Check);
    size_t i = 0, j = 0, n = 0;
    intersect_blocks8<blocks8, Write, false>(a, na, b, nb, out, room, i, j, n, last);
    while (i + 8 <= na && j + 8 <= nb) {
        const __m256i va = load8(a + i), vb = load8(b + j);
        __mmask8 m = matches8(va, vb);
        if (m) [[unlikely]] {
            m = static_cast<__mmask8>(m & ~repeats8(va, last));
            if (m) emit8<Write>(va, a + i, m, out, room, n, last);
        }
        advance_blocks(a[i + 7], b[j + 7], 8, i, j);
    }
    return {intersect_merge<Write>(a, na, b, nb, out, room, last, i, j, n), false};
}

template <bool Write, bool Check>
TV_TARGET whole_step subtract_avx512_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                       size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    size_t j_block = 0;   // where the current block of `a` met `b` first
    unsigned seen16 = 0;  // its lanes matched so far
    // Blocks of sixteen behind the intersection's filter first: most pairs
    // of blocks share no value and skip the full compare.
    while (i + 16 <= na && j + 16 <= nb) {
        const __m256i a0 = load8(a + i), a1 = load8(a + i + 8), b0 = load8(b + j), b1 = load8(b + j + 8);
        if constexpr (Check) {
            if (blocks_out_of_order(a, i, a0, a1, b, j, b0, b1)) [[unlikely]]
                return {{i, j, n, last}, true};
        }
        prefetch_ahead(a + i, b + j);
        if (may_match16(low_words16(a0, a1), low_words16(b0, b1))) [[unlikely]]
            seen16 |= static_cast<unsigned>(matches8(a0, b0) | matches8(a0, b1)) |
                      static_cast<unsigned>(matches8(a1, b0) | matches8(a1, b1)) << 8;
        if (a[i + 15] <= b[j + 15]) {
            if constexpr (Write) prefetch_output(out + n);
            const __mmask8 keep0 = static_cast<__mmask8>(~(seen16 | repeats8(a0, last)));
            if (keep0) emit8<Write>(a0, a + i, keep0, out, room, n, last);
            const __mmask8 keep1 = static_cast<__mmask8>(~((seen16 >> 8) | repeats8(a1, last)));
            if (keep1) emit8<Write>(a1, a + i + 8, keep1, out, room, n, last);
            seen16 = 0;
            i += 16;
            j_block = j;
        } else {
            j += 16;
        }
    }
    if (seen16) j = j_block;
    j_block = j;
    __mmask8 seen = 0;  // its lanes matched so far
    while (i + 8 <= na && j + 8 <= nb) {
        const __m256i va = load8(a + i), vb = load8(b + j);
        if constexpr (Check) {
            if (below8(a, i, va) | below8(b, j, vb)) [[unlikely]]
                return {{i, j, n, last}, true};
        }
        prefetch_ahead(a + i, b + j);
        seen = static_cast<__mmask8>(seen | matches8(va, vb));
        if (a[i + 7] <= b[j + 7]) {
            const __mmask8 keep = static_cast<__mmask8>(~(seen | repeats8(va, last)));
            if (keep) emit8<Write>(va, a + i, keep, out, room, n, last);
            seen = 0;
            i += 8;
            j_block = j;
        } else {
            j += 8;
        }
    }
    if (seen) j = j_block;
    if constexpr (Check) {
        if (!rest_in_order(a, i, na) || !rest_in_order(b, j, nb)) return {{i, j, n, last}, true};
    }
    return {subtract_merge<Write>(a, na, b, nb, out, room, last, i, j, n), false};
}

// Writes the lanes of `keep` packed to out + n (nothing past `room`).
template <bool Write>
TV_TARGET inline void store_lanes(__m512i v, __mmask16 keep, int32_t* out, size_t room, size_t n) {
    if constexpr (Write) {
        if (n + 16 <= room)
            _mm512_storeu_si512(out + n, _mm512_maskz_compress_epi32(keep, v));
        else if (n < room)
            _mm512_mask_compressstoreu_epi32(out + n, first_lanes16(keep, room - n), v);
    }
}

// One half-cleaner: lanes of `high` take the larger of each pair.
TV_TARGET inline __m512i half_clean(__m512i x, __m512i y, __mmask16 high) {
    return _mm512_mask_max_epi32(_mm512_min_epi32(x, y), high, x, y);
}

// A bitonic block sorted by half-cleaners at distances 8, 4, 2, 1: rising,
// or (Falling) the mirror network, every pair's larger value to the lower
// lane.
template <bool Falling = false>
TV_TARGET inline void clean16(__m512i& x) {
    constexpr __mmask16 flip = Falling ? 0xFFFF : 0;
    x = half_clean(x, _mm512_shuffle_i64x2(x, x, _MM_SHUFFLE(1, 0, 3, 2)), 0xFF00 ^ flip);
    x = half_clean(x, _mm512_shuffle_i64x2(x, x, _MM_SHUFFLE(2, 3, 0, 1)), 0xF0F0 ^ flip);
    x = half_clean(x, _mm512_shuffle_epi32(x, _MM_PERM_BADC), 0xCCCC ^ flip);
    x = half_clean(x, _mm512_shuffle_epi32(x, _MM_PERM_CDAB), 0xAAAA ^ flip);
}

// The block reversed.
TV_TARGET inline __m512i reversed16(__m512i x) {
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                    x);
}

// The bitonic merge of two sorted blocks, `lo` rising and `high` falling:
// `lo` gets the sixteen smallest of the thirty-two, rising, `high` the
// sixteen largest, falling (carried from one merge to the next that way, no
// reversal lies on the chain between them).
TV_TARGET inline void merge16(__m512i& lo, __m512i& high) {
    __m512i l = _mm512_min_epi32(lo, high), h = _mm512_max_epi32(lo, high);
    clean16(l);
    clean16<true>(h);
    lo = l;
    high = h;
}

// Writes the lanes of the sorted block `v` above their left neighbour and
// above `lastv` (the last value written, or the caller's `last`, in every
// lane); lastv moves on. `extra`: lanes kept whatever their value.
template <bool Write>
TV_TARGET inline void emit_distinct16(__m512i v, __m512i& lastv, __mmask16 extra, int32_t* out, size_t room,
                                      size_t& n) {
    const __mmask16 above = _mm512_cmpgt_epi32_mask(v, lastv);
    const __mmask16 keep = static_cast<__mmask16>(
        _mm512_mask_cmpgt_epi32_mask(above, v, _mm512_alignr_epi32(v, lastv, 15)) | extra);
    store_lanes<Write>(v, keep, out, room, n);
    n += static_cast<size_t>(__builtin_popcount(keep));
    lastv = _mm512_max_epi32(lastv, _mm512_permutexvar_epi32(_mm512_set1_epi32(15), v));
}

template <bool Write, bool Check>
TV_TARGET whole_step unite_avx512_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                    size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    if (na >= 32 && nb >= 32) {
        __m512i lo = load16(a), hi = load16(b);
        if constexpr (Check) {
            if (below16(a, 0, lo) | below16(b, 0, hi)) [[unlikely]]
                return {{0, 0, 0, last}, true};
        }
        i = j = 16;
        hi = reversed16(hi);
        merge16(lo, hi);
        const bool fresh = last == kNothingYet;
        __m512i lastv = _mm512_set1_epi32(fresh ? INT32_MIN : static_cast<int32_t>(last));
        emit_distinct16<Write>(lo, lastv, fresh ? 1 : 0, out, room, n);
        const bool in_order = walk_union_blocks<16>(a, na, b, nb, i, j, [&](const int32_t* p) TV_TARGET {
            lo = load16(p);
            if constexpr (Check) {
                if (_mm512_cmpgt_epi32_mask(load16(p - 1), lo)) [[unlikely]]
                    return false;
            }
            merge16(lo, hi);
            if constexpr (Write) prefetch_output(out + n);
            emit_distinct16<Write>(lo, lastv, 0, out, room, n);
            return true;
        });
        if (!in_order) [[unlikely]]
            return {{i, j, n, last}, true};
        // `hi` holds the sixteen largest values read (falling); those above
        // the last one written are the last ones read of each input.
        last = _mm_cvtsi128_si32(_mm512_castsi512_si128(lastv));
        i -= static_cast<size_t>(__builtin_popcount(_mm512_cmpgt_epi32_mask(load16(a + i - 16), lastv)));
        j -= static_cast<size_t>(__builtin_popcount(_mm512_cmpgt_epi32_mask(load16(b + j - 16), lastv)));
    }
    if constexpr (Check) {
        if (!rest_in_order(a, i, na) || !rest_in_order(b, j, nb)) return {{i, j, n, last}, true};
    }
    return {unite_merge<Write>(a, na, b, nb, out, room, last, i, j, n), false};
}

TARNVALE_SET_STEP(intersect_avx512, intersect_avx512_t)
TARNVALE_SET_STEP(unite_avx512, unite_avx512_t)
TARNVALE_SET_STEP(subtract_avx512, subtract_avx512_t)
TARNVALE_SET_WHOLE(unite_whole_avx512, unite_avx512_t)
TARNVALE_SET_WHOLE(subtract_whole_avx512, subtract_avx512_t)

}  // namespace

bool vbmi2_runs() noexcept {
    static const bool runs = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ecx & bit_AVX512VBMI2) != 0 &&
               (ecx & bit_AVX512VPOPCNTDQ) != 0;
    }();
    return runs;
}

// Each word's set bits as byte positions, packed by one compress of VBMI2,
// widened to sixteen 32-bit lanes with the base added and stored whatever
// the word's count (the next word's values overwrite the lanes past it); the
// rest of a word of more than sixteen values likewise. `from` holds the
// word's positions within its group of four (0-255), `group_base` the
// group's first value. A word of the union of 8 holds three values on
// average, and the bit-by-bit loop of setops.cpp spends a count-dependent
// branch and four dependent steps a value on it.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt"), always_inline)) inline size_t read_word_vbmi2(
    uint64_t word, __m512i from, __m512i group_base, int32_t* o) noexcept {
    const size_t c = static_cast<size_t>(__builtin_popcountll(word));
    const __m512i at = _mm512_maskz_compress_epi8(_cvtu64_mask64(word), from);
    _mm512_storeu_si512(o, _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_castsi512_si128(at)), group_base));
    if (c > 16) [[unlikely]] {
        _mm512_storeu_si512(
            o + 16, _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(at, 1)), group_base));
        _mm512_storeu_si512(
            o + 32, _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(at, 2)), group_base));
        _mm512_storeu_si512(
            o + 48, _mm512_add_epi32(_mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(at, 3)), group_base));
    }
    return c;
}

// A window read back four words at a time: a group's positions fit a byte
// from its base, so the base steps by one vector add a group instead of a
// broadcast a word (the shuffle port is what the loop waits on: the
// compress, the widening and a broadcast each take it), the output asked for
// ahead (prefetch_output). Near the end of out's room, one value at a time.
// A count only: the words' counts summed eight at a time by the vector
// popcount (a window's 1024 scalar ones were a tenth of a union_count of 8).
__attribute__((target("avx512f,avx512bw,avx512vbmi2,avx512vpopcntdq,popcnt"))) size_t read_window_vbmi2(
    uint64_t* bits, uint32_t base, int32_t* out, size_t n, size_t room) noexcept {
    static_assert(kWindowWords % 32 == 0);
    if (!out) {
        __m512i sum[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                          _mm512_setzero_si512()};
        for (size_t w = 0; w < kWindowWords; w += 32) {
            for (size_t k = 0; k < 4; ++k)
                sum[k] = _mm512_add_epi64(sum[k], _mm512_popcnt_epi64(_mm512_loadu_si512(bits + w + 8 * k)));
        }
        n += static_cast<size_t>(_mm512_reduce_add_epi64(
            _mm512_add_epi64(_mm512_add_epi64(sum[0], sum[1]), _mm512_add_epi64(sum[2], sum[3]))));
    } else {
        const __m512i from0 = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48,
                                              47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32,
                                              31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,
                                              15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m512i from1 = _mm512_add_epi8(from0, _mm512_set1_epi8(64));
        const __m512i from2 = _mm512_add_epi8(from1, _mm512_set1_epi8(64));
        const __m512i from3 = _mm512_add_epi8(from2, _mm512_set1_epi8(64));
        // The values as signed: the key's top bit flipped back, which is an
        // add of 2^31, so the bases can step by adding.
        __m512i group_base = _mm512_set1_epi32(static_cast<int32_t>(base ^ 0x80000000u));
        const __m512i group_step = _mm512_set1_epi32(256);
        for (size_t w = 0; w < kWindowWords; w += 4) {
            prefetch_output(out + n);
            if (n + 4 * 64 <= room) {
                n += read_word_vbmi2(bits[w], from0, group_base, out + n);
                n += read_word_vbmi2(bits[w + 1], from1, group_base, out + n);
                n += read_word_vbmi2(bits[w + 2], from2, group_base, out + n);
                n += read_word_vbmi2(bits[w + 3], from3, group_base, out + n);
            } else {
                for (size_t q = 0; q < 4; ++q) {
                    const int32_t word_base =
                        static_cast<int32_t>((base + static_cast<uint32_t>((w + q) * 64)) ^ 0x80000000u);
                    for (uint64_t rest = bits[w + q]; rest; rest &= rest - 1)
                        out[n++] = word_base + static_cast<int32_t>(__builtin_ctzll(rest));
                }
            }
            group_base = _mm512_add_epi32(group_base, group_step);
        }
    }
    std::memset(bits, 0, kWindowWords * sizeof(uint64_t));
    return n;
}

extern const set_kernels avx512_set_kernels = {
    .first_unsorted = first_unsorted_avx512,
    .all_nonnegative = all_nonnegative_x86,
    .intersect = intersect_avx512,
    .unite = unite_avx512,
    .subtract = subtract_avx512,
    .intersect_whole = intersect_whole_avx2,
    .unite_whole = unite_whole_avx512,
    .subtract_whole = subtract_whole_avx512,
    .intersect_count_increasing = intersect_count_increasing_avx2,
    .intersect_skewed = lookup_skewed<true>,
    .subtract_skewed = lookup_skewed<false>,
};

}  // namespace tarnvale::core::detail

#endif  // __x86_64__
