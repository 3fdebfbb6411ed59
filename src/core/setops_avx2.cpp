// The AVX2 set kernels: the block compare of setops_sse41.cpp on blocks of
// eight. A block of `a` meets the eight rotations of a block of `b` (one
// lane permute each); the matching lanes are packed by one permute whose
// indices come from a table of 256 (a byte a lane, widened).
// Same advance rules, same repeat rules, the scalar merges finish the step.
//
// The intersection walks blocks of eight and tests each pair with the
// filter of setops_filter_x86.h (one string compare of their low words);
// only the pairs that pass (a few in a hundred on sets matching 1%) meet
// the block compare. Its advance compares block ends held in registers
// (advance_ends), so one block follows the next after a compare and a
// conditional move, with no load between: the loop runs at the rate of its
// instructions, 0.49 ns a value on L1-resident pieces of sets matching 1%
// here against 0.65 for blocks of sixteen behind the four-compare filter
// with the load-compare-add advance. The difference walks blocks of sixteen
// behind the four-compare filter: a block of `a` meets the next blocks of
// `b` until it ends at or below one, the lanes matched on the way gathered,
// then its other lanes are written.
//
// Union: the merge of Inoue et al. (PVLDB 8(3)) on registers of eight. Two
// sorted blocks go through a bitonic merge network (the second falling, a
// min/max half-cleaner, then half-cleaners at distances 4, 2, 1 in each
// half); the lower eight are the next values of the union, the upper eight
// stay in a register, sorted falling by the mirror network so that the next
// merge needs no reversal, and meet the next block, taken from the input
// whose next value is smaller (the blocks' first values held in registers:
// walk_union_blocks in setops_kernels.h). Against the upper eight reversed
// at each merge and the next block chosen by loads of both next values,
// A | B of two sets of 10^6 took 1.78 to 1.80 ms where it took 1.88 to 1.94
// in setops_bench (avx512 1.11 to 1.16 against 1.25 to 1.28). Repeats are
// dropped by one compare of the block with itself moved a lane up (the last
// value written shifted in), the kept lanes packed as above. When an input
// has no full block left, the values still in the register above the last
// one written are given back to their inputs (they are the last ones read of
// each) and the scalar merge goes on.
//
// The difference, and the intersection's whole-input form (inputs read from
// memory, not pieces in cache), ask for the lines 1 KiB ahead of both inputs
// each block: the loads' addresses wait on the advance, so they alone start
// late. The union and the difference ask for their output's line 2 KiB
// ahead as well (prefetch_output in setops_kernels.h).
//
// The whole-input forms check order in the block loops: each block loaded
// is compared with itself one value back (an unaligned load from one item
// earlier, in L1 already), and the loop stops at a block out of order
// before it writes anything from it.
//
// Compiled for baseline x86-64: every function carries the target attribute;
// the kernels run only where avx2_runs() (stream_avx2.cpp) says so.
#include "core/setops_kernels.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>

#define TV_TARGET __attribute__((target("avx2,sse4.2,bmi,bmi2,popcnt")))

namespace tarnvale::core::detail {
namespace {

// Lane indices that pack the lanes of an 8-bit mask to the front.
constexpr std::array<uint64_t, 256> build_pack8() {
    std::array<uint64_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        uint64_t x = 0;
        unsigned k = 0;
        for (unsigned lane = 0; lane < 8; ++lane)
            if (m & (1u << lane)) x |= uint64_t{lane} << (8 * k++);
        t[m] = x;
    }
    return t;
}
alignas(64) constexpr auto kPack8 = build_pack8();

TV_TARGET inline __m256i load8(const int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TV_TARGET inline unsigned mask8(__m256i m) {
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(m)));
}

// Lane k set: block lane k equals some lane of `vb`. The seven rotations
// come from `vb` each (not one from the other), so they do not wait on each
// other.
TV_TARGET inline unsigned matches8(__m256i va, __m256i vb) {
    __m256i m = _mm256_cmpeq_epi32(va, vb);
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(
                                                      vb, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0))));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(
                                                      vb, _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 0, 1))));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(
                                                      vb, _mm256_setr_epi32(3, 4, 5, 6, 7, 0, 1, 2))));
    // The rotation by 4: the halves swapped.
    const __m256i swapped = _mm256_permute2x128_si256(vb, vb, 0x01);
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, swapped));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(
                                                      vb, _mm256_setr_epi32(5, 6, 7, 0, 1, 2, 3, 4))));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(
                                                      vb, _mm256_setr_epi32(6, 7, 0, 1, 2, 3, 4, 5))));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(
                                                      vb, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6))));
    return mask8(m);
}

