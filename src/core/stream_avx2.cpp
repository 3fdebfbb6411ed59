// The AVX2 path (with BMI1/BMI2 and popcnt): 64-byte decode steps.
//
// Decode reads the continuation bits of 64 bytes at once (two movemasks):
//   - none set: sixty-four one-byte varints, widened to eight vectors of
//     eight, prefix-summed in registers;
//   - no two continuation bytes in a row: every varint here has one or two
//     bytes, and one pext of the continuation bits at the varint starts gives
//     all their lengths at once (bit k: varint k has two bytes). The next 32
//     varints are decoded as four groups of eight whose byte offsets are
//     popcounts of that word, so the groups do not wait on each other and the
//     next 64 bytes wait only on one pext and one popcount;
//   - no four continuation bytes in a row: every varint here has one to four
//     bytes; three pexts give the lengths of the next 16 (as 2-bit codes for
//     kQuads), four pdeps the byte offsets of their groups of four;
//   - otherwise one 16-byte step of x86_steps.h (which reads a varint of five
//     bytes or more on its own).
// Sums: each vector of eight is prefix-summed on its own; the running sum is
// carried from vector to vector by one add of its last lane, so the chain
// between vectors is a single add.
//
// Encode writes sixteen varints per step when the differences all take one
// byte, or all one or two bytes (a shuffle from kPack), or all one to four
// (spread in 32-bit lanes, a shuffle from kUnquads), else one varint at a
// time without branches (pdep);
// encoded_size counts the extra bytes of eight differences per step.
//
// Compiled for baseline x86-64: every function carries the target attribute,
// and the kernels run only where avx2_runs() finds AVX2, BMI1, BMI2,
// popcnt and SSE4.2 (the string compares of the set kernels' filter).
#include "core/kernels.h"
#include "core/setops_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "core/simd_tables.h"

#define TV_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))

namespace tarnvale::core::detail {
namespace {

#include "core/x86_steps.h"

TV_TARGET inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Prefix sum of eight lanes (no carry in).
TV_TARGET inline __m256i prefix8(__m256i v) {
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // The low half's total (its lane 3) onto the high half.
    const __m256i low_total = _mm256_permute2x128_si256(_mm256_shuffle_epi32(v, 0xFF), v, 0x08);
    return _mm256_add_epi32(v, low_total);
}

TV_TARGET inline __m256i last_lane(__m256i v) { return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)); }

template <class T>
TV_TARGET inline void store8(T* out, __m256i v) {
    if constexpr (sizeof(T) == 4) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4),
                            _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
    }
}

// Stores the prefix sums `v[0..K)` on top of `run` and returns the new
// running sum.
template <size_t K, class T>
TV_TARGET inline __m256i store_sums(T* out, const __m256i (&v)[K], __m256i run) {
    for (size_t k = 0; k < K; ++k) {
        store8(out + 8 * k, _mm256_add_epi32(v[k], run));
        run = _mm256_add_epi32(run, last_lane(v[k]));
    }
    return run;
}

