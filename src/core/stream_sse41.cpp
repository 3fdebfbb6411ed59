// The SSE4.1 path (with popcnt): 16-byte steps.
//
// Decode: where 64 bytes hold only one- and two-byte varints, their lengths
// come from a table lookup per byte of the continuation mask (each byte can
// be read on its own: kPairStarts), and 32 varints decode as four groups of
// eight at popcount offsets that do not wait on each other. Longer varints
// go the plain way, the last 63 bytes by the 16-byte steps of x86_steps.h. Count and scan read the
// continuation bits (and bit 3) of 64 bytes at a time; encode writes sixteen
// one-byte or eight one-or-two-byte varints per step.
//
// Compiled for baseline x86-64: every function carries the target attribute,
// and the kernels run only where sse41_runs() finds SSE4.1 and popcnt.
#include "core/kernels.h"
#include "core/setops_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "core/simd_tables.h"

#define TV_TARGET __attribute__((target("sse4.1,popcnt")))

namespace tarnvale::core::detail {
namespace {

#include "core/x86_steps.h"

TV_TARGET inline uint64_t continuation_bits64(const uint8_t* p) {
    const uint64_t m0 = static_cast<uint32_t>(_mm_movemask_epi8(load16(p)));
    const uint64_t m1 = static_cast<uint32_t>(_mm_movemask_epi8(load16(p + 16)));
    const uint64_t m2 = static_cast<uint32_t>(_mm_movemask_epi8(load16(p + 32)));
    const uint64_t m3 = static_cast<uint32_t>(_mm_movemask_epi8(load16(p + 48)));
    return m0 | m1 << 16 | m2 << 32 | m3 << 48;
}

// Prefix sum of four lanes (no carry in).
TV_TARGET inline __m128i prefix4(__m128i v) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    return _mm_add_epi32(v, _mm_slli_si128(v, 8));
}

// Stores the prefix sums v[0..K) on top of `run`; returns the new running
// sum. The chain from vector to vector is one add.
template <size_t K, class T>
TV_TARGET inline __m128i store_sums(T* out, const __m128i (&v)[K], __m128i run) {
    for (size_t k = 0; k < K; ++k) {
        store4(out + 4 * k, _mm_add_epi32(v[k], run));
        run = _mm_add_epi32(run, _mm_shuffle_epi32(v[k], 0xFF));
    }
    return run;
}

template <class T>
TV_TARGET size_t decode_sse41(const uint8_t* data, size_t size, int32_t start, T* out,
                              size_t* too_large_offset) noexcept {
    const uint8_t* const end = data + whole_varints_end(data, size);
    const uint8_t* p = data;
    size_t i = 0;
    __m128i carry = _mm_set1_epi32(start);
    while (end - p >= 64) {
        const uint64_t c = continuation_bits64(p);
        if ((c & (c << 1)) == 0 && c != 0) {
            // Every varint here has one or two bytes. Their lengths (bit k:
            // varint k has two bytes) a mask byte at a time, each byte
            // looked up on its own; the first 32 varints lie within 48 bytes
            // and decode as four groups of eight at popcount offsets.
            uint64_t twos = kPairStarts[(c & 0xFF) << 1].twos;
            unsigned at = kPairStarts[(c & 0xFF) << 1].starts;
            for (int j = 1; j < 8; ++j) {
                const pair_starts s = kPairStarts[(c >> (8 * j - 1)) & 0x1FF];
                twos |= uint64_t{s.twos} << at;
                at += s.starts;
            }
            const unsigned o1 = 8 + static_cast<unsigned>(_mm_popcnt_u32(twos & 0xFF));
            const unsigned o2 = 16 + static_cast<unsigned>(_mm_popcnt_u32(twos & 0xFFFF));
            const unsigned o3 = 24 + static_cast<unsigned>(_mm_popcnt_u32(twos & 0xFFFFFF));
            const unsigned o4 = 32 + static_cast<unsigned>(_mm_popcnt_u32(static_cast<uint32_t>(twos)));
            const __m128i g0 = pairs_of(load16(p), twos & 0xFF);
            const __m128i g1 = pairs_of(load16(p + o1), (twos >> 8) & 0xFF);
            const __m128i g2 = pairs_of(load16(p + o2), (twos >> 16) & 0xFF);
            const __m128i g3 = pairs_of(load16(p + o3), (twos >> 24) & 0xFF);
            const __m128i v[8] = {
                prefix4(_mm_cvtepu16_epi32(g0)), prefix4(_mm_cvtepu16_epi32(_mm_srli_si128(g0, 8))),
                prefix4(_mm_cvtepu16_epi32(g1)), prefix4(_mm_cvtepu16_epi32(_mm_srli_si128(g1, 8))),
                prefix4(_mm_cvtepu16_epi32(g2)), prefix4(_mm_cvtepu16_epi32(_mm_srli_si128(g2, 8))),
                prefix4(_mm_cvtepu16_epi32(g3)), prefix4(_mm_cvtepu16_epi32(_mm_srli_si128(g3, 8))),
            };
            carry = store_sums(out + i, v, carry);
            i += 32;
            p += o4;
            continue;
        }
        if (c == 0) {  // sixty-four one-byte varints
            __m128i v[16];
            for (int k = 0; k < 4; ++k) {
                const __m128i x = load16(p + 16 * k);
                v[4 * k] = prefix4(_mm_cvtepu8_epi32(x));
                v[4 * k + 1] = prefix4(_mm_cvtepu8_epi32(_mm_srli_si128(x, 4)));
                v[4 * k + 2] = prefix4(_mm_cvtepu8_epi32(_mm_srli_si128(x, 8)));
                v[4 * k + 3] = prefix4(_mm_cvtepu8_epi32(_mm_srli_si128(x, 12)));
            }
            carry = store_sums(out + i, v, carry);
            i += 64;
            p += 64;
            continue;
        }
        // Longer varints. Without pext the lengths of three- and four-byte
        // varints cost a chain of bit scans per step (2.1 ns/value measured
        // on gaps up to 2^20, against 1.2 for the plain loop), so the plain
        // loop reads on; for the next 256 bytes, since every switch between
        // the two costs mispredicted branches (2.0 ns/value when it switched
        // back after 48 bytes, 1.4 after 256).
        decode_state st{p, static_cast<uint32_t>(_mm_cvtsi128_si32(carry)), i};
        if (!decode_tail<find_varint_end16>(st, end - p > 256 ? p + 256 : p + 48, end, out)) {
            *too_large_offset = static_cast<size_t>(st.p - data);
            return st.written;
        }
        p = st.p;
        i = st.written;
        carry = _mm_set1_epi32(static_cast<int32_t>(st.sum));
    }
    while (end - p >= 16) {
        if (!step16(p, end, i, carry, out)) {
            *too_large_offset = static_cast<size_t>(p - data);
            return i;
        }
    }
    return finish_decode(data, p, end, carry, i, out, too_large_offset);
}

TV_TARGET size_t count_sse41(const uint8_t* data, size_t size) noexcept {
    size_t continued = 0;
    size_t i = 0;
    for (; i + 64 <= size; i += 64)
        continued += static_cast<size_t>(_mm_popcnt_u64(continuation_bits64(data + i)));
    for (; i + 16 <= size; i += 16)
        continued +=
            static_cast<size_t>(_mm_popcnt_u32(static_cast<unsigned>(_mm_movemask_epi8(load16(data + i)))));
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
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             _mm_shuffle_epi8(pairs, shuffle_of(kPack[twos])));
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

bool sse41_runs() noexcept { return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("popcnt"); }

}  // namespace

extern const simd_path sse41_path = {
    .name = "sse4.1",
    .cpu_runs = sse41_runs,
    .count = count_sse41,
    .scan = scan_sse41,
    .decode32 = decode_sse41<int32_t>,
    .decode64 = decode_sse41<int64_t>,
    .encoded_size = encoded_size_sse41,
    .encode = encode_sse41,
    .sets = &sse41_set_kernels,
};

}  // namespace tarnvale::core::detail

#else

namespace tarnvale::core::detail {

// Known by name on every machine; no CPU but an x86-64 one runs it.
extern const simd_path sse41_path = absent_path("sse4.1");

}  // namespace tarnvale::core::detail

#endif  // __x86_64__
