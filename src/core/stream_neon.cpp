// The NEON path (AArch64's Advanced SIMD).
//
// Decode reads the continuation bits of 64 bytes at a time, as the x86-64
// paths do: 64 one-byte varints go in one block; where the 64 bytes hold only
// one- and two-byte varints, 32 of them decode as four groups of eight at
// popcount offsets, their lengths from one lookup per byte of the mask (as on
// SSE4.1); where they hold longer ones, and in the last 63 bytes, 16-byte
// steps: sixteen one-byte varints, eight one- or two-byte ones, four of one
// to four bytes, or one of five bytes or more read on its own with the check
// for 2^31. The varints are gathered into
// lanes by tbl with the shuffle tables of simd_tables.h (an index of 0x80 is
// out of range and gives a zero, as with pshufb). Count sums the continuation
// bits a byte per lane; scan builds 64-bit masks of the continuation bits and
// bit 3 as the x86-64 scan does. Encode writes sixteen one-byte or eight
// one-or-two-byte varints per step; encoded_size counts the thresholds each
// difference reaches, four lanes at a time.
//
// NEON is part of every AArch64 CPU, so the path needs no CPU test beyond
// the architecture. Its set operations are in setops_neon.cpp.
#include "core/kernels.h"
#include "core/setops_kernels.h"

#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

#include <arm_neon.h>

#include <cstring>

#include "core/simd_tables.h"