template <class T>
TV_TARGET size_t decode_avx2(const uint8_t* data, size_t size, int32_t start, T* out,
                             size_t* too_large_offset) noexcept {
    const uint8_t* const end = data + whole_varints_end(data, size);
    const uint8_t* p = data;
    size_t i = 0;
    __m256i carry = _mm256_set1_epi32(start);
    while (end - p >= 64) {
        const __m256i x0 = load32(p);
        const __m256i x1 = load32(p + 32);
        const uint64_t c = uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(x0))} |
                           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(x1))} << 32;
        if (c == 0) {
            const __m128i q[4] = {_mm256_castsi256_si128(x0), _mm256_extracti128_si256(x0, 1),
                                  _mm256_castsi256_si128(x1), _mm256_extracti128_si256(x1, 1)};
            __m256i v[8];
            for (size_t k = 0; k < 4; ++k) {
                v[2 * k] = prefix8(_mm256_cvtepu8_epi32(q[k]));
                v[2 * k + 1] = prefix8(_mm256_cvtepu8_epi32(_mm_srli_si128(q[k], 8)));
            }
            carry = store_sums(out + i, v, carry);
            i += 64;
            p += 64;
            continue;
        }
        if ((c & (c << 1)) == 0) {
            // Bit k: varint k has two bytes (its first byte continues). At
            // least 32 varints end in these 64 bytes, the first 32 within 48.
            const uint64_t twos = _pext_u64(c, ~(c << 1));
            const unsigned o1 = 8 + static_cast<unsigned>(_mm_popcnt_u32(twos & 0xFF));
            const unsigned o2 = 16 + static_cast<unsigned>(_mm_popcnt_u32(twos & 0xFFFF));
            const unsigned o3 = 24 + static_cast<unsigned>(_mm_popcnt_u32(twos & 0xFFFFFF));
            const unsigned o4 = 32 + static_cast<unsigned>(_mm_popcnt_u32(static_cast<uint32_t>(twos)));
            const __m256i v[4] = {
                prefix8(_mm256_cvtepu16_epi32(pairs_of(load16(p), twos & 0xFF))),
                prefix8(_mm256_cvtepu16_epi32(pairs_of(load16(p + o1), (twos >> 8) & 0xFF))),
                prefix8(_mm256_cvtepu16_epi32(pairs_of(load16(p + o2), (twos >> 16) & 0xFF))),
                prefix8(_mm256_cvtepu16_epi32(pairs_of(load16(p + o3), (twos >> 24) & 0xFF))),
            };
            carry = store_sums(out + i, v, carry);
            i += 32;
            p += o4;
            continue;
        }
        if ((c & (c >> 1) & (c >> 2) & (c >> 3)) == 0) {
            // No four continuation bytes in a row: every varint that ends
            // here has one to four bytes, at least 16 end here, the first 16
            // within 64 bytes and every group of four within 16 of its start.
            // The lengths minus one as 2-bit codes, from the continuation
            // bits at the varint starts and the one or two bytes after them.
            const uint64_t starts = ~(c << 1);
            const uint64_t c2 = c & (c >> 1);
            const uint32_t two_or_more = static_cast<uint32_t>(_pext_u64(c, starts));
            const uint32_t three_or_more = static_cast<uint32_t>(_pext_u64(c2, starts));
            const uint32_t four = static_cast<uint32_t>(_pext_u64(c2 & (c >> 2), starts));
            const uint32_t codes = _pdep_u32(two_or_more ^ three_or_more ^ four, 0x55555555u) |
                                   _pdep_u32(three_or_more, 0xAAAAAAAAu);
            // Group g begins after the (4g)-th varint end.
            const uint64_t ends = ~c;
            const unsigned o1 = static_cast<unsigned>(_tzcnt_u64(_pdep_u64(uint64_t{1} << 3, ends))) + 1;
            const unsigned o2 = static_cast<unsigned>(_tzcnt_u64(_pdep_u64(uint64_t{1} << 7, ends))) + 1;
            const unsigned o3 = static_cast<unsigned>(_tzcnt_u64(_pdep_u64(uint64_t{1} << 11, ends))) + 1;
            const unsigned o4 = static_cast<unsigned>(_tzcnt_u64(_pdep_u64(uint64_t{1} << 15, ends))) + 1;
            const __m256i v[2] = {
                prefix8(_mm256_set_m128i(quads_of(load16(p + o1), (codes >> 8) & 0xFF),
                                         quads_of(load16(p), codes & 0xFF))),
                prefix8(_mm256_set_m128i(quads_of(load16(p + o3), codes >> 24),
                                         quads_of(load16(p + o2), (codes >> 16) & 0xFF))),
            };
            carry = store_sums(out + i, v, carry);
            i += 16;
            p += o4;
            continue;
        }
        __m128i carry4 = _mm256_castsi256_si128(carry);
        if (!step16(p, end, i, carry4, out)) {
            *too_large_offset = static_cast<size_t>(p - data);
            return i;
        }
        carry = _mm256_broadcastd_epi32(carry4);
    }
    __m128i carry4 = _mm256_castsi256_si128(carry);
    while (end - p >= 16) {
        if (!step16(p, end, i, carry4, out)) {
            *too_large_offset = static_cast<size_t>(p - data);
            return i;
        }
    }
    return finish_decode(data, p, end, carry4, i, out, too_large_offset);
}

