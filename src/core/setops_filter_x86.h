// The filter of the x86-64 SIMD intersections: blocks that cannot share a
// value are told apart from those that may in a few instructions, and only
// the latter meet the full compare.
//
// Included by setops_avx2.cpp and setops_avx512.cpp inside their anonymous
// namespace, after <immintrin.h> and after each defines TV_TARGET as its
// target attribute (which must include SSE4.2): every function here is
// compiled once per path, for that path's instruction set. Also here: the
// intersection's block loop both paths run (intersect_blocks8), the sign
// test of all_nonnegative (all_nonnegative_x86), the strict
// order check of the rest of an input for intersect_count_increasing
// (rest_increasing), the galloping steps' lookups (lookup_skip32), and the
// lines asked for ahead of a merge reading from memory (prefetch_ahead).
#pragma once

#if !defined(TV_TARGET)
#error "define TV_TARGET before including setops_filter_x86.h"
#endif

// After Inoue et al. (PVLDB 8(3)): matches are rare, so a cheap test on
// part of the bits first, and the full compare only where it passes. The
// low 16 bits of sixteen values (two blocks of eight), bit 15 set so that
// no word is zero (a string compare ends a string at a zero word), go in
// two registers of eight words, `lo` the first four of each block and `hi`
// the last four (the equal-any compare looks at every pair of words, in
// whatever order). Setting bit 15 and not bit 0 keeps neighbours apart:
// x and x + 1 differ in the word, while x and x + 32768, which merge,
// are seldom in blocks that overlap.
struct words16 {
    __m128i lo, hi;
};

TV_TARGET inline words16 low_words16(__m256i v0, __m256i v1) {
    const __m256i first = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                           0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i second = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9, 12, 13,  //
                                            -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9, 12, 13);
    const __m256i w = _mm256_or_si256(
        _mm256_blend_epi32(_mm256_shuffle_epi8(v0, first), _mm256_shuffle_epi8(v1, second), 0xCC),
        _mm256_set1_epi16(-32768));
    return {_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1)};
}

// False when no value of the sixteen behind `a` equals one of the sixteen
// behind `b`; true when one does, and now and then when none does (two
// values alike in bits 0-14). Four string compares test the 256 pairs of
// words, a branch after each (each rarely taken: no flags to combine).
TV_TARGET inline bool may_match16(const words16& a, const words16& b) {
    constexpr int kAny = _SIDD_UWORD_OPS | _SIDD_CMP_EQUAL_ANY;
    if (_mm_cmpistrc(a.lo, b.lo, kAny)) [[unlikely]]
        return true;
    if (_mm_cmpistrc(a.lo, b.hi, kAny)) [[unlikely]]
        return true;
    if (_mm_cmpistrc(a.hi, b.lo, kAny)) [[unlikely]]
        return true;
    return _mm_cmpistrc(a.hi, b.hi, kAny);
}

// The same filter on blocks of eight: their low words in one register each,
// bit 15 set as above, and one string compare for the 64 pairs.
TV_TARGET inline __m128i low_words8(__m256i v) {
    const __m256i pick = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                          0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i w = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, pick), 0x08);
    return _mm_or_si128(_mm256_castsi256_si128(w), _mm_set1_epi16(-32768));
}

TV_TARGET inline bool may_match8(__m128i a, __m128i b) {
    return _mm_cmpistrc(a, b, _SIDD_UWORD_OPS | _SIDD_CMP_EQUAL_ANY);
}

// The last values of an input's block of eight at `p` and of the two after
// it, held so that a block merge compares values already in registers: its
// loop then waits on one compare and one conditional move a block, where
// loading the last value of the block that follows a move would put a load
// (five cycles and more) in the path from one advance to the next.
struct block_ends {
    int32_t now, next, after;
};

// The ends at p (p[7], p[15] and p[23] readable).
inline block_ends ends_at(const int32_t* p) noexcept { return {p[7], p[15], p[23]}; }

