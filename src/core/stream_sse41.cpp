// The SSE4.1 path (with popcnt): 16-byte steps.
//
// Decode looks at the continuation bits of the next 16 bytes (one movemask)
// and takes the widest step they allow:
//   - no continuation bit: sixteen one-byte varints, widened and summed;
//   - no two continuation bytes in a row: the next eight varints have one or
//     two bytes; one shuffle from kPairs puts them in 16-bit lanes;
//   - the next four varints have one to four bytes: one shuffle from kQuads
//     puts them in 32-bit lanes, two multiply-adds join the 7-bit groups;
//   - otherwise the next varint is five bytes or longer (the only kind that
//     can hold 2^31 or more) and is read on its own.
// The running sum stays in a vector (every lane holds it) and is added to
// each step's in-register prefix sum. The last 15 bytes go the scalar way.
// The technique is that of the published masked-VByte decoder; the tables
// and their indexing are this project's own.
//
// Compiled for baseline x86-64: every function carries the target attribute,
// and stream.cpp calls in only when the CPU has SSE4.1 and popcnt.
#if defined(__x86_64__)

#include "core/kernels.h"
#include "core/simd_tables.h"

#include <immintrin.h>

#include <cstring>

#define TV_TARGET __attribute__((target("sse4.1,popcnt")))

namespace tarnvale::core::detail {
namespace {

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

template <class T>
TV_TARGET size_t decode_sse41(const uint8_t* data, size_t size, int32_t start, T* out,
                              size_t* too_large_offset) noexcept {
    const uint8_t* const end = data + whole_varints_end(data, size);
    const uint8_t* p = data;
    size_t i = 0;
    __m128i carry = _mm_set1_epi32(start);
    const __m128i low7 = _mm_set1_epi16(0x007F);
    const __m128i high7 = _mm_set1_epi16(0x3F80);
    const __m128i groups = _mm_set1_epi8(0x7F);
    const __m128i join14 = _mm_set1_epi32(0x40000001);  // 16-bit factors 1 and 2^14
    __m128i sums;
    while (end - p >= 16) {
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
            continue;
        }
        if ((c & (c << 1)) == 0) {
            // The lengths of the first eight varints, a byte of the mask at a
            // time; a two-byte varint open at byte 7 ends at byte 8.
            const pair_lengths lo = kPairLengths[c & 0xFF];
            const pair_lengths hi = kPairLengths[(c >> (8 + lo.open)) & 0xFF];
            const unsigned twos =
                (lo.twos | (unsigned{lo.open} << lo.ends) | (unsigned{hi.twos} << (lo.ends + lo.open))) & 0xFF;
            const __m128i y = _mm_shuffle_epi8(x, shuffle_of(kPairs[twos]));
            const __m128i v = _mm_or_si128(_mm_and_si128(y, low7), _mm_and_si128(_mm_srli_epi16(y, 1), high7));
            carry = running4(_mm_cvtepu16_epi32(v), carry, &sums);
            store4(out + i, sums);
            carry = running4(_mm_cvtepu16_epi32(_mm_srli_si128(v, 8)), carry, &sums);
            store4(out + i + 4, sums);
            i += 8;
            p += 8 + _mm_popcnt_u32(twos);
            continue;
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
                const __m128i y =
                    _mm_and_si128(_mm_shuffle_epi8(x, shuffle_of(kQuads[l0 | l1 << 2 | l2 << 4 | l3 << 6])), groups);
                const __m128i v14 = _mm_or_si128(_mm_and_si128(y, low7), _mm_and_si128(_mm_srli_epi16(y, 1), high7));
                carry = running4(_mm_madd_epi16(v14, join14), carry, &sums);
                store4(out + i, sums);
                i += 4;
                p += e3 + 1;
                continue;
            }
        }
        // Five bytes or more: on its own, with the check for 2^31.
        uint32_t v;
        const uint8_t* next = varint_read(p, &v);
        if (v & 0x80000000u) {
            *too_large_offset = static_cast<size_t>(p - data);
            return i;
        }
        const uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(carry)) + v;
        out[i++] = static_cast<T>(static_cast<int32_t>(sum));
        carry = _mm_set1_epi32(static_cast<int32_t>(sum));
        p = next;
    }
    decode_state st{p, static_cast<uint32_t>(_mm_cvtsi128_si32(carry)), i};
    if (!decode_tail(st, end, out)) *too_large_offset = static_cast<size_t>(st.p - data);
    return st.written;
}