TV_TARGET inline uint64_t continuation_bits64(const uint8_t* p) {
    return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(load32(p)))} |
           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(load32(p + 32)))} << 32;
}

TV_TARGET size_t count_avx2(const uint8_t* data, size_t size) noexcept {
    size_t continued = 0;
    size_t i = 0;
    for (; i + 128 <= size; i += 128) {
        continued += static_cast<size_t>(_mm_popcnt_u64(continuation_bits64(data + i)));
        continued += static_cast<size_t>(_mm_popcnt_u64(continuation_bits64(data + i + 64)));
    }
    for (; i + 32 <= size; i += 32)
        continued += static_cast<size_t>(
            _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_epi8(load32(data + i)))));
    for (; i < size; ++i) continued += data[i] >> 7;
    return size - continued;
}

struct masks64 {
    uint64_t cont;  // bit 7 of each byte
    uint64_t bit3;  // bit 3 of each byte
};

TV_TARGET inline masks64 masks_of(const uint8_t* p) {
    const __m256i x0 = load32(p);
    const __m256i x1 = load32(p + 32);
    // Shifting 16-bit lanes left by 4 brings every byte's bit 3 to its bit 7.
    return {uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(x0))} |
                uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(x1))} << 32,
            uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(x0, 4)))} |
                uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(x1, 4)))} << 32};
}

TV_TARGET scan_result scan_avx2(const uint8_t* data, size_t size) noexcept {
    const size_t cut = whole_varints_end(data, size);
    size_t continued = 0;
    size_t first = npos;
    uint64_t prev = 0;  // the previous block's continuation bits (none before the stream)
    size_t i = 0;
    for (; i + 64 <= cut; i += 64) {
        const masks64 m = masks_of(data + i);
        continued += static_cast<size_t>(_mm_popcnt_u64(m.cont));
        if (first == npos) {
            const uint64_t f = too_large_fifth_bytes(m.cont, prev, m.bit3);
            if (f) first = i + static_cast<size_t>(_tzcnt_u64(f)) - 4;
        }
        prev = m.cont;
    }
    if (i < cut) {  // the last bytes, zero-padded: a zero byte neither continues nor has bit 3
        alignas(32) uint8_t padded[64] = {};
        std::memcpy(padded, data + i, cut - i);
        const masks64 m = masks_of(padded);
        continued += static_cast<size_t>(_mm_popcnt_u64(m.cont));
        if (first == npos) {
            const uint64_t f = too_large_fifth_bytes(m.cont, prev, m.bit3);
            if (f) first = i + static_cast<size_t>(_tzcnt_u64(f)) - 4;
        }
    }
    return {cut - continued, first};
}

// Differences of values[i, i + 8) from their predecessors (i >= 1).
TV_TARGET inline __m256i deltas8(const int32_t* values, size_t i) {
    return _mm256_sub_epi32(load32(values + i), load32(values + i - 1));
}

// One varint without branches: pdep spreads the 7-bit groups over bytes,
// the continuation bits follow from the length. Stores 8 bytes: the caller
// has at least 8 stream bytes ahead of `out`.
TV_TARGET inline uint8_t* put_varint8(uint8_t* out, uint32_t number) {
    const size_t length = varint_length(number);
    const uint64_t word = _pdep_u64(number, 0x0000007F7F7F7F7Full) |
                          (((uint64_t{1} << (8 * (length - 1))) - 1) & 0x0000008080808080ull);
    std::memcpy(out, &word, sizeof word);
    return out + length;
}