// One advance of a merge of blocks of eight: `a`'s block moves on when it
// ends at or below `b`'s, `b`'s when it ends at or below `a`'s (both on a
// tie), each input's ends shifting with it; the third end comes from the
// block two ahead of the new one (p[23] after the move: readable while
// p + 32 <= the input's end before it). Written as conditional moves: the
// outcome is a coin toss on data like random sets, and the compiler makes
// the selects a branch.
inline void advance_ends(const int32_t*& pa, block_ends& ea, const int32_t*& pb, block_ends& eb) noexcept {
    const int32_t* const next_a = pa + 8;
    const int32_t* const next_b = pb + 8;
    __asm__(
        "cmpl %[b_now], %[a_now]\n\t"
        "cmovle %[a_next], %[a_now]\n\t"
        "cmovle %[a_after], %[a_next]\n\t"
        "cmovle %[next_a], %[pa]\n\t"
        "cmovge %[b_next], %[b_now]\n\t"
        "cmovge %[b_after], %[b_next]\n\t"
        "cmovge %[next_b], %[pb]"
        : [a_now] "+r"(ea.now), [a_next] "+r"(ea.next), [pa] "+r"(pa), [b_now] "+r"(eb.now),
          [b_next] "+r"(eb.next), [pb] "+r"(pb)
        : [a_after] "r"(ea.after), [b_after] "r"(eb.after), [next_a] "r"(next_a), [next_b] "r"(next_b)
        : "cc");
    ea.after = pa[23];
    eb.after = pb[23];
}

// The next lines of both inputs asked for ahead of a block loop's loads
// (their addresses wait on the advance, so the loads alone start late).
TV_TARGET inline void prefetch_ahead(const int32_t* a, const int32_t* b) {
    _mm_prefetch(reinterpret_cast<const char*>(a) + 1024, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b) + 1024, _MM_HINT_T0);
}

TV_TARGET inline __m256i values8(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// No value of v[0, n) below zero: their sign bits OR-ed, 32 values a turn.
TV_TARGET bool all_nonnegative_x86(const int32_t* v, size_t n) noexcept {
    __m256i signs = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        signs = _mm256_or_si256(signs,
                                _mm256_or_si256(_mm256_or_si256(values8(v + i), values8(v + i + 8)),
                                                _mm256_or_si256(values8(v + i + 16), values8(v + i + 24))));
    return _mm256_movemask_ps(_mm256_castsi256_ps(signs)) == 0 && all_nonnegative_tail(v, i, n);
}

// v[i, n) strictly increasing after v[i - 1] (nothing before v[0]).
TV_TARGET inline bool rest_increasing(const int32_t* v, size_t i, size_t n) {
    if (i == 0) {
        if (n == 0) return true;
        i = 1;
    }
    for (; i + 32 <= n; i += 32) {
        __m256i up = _mm256_cmpgt_epi32(values8(v + i), values8(v + i - 1));
        up = _mm256_and_si256(up, _mm256_cmpgt_epi32(values8(v + i + 8), values8(v + i + 7)));
        up = _mm256_and_si256(up, _mm256_cmpgt_epi32(values8(v + i + 16), values8(v + i + 15)));
        up = _mm256_and_si256(up, _mm256_cmpgt_epi32(values8(v + i + 24), values8(v + i + 23)));
        if (!_mm256_testc_si256(up, _mm256_set1_epi32(-1))) return false;
    }
    for (; i < n; ++i)
        if (v[i] <= v[i - 1]) return false;
    return true;
}

// Bit k set: p[k] < each lane of vx, for the eight values at p.
TV_TARGET inline unsigned lanes_below(__m256i vx, const int32_t* p) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(vx, values8(p)))));
}

// From the block of `b` at j, past the blocks that end below x (b is in
// order: those come first, so k of each eight are passed; the loop turns
// again only where x is past all eight): the block x ends in, or where fewer
// than 32 values are left.
TV_TARGET inline size_t skip_blocks32(const int32_t* b, size_t j, size_t nb, int32_t x) {
    for (;;) {
        if (j + 256 > nb) {
            while (j + 32 <= nb && b[j + 31] < x) j += 32;
            return j;
        }
        size_t k = 0;
        for (size_t t = 0; t < 8; ++t) k += b[j + 32 * t + 31] < x;
        j += 32 * k;
        if (k < 8) return j;
    }
}

// Where x falls in the block of 32 at b[j] (b[j + 31] >= x): the number of
// the block's values below it, after j.
TV_TARGET inline size_t place_in_block32(const int32_t* b, size_t j, int32_t x) {
    const __m256i vx = _mm256_set1_epi32(x);
    const unsigned below = lanes_below(vx, b + j) | lanes_below(vx, b + j + 8) << 8 |
                           lanes_below(vx, b + j + 16) << 16 | lanes_below(vx, b + j + 24) << 24;
    return j + static_cast<size_t>(__builtin_popcount(below));
}