#include "core/setops_filter_x86.h"

// Lanes that repeat their left neighbour, or are at or below `last`.
TV_TARGET inline unsigned repeats8(__m256i va, int64_t last) {
    const __m256i left = _mm256_permutevar8x32_epi32(va, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    unsigned r = mask8(_mm256_cmpeq_epi32(va, left)) & 0xFE;
    if (last != kNothingYet) {
        const __m256i l = _mm256_set1_epi32(static_cast<int32_t>(last));
        r |= mask8(_mm256_or_si256(_mm256_cmpgt_epi32(l, va), _mm256_cmpeq_epi32(l, va)));
    }
    return r;
}

template <bool Write>
TV_TARGET inline void emit8(__m256i va, const int32_t* a, unsigned keep, int32_t* out, size_t room, size_t& n,
                            int64_t& last) {
    if constexpr (Write) {
        if (n + 8 <= room) {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPack8[keep])));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm256_permutevar8x32_epi32(va, idx));
        } else {
            // Near the end of `room`: lane by lane, none past it (a writer
            // changing an input may leave more values than room was made for).
            size_t k = n;
            for (unsigned lane = 0; lane < 8 && k < room; ++lane)
                if (keep & (1u << lane)) out[k++] = a[lane];
        }
    }
    n += static_cast<size_t>(__builtin_popcount(keep));
    last = a[31 - __builtin_clz(keep)];
}

TV_TARGET size_t first_unsorted_avx2(const int32_t* v, size_t n, int32_t prev) noexcept {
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
    return first_unsorted_avx2(v + i, n - i, i ? v[i - 1] : INT32_MIN) == npos;
}