TV_TARGET inline uint64_t continuation_bits64(const uint8_t* p) {
    const uint64_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(load16(p)));
    const uint64_t m1 = static_cast<uint32_t>(_mm_movemask_epi8(load16(p + 16)));
    const uint64_t m2 = static_cast<uint32_t>(_mm_movemask_epi8(load16(p + 32)));
    const uint64_t m3 = static_cast<uint32_t>(_mm_movemask_epi8(load16(p + 48)));
    return m0 | m1 << 16 | m2 << 32 | m3 << 48;
}

TV_TARGET size_t count_sse41(const uint8_t* data, size_t size) noexcept {
    size_t continued = 0;
    size_t i = 0;
    for (; i + 64 <= size; i += 64) continued += static_cast<size_t>(_mm_popcnt_u64(continuation_bits64(data + i)));
    for (; i + 16 <= size; i += 16)
        continued += static_cast<size_t>(_mm_popcnt_u32(static_cast<unsigned>(_mm_movemask_epi8(load16(data + i)))));
    for (; i < size; ++i) continued += data[i] >> 7;
    return size - continued;
}

// Continuation bits (bit 7) and bit 3 of 64 bytes, one mask bit per byte.
struct masks64 {
    uint64_t cont;
    uint64_t bit3;
};

TV_TARGET inline masks64 masks_of(const uint8_t* p) {
    masks64 m{0, 0};
    for (int k = 0; k < 4; ++k) {
        const __m128i x = load16(p + 16 * k);
        m.cont |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(x))} << (16 * k);
        // Shifting 16-bit lanes left by 4 brings every byte's bit 3 to its bit 7.
        m.bit3 |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(_mm_slli_epi16(x, 4)))} << (16 * k);
    }
    return m;
}

TV_TARGET scan_result scan_sse41(const uint8_t* data, size_t size) noexcept {
    const size_t cut = whole_varints_end(data, size);
    size_t continued = 0;
    size_t first = npos;
    uint64_t prev = 0;  // the previous block's continuation bits (none before the stream)
    size_t i = 0;
    uint8_t padded[64];
    for (; i < cut; i += 64) {
        masks64 m;
        if (cut - i >= 64) {
            m = masks_of(data + i);
        } else {  // the last bytes, zero-padded: a zero byte neither continues nor has bit 3
            std::memset(padded, 0, sizeof padded);
            std::memcpy(padded, data + i, cut - i);
            m = masks_of(padded);
        }
        continued += static_cast<size_t>(_mm_popcnt_u64(m.cont));
        if (first == npos) {
            const uint64_t f = too_large_fifth_bytes(m.cont, prev, m.bit3);
            if (f) first = i + static_cast<size_t>(__builtin_ctzll(f)) - 4;
        }
        prev = m.cont;
    }
    return {cut - continued, first};
}

