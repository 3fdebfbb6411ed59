// The NEON set kernels: blocks of four against blocks of four, the design of
// setops_sse41.cpp in AArch64's Advanced SIMD.
//
// Intersection (Schlegel et al.'s all-pairs block compare, as Lemire,
// Boytsov and Kurz run it): a block of `a` is compared with the four
// rotations (ext) of a block of `b`; the matching lanes are packed by one
// tbl from a table of 16 and stored; then the block with the smaller last
// value moves on, both on a tie, without a branch (Inoue et al.'s
// branch-free advance). Difference: the matches of a block of `a` gather
// over the blocks of `b` it meets, and its unmatched lanes are written when
// it moves on (a tie moves `a` only, so a value repeated across blocks of `a`
// meets the block of `b` that holds it). Repeats: lanes equal to their left
// neighbour, and lanes at or below the last value written, are dropped. The
// union is a bitonic merge network on blocks of four (a reversed block,
// min/max, then half-cleaners at distances 2 and 1), its kept lanes packed by
// the same table. The whole-input forms check each block's order as they
// load it (lanes below their predecessor) and the rest before the scalar
// merge reads it. The scalar merges of setops_kernels.h finish each step.
//
// NEON has no movemask: a compare's lanes (all ones or zero) are turned into
// a 4-bit mask by AND with the lane weights 1, 2, 4, 8 and an add across
// (addv); "any lane set" is a max across (umaxv).
#include "core/setops_kernels.h"

#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

#include <arm_neon.h>

#include <array>