// Eight differences below 2^28 as varints of one to four bytes: the 7-bit
// groups spread over each 32-bit lane with the continuation bits set, then
// each half packed by a shuffle from kUnquads indexed by the four lengths.
// Stores 16 bytes twice: the caller has at least 32 stream bytes ahead.
TV_TARGET inline uint8_t* put_quads8(uint8_t* out, __m256i d) {
    const __m256i mask7 = _mm256_set1_epi32(0x7F);
    const __m256i two = _mm256_cmpgt_epi32(d, _mm256_set1_epi32(0x7F));
    const __m256i three = _mm256_cmpgt_epi32(d, _mm256_set1_epi32(0x3FFF));
    const __m256i four = _mm256_cmpgt_epi32(d, _mm256_set1_epi32(0x1FFFFF));
    __m256i x = _mm256_or_si256(_mm256_and_si256(d, mask7),
                                _mm256_and_si256(_mm256_slli_epi32(d, 1), _mm256_set1_epi32(0x7F00)));
    x = _mm256_or_si256(x, _mm256_and_si256(_mm256_slli_epi32(d, 2), _mm256_set1_epi32(0x7F0000)));
    x = _mm256_or_si256(x, _mm256_and_si256(_mm256_slli_epi32(d, 3), _mm256_set1_epi32(0x7F000000)));
    x = _mm256_or_si256(x, _mm256_and_si256(two, _mm256_set1_epi32(0x80)));
    x = _mm256_or_si256(x, _mm256_and_si256(three, _mm256_set1_epi32(0x8000)));
    x = _mm256_or_si256(x, _mm256_and_si256(four, _mm256_set1_epi32(0x800000)));
    // Lengths minus one, 2-bit codes: the three masks are a thermometer code.
    const unsigned m2 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(two)));
    const unsigned m3 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(three)));
    const unsigned m4 = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(four)));
    const unsigned codes = _pdep_u32(m2 ^ m3 ^ m4, 0x5555u) | _pdep_u32(m3, 0xAAAAu);
    const __m256i shuffle = _mm256_inserti128_si256(
        _mm256_castsi128_si256(shuffle_of(kUnquads[codes & 0xFF])), shuffle_of(kUnquads[codes >> 8]), 1);
    const __m256i packed = _mm256_shuffle_epi8(x, shuffle);
    const unsigned extra = m2 | m3 << 8 | m4 << 16;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    out += 4 + _mm_popcnt_u32(extra & 0x0F0F0F);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_extracti128_si256(packed, 1));
    return out + 4 + _mm_popcnt_u32(extra & 0xF0F0F0);
}

TV_TARGET uint8_t* encode_avx2(const int32_t* values, size_t n, int32_t prev, uint8_t* out) noexcept {
    if (n < 48) return encode_tail(values, 0, n, prev, out);
    // The first eight the scalar way, so that every later step finds its
    // predecessors in the array.
    out = encode_tail(values, 0, 8, prev, out);
    size_t i = 8;
    const __m256i over7 = _mm256_set1_epi32(~0x7F);
    const __m256i over14 = _mm256_set1_epi32(~0x3FFF);
    const __m256i low7 = _mm256_set1_epi16(0x7F);
    const __m256i bit7 = _mm256_set1_epi16(0x80);
    // A step stores up to 32 bytes and keeps those of its varints; with at
    // least 32 values left, at least 32 stream bytes lie ahead of `out`.
    while (n - i >= 32) {
        const __m256i d0 = deltas8(values, i);
        const __m256i d1 = deltas8(values, i + 8);
        const __m256i both = _mm256_or_si256(d0, d1);
        if (_mm256_testz_si256(both, over14)) {
            // 16-bit numbers in order: packus interleaves the 128-bit halves.
            const __m256i d16 = _mm256_permute4x64_epi64(_mm256_packus_epi32(d0, d1), 0xD8);
            if (_mm256_testz_si256(both, over7)) {
                const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(d16, d16), 0xD8);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
                out += 16;
            } else {
                const __m256i two = _mm256_cmpgt_epi16(d16, low7);
                const __m256i first =
                    _mm256_or_si256(_mm256_and_si256(d16, low7), _mm256_and_si256(two, bit7));
                const __m256i pairs = _mm256_or_si256(first, _mm256_slli_epi16(_mm256_srli_epi16(d16, 7), 8));
                const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(two, two)));
                const unsigned t0 = m & 0xFF, t1 = (m >> 16) & 0xFF;
                const __m256i shuffle = _mm256_inserti128_si256(_mm256_castsi128_si256(shuffle_of(kPack[t0])),
                                                                shuffle_of(kPack[t1]), 1);
                const __m256i packed = _mm256_shuffle_epi8(pairs, shuffle);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
                out += 8 + _mm_popcnt_u32(t0);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_extracti128_si256(packed, 1));
                out += 8 + _mm_popcnt_u32(t1);
            }
        } else if (_mm256_testz_si256(both, _mm256_set1_epi32(~0xFFFFFFF))) {
            out = put_quads8(out, d0);
            out = put_quads8(out, d1);
        } else {
            for (size_t k = i; k < i + 16; ++k) out = put_varint8(out, delta(values[k], values[k - 1]));
        }
        i += 16;
    }
    return encode_tail(values, i, n, values[i - 1], out);
}