// Lanes of the block at v[i] below their predecessor (v[i - 1] for lane 0;
// nothing at i == 0, whose lane 0 has none).
TV_TARGET inline __m256i below8(const int32_t* v, size_t i, __m256i vv) {
    const __m256i before =
        i ? load8(v + i - 1) : _mm256_permutevar8x32_epi32(vv, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    return _mm256_cmpgt_epi32(before, vv);
}

// Whether a value of the blocks of sixteen at a[i] (a0, a1) or b[j] (b0,
// b1) is below its predecessor.
TV_TARGET inline bool blocks_out_of_order(const int32_t* a, size_t i, __m256i a0, __m256i a1,
                                          const int32_t* b, size_t j, __m256i b0, __m256i b1) {
    const __m256i bad =
        _mm256_or_si256(_mm256_or_si256(below8(a, i, a0), _mm256_cmpgt_epi32(load8(a + i + 7), a1)),
                        _mm256_or_si256(below8(b, j, b0), _mm256_cmpgt_epi32(load8(b + j + 7), b1)));
    return !_mm256_testz_si256(bad, bad);
}

// What intersect_blocks8 asks of this path.
struct blocks8 {
    TV_TARGET static bool rest_sorted(const int32_t* v, size_t i, size_t n) { return rest_in_order(v, i, n); }
    TV_TARGET static bool unsorted8(const int32_t* a, size_t i, __m256i va, const int32_t* b, size_t j,
                                    __m256i vb) {
        const __m256i bad = _mm256_or_si256(below8(a, i, va), below8(b, j, vb));
        return !_mm256_testz_si256(bad, bad);
    }
    template <bool Write>
    TV_TARGET static void emit_matches(__m256i va, __m256i vb, const int32_t* p, int32_t* out, size_t room,
                                       size_t& n, int64_t& last) {
        const unsigned m = static_cast<unsigned>(matches8(va, vb) & ~repeats8(va, last));
        if (m) emit8<Write>(va, p, m, out, room, n, last);
    }
};

// All ones in the lanes of the block at v[i] above their predecessor, and
// in lane 0 at i == 0 (which has none).
TV_TARGET inline __m256i above8(const int32_t* v, size_t i, __m256i vv) {
    if (i) return _mm256_cmpgt_epi32(vv, load8(v + i - 1));
    const __m256i before = _mm256_permutevar8x32_epi32(vv, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    return _mm256_or_si256(_mm256_cmpgt_epi32(vv, before), _mm256_setr_epi32(-1, 0, 0, 0, 0, 0, 0, 0));
}

// The same loop for intersect_count_increasing: values strictly increasing.
struct blocks8_increasing : blocks8 {
    TV_TARGET static bool unsorted8(const int32_t* a, size_t i, __m256i va, const int32_t* b, size_t j,
                                    __m256i vb) {
        const __m256i up = _mm256_and_si256(above8(a, i, va), above8(b, j, vb));
        return !_mm256_testc_si256(up, _mm256_set1_epi32(-1));
    }
    TV_TARGET static bool rest_sorted(const int32_t* v, size_t i, size_t n) {
        return rest_increasing(v, i, n);
    }
};

// Check: the whole-input form (stops at a block out of order, `unsorted` set;
// Blocks says what is out of order).
template <bool Write, bool Check, class Blocks = blocks8>
TV_TARGET whole_step intersect_avx2_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                      size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    if (!intersect_blocks8<Blocks, Write, Check>(a, na, b, nb, out, room, i, j, n, last)) [[unlikely]]
        return {{i, j, n, last}, true};
    while (i + 8 <= na && j + 8 <= nb) {
        const __m256i va = load8(a + i), vb = load8(b + j);
        if constexpr (Check) {
            if (Blocks::unsorted8(a, i, va, b, j, vb)) [[unlikely]]
                return {{i, j, n, last}, true};
        }
        unsigned m = matches8(va, vb);
        if (m) [[unlikely]] {
            m &= ~repeats8(va, last);
            if (m) emit8<Write>(va, a + i, m, out, room, n, last);
        }
        advance_blocks(a[i + 7], b[j + 7], 8, i, j);
    }
    if constexpr (Check) {
        if (!Blocks::rest_sorted(a, i, na) || !Blocks::rest_sorted(b, j, nb)) return {{i, j, n, last}, true};
    }
    return {intersect_merge<Write>(a, na, b, nb, out, room, last, i, j, n), false};
}

template <bool Write, bool Check>
TV_TARGET whole_step subtract_avx2_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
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
            const unsigned keep0 = ~(seen16 | repeats8(a0, last)) & 0xFF;
            if (keep0) emit8<Write>(a0, a + i, keep0, out, room, n, last);
            const unsigned keep1 = ~((seen16 >> 8) | repeats8(a1, last)) & 0xFF;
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
    unsigned seen = 0;  // its lanes matched so far
    while (i + 8 <= na && j + 8 <= nb) {
        const __m256i va = load8(a + i), vb = load8(b + j);
        if constexpr (Check) {
            const __m256i bad = _mm256_or_si256(below8(a, i, va), below8(b, j, vb));
            if (!_mm256_testz_si256(bad, bad)) [[unlikely]]
                return {{i, j, n, last}, true};
        }
        _mm_prefetch(reinterpret_cast<const char*>(a + i) + 1024, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(b + j) + 1024, _MM_HINT_T0);
        seen |= matches8(va, vb);
        if (a[i + 7] <= b[j + 7]) {
            const unsigned keep = ~(seen | repeats8(va, last)) & 0xFF;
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

// A bitonic block sorted by half-cleaners at distances 4, 2, 1: rising,
// or (Falling) the mirror network, every pair's larger value to the lower
// lane.
template <bool Falling = false>
TV_TARGET inline void clean8(__m256i& x) {
    constexpr int flip = Falling ? 0xFF : 0;
    __m256i y = _mm256_permute2x128_si256(x, x, 0x01);
    x = _mm256_blend_epi32(_mm256_min_epi32(x, y), _mm256_max_epi32(x, y), 0xF0 ^ flip);
    y = _mm256_shuffle_epi32(x, 0x4E);
    x = _mm256_blend_epi32(_mm256_min_epi32(x, y), _mm256_max_epi32(x, y), 0xCC ^ flip);
    y = _mm256_shuffle_epi32(x, 0xB1);
    x = _mm256_blend_epi32(_mm256_min_epi32(x, y), _mm256_max_epi32(x, y), 0xAA ^ flip);
}

// The bitonic merge of two sorted blocks, `lo` rising and `high` falling:
// `lo` gets the eight smallest of the sixteen, rising, `high` the eight
// largest, falling. The block carried from one merge to the next is kept
// falling so that no reversal lies on the chain from one merge to the next.
TV_TARGET inline void merge8(__m256i& lo, __m256i& high) {
    __m256i l = _mm256_min_epi32(lo, high), h = _mm256_max_epi32(lo, high);
    clean8(l);
    clean8<true>(h);
    lo = l;
    high = h;
}

// Writes the lanes of the sorted block `v` above their left neighbour and
// above `lastv` (the last value written, or the caller's `last`, in every
// lane); lastv moves on. `extra`: lanes kept whatever their value.
template <bool Write>
TV_TARGET inline void emit_distinct8(__m256i v, __m256i& lastv, unsigned extra, int32_t* out, size_t room,
                                     size_t& n) {
    const __m256i up = _mm256_blend_epi32(
        _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6)), lastv, 0x01);
    const unsigned keep =
        mask8(_mm256_and_si256(_mm256_cmpgt_epi32(v, up), _mm256_cmpgt_epi32(v, lastv))) | extra;
    if constexpr (Write) {
        const __m256i packed = _mm256_permutevar8x32_epi32(
            v, _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPack8[keep]))));
        if (n + 8 <= room) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), packed);
        } else {
            alignas(32) int32_t lanes[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), packed);
            for (size_t k = 0, c = static_cast<size_t>(__builtin_popcount(keep)); k < c && n + k < room; ++k)
                out[n + k] = lanes[k];
        }
    }
    n += static_cast<size_t>(__builtin_popcount(keep));
    lastv = _mm256_max_epi32(lastv, _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7)));
}

