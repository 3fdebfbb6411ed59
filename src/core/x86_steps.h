// The 16-byte decode step shared by the x86-64 SIMD paths, and its helpers.
//
// Included by each SIMD source inside its anonymous namespace, after
// <immintrin.h>, kernels.h and simd_tables.h and after it defines TV_TARGET
// as its target attribute: every function here is compiled once per path,
// for that path's instruction set.
//
// A step looks at the continuation bits of the next 16 bytes (one movemask)
// and takes the widest step they allow:
//   - no continuation bit: sixteen one-byte varints, widened and summed;
//   - no two continuation bytes in a row: the next eight varints have one or
//     two bytes; one shuffle from kPairs puts them in 16-bit lanes;
//   - the next four varints have one to four bytes: one shuffle from kQuads
//     puts them in 32-bit lanes, a multiply-add joins the 14-bit halves;
//   - otherwise the next varint has five bytes or more (the only kind that
//     can hold 2^31 or more) and is read on its own.
// The technique is that of the published masked-VByte decoder; the tables
// and their indexing are this project's own.
#pragma once

#if !defined(TV_TARGET)
#error "define TV_TARGET before including x86_steps.h"
#endif

TV_TARGET inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

TV_TARGET inline __m128i shuffle_of(const shuffle16& s) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(s.b));
}

// Prefix sum of four lanes on top of `carry` (every lane the sum so far);
// returns the new carry, the sums in *sums.
TV_TARGET inline __m128i running4(__m128i v, __m128i carry, __m128i* sums) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    *sums = v;
    return _mm_shuffle_epi32(v, 0xFF);
}

template <class T>
TV_TARGET inline void store4(T* out, __m128i v) {
    if constexpr (sizeof(T) == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_cvtepi32_epi64(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm_cvtepi32_epi64(_mm_srli_si128(v, 8)));
    }
}

// Eight one- or two-byte varints from x (the lengths in `twos`) as 16-bit
// numbers: the first byte's 7 bits low, the second's above them.
TV_TARGET inline __m128i pairs_of(__m128i x, unsigned twos) {
    const __m128i y = _mm_shuffle_epi8(x, shuffle_of(kPairs[twos]));
    return _mm_or_si128(_mm_and_si128(y, _mm_set1_epi16(0x007F)),
                        _mm_and_si128(_mm_srli_epi16(y, 1), _mm_set1_epi16(0x3F80)));
}

// Four varints of one to four bytes from x (their lengths minus one as
// 2-bit codes in `codes`) as 32-bit numbers.
TV_TARGET inline __m128i quads_of(__m128i x, unsigned codes) {
    const __m128i y = _mm_and_si128(_mm_shuffle_epi8(x, shuffle_of(kQuads[codes])), _mm_set1_epi8(0x7F));
    const __m128i v14 = _mm_or_si128(_mm_and_si128(y, _mm_set1_epi16(0x007F)),
                                     _mm_and_si128(_mm_srli_epi16(y, 1), _mm_set1_epi16(0x3F80)));
    return _mm_madd_epi16(v14, _mm_set1_epi32(0x40000001));  // low half + high half * 2^14
}

// find_varint_end with 16-byte loads: the continuation bits of 64 bytes
// tested at once, which keeps a run of gigabytes at the speed of memory.
TV_TARGET inline const uint8_t* find_varint_end16(const uint8_t* p, const uint8_t* end) noexcept {
    while (end - p >= 64) {
        const __m128i all = _mm_and_si128(_mm_and_si128(load16(p), load16(p + 16)),
                                          _mm_and_si128(load16(p + 32), load16(p + 48)));
        if (_mm_movemask_epi8(all) != 0xFFFF) break;
        p += 64;
    }
    while (end - p >= 16) {
        const unsigned clear = ~static_cast<unsigned>(_mm_movemask_epi8(load16(p))) & 0xFFFF;
        if (clear != 0) return p + __builtin_ctz(clear);
        p += 16;
    }
    return find_varint_end(p, end);
}

