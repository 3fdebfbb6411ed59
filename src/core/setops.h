// Set operations over sorted int32 arrays: intersection, union and
// difference of two inputs, intersection and union of many, each also as a
// count that builds nothing.
//
// Inputs are non-decreasing (a value may repeat); results are strictly
// increasing, each value once. An input out of order is found as part of the
// work (the SIMD merges compare neighbours in the blocks they hold; the
// others check a block of a few thousand values while it is in cache, then
// merge it): the result then names the input and the index of its first
// value below its predecessor, the same on every path, and the output holds
// nothing useful.
//
// Two layers:
//   - whole inputs (intersect, unite, subtract, *_many; pair_part for a
//     pair's result a bounded part at a time): the kernel choice (merge,
//     galloping when sizes differ by kGallopRatio or more, smallest first
//     for many inputs, bitmap windows for a union of many) and the order
//     checks are done here;
//   - pieces (intersect_step, unite_step, subtract_step, copy_distinct,
//     first_unsorted, all_nonnegative): for a caller that holds each input
//     a piece at a time (a stream decoded piece by piece). A step reads a
//     piece of each input, stops when either piece is used up and says how
//     far each was read; the caller refills that input and calls again,
//     carrying `last` (the last value written, kNothingYet before any) from
//     step to step. Pieces given to a step must already be known in order
//     (first_unsorted, with the last value of the input's previous piece, or
//     all_nonnegative for a stream's).
//
// Which implementation runs is the path of stream.h (scalar, sse4.1, avx2,
// avx512):
// one table per path, chosen once. noexcept, no allocation but the scratch of
// the *_many functions (which report failure to get it), no shared mutable
// state; any number of threads may call at once. Plain C++, no Python.
#pragma once

#include "core/stream.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnvale::core {

// Sizes differing by this factor or more switch a pair to galloping.
inline constexpr size_t kGallopRatio = 32;

// `last` before anything was written: below every int32.
inline constexpr int64_t kNothingYet = INT64_MIN;

// The outcome of a whole operation: the number of values in the result (or
// counted), or where an input is out of order: `unsorted_input` is the
// input's position (0 for the first), `unsorted_index` the index of its first
// value below its predecessor. `out_of_memory` is set when a *_many function
// could not get its scratch (nothing else is then meaningful).
struct set_result {
    size_t size = 0;
    size_t unsorted_input = npos;
    size_t unsorted_index = npos;
    bool out_of_memory = false;
    bool ok() const noexcept { return unsorted_input == npos && !out_of_memory; }
};

// Room the result may need: `out` must hold this many items. Items of `out`
// past the result, within that room, may be written (a merge stores its
// candidate before it knows whether to keep it).
inline size_t intersect_bound(size_t na, size_t nb) noexcept { return na < nb ? na : nb; }
inline size_t unite_bound(size_t na, size_t nb) noexcept { return na + nb; }
inline size_t subtract_bound(size_t na, size_t) noexcept { return na; }

// a AND b, a OR b, a AND NOT b. `out` null: count only (a union's or a
// difference's count of strictly increasing inputs then comes from the
// intersection's, on the paths that have its kernel for it).
set_result intersect(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out) noexcept;
set_result unite(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out) noexcept;
set_result subtract(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out) noexcept;

// One input of the *_many functions.
struct set_input {
    const int32_t* values;
    size_t size;
};

// The values in every input (none for no inputs); `out` holds the smallest
// input's size, or is null to count. Inputs are visited smallest first, in
// rounds of a block of the smallest (its scratch is two such blocks).
set_result intersect_many(std::span<const set_input> inputs, int32_t* out) noexcept;
// The values in any input; `out` holds the sum of the sizes, or is null.
set_result unite_many(std::span<const set_input> inputs, int32_t* out) noexcept;

// ---- a whole pair a part at a time -----------------------------------------
//
// For a caller that takes the result of intersect, unite or subtract in
// parts of bounded size (a stream encoded as the result is made): the same
// work over the same whole inputs, merges checking order as they go,
// resumed from a pair_state call after call. Each call writes at most
// `room` values (1 or more; 2 or more for a union) to out[0, room), or
// counts them when `out` is null; it ends early only where what is left
// of room is less than a few thousand values (so a part may be empty, and
// room of several thousand values makes few parts). The parts one after
// another are the whole function's result. When an input is out of order,
// the part names the same input and index as the whole function (the parts
// then mean nothing) and the pair is done.
enum class pair_op : uint8_t { intersect, unite, subtract };