TV_TARGET size_t encoded_size_avx2(const int32_t* values, size_t n, int32_t prev) noexcept {
    if (n < 16) return encoded_size_tail(values, 0, n, prev);
    // Extra bytes beyond the first of each varint: one for each of 2^7,
    // 2^14, 2^21, 2^28 that the number reaches (unsigned, through a bias).
    const __m256i bias = _mm256_set1_epi32(INT32_MIN);
    const __m256i t7 = _mm256_set1_epi32(INT32_MIN + 0x7F);
    const __m256i t14 = _mm256_set1_epi32(INT32_MIN + 0x3FFF);
    const __m256i t21 = _mm256_set1_epi32(INT32_MIN + 0x1FFFFF);
    const __m256i t28 = _mm256_set1_epi32(INT32_MIN + 0xFFFFFFF);
    size_t total = encoded_size_tail(values, 0, 8, prev);
    size_t i = 8;
    while (n - i >= 8) {
        // Lanes gain at most 4 a step: flush well before they could overflow.
        const size_t stop = n - i > (size_t{1} << 26) ? i + (size_t{1} << 26) : n;
        __m256i extra = _mm256_setzero_si256();
        size_t steps = 0;
        for (; stop - i >= 8; i += 8, ++steps) {
            const __m256i d = _mm256_xor_si256(deltas8(values, i), bias);
            extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(d, t7));
            extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(d, t14));
            extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(d, t21));
            extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(d, t28));
        }
        __m128i e = _mm_add_epi32(_mm256_castsi256_si128(extra), _mm256_extracti128_si256(extra, 1));
        e = _mm_add_epi32(e, _mm_srli_si128(e, 8));
        e = _mm_add_epi32(e, _mm_srli_si128(e, 4));
        total += 8 * steps + static_cast<uint32_t>(_mm_cvtsi128_si32(e));
    }
    return total + encoded_size_tail(values, i, n, values[i - 1]);
}

bool avx2_runs() noexcept {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
           __builtin_cpu_supports("sse4.2");
}

}  // namespace

// The avx512 path runs these stream kernels too (stream_avx512.cpp).
size_t avx2_count(const uint8_t* data, size_t size) noexcept { return count_avx2(data, size); }
scan_result avx2_scan(const uint8_t* data, size_t size) noexcept { return scan_avx2(data, size); }
size_t avx2_decode32(const uint8_t* data, size_t size, int32_t start, int32_t* out,
                     size_t* too_large_offset) noexcept {
    return decode_avx2<int32_t>(data, size, start, out, too_large_offset);
}
size_t avx2_decode64(const uint8_t* data, size_t size, int32_t start, int64_t* out,
                     size_t* too_large_offset) noexcept {
    return decode_avx2<int64_t>(data, size, start, out, too_large_offset);
}
size_t avx2_encoded_size(const int32_t* values, size_t n, int32_t prev) noexcept {
    return encoded_size_avx2(values, n, prev);
}
uint8_t* avx2_encode(const int32_t* values, size_t n, int32_t prev, uint8_t* out) noexcept {
    return encode_avx2(values, n, prev, out);
}
bool avx2_cpu_runs() noexcept { return avx2_runs(); }

extern const simd_path avx2_path = {
    .name = "avx2",
    .cpu_runs = avx2_runs,
    .count = count_avx2,
    .scan = scan_avx2,
    .decode32 = decode_avx2<int32_t>,
    .decode64 = decode_avx2<int64_t>,
    .encoded_size = encoded_size_avx2,
    .encode = encode_avx2,
    .sets = &avx2_set_kernels,
};

}  // namespace tarnvale::core::detail

#else

namespace tarnvale::core::detail {

// Known by name on every machine; no CPU but an x86-64 one runs it.
extern const simd_path avx2_path = absent_path("avx2");

}  // namespace tarnvale::core::detail

#endif  // __x86_64__