// The galloping steps' lookups (intersect_skewed, subtract_skewed): for
// each value x of `a`, the blocks of 32 of `b` that end below x are passed
// over on their last values (eight blocks' at a time, counted without a
// branch: a loop on each block's end was left at a mispredicted turn for
// every value, 10% of S & B's time), and the place of x in the block it
// ends in is the number of the block's values below x (four compares: `b`
// is in order, so they are the block's first ones). Galloping's exponential
// and binary search costs a chain of a dozen dependent loads and compares a
// value; this reads `b` once, front to back, as the order check before it
// does. The last blocks of `b` (fewer than 32 values) are galloped. Keep:
// the intersection (the values found), else the difference (those not
// found). The step says `b` read up to the last block it reached (values
// there below the last value of `a` are passed again by the next step).
template <bool Keep, bool Write>
TV_TARGET inline set_step lookup_skip32(const int32_t* a, size_t na, const int32_t* b, size_t nb,
                                        int32_t* out, size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    // Two values of `a` at a time, both from the block where the one before
    // them fell: the two skips do not wait on each other, and j moves to
    // the second one's block (its place within the block is off the chain
    // from one pair to the next).
    while (i + 1 < na) {
        const int32_t x0 = a[i], x1 = a[i + 1];
        const size_t j0 = skip_blocks32(b, j, nb, x0), j1 = skip_blocks32(b, j, nb, x1);
        if (j1 + 32 > nb) break;  // x1 is in the last values: one at a time below
        keep_looked_up<Keep, Write>(b[place_in_block32(b, j0, x0)] == x0, x0, out, room, n, last);
        keep_looked_up<Keep, Write>(b[place_in_block32(b, j1, x1)] == x1, x1, out, room, n, last);
        j = j1;
        i += 2;
    }
    for (; i < na; ++i) {
        const int32_t x = a[i];
        j = skip_blocks32(b, j, nb, x);
        if (j + 32 <= nb) {
            keep_looked_up<Keep, Write>(b[place_in_block32(b, j, x)] == x, x, out, room, n, last);
        } else {
            j = gallop(b, j, nb, x);
            if (j == nb) break;
            keep_looked_up<Keep, Write>(b[j] == x, x, out, room, n, last);
        }
    }
    return {i, j, n, last};
}

// A path's intersect_skewed (Keep) and subtract_skewed.
template <bool Keep>
TV_TARGET set_step lookup_skewed(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                 size_t room, int64_t last) noexcept {
    return out ? lookup_skip32<Keep, true>(a, na, b, nb, out, room, last)
               : lookup_skip32<Keep, false>(a, na, b, nb, out, room, last);
}

// The intersection's loop over blocks of eight, from a[i] and b[j] while 32
// values of each are left: each pair of blocks behind the filter above, the
// advance on block ends in registers. The path gives, as static members of
// Path, unsorted8(a, i, va, b, j, vb) (a value of either block below its
// predecessor), rest_sorted(v, i, n) (v[i, n) in order after v[i - 1], for
// the kernel's checks after the loop) and
// emit_matches<Write>(va, vb, p, out, room, n, last) (the
// lanes of va found in vb, repeats and values at or below `last` left out,
// written or counted). With Check, each block is checked as it is loaded
// (false returned at one out of order, i and j where it was met) and the
// lines ahead are asked for (whole inputs come from memory; the pieces of
// the steps are in cache). Otherwise true, i and j where the loop stopped.
template <class Path, bool Write, bool Check>
TV_TARGET inline bool intersect_blocks8(const int32_t* a, size_t na, const int32_t* b, size_t nb,
                                        int32_t* out, size_t room, size_t& i, size_t& j, size_t& n,
                                        int64_t& last) {
    if (na - i < 32 || nb - j < 32) return true;
    const int32_t *pa = a + i, *pb = b + j;
    const int32_t *const a_stop = a + na - 32, *const b_stop = b + nb - 32;
    block_ends ea = ends_at(pa), eb = ends_at(pb);
    bool in_order = true;
    while (pa <= a_stop && pb <= b_stop) {
        const __m256i va = values8(pa), vb = values8(pb);
        if constexpr (Check) {
            if (Path::unsorted8(a, static_cast<size_t>(pa - a), va, b, static_cast<size_t>(pb - b), vb))
                [[unlikely]] {
                in_order = false;
                break;
            }
        }
        if (may_match8(low_words8(va), low_words8(vb))) [[unlikely]]
            Path::template emit_matches<Write>(va, vb, pa, out, room, n, last);
        if constexpr (Check) prefetch_ahead(pa, pb);
        advance_ends(pa, ea, pb, eb);
    }
    i = static_cast<size_t>(pa - a);
    j = static_cast<size_t>(pb - b);
    return in_order;
}