template <bool Write, bool Check>
TV_TARGET whole_step unite_avx2_t(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                  size_t room, int64_t last) {
    size_t i = 0, j = 0, n = 0;
    if (na >= 16 && nb >= 16) {
        __m256i lo = load8(a), hi = load8(b);
        if constexpr (Check) {
            const __m256i bad = _mm256_or_si256(below8(a, 0, lo), below8(b, 0, hi));
            if (!_mm256_testz_si256(bad, bad)) [[unlikely]]
                return {{0, 0, 0, last}, true};
        }
        i = j = 8;
        hi = _mm256_permutevar8x32_epi32(hi, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
        merge8(lo, hi);
        // Lane 0 of the first block is kept whatever its value when nothing
        // was written before.
        const bool fresh = last == kNothingYet;
        __m256i lastv = _mm256_set1_epi32(fresh ? INT32_MIN : static_cast<int32_t>(last));
        emit_distinct8<Write>(lo, lastv, fresh ? 1u : 0u, out, room, n);
        const bool in_order = walk_union_blocks<8>(a, na, b, nb, i, j, [&](const int32_t* p) TV_TARGET {
            lo = load8(p);
            if constexpr (Check) {
                const __m256i bad = _mm256_cmpgt_epi32(load8(p - 1), lo);
                if (!_mm256_testz_si256(bad, bad)) [[unlikely]]
                    return false;
            }
            merge8(lo, hi);
            if constexpr (Write) prefetch_output(out + n);
            emit_distinct8<Write>(lo, lastv, 0, out, room, n);
            return true;
        });
        if (!in_order) [[unlikely]]
            return {{i, j, n, last}, true};
        // `hi` holds the eight largest values read (falling); those above
        // the last one written are the last ones read of each input.
        last = _mm256_cvtsi256_si32(lastv);
        i -= static_cast<size_t>(__builtin_popcount(mask8(_mm256_cmpgt_epi32(load8(a + i - 8), lastv))));
        j -= static_cast<size_t>(__builtin_popcount(mask8(_mm256_cmpgt_epi32(load8(b + j - 8), lastv))));
    }
    if constexpr (Check) {
        if (!rest_in_order(a, i, na) || !rest_in_order(b, j, nb)) return {{i, j, n, last}, true};
    }
    return {unite_merge<Write>(a, na, b, nb, out, room, last, i, j, n), false};
}

TARNVALE_SET_STEP(intersect_avx2, intersect_avx2_t)
TARNVALE_SET_STEP(unite_avx2, unite_avx2_t)
TARNVALE_SET_STEP(subtract_avx2, subtract_avx2_t)
TARNVALE_SET_WHOLE(unite_whole_avx2, unite_avx2_t)
TARNVALE_SET_WHOLE(subtract_whole_avx2, subtract_avx2_t)

}  // namespace

// Shared with the avx512 table (setops_kernels.h).
TARNVALE_SET_WHOLE(intersect_whole_avx2, intersect_avx2_t)

TV_TARGET size_t intersect_count_increasing_avx2(const int32_t* a, size_t na, const int32_t* b,
                                                 size_t nb) noexcept {
    const whole_step w =
        intersect_avx2_t<false, true, blocks8_increasing>(a, na, b, nb, nullptr, 0, kNothingYet);
    return w.unsorted ? npos : w.step.written;
}

extern const set_kernels avx2_set_kernels = {
    .first_unsorted = first_unsorted_avx2,
    .all_nonnegative = all_nonnegative_x86,
    .intersect = intersect_avx2,
    .unite = unite_avx2,
    .subtract = subtract_avx2,
    .intersect_whole = intersect_whole_avx2,
    .unite_whole = unite_whole_avx2,
    .subtract_whole = subtract_whole_avx2,
    .intersect_count_increasing = intersect_count_increasing_avx2,
    .intersect_skewed = lookup_skewed<true>,
    .subtract_skewed = lookup_skewed<false>,
};

}  // namespace tarnvale::core::detail

#endif  // __x86_64__