namespace tarnvale::core::detail {
namespace {

inline uint8x16_t table_of(const shuffle16& s) { return vld1q_u8(s.b); }

// Bit k of byte k % 8 of each half: the weights that turn lanes of 0 or 1
// into the bits of a mask.
inline int8x16_t bit_shifts() {
    const int8_t s[16] = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7};
    return vld1q_s8(s);
}

// The 16-bit mask of lanes of 0 or 1: bit k from lane k.
inline unsigned mask16(uint8x16_t ones) {
    const uint8x16_t b = vshlq_u8(ones, bit_shifts());
    return vaddv_u8(vget_low_u8(b)) | unsigned{vaddv_u8(vget_high_u8(b))} << 8;
}

// The 64-bit mask of four vectors of lanes of 0 or 1 (bit 16j + k from lane
// k of vector j): three rounds of pairwise adds sum each run of eight
// weighted lanes into one byte.
inline uint64_t mask64(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    const int8x16_t shifts = bit_shifts();
    a = vshlq_u8(a, shifts);
    b = vshlq_u8(b, shifts);
    c = vshlq_u8(c, shifts);
    d = vshlq_u8(d, shifts);
    uint8x16_t s = vpaddq_u8(vpaddq_u8(a, b), vpaddq_u8(c, d));
    s = vpaddq_u8(s, s);
    return vgetq_lane_u64(vreinterpretq_u64_u8(s), 0);
}

// Lanes of 0 or 1: each byte's bit 7 (it continues a varint).
inline uint8x16_t continues(uint8x16_t x) { return vshrq_n_u8(x, 7); }

// Prefix sum of four lanes (no carry in).
inline uint32x4_t prefix4(uint32x4_t v) {
    const uint32x4_t zero = vdupq_n_u32(0);
    v = vaddq_u32(v, vextq_u32(zero, v, 3));  // + [0, v0, v1, v2]
    return vaddq_u32(v, vextq_u32(zero, v, 2));
}

template <class T>
inline void store4(T* out, uint32x4_t v) {
    const int32x4_t s = vreinterpretq_s32_u32(v);
    if constexpr (sizeof(T) == 4) {
        vst1q_s32(reinterpret_cast<int32_t*>(out), s);
    } else {
        vst1q_s64(reinterpret_cast<int64_t*>(out), vmovl_s32(vget_low_s32(s)));
        vst1q_s64(reinterpret_cast<int64_t*>(out + 2), vmovl_high_s32(s));
    }
}

// Stores the prefix sums v on top of `carry` (every lane the sum so far);
// returns the new carry.
template <class T>
inline uint32x4_t store_running(T* out, uint32x4_t v, uint32x4_t carry) {
    const uint32x4_t sums = vaddq_u32(prefix4(v), carry);
    store4(out, sums);
    return vdupq_laneq_u32(sums, 3);
}

// Sixteen one-byte varints of x.
template <class T>
inline uint32x4_t sixteen_bytes(T* out, uint8x16_t x, uint32x4_t carry) {
    const uint16x8_t lo = vmovl_u8(vget_low_u8(x));
    const uint16x8_t hi = vmovl_high_u8(x);
    carry = store_running(out, vmovl_u16(vget_low_u16(lo)), carry);
    carry = store_running(out + 4, vmovl_high_u16(lo), carry);
    carry = store_running(out + 8, vmovl_u16(vget_low_u16(hi)), carry);
    return store_running(out + 12, vmovl_high_u16(hi), carry);
}

// 16-bit lanes of [first byte, second byte or 0] as numbers: the first
// byte's 7 bits low, the second's above them.
inline uint16x8_t join_pairs(uint16x8_t y) {
    return vorrq_u16(vandq_u16(y, vdupq_n_u16(0x007F)), vandq_u16(vshrq_n_u16(y, 1), vdupq_n_u16(0x3F80)));
}

// Eight one- or two-byte varints from x (the lengths in `twos`) as 16-bit
// numbers.
inline uint16x8_t pairs_of(uint8x16_t x, unsigned twos) {
    return join_pairs(vreinterpretq_u16_u8(vqtbl1q_u8(x, table_of(kPairs[twos]))));
}

// One step at p, which begins a varint and has 16 readable bytes before
// `end` (the end of the part made of whole varints: a long varint is walked
// up to it, never past). Returns false, having written and moved nothing,
// when the next varint holds 2^31 or more.
template <class T>
inline bool step16(const uint8_t*& p, const uint8_t* end, size_t& i, uint32x4_t& carry, T* out) {
    const uint8x16_t x = vld1q_u8(p);
    const unsigned c = mask16(continues(x));
    if (c == 0) {
        carry = sixteen_bytes(out + i, x, carry);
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
        const uint16x8_t v = pairs_of(x, twos);
        carry = store_running(out + i, vmovl_u16(vget_low_u16(v)), carry);
        carry = store_running(out + i + 4, vmovl_high_u16(v), carry);
        i += 8;
        p += 8 + __builtin_popcount(twos);
        return true;
    }
    unsigned t = ~c & 0xFFFF;  // the bytes that end a varint
    if (__builtin_popcount(t) >= 4) {
        const unsigned e0 = static_cast<unsigned>(__builtin_ctz(t));
        t &= t - 1;
        const unsigned e1 = static_cast<unsigned>(__builtin_ctz(t));
        t &= t - 1;
        const unsigned e2 = static_cast<unsigned>(__builtin_ctz(t));
        t &= t - 1;
        const unsigned e3 = static_cast<unsigned>(__builtin_ctz(t));
        const unsigned l0 = e0, l1 = e1 - e0 - 1, l2 = e2 - e1 - 1, l3 = e3 - e2 - 1;  // lengths - 1
        if ((l0 | l1 | l2 | l3) < 4) {
            // Each 32-bit lane holds one varint's bytes, their bit 7 cleared;
            // two 14-bit halves, then low half + high half * 2^14.
            const uint8x16_t y =
                vandq_u8(vqtbl1q_u8(x, table_of(kQuads[l0 | l1 << 2 | l2 << 4 | l3 << 6])), vdupq_n_u8(0x7F));
            const uint32x4_t v14 = vreinterpretq_u32_u16(join_pairs(vreinterpretq_u16_u8(y)));
            const uint32x4_t v =
                vorrq_u32(vandq_u32(v14, vdupq_n_u32(0x3FFF)), vshlq_n_u32(vshrq_n_u32(v14, 16), 14));
            carry = store_running(out + i, v, carry);
            i += 4;
            p += e3 + 1;
            return true;
        }
    }
    // Five bytes or more: on its own, with the check for 2^31.
    uint32_t v;
    const uint8_t* next = varint_read(p, end, &v);
    if (v & 0x80000000u) return false;
    const uint32_t sum = vgetq_lane_u32(carry, 0) + v;
    out[i++] = static_cast<T>(static_cast<int32_t>(sum));
    carry = vdupq_n_u32(sum);
    p = next;
    return true;
}

template <class T>
size_t decode_neon(const uint8_t* data, size_t size, int32_t start, T* out,
                   size_t* too_large_offset) noexcept {
    const uint8_t* const end = data + whole_varints_end(data, size);
    const uint8_t* p = data;
    size_t i = 0;
    uint32x4_t carry = vdupq_n_u32(static_cast<uint32_t>(start));
    while (end - p >= 16) {
        if (end - p >= 64) {
            const uint8x16_t x0 = vld1q_u8(p), x1 = vld1q_u8(p + 16), x2 = vld1q_u8(p + 32),
                             x3 = vld1q_u8(p + 48);
            if (vmaxvq_u8(vorrq_u8(vorrq_u8(x0, x1), vorrq_u8(x2, x3))) < kContinuation) {
                // Sixty-four one-byte varints.
                carry = sixteen_bytes(out + i, x0, carry);
                carry = sixteen_bytes(out + i + 16, x1, carry);
                carry = sixteen_bytes(out + i + 32, x2, carry);
                carry = sixteen_bytes(out + i + 48, x3, carry);
                i += 64;
                p += 64;
                continue;
            }
            const uint64_t c = mask64(continues(x0), continues(x1), continues(x2), continues(x3));
            if ((c & (c << 1)) == 0) {
                // Every varint here has one or two bytes. Their lengths (bit
                // k: varint k has two bytes) a mask byte at a time, each byte
                // looked up on its own; the first 32 varints lie within 48
                // bytes and decode as four groups of eight at popcount
                // offsets that do not wait on each other.
                uint64_t twos = kPairStarts[(c & 0xFF) << 1].twos;
                unsigned at = kPairStarts[(c & 0xFF) << 1].starts;
                for (int j = 1; j < 8; ++j) {
                    const pair_starts st = kPairStarts[(c >> (8 * j - 1)) & 0x1FF];
                    twos |= uint64_t{st.twos} << at;
                    at += st.starts;
                }
                const unsigned o1 = 8 + static_cast<unsigned>(__builtin_popcount(twos & 0xFF));
                const unsigned o2 = 16 + static_cast<unsigned>(__builtin_popcount(twos & 0xFFFF));
                const unsigned o3 = 24 + static_cast<unsigned>(__builtin_popcount(twos & 0xFFFFFF));
                const unsigned o4 =
                    32 + static_cast<unsigned>(__builtin_popcount(static_cast<uint32_t>(twos)));
                const uint16x8_t g[4] = {
                    pairs_of(vld1q_u8(p), twos & 0xFF),
                    pairs_of(vld1q_u8(p + o1), (twos >> 8) & 0xFF),
                    pairs_of(vld1q_u8(p + o2), (twos >> 16) & 0xFF),
                    pairs_of(vld1q_u8(p + o3), (twos >> 24) & 0xFF),
                };
                uint32x4_t v[8];
                for (int k = 0; k < 4; ++k) {
                    v[2 * k] = prefix4(vmovl_u16(vget_low_u16(g[k])));
                    v[2 * k + 1] = prefix4(vmovl_high_u16(g[k]));
                }
                // The chain from vector to vector is one add.
                for (int k = 0; k < 8; ++k) {
                    const uint32x4_t sums = vaddq_u32(v[k], carry);
                    store4(out + i + 4 * k, sums);
                    carry = vdupq_laneq_u32(sums, 3);
                }
                i += 32;
                p += o4;
                continue;
            }
            // Longer varints: 16-byte steps through most of these 64 bytes
            // before their mask is taken again.
            for (const uint8_t* stop = p + 48; p < stop;) {
                if (!step16(p, end, i, carry, out)) {
                    *too_large_offset = static_cast<size_t>(p - data);
                    return i;
                }
            }
            continue;
        }
        if (!step16(p, end, i, carry, out)) {
            *too_large_offset = static_cast<size_t>(p - data);
            return i;
        }
    }
    decode_state st{p, vgetq_lane_u32(carry, 0), i};
    if (!decode_tail(st, end, end, out)) *too_large_offset = static_cast<size_t>(st.p - data);
    return st.written;
}

size_t count_neon(const uint8_t* data, size_t size) noexcept {
    size_t continued = 0;
    size_t i = 0;
    while (size - i >= 16) {
        // Up to 255 blocks a byte lane can count without overflowing.
        const size_t blocks = (size - i) / 16 < 255 ? (size - i) / 16 : 255;
        uint8x16_t acc = vdupq_n_u8(0);
        for (size_t k = 0; k < blocks; ++k, i += 16) acc = vaddq_u8(acc, continues(vld1q_u8(data + i)));
        continued += vaddlvq_u8(acc);
    }
    for (; i < size; ++i) continued += data[i] >> 7;
    return size - continued;
}

// Continuation bits (bit 7) and bit 3 of 64 bytes, one mask bit per byte.
struct masks64 {
    uint64_t cont;
    uint64_t bit3;
};

inline masks64 masks_of(const uint8_t* p) {
    uint8x16_t x[4], cont[4], bit3[4];
    for (int k = 0; k < 4; ++k) {
        x[k] = vld1q_u8(p + 16 * k);
        cont[k] = continues(x[k]);
        bit3[k] = vshrq_n_u8(vshlq_n_u8(x[k], 4), 7);
    }
    return {mask64(cont[0], cont[1], cont[2], cont[3]), mask64(bit3[0], bit3[1], bit3[2], bit3[3])};
}

scan_result scan_neon(const uint8_t* data, size_t size) noexcept {
    const size_t cut = whole_varints_end(data, size);
    size_t continued = 0;
    size_t first = npos;
    uint64_t prev = 0;  // the previous block's continuation bits (none before the stream)
    uint8_t padded[64];
    for (size_t i = 0; i < cut; i += 64) {
        masks64 m;
        if (cut - i >= 64) {
            m = masks_of(data + i);
        } else {  // the last bytes, zero-padded: a zero byte neither continues nor has bit 3
            std::memset(padded, 0, sizeof padded);
            std::memcpy(padded, data + i, cut - i);
            m = masks_of(padded);
        }
        continued += static_cast<size_t>(__builtin_popcountll(m.cont));
        if (first == npos) {
            const uint64_t f = too_large_fifth_bytes(m.cont, prev, m.bit3);
            if (f) first = i + static_cast<size_t>(__builtin_ctzll(f)) - 4;
        }
        prev = m.cont;
    }
    return {cut - continued, first};
}

inline uint32x4_t load4(const int32_t* p) { return vreinterpretq_u32_s32(vld1q_s32(p)); }

uint8_t* encode_neon(const int32_t* values, size_t n, int32_t prev, uint8_t* out) noexcept {
    size_t i = 0;
    uint32x4_t before = vdupq_n_u32(static_cast<uint32_t>(prev));  // lane 3: the value before values[i]
    const int16_t pair_bits[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const int16x8_t lane_shifts = vld1q_s16(pair_bits);
    // Each step stores 16 bytes and keeps those that belong to the stream; at
    // least 16 values left means at least 16 stream bytes from `out` on.
    while (n - i >= 16) {
        const uint32x4_t a = load4(values + i);
        const uint32x4_t b = load4(values + i + 4);
        const uint32x4_t da = vsubq_u32(a, vextq_u32(before, a, 3));  // - [before3, a0, a1, a2]
        const uint32x4_t db = vsubq_u32(b, vextq_u32(a, b, 3));
        const uint32x4_t c = load4(values + i + 8);
        const uint32x4_t d = load4(values + i + 12);
        const uint32x4_t dc = vsubq_u32(c, vextq_u32(b, c, 3));
        const uint32x4_t dd = vsubq_u32(d, vextq_u32(c, d, 3));
        const uint32x4_t ab = vorrq_u32(da, db);
        if (vmaxvq_u32(vorrq_u32(ab, vorrq_u32(dc, dd))) < 0x80) {
            const uint16x8_t lo = vcombine_u16(vmovn_u32(da), vmovn_u32(db));
            const uint16x8_t hi = vcombine_u16(vmovn_u32(dc), vmovn_u32(dd));
            vst1q_u8(out, vcombine_u8(vmovn_u16(lo), vmovn_u16(hi)));
            out += 16;
            i += 16;
            before = d;
            continue;
        }
        if (vmaxvq_u32(ab) < 0x4000) {
            const uint16x8_t d16 = vcombine_u16(vmovn_u32(da), vmovn_u32(db));
            const uint16x8_t two = vcgtq_u16(d16, vdupq_n_u16(0x7F));
            const uint16x8_t first =
                vorrq_u16(vandq_u16(d16, vdupq_n_u16(0x7F)), vandq_u16(two, vdupq_n_u16(0x80)));
            const uint16x8_t pairs = vorrq_u16(first, vshlq_n_u16(vshrq_n_u16(d16, 7), 8));
            const unsigned twos = vaddvq_u16(vshlq_u16(vshrq_n_u16(two, 15), lane_shifts));
            vst1q_u8(out, vqtbl1q_u8(vreinterpretq_u8_u16(pairs), table_of(kPack[twos])));
            out += 8 + __builtin_popcount(twos);
        } else {
            out = encode_tail(values, i, i + 8, i ? values[i - 1] : prev, out);
        }
        i += 8;
        before = b;
    }
    return encode_tail(values, i, n, i ? values[i - 1] : prev, out);
}

size_t encoded_size_neon(const int32_t* values, size_t n, int32_t prev) noexcept {
    // Extra bytes beyond the first of each varint: one for each of 2^7,
    // 2^14, 2^21, 2^28 that the number reaches (an unsigned compare gives
    // all ones, -1, where it does).
    const uint32x4_t t7 = vdupq_n_u32(0x7F), t14 = vdupq_n_u32(0x3FFF), t21 = vdupq_n_u32(0x1FFFFF),
                     t28 = vdupq_n_u32(0xFFFFFFF);
    size_t total = n;
    size_t i = 0;
    uint32x4_t before = vdupq_n_u32(static_cast<uint32_t>(prev));
    while (n - i >= 4) {
        // Lanes gain at most 4 a step: flush well before they could overflow.
        const size_t stop = i + (size_t{1} << 26) < n ? i + (size_t{1} << 26) : n;
        uint32x4_t extra = vdupq_n_u32(0);
        for (; stop - i >= 4; i += 4) {
            const uint32x4_t v = load4(values + i);
            const uint32x4_t d = vsubq_u32(v, vextq_u32(before, v, 3));
            extra = vsubq_u32(extra, vcgtq_u32(d, t7));
            extra = vsubq_u32(extra, vcgtq_u32(d, t14));
            extra = vsubq_u32(extra, vcgtq_u32(d, t21));
            extra = vsubq_u32(extra, vcgtq_u32(d, t28));
            before = v;
        }
        total += vaddvq_u32(extra);
    }
    return total - (n - i) + encoded_size_tail(values, i, n, i ? values[i - 1] : prev);
}

bool neon_runs() noexcept { return true; }

}  // namespace

extern const simd_path neon_path = {
    .name = "neon",
    .cpu_runs = neon_runs,
    .count = count_neon,
    .scan = scan_neon,
    .decode32 = decode_neon<int32_t>,
    .decode64 = decode_neon<int64_t>,
    .encoded_size = encoded_size_neon,
    .encode = encode_neon,
    .sets = &neon_set_kernels,
};

}  // namespace tarnvale::core::detail

#else

namespace tarnvale::core::detail {

// Known by name on every machine; no CPU but a (little-endian) AArch64 one runs it.
extern const simd_path neon_path = absent_path("neon");

}  // namespace tarnvale::core::detail

#endif  // __aarch64__