// `done` once the last part is given; the rest is internal to setops.cpp:
// the inputs (the smaller first for an intersection) with their positions,
// how far each is read and known in order, the last value written, and the
// stage of the work.
struct pair_state {
    const int32_t* a;
    size_t na, a_position, a_done;
    const int32_t* b;
    size_t nb, b_position, b_done;
    size_t i, j;
    int64_t last;
    pair_op op;
    uint8_t stage;
    bool done;
};

pair_state pair_begin(pair_op op, const int32_t* a, size_t na, const int32_t* b, size_t nb) noexcept;
set_result pair_part(pair_state& s, int32_t* out, size_t room) noexcept;

// ---- pieces ----------------------------------------------------------------

// How far a step read each piece, what it wrote, and the last value written
// (to carry into the next step).
struct set_step {
    size_t used_a;
    size_t used_b;
    size_t written;
    int64_t last;
};

// Index of the first value of v[0, n) below its predecessor (v[-1] being
// `prev`: INT32_MIN for an input's first piece), or npos.
size_t first_unsorted(const int32_t* v, size_t n, int32_t prev) noexcept;

// Whether no value of v[0, n) is below zero: a cheaper order check for a
// piece of a stream decoded from a running value of zero or more. Each of a
// stream's numbers is below 2^31, so its values rise until a sum passes
// INT32_MAX, and that sum wraps below zero: a piece with no value below zero
// is in order, after the running value too. Reads each value once and
// compares no neighbours (first_unsorted then names the value out of order).
bool all_nonnegative(const int32_t* v, size_t n) noexcept;

// One step over pieces known to be in order; each stops when either piece is
// used up (all of it read). `out` has room for `room` items, at least as many
// as the step writes (what is left of intersect_bound / unite_bound /
// subtract_bound of the whole inputs will do), or is null to count; nothing
// is written past `room` (items past the result may be). Values at or below
// `last` are never written, so pieces may be given in any split. When one
// input ends: the intersection is complete; for the union the rest of the
// other goes through copy_distinct; for the difference, the rest of `a` does
// when `b` ended, and nothing more comes when `a` ended.
set_step intersect_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                        int64_t last) noexcept;
set_step unite_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                    int64_t last) noexcept;
set_step subtract_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                       int64_t last) noexcept;
// The galloping forms, for a piece of `a` much smaller than one of `b` (the
// intersection is symmetric: put the smaller first).
set_step intersect_gallop_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                               size_t room, int64_t last) noexcept;
// a AND NOT b for `a` much smaller than `b`, and for `b` much smaller than `a`.
set_step subtract_gallop_b_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                size_t room, int64_t last) noexcept;
set_step subtract_gallop_a_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                size_t room, int64_t last) noexcept;
// The values of v[0, n) above `last`, each once (v in order); `out` as for
// the steps, or null. used_a == n.
set_step copy_distinct(const int32_t* v, size_t n, int32_t* out, size_t room, int64_t last) noexcept;

// ---- bitmap windows ----------------------------------------------------------
//
// For a caller that unites many inputs held a piece at a time: a window of
// 2^kWindowBits values as a bitmap of kWindowWords words (zeroed by the
// caller before first use), the values of any number of pieces set in it in
// any order, then read back in order, which leaves it zeroed again.
inline constexpr unsigned kWindowBits = 16;
inline constexpr size_t kWindowWords = (size_t{1} << kWindowBits) / 64;

// The window holding v: the key of its first value (keys are the values
// with the top bit flipped, so that they order as the values do).
inline uint32_t window_of(int32_t v) noexcept {
    return (static_cast<uint32_t>(v) ^ 0x80000000u) & ~((uint32_t{1} << kWindowBits) - 1);
}
// The window's last value.
inline int32_t window_last(uint32_t base) noexcept {
    return static_cast<int32_t>((base + ((uint32_t{1} << kWindowBits) - 1)) ^ 0x80000000u);
}
// Sets the bits of v[0, n), every value in the window at `base`.
void window_set(uint64_t* bits, uint32_t base, const int32_t* v, size_t n) noexcept;
// The window's values in order into out[n, ...), or counted when `out` is
// null; the bitmap is zeroed. `out` holds `room` items, at least
// n plus the number of values set; returns n plus the values read.
size_t window_read(uint64_t* bits, uint32_t base, int32_t* out, size_t n, size_t room) noexcept;

}  // namespace tarnvale::core