namespace tarnvale::core::detail {
namespace {

// tbl indices that pack the lanes of a 4-bit mask to the front (an index of
// 0x80 is out of range: a zero byte).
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

// The number of lanes of a 4-bit mask, and its highest lane (a load each,
// where popcount and clz of a general register take four instructions and
// two on AArch64 before CSSC).
constexpr uint8_t kCount4[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
constexpr uint8_t kTop4[16] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};

inline int32x4_t load4(const int32_t* p) { return vld1q_s32(p); }

// The 4-bit mask of a compare's lanes.
inline unsigned mask4(uint32x4_t m) {
    const uint32x4_t weights = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(m, weights));
}

inline bool any4(uint32x4_t m) { return vmaxvq_u32(m) != 0; }

inline int32x4_t pack4(int32x4_t v, unsigned keep) {
    return vreinterpretq_s32_u8(vqtbl1q_u8(vreinterpretq_u8_s32(v), vld1q_u8(kPack4[keep].data())));
}

// Lane k set: block lane k equals some lane of `vb`.
inline unsigned matches4(int32x4_t va, int32x4_t vb) {
    uint32x4_t m = vceqq_s32(va, vb);
    m = vorrq_u32(m, vceqq_s32(va, vextq_s32(vb, vb, 1)));
    m = vorrq_u32(m, vceqq_s32(va, vextq_s32(vb, vb, 2)));
    m = vorrq_u32(m, vceqq_s32(va, vextq_s32(vb, vb, 3)));
    return mask4(m);
}

// Lanes that repeat their left neighbour, or are at or below `last`.
inline unsigned repeats4(int32x4_t va, int64_t last) {
    // [va0, va0, va1, va2]: lane 0 compared with itself, masked off below.
    const int32x4_t left = vextq_s32(vdupq_laneq_s32(va, 0), va, 3);
    const uint32x4_t past_first = {0, ~0u, ~0u, ~0u};
    uint32x4_t r = vandq_u32(vceqq_s32(va, left), past_first);
    if (last != kNothingYet) r = vorrq_u32(r, vcleq_s32(va, vdupq_n_s32(static_cast<int32_t>(last))));
    return mask4(r);
}

// Writes the lanes of `keep` (block at `a`), n and last moved on.
template <bool Write>
inline void emit4(int32x4_t va, const int32_t* a, unsigned keep, int32_t* out, size_t room, size_t& n,
                  int64_t& last) {
    if constexpr (Write) {
        if (n + 4 <= room) {
            vst1q_s32(out + n, pack4(va, keep));
        } else {
            // Near the end of `room`: lane by lane, none past it (a writer
            // changing an input may leave more values than room was made for).
            size_t k = n;
            for (unsigned lane = 0; lane < 4 && k < room; ++lane)
                if (keep & (1u << lane)) out[k++] = a[lane];
        }
    }
    n += kCount4[keep];
    last = a[kTop4[keep]];
}

// Sixteen neighbour pairs a step; the scalar loop finds the index.
size_t first_unsorted_neon(const int32_t* v, size_t n, int32_t prev) noexcept {
    if (n == 0) return npos;
    if (v[0] < prev) return 0;
    size_t i = 1;
    for (; i + 16 <= n; i += 16) {
        uint32x4_t bad = vcgtq_s32(load4(v + i - 1), load4(v + i));
        bad = vorrq_u32(bad, vcgtq_s32(load4(v + i + 3), load4(v + i + 4)));
        bad = vorrq_u32(bad, vcgtq_s32(load4(v + i + 7), load4(v + i + 8)));
        bad = vorrq_u32(bad, vcgtq_s32(load4(v + i + 11), load4(v + i + 12)));
        if (any4(bad)) break;
    }
    return first_unsorted_tail(v, i, n, v[i - 1]);
}

bool all_nonnegative_neon(const int32_t* v, size_t n) noexcept {
    int32x4_t signs = vdupq_n_s32(0);
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        signs = vorrq_s32(signs, vorrq_s32(vorrq_s32(load4(v + i), load4(v + i + 4)),
                                           vorrq_s32(load4(v + i + 8), load4(v + i + 12))));
    return vminvq_s32(signs) >= 0 && all_nonnegative_tail(v, i, n);
}

// v[i, n) in order after v[i - 1] (nothing before v[0]).
inline bool rest_in_order(const int32_t* v, size_t i, size_t n) {
    return first_unsorted_neon(v + i, n - i, i ? v[i - 1] : INT32_MIN) == npos;
}

// Lanes of the block at v[i] below their predecessor (v[i - 1] for lane 0;
// nothing at i == 0, whose lane 0 has none).
inline uint32x4_t below4(const int32_t* v, size_t i, int32x4_t vv) {
    const int32x4_t before = i ? load4(v + i - 1) : vextq_s32(vdupq_laneq_s32(vv, 0), vv, 3);
    return vcgtq_s32(before, vv);
}

// Check: the whole-input form (stops at a block out of order, `unsorted` set).
template <bool Write, bool Check>
whole_step intersect_neon_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                            size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    while (i + 4 <= na && j + 4 <= nb) {
        const int32x4_t va = load4(a + i), vb = load4(b + j);
        if constexpr (Check) {
            if (any4(vorrq_u32(below4(a, i, va), below4(b, j, vb)))) [[unlikely]]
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
whole_step subtract_neon_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                           size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    size_t j_block = 0;  // where the current block of `a` met `b` first
    unsigned seen = 0;   // its lanes matched so far
    while (i + 4 <= na && j + 4 <= nb) {
        const int32x4_t va = load4(a + i), vb = load4(b + j);
        if constexpr (Check) {
            if (any4(vorrq_u32(below4(a, i, va), below4(b, j, vb)))) [[unlikely]]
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

// A bitonic sequence of four sorted: the half-cleaner at distance 2 (lanes
// 0-1 against 2-3), then at distance 1 (lanes 0 against 1, 2 against 3).
inline void clean4(int32x4_t& x) {
    int32x4_t y = vextq_s32(x, x, 2);
    x = vcombine_s32(vget_low_s32(vminq_s32(x, y)), vget_high_s32(vmaxq_s32(x, y)));
    y = vrev64q_s32(x);
    x = vtrn1q_s32(vminq_s32(x, y), vmaxq_s32(x, y));
}

// The merge of two sorted blocks: `lo` gets the four smallest of the eight,
// `hi` the four largest, each sorted.
inline void merge4(int32x4_t& lo, int32x4_t& hi) {
    const int32x4_t r = vextq_s32(vrev64q_s32(hi), vrev64q_s32(hi), 2);  // hi reversed
    int32x4_t l = vminq_s32(lo, r), h = vmaxq_s32(lo, r);
    clean4(l);
    clean4(h);
    lo = l;
    hi = h;
}

// Writes the lanes of the sorted block `v` above their left neighbour and
// above `lastv` (the last value written, or the caller's `last`, in every
// lane); lastv moves on. `extra`: lanes kept whatever their value.
template <bool Write>
inline void emit_distinct4(int32x4_t v, int32x4_t& lastv, unsigned extra, int32_t* out, size_t room,
                           size_t& n) {
    const int32x4_t up = vextq_s32(lastv, v, 3);  // [lastv, v0, v1, v2]
    const unsigned keep = mask4(vandq_u32(vcgtq_s32(v, up), vcgtq_s32(v, lastv))) | extra;
    if constexpr (Write) {
        const int32x4_t packed = pack4(v, keep);
        if (n + 4 <= room) {
            vst1q_s32(out + n, packed);
        } else {
            alignas(16) int32_t lanes[4];
            vst1q_s32(lanes, packed);
            for (size_t k = 0, c = kCount4[keep]; k < c && n + k < room; ++k) out[n + k] = lanes[k];
        }
    }
    n += kCount4[keep];
    lastv = vmaxq_s32(lastv, vdupq_laneq_s32(v, 3));
}

template <bool Write, bool Check>
whole_step unite_neon_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                        int64_t last) {
    size_t i = 0, j = 0, n = 0;
    if (na >= 8 && nb >= 8) {
        int32x4_t lo = load4(a), hi = load4(b);
        if constexpr (Check) {
            if (any4(vorrq_u32(below4(a, 0, lo), below4(b, 0, hi)))) [[unlikely]]
                return {{0, 0, 0, last}, true};
        }
        i = j = 4;
        merge4(lo, hi);
        const bool fresh = last == kNothingYet;
        int32x4_t lastv = vdupq_n_s32(fresh ? INT32_MIN : static_cast<int32_t>(last));
        emit_distinct4<Write>(lo, lastv, fresh ? 1u : 0u, out, room, n);
        while (i + 4 <= na && j + 4 <= nb) {
            const int32_t* p = next_block(a, b, 4, i, j);
            lo = load4(p);
            if constexpr (Check) {
                if (any4(vcgtq_s32(load4(p - 1), lo))) [[unlikely]]
                    return {{i, j, n, last}, true};
            }
            merge4(lo, hi);
            emit_distinct4<Write>(lo, lastv, 0, out, room, n);
        }
        // `hi` holds the four largest values read; those above the last one
        // written are the last ones read of each input.
        last = vgetq_lane_s32(lastv, 0);
        const auto above = [&](const int32_t* p) {
            return static_cast<size_t>(vaddvq_u32(vshrq_n_u32(vcgtq_s32(load4(p), lastv), 31)));
        };
        i -= above(a + i - 4);
        j -= above(b + j - 4);
    }
    if constexpr (Check) {
        if (!rest_in_order(a, i, na) || !rest_in_order(b, j, nb)) return {{i, j, n, last}, true};
    }
    return {unite_merge<Write>(a, na, b, nb, out, room, last, i, j, n), false};
}

TARNVALE_SET_STEP(intersect_neon, intersect_neon_t)
TARNVALE_SET_STEP(unite_neon, unite_neon_t)
TARNVALE_SET_STEP(subtract_neon, subtract_neon_t)
TARNVALE_SET_WHOLE(intersect_whole_neon, intersect_neon_t)
TARNVALE_SET_WHOLE(unite_whole_neon, unite_neon_t)
TARNVALE_SET_WHOLE(subtract_whole_neon, subtract_neon_t)

}  // namespace

extern const set_kernels neon_set_kernels = {
    .first_unsorted = first_unsorted_neon,
    .all_nonnegative = all_nonnegative_neon,
    .intersect = intersect_neon,
    .unite = unite_neon,
    .subtract = subtract_neon,
    .intersect_whole = intersect_whole_neon,
    .unite_whole = unite_whole_neon,
    .subtract_whole = subtract_whole_neon,
    .intersect_count_increasing = nullptr,
    .intersect_skewed = nullptr,
    .subtract_skewed = nullptr,
};

}  // namespace tarnvale::core::detail

#endif  // __aarch64__
