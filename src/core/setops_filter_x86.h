// The filter of the x86-64 SIMD intersections: blocks that cannot share a
// value are told apart from those that may in a few instructions, and only
// the latter meet the full compare.
//
// Included by setops_avx2.cpp and setops_avx512.cpp inside their anonymous
// namespace, after <immintrin.h> and after each defines TV_TARGET as its
// target attribute (which must include SSE4.2): every function here is
// compiled once per path, for that path's instruction set.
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
