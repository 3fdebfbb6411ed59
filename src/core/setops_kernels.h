// Internal to the core: the set kernels one path provides (a table reached
// from the path's simd_path), and the scalar pieces every path shares (the
// branch-free merges that finish what a SIMD block loop leaves, galloping,
// the distinct copy).
#pragma once

#include "core/setops.h"

#include <cstddef>
#include <cstdint>

namespace tarnvale::core {

// A whole-input step (below): the step, and whether a value out of order was
// met (the output then means nothing).
struct whole_step {
    set_step step;
    bool unsorted;
};

struct set_kernels {
    size_t (*first_unsorted)(const int32_t* v, size_t n, int32_t prev) noexcept;
    bool (*all_nonnegative)(const int32_t* v, size_t n) noexcept;
    // The steps of setops.h; `out` null counts.
    set_step (*intersect)(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                          int64_t last) noexcept;
    set_step (*unite)(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                      int64_t last) noexcept;
    set_step (*subtract)(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                         int64_t last) noexcept;
    // The same steps with each value's order checked as the block loop
    // holds it in registers and the rest checked before the scalar merge
    // reads it: when `unsorted` is false, a[0, na) and b[0, nb) are in
    // order, all of them (a[0] and b[0] are not compared with anything
    // before them: a caller resuming inside an input compares those). Which
    // value is out of order is not said: the caller runs the checked drivers
    // again to name it. Null on a path without them (the drivers then check
    // block by block ahead of the steps).
    whole_step (*intersect_whole)(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                  size_t room, int64_t last) noexcept;
    whole_step (*unite_whole)(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                              size_t room, int64_t last) noexcept;
    whole_step (*subtract_whole)(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                 size_t room, int64_t last) noexcept;
    // The number of values in both a[0, na) and b[0, nb) when each is
    // strictly increasing, all of it; npos when either is not (a value
    // repeats or goes down; which one is not said). What the counts of a
    // union and a difference are made from: on such inputs |a OR b| is
    // na + nb - |a AND b| and |a AND NOT b| is na - |a AND b|, and the
    // intersection's block loop is the fastest of the three. Null on a path
    // without it.
    size_t (*intersect_count_increasing)(const int32_t* a, size_t na, const int32_t* b, size_t nb) noexcept;
    // The galloping steps' work for a piece of `a` much smaller than one of
    // `b` (intersect_gallop_step and subtract_gallop_b_step of setops.h),
    // done by a path that finds each value of `a` faster: it skips the
    // blocks of `b` below the value and compares within the block it ends
    // in, reading `b` once (which its order check reads anyway). Null on a
    // path without them: galloping.
    set_step (*intersect_skewed)(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                 size_t room, int64_t last) noexcept;
    set_step (*subtract_skewed)(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                size_t room, int64_t last) noexcept;
};

}  // namespace tarnvale::core