// One step at p, which begins a varint and has 16 readable bytes before
// `end` (the end of the part made of whole varints: a long varint is walked
// up to it, never past). Returns false, having written and moved nothing,
// when the next varint holds 2^31 or more.
template <class T>
TV_TARGET inline bool step16(const uint8_t*& p, const uint8_t* end, size_t& i, __m128i& carry, T* out) {
    __m128i sums;
    const __m128i x = load16(p);
    const unsigned c = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (c == 0) {
        carry = running4(_mm_cvtepu8_epi32(x), carry, &sums);
        store4(out + i, sums);
        carry = running4(_mm_cvtepu8_epi32(_mm_srli_si128(x, 4)), carry, &sums);
        store4(out + i + 4, sums);
        carry = running4(_mm_cvtepu8_epi32(_mm_srli_si128(x, 8)), carry, &sums);
        store4(out + i + 8, sums);
        carry = running4(_mm_cvtepu8_epi32(_mm_srli_si128(x, 12)), carry, &sums);
        store4(out + i + 12, sums);
        i += 16;
        p += 16;
        return true;
    }
    if ((c & (c << 1)) == 0) {
        // The lengths of the first eight varints, a byte of the mask at a
        // time; a two-byte varint open at byte 7 ends at byte 8.
        const pair_lengths lo = kPairLengths[c & 0xFF];
        const pair_lengths hi = kPairLengths[(c >> (8 + lo.open)) & 0xFF];
        const unsigned twos =
            (lo.twos | (unsigned{lo.open} << lo.ends) | (unsigned{hi.twos} << (lo.ends + lo.open))) & 0xFF;
        const __m128i v = pairs_of(x, twos);
        carry = running4(_mm_cvtepu16_epi32(v), carry, &sums);
        store4(out + i, sums);
        carry = running4(_mm_cvtepu16_epi32(_mm_srli_si128(v, 8)), carry, &sums);
        store4(out + i + 4, sums);
        i += 8;
        p += 8 + _mm_popcnt_u32(twos);
        return true;
    }
    unsigned t = ~c & 0xFFFF;  // the bytes that end a varint
    if (_mm_popcnt_u32(t) >= 4) {
        const unsigned e0 = static_cast<unsigned>(__builtin_ctz(t));
        t &= t - 1;
        const unsigned e1 = static_cast<unsigned>(__builtin_ctz(t));
        t &= t - 1;
        const unsigned e2 = static_cast<unsigned>(__builtin_ctz(t));
        t &= t - 1;
        const unsigned e3 = static_cast<unsigned>(__builtin_ctz(t));
        const unsigned l0 = e0, l1 = e1 - e0 - 1, l2 = e2 - e1 - 1, l3 = e3 - e2 - 1;  // lengths - 1
        if ((l0 | l1 | l2 | l3) < 4) {
            carry = running4(quads_of(x, l0 | l1 << 2 | l2 << 4 | l3 << 6), carry, &sums);
            store4(out + i, sums);
            i += 4;
            p += e3 + 1;
            return true;
        }
    }
    // Five bytes or more: on its own, with the check for 2^31.
    uint32_t v;
    const uint8_t* next = varint_read<find_varint_end16>(p, end, &v);
    if (v & 0x80000000u) return false;
    const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(carry)) + v;
    out[i++] = static_cast<T>(static_cast<int32_t>(sum));
    carry = _mm_set1_epi32(static_cast<int32_t>(sum));
    p = next;
    return true;
}

// The end of a decode: the scalar tail from p, the offset of a too-large
// varint if one stops it. Returns the number of items written.
template <class T>
TV_TARGET inline size_t finish_decode(const uint8_t* data, const uint8_t* p, const uint8_t* end,
                                      __m128i carry, size_t i, T* out, size_t* too_large_offset) {
    decode_state st{p, static_cast<uint32_t>(_mm_cvtsi128_si32(carry)), i};
    if (!decode_tail<find_varint_end16>(st, end, end, out))
        *too_large_offset = static_cast<size_t>(st.p - data);
    return st.written;
}