TV_TARGET uint8_t* encode_sse41(const int32_t* values, size_t n, int32_t prev, uint8_t* out) noexcept {
    size_t i = 0;
    __m128i before = _mm_set1_epi32(prev);  // lane 3: the value before values[i]
    const __m128i over7 = _mm_set1_epi32(~0x7F);
    const __m128i over14 = _mm_set1_epi32(~0x3FFF);
    const __m128i low7 = _mm_set1_epi16(0x7F);
    const __m128i bit7 = _mm_set1_epi16(0x80);
    const __m128i seven = _mm_set1_epi16(0x7F);
    // Each step stores 16 bytes and keeps those that belong to the stream; at
    // least 16 values left means at least 16 stream bytes from `out` on.
    while (n - i >= 16) {
        const __m128i a = load16(values + i);
        const __m128i b = load16(values + i + 4);
        const __m128i da = _mm_sub_epi32(a, _mm_alignr_epi8(a, before, 12));
        const __m128i db = _mm_sub_epi32(b, _mm_alignr_epi8(b, a, 12));
        const __m128i c = load16(values + i + 8);
        const __m128i d = load16(values + i + 12);
        const __m128i dc = _mm_sub_epi32(c, _mm_alignr_epi8(c, b, 12));
        const __m128i dd = _mm_sub_epi32(d, _mm_alignr_epi8(d, c, 12));
        if (_mm_testz_si128(_mm_or_si128(_mm_or_si128(da, db), _mm_or_si128(dc, dd)), over7)) {
            const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(da, db), _mm_packus_epi32(dc, dd));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
            out += 16;
            i += 16;
            before = d;
            continue;
        }
        if (_mm_testz_si128(_mm_or_si128(da, db), over14)) {
            const __m128i d16 = _mm_packus_epi32(da, db);
            const __m128i two = _mm_cmpgt_epi16(d16, seven);
            const __m128i first = _mm_or_si128(_mm_and_si128(d16, low7), _mm_and_si128(two, bit7));
            const __m128i pairs = _mm_or_si128(first, _mm_slli_epi16(_mm_srli_epi16(d16, 7), 8));
            const unsigned twos = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(two, two))) & 0xFF;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(pairs, shuffle_of(kPack[twos])));
            out += 8 + _mm_popcnt_u32(twos);
        } else {
            out = encode_tail(values, i, i + 8, i ? values[i - 1] : prev, out);
        }
        i += 8;
        before = b;
    }
    return encode_tail(values, i, n, i ? values[i - 1] : prev, out);
}

TV_TARGET size_t encoded_size_sse41(const int32_t* values, size_t n, int32_t prev) noexcept {
    // Extra bytes beyond the first of each varint: one for each of 2^7,
    // 2^14, 2^21, 2^28 that the number reaches (unsigned, through a bias).
    const __m128i bias = _mm_set1_epi32(INT32_MIN);
    const __m128i t7 = _mm_set1_epi32(INT32_MIN + 0x7F);
    const __m128i t14 = _mm_set1_epi32(INT32_MIN + 0x3FFF);
    const __m128i t21 = _mm_set1_epi32(INT32_MIN + 0x1FFFFF);
    const __m128i t28 = _mm_set1_epi32(INT32_MIN + 0xFFFFFFF);
    size_t total = n;
    size_t i = 0;
    __m128i before = _mm_set1_epi32(prev);
    while (n - i >= 4) {
        // Lanes gain at most 4 a step: flush well before they could overflow.
        const size_t stop = i + (size_t{1} << 26) < n ? i + (size_t{1} << 26) : n;
        __m128i extra = _mm_setzero_si128();
        for (; stop - i >= 4; i += 4) {
            const __m128i v = load16(values + i);
            const __m128i d = _mm_xor_si128(_mm_sub_epi32(v, _mm_alignr_epi8(v, before, 12)), bias);
            extra = _mm_sub_epi32(extra, _mm_cmpgt_epi32(d, t7));
            extra = _mm_sub_epi32(extra, _mm_cmpgt_epi32(d, t14));
            extra = _mm_sub_epi32(extra, _mm_cmpgt_epi32(d, t21));
            extra = _mm_sub_epi32(extra, _mm_cmpgt_epi32(d, t28));
            before = v;
        }
        extra = _mm_add_epi32(extra, _mm_srli_si128(extra, 8));
        extra = _mm_add_epi32(extra, _mm_srli_si128(extra, 4));
        total += static_cast<uint32_t>(_mm_cvtsi128_si32(extra));
    }
    return total - (n - i) + encoded_size_tail(values, i, n, i ? values[i - 1] : prev);
}

}  // namespace

const kernels sse41_kernels = {
    simd_path::sse41,      count_sse41,        scan_sse41,  decode_sse41<int32_t>,
    decode_sse41<int64_t>, encoded_size_sse41, encode_sse41,
};

}  // namespace tarnvale::core::detail

#endif  // __x86_64__