namespace tarnvale::core::detail {

extern const set_kernels scalar_set_kernels;
extern const set_kernels sse41_set_kernels;   // x86-64 only
extern const set_kernels avx2_set_kernels;    // x86-64 only
extern const set_kernels avx512_set_kernels;  // x86-64 only
extern const set_kernels neon_set_kernels;    // AArch64 only

#if defined(__x86_64__)
// The avx2 path's intersection of two whole inputs, order checked, and its
// strict count: the avx512 table's as well. Compiled for AVX-512 the same
// loop ran 7% slower here (setops_bench, A & B of two sets of 10^6 0.86
// against 0.80 ms, the counts 0.86-0.88 against 0.79-0.83): with AVX512VL
// the compiler turns the order checks into compares into mask registers,
// which issue on one port only, and the loop is bound by its issue rate.
whole_step intersect_whole_avx2(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                size_t room, int64_t last) noexcept;
size_t intersect_count_increasing_avx2(const int32_t* a, size_t na, const int32_t* b, size_t nb) noexcept;

// Whether the CPU has AVX-512 VBMI2 and VPOPCNTDQ (asked where the avx512
// path runs; every CPU with the one has had the other), and the bitmap
// windows' read-back by the byte compress and the vector popcount
// (setops_avx512.cpp): window_read of setops.h.
bool vbmi2_runs() noexcept;
size_t read_window_vbmi2(uint64_t* bits, uint32_t base, int32_t* out, size_t n, size_t room) noexcept;
#endif

inline size_t first_unsorted_tail(const int32_t* v, size_t i, size_t n, int32_t prev) noexcept {
    for (; i < n; ++i) {
        if (v[i] < prev) return i;
        prev = v[i];
    }
    return npos;
}

// No value of v[i, n) below zero: their sign bits OR-ed.
inline bool all_nonnegative_tail(const int32_t* v, size_t i, size_t n) noexcept {
    uint32_t signs = 0;
    for (; i < n; ++i) signs |= static_cast<uint32_t>(v[i]);
    return signs >> 31 == 0;
}

// The merges, one comparison a step and no branch on the data (Inoue et
// al.'s branch-reducing idea applied to the scalar loop): the advances and
// the write are arithmetic on the comparison's outcome. Each writes its
// candidate unconditionally and moves the count on when it is kept; the
// write goes to a spare item once `out`'s room of `room` items is full (the
// result fits by the caller's bound, so only values not kept land there).
// Write=false counts.
template <bool Write>
inline set_step intersect_merge(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                size_t room, int64_t last, size_t i, size_t j, size_t n) noexcept {
    int32_t spare;
    while (i < na && j < nb) {
        const int32_t x = a[i], y = b[j];
        const bool keep = (x == y) & (x > last);
        if constexpr (Write) *(n < room ? out + n : &spare) = x;
        n += keep;
        last = keep ? x : last;
        i += x <= y;
        j += y <= x;
    }
    return {i, j, n, last};
}

template <bool Write>
inline set_step unite_merge(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                            size_t room, int64_t last, size_t i, size_t j, size_t n) noexcept {
    int32_t spare;
    while (i < na && j < nb) {
        const int32_t x = a[i], y = b[j];
        const int32_t v = x < y ? x : y;
        const bool keep = v > last;
        if constexpr (Write) *(n < room ? out + n : &spare) = v;
        n += keep;
        last = keep ? v : last;
        i += x == v;
        j += y == v;
    }
    return {i, j, n, last};
}

template <bool Write>
inline set_step subtract_merge(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                               size_t room, int64_t last, size_t i, size_t j, size_t n) noexcept {
    int32_t spare;
    while (i < na && j < nb) {
        const int32_t x = a[i], y = b[j];
        const bool keep = (x < y) & (x > last);
        if constexpr (Write) *(n < room ? out + n : &spare) = x;
        n += keep;
        last = keep ? x : last;
        i += x <= y;
        j += y < x;
    }
    return {i, j, n, last};
}

template <bool Write>
inline set_step copy_distinct_tail(const int32_t* v, size_t nv, int32_t* out, size_t room, int64_t last,
                                   size_t i, size_t n) noexcept {
    int32_t spare;
    for (; i < nv; ++i) {
        const int32_t x = v[i];
        const bool keep = x > last;
        if constexpr (Write) *(n < room ? out + n : &spare) = x;
        n += keep;
        last = keep ? x : last;
    }
    return {nv, 0, n, last};
}

// The output 2 KiB past `at` asked for ahead of a block loop's stores: a
// result fresh from the heap, or larger than the caches, is not in cache,
// and the stores otherwise wait on each line they reach (A | B of two sets
// of 10^6 on avx512 1.01-1.05 ms without, 0.92-0.93 with; the bitmap
// windows' read-back of the union of 8 3.1-3.5 against 2.1). A prefetch of
// an address past the output's end is harmless: it does not fault.
inline void prefetch_output(const int32_t* at) noexcept {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at) + 2048), 1);
}

// The advance of a block loop: the block of `a` ending at amax moves on
// when amax <= bmax, that of `b` when bmax <= amax (both on a tie). The
// outcome is a coin toss on data like random sets, so it must be arithmetic
// and not a branch: left to itself the compiler branches on it, and the
// mispredictions then cost more than the compares of the block. The empty
// asm hands the compiler the two flags as opaque values.
inline void advance_blocks(int32_t amax, int32_t bmax, size_t width, size_t& i, size_t& j) noexcept {
    size_t step_a = amax <= bmax, step_b = bmax <= amax;
#if defined(__GNUC__)
    __asm__("" : "+r"(step_a), "+r"(step_b));
#endif
    i += step_a * width;
    j += step_b * width;
}

// The next block of a block union: `a`'s at i when a[i] <= b[j], else
// `b`'s at j, that input moved on by `width`. A coin toss on interleaved
// inputs, so chosen by masks as advance_blocks is: the compiler turned the
// plain select into a branch, which mispredicted about every other block.
inline const int32_t* next_block(const int32_t* a, const int32_t* b, size_t width, size_t& i,
                                 size_t& j) noexcept {
    size_t from_a = a[i] <= b[j];
#if defined(__GNUC__)
    __asm__("" : "+r"(from_a));
#endif
    const auto pa = reinterpret_cast<uintptr_t>(a + i), pb = reinterpret_cast<uintptr_t>(b + j);
    const uintptr_t pick = pb ^ ((pa ^ pb) & (0 - static_cast<uintptr_t>(from_a)));
    i += from_a * width;
    j += (from_a ^ 1) * width;
    return reinterpret_cast<const int32_t*>(pick);
}

#if defined(__x86_64__)
// The first values of an input's block of W at `p` and of the block after
// it, held for the block unions as block_ends are for the intersections: the
// next block is the one with the smaller first value, chosen from registers.
// Two a side, not three: a union's step is long enough for the head loaded
// after a move to arrive before it is compared.
struct block_heads {
    int32_t now, next;
};

// The heads at p (p[W] readable).
template <size_t W>
inline block_heads heads_at(const int32_t* p) noexcept {
    return {p[0], p[W]};
}

// The next block of a block union: `a`'s when its first value is at or below
// `b`'s, else `b`'s; that input moves on by W, its heads shifting with it
// (the second from p[W] after the move: readable while p + 2W < the input's
// end before it). Conditional moves, as advance_ends: the choice is a coin
// toss on interleaved inputs, and a chain through a load of the new head
// would put five cycles and more between one block and the next.
template <size_t W>
inline const int32_t* take_block(const int32_t*& pa, block_heads& ha, const int32_t*& pb,
                                 block_heads& hb) noexcept {
    const int32_t* const next_a = pa + W;
    const int32_t* const next_b = pb + W;
    const int32_t* p = pb;
    __asm__(
        "cmpl %[b_now], %[a_now]\n\t"
        "cmovle %[pa], %[p]\n\t"
        "cmovle %[a_next], %[a_now]\n\t"
        "cmovle %[next_a], %[pa]\n\t"
        "cmovg %[b_next], %[b_now]\n\t"
        "cmovg %[next_b], %[pb]"
        : [p] "+r"(p), [a_now] "+r"(ha.now), [pa] "+r"(pa), [b_now] "+r"(hb.now), [pb] "+r"(pb)
        : [a_next] "r"(ha.next), [b_next] "r"(hb.next), [next_a] "r"(next_a), [next_b] "r"(next_b)
        : "cc");
    ha.next = pa[W];
    hb.next = pb[W];
    return p;
}

// A block union's walk over a[i, na) and b[j, nb) in blocks of W: each next
// block (the one of the input whose next value is smaller) handed to
// `merge(p)`, which merges it and says false at a block out of order (the
// walk stops there and says false). The blocks are chosen from their heads
// in registers (take_block) while three of each input are left, then by
// next_block while one of each is; i and j follow the blocks taken. Inlined
// into each path's union, `merge` compiled for that path.
template <size_t W, class Merge>
__attribute__((always_inline)) inline bool walk_union_blocks(const int32_t* a, size_t na, const int32_t* b,
                                                             size_t nb, size_t& i, size_t& j,
                                                             Merge&& merge) noexcept {
    if (na - i >= 3 * W && nb - j >= 3 * W) {
        const int32_t *pa = a + i, *pb = b + j;
        const int32_t *const a_stop = a + na - 3 * W, *const b_stop = b + nb - 3 * W;
        block_heads ha = heads_at<W>(pa), hb = heads_at<W>(pb);
        bool in_order = true;
        while (pa <= a_stop && pb <= b_stop) {
            if (!merge(take_block<W>(pa, ha, pb, hb))) [[unlikely]] {
                in_order = false;
                break;
            }
        }
        i = static_cast<size_t>(pa - a);
        j = static_cast<size_t>(pb - b);
        if (!in_order) return false;
    }
    while (i + W <= na && j + W <= nb)
        if (!merge(next_block(a, b, W, i, j))) [[unlikely]]
            return false;
    return true;
}
#endif

// A value x of `a` looked up in `b` by a galloping step: the intersection
// (Keep) keeps it when found, the difference when not, and only above
// `last`; written, or counted.
template <bool Keep, bool Write>
inline void keep_looked_up(bool found, int32_t x, int32_t* out, size_t room, size_t& n,
                           int64_t& last) noexcept {
    if (found == Keep && x > last) {
        if constexpr (Write) {
            if (n < room) out[n] = x;
        }
        ++n;
        last = x;
    }
}

// The first index k in [i, n) with v[k] >= x, or n: steps of 1, 2, 4, ...
// from i, then a binary search in the last step (Lemire, Boytsov and Kurz's
// galloping).
inline size_t gallop(const int32_t* v, size_t i, size_t n, int32_t x) noexcept {
    if (i >= n || v[i] >= x) return i;
    size_t lo = i, step = 1;  // v[lo] < x
    size_t hi = i + 1;
    while (hi < n && v[hi] < x) {
        lo = hi;
        step <<= 1;
        hi = lo + step;
    }
    if (hi > n) hi = n;
    // v[lo] < x, and v[hi] >= x or hi == n: branch-free halving.
    size_t len = hi - lo;
    const int32_t* base = v + lo;
    while (len > 1) {
        const size_t half = len / 2;
        base = base[half] < x ? base + half : base;
        len -= half;
    }
    return static_cast<size_t>(base - v) + 1;
}

}  // namespace tarnvale::core::detail

// A path's step and whole-input entry points from its kernel template
// KERNEL<Write, Check>(a, na, b, nb, out, room, last), which returns
// {step, unsorted}: one line for each entry point in the path's source.
#define TARNVALE_SET_STEP(name, kernel)                                                                \
    set_step name(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room, \
                  int64_t last) noexcept {                                                             \
        return out ? kernel<true, false>(a, na, b, nb, out, room, last).step                           \
                   : kernel<false, false>(a, na, b, nb, out, room, last).step;                         \
    }
#define TARNVALE_SET_WHOLE(name, kernel)                                                                 \
    whole_step name(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room, \
                    int64_t last) noexcept {                                                             \
        return out ? kernel<true, true>(a, na, b, nb, out, room, last)                                   \
                   : kernel<false, true>(a, na, b, nb, out, room, last);                                 \
    }
