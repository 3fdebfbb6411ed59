// The set operations of setops.h: the per-path steps behind the public
// names, the galloping steps (scalar, where a path has no faster lookup of
// its own: the avx2 and avx512 paths skip blocks, setops_filter_x86.h),
// and the drivers over whole inputs.
#include "core/setops.h"

#include "core/kernels.h"
#include "core/setops_kernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarnvale::core {
namespace {

using detail::gallop;

const set_kernels& sets() noexcept { return *active_path()->sets; }

// Values checked for order at a time: a block fits in L1 beside the other
// input's, so the merge that follows reads it from cache.
constexpr size_t kCheckBlock = 4096;

// Each value of `a` looked up in `b` by galloping: the intersection keeps
// the values found (Keep = true), the difference a AND NOT b those not
// found. Stops when `b` is used up.
template <bool Keep, bool Write>
set_step gallop_lookup(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                       int64_t last) noexcept {
    size_t i = 0, j = 0, n = 0;
    for (; i < na; ++i) {
        const int32_t x = a[i];
        j = gallop(b, j, nb, x);
        if (j == nb) break;
        detail::keep_looked_up<Keep, Write>(b[j] == x, x, out, room, n, last);
    }
    return {i, j, n, last};
}

template <bool Write>
set_step subtract_gallop_a(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                           size_t room, int64_t last) noexcept {
    size_t i = 0, j = 0, n = 0;
    for (; j < nb; ++j) {
        const int32_t y = b[j];
        const size_t p = gallop(a, i, na, y);
        const set_step run = detail::copy_distinct_tail<Write>(a, p, out, room, last, i, n);
        n = run.written;
        last = run.last;
        i = p;
        while (i < na && a[i] == y) ++i;
        if (i == na) break;
    }
    return {i, j, n, last};
}

}  // namespace

size_t first_unsorted(const int32_t* v, size_t n, int32_t prev) noexcept {
    return sets().first_unsorted(v, n, prev);
}

bool all_nonnegative(const int32_t* v, size_t n) noexcept { return sets().all_nonnegative(v, n); }

set_step intersect_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                        int64_t last) noexcept {
    return sets().intersect(a, na, b, nb, out, room, last);
}

set_step unite_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                    int64_t last) noexcept {
    return sets().unite(a, na, b, nb, out, room, last);
}

set_step subtract_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out, size_t room,
                       int64_t last) noexcept {
    return sets().subtract(a, na, b, nb, out, room, last);
}

set_step intersect_gallop_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                               size_t room, int64_t last) noexcept {
    if (const auto skewed = sets().intersect_skewed) return skewed(a, na, b, nb, out, room, last);
    return out ? gallop_lookup<true, true>(a, na, b, nb, out, room, last)
               : gallop_lookup<true, false>(a, na, b, nb, out, room, last);
}

set_step subtract_gallop_b_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                size_t room, int64_t last) noexcept {
    if (const auto skewed = sets().subtract_skewed) return skewed(a, na, b, nb, out, room, last);
    return out ? gallop_lookup<false, true>(a, na, b, nb, out, room, last)
               : gallop_lookup<false, false>(a, na, b, nb, out, room, last);
}

set_step subtract_gallop_a_step(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                                size_t room, int64_t last) noexcept {
    return out ? subtract_gallop_a<true>(a, na, b, nb, out, room, last)
               : subtract_gallop_a<false>(a, na, b, nb, out, room, last);
}

set_step copy_distinct(const int32_t* v, size_t n, int32_t* out, size_t room, int64_t last) noexcept {
    return out ? detail::copy_distinct_tail<true>(v, n, out, room, last, 0, 0)
               : detail::copy_distinct_tail<false>(v, n, out, room, last, 0, 0);
}

namespace {

// One input of a pair: its values, its position in the caller's list, and
// how far its order is checked.
struct checked {
    const int32_t* v;
    size_t n;
    size_t position;
    size_t done = 0;  // v[0, done) is known in order

    // Checks the next block; false (and `r` says where) at a value out of order.
    bool check_block(const set_kernels& k, set_result& r, size_t block = kCheckBlock) noexcept {
        const size_t end = n - done > block ? done + block : n;
        const size_t bad = k.first_unsorted(v + done, end - done, done ? v[done - 1] : INT32_MIN);
        if (bad != npos) {
            r.unsorted_input = position;
            r.unsorted_index = done + bad;
            return false;
        }
        done = end;
        return true;
    }
    bool check_rest(const set_kernels& k, set_result& r) noexcept { return check_block(k, r, n - done); }
};

using step_fn = set_step (*)(const int32_t*, size_t, const int32_t*, size_t, int32_t*, size_t,
                             int64_t) noexcept;
using whole_fn = whole_step (*)(const int32_t*, size_t, const int32_t*, size_t, int32_t*, size_t,
                                int64_t) noexcept;

// Where a pair's work stands: merging slices through the path's checked
// merges, or stepping over blocks checked ahead, then the rest of one
// input, then the order of what was not read.
enum : uint8_t { stage_merge, stage_steps, stage_rest, stage_tail };

// The step of a pair: galloping over the larger input when sizes differ
// enough (the intersection has the smaller first).
step_fn pair_step(const set_kernels& k, pair_op op, size_t na, size_t nb) noexcept {
    if (op == pair_op::intersect) return na * kGallopRatio <= nb ? intersect_gallop_step : k.intersect;
    if (op == pair_op::unite) return k.unite;
    if (na * kGallopRatio <= nb) return subtract_gallop_b_step;
    if (nb * kGallopRatio <= na) return subtract_gallop_a_step;
    return k.subtract;
}

// Whether pair_step is the path's merge (not galloping).
bool step_merges(pair_op op, size_t na, size_t nb) noexcept {
    if (op == pair_op::intersect) return na * kGallopRatio > nb;
    return op == pair_op::unite || (na * kGallopRatio > nb && nb * kGallopRatio > na);
}

whole_fn pair_whole(const set_kernels& k, pair_op op) noexcept {
    return op == pair_op::intersect ? k.intersect_whole
           : op == pair_op::unite   ? k.unite_whole
                                    : k.subtract_whole;
}

// The most a step over na and nb values writes.
size_t step_bound(pair_op op, size_t na, size_t nb) noexcept {
    return op == pair_op::intersect ? intersect_bound(na, nb)
           : op == pair_op::unite   ? unite_bound(na, nb)
                                    : subtract_bound(na, nb);
}

// What is left of `room` after n values (none when a writer changing an
// input under the call made more than room was made for).
inline size_t room_left(size_t room, size_t n) noexcept { return n < room ? room - n : 0; }

// Slices of the ra and rb values ahead in each input whose step writes at
// most `left` values: all of them when they fit, else the same share of
// each, as large as `left` allows (on inputs spread alike the slices then
// end near one value, and little of the one reaching further is read again
// by the next step; a search for the other's last value would miss the
// cache at each of its steps). Each slice holds one value or more.
void cut(pair_op op, size_t left, size_t ra, size_t rb, size_t& ca, size_t& cb) noexcept {
    ca = ra;
    cb = rb;
    const size_t most = step_bound(op, ra, rb);
    if (most <= left) return;
    const double share = static_cast<double>(left) / static_cast<double>(most);
    ca = std::clamp<size_t>(static_cast<size_t>(static_cast<double>(ra) * share), 1, ra);
    cb = std::clamp<size_t>(static_cast<size_t>(static_cast<double>(rb) * share), 1, rb);
    // A share rounded up, or one value that had to be: taken off the slice
    // that sets the bound.
    const size_t bound = step_bound(op, ca, cb);
    if (bound > left) {
        const bool from_a = op == pair_op::subtract || (op == pair_op::intersect ? ca <= cb : ca >= cb);
        (from_a ? ca : cb) -= bound - left;
    }
}

// The checked drivers from stage_steps on, writing at most `room` values
// (or counting, out null): the blocks of each input checked ahead of the
// steps that read them. Returns when done, at a value out of order (r
// names it), or when what is left of room is below both what the next
// step might write and `least`.
void run_checked(const set_kernels& k, pair_state& s, checked& a, checked& b, int32_t* out, size_t room,
                 size_t least, size_t& n, set_result& r) noexcept {
    if (s.stage == stage_steps) {
        const step_fn step = pair_step(k, s.op, a.n, b.n);
        for (;;) {
            if (s.i == a.done && a.done < a.n && !a.check_block(k, r)) return;
            if (s.j == b.done && b.done < b.n && !b.check_block(k, r)) return;
            if (s.i == a.n || s.j == b.n) break;
            const size_t left = room_left(room, n);
            if (left < std::min(step_bound(s.op, a.done - s.i, b.done - s.j), least)) return;
            size_t ca, cb;
            cut(s.op, left, a.done - s.i, b.done - s.j, ca, cb);
            const set_step st =
                step(a.v + s.i, ca, b.v + s.j, cb, out ? out + n : nullptr, out ? left : 0, s.last);
            s.i += st.used_a;
            s.j += st.used_b;
            n += st.written;
            s.last = st.last;
        }
        s.stage = stage_rest;
    }
    if (s.stage == stage_rest) {
        // One input has ended: the rest of the other, for the union; the
        // rest of the first, for a difference whose second ended.
        checked* rest = nullptr;
        size_t* from = nullptr;
        if (s.op == pair_op::unite) {
            rest = s.i < a.n ? &a : &b;
            from = s.i < a.n ? &s.i : &s.j;
        } else if (s.op == pair_op::subtract && s.j == b.n) {
            rest = &a;
            from = &s.i;
        }
        while (rest && *from < rest->n) {
            if (*from == rest->done && !rest->check_block(k, r)) return;
            const size_t left = room_left(room, n), len = std::min(rest->done - *from, left);
            if (len < std::min(rest->done - *from, least)) return;
            const set_step st =
                copy_distinct(rest->v + *from, len, out ? out + n : nullptr, out ? left : 0, s.last);
            *from += len;
            n += st.written;
            s.last = st.last;
        }
        s.stage = stage_tail;
    }
    // What the operation did not need to read must still be in order.
    if (!a.check_rest(k, r) || !b.check_rest(k, r)) return;
    s.done = true;
}

// The merge stage: slices of both inputs (cut as above) through the path's
// merges that check order as they go, each slice's first value compared
// with the one before it here. Returns as run_checked does; false at a
// value out of order (not named).
bool run_merges(whole_fn whole, pair_state& s, checked& a, checked& b, int32_t* out, size_t room,
                size_t least, size_t& n) noexcept {
    while (s.i < a.n && s.j < b.n) {
        const size_t left = room_left(room, n);
        if (left < std::min(step_bound(s.op, a.n - s.i, b.n - s.j), least)) return true;
        size_t ca, cb;
        cut(s.op, left, a.n - s.i, b.n - s.j, ca, cb);
        if ((s.i && a.v[s.i] < a.v[s.i - 1]) || (s.j && b.v[s.j] < b.v[s.j - 1])) return false;
        const whole_step w =
            whole(a.v + s.i, ca, b.v + s.j, cb, out ? out + n : nullptr, out ? left : 0, s.last);
        if (w.unsorted) return false;
        a.done = std::max(a.done, s.i + ca);
        b.done = std::max(b.done, s.j + cb);
        s.i += w.step.used_a;
        s.j += w.step.used_b;
        n += w.step.written;
        s.last = w.step.last;
    }
    s.stage = stage_rest;
    return true;
}

set_result run_part(pair_state& s, int32_t* out, size_t room) noexcept {
    const set_kernels& k = sets();
    set_result r;
    checked a{s.a, s.na, s.a_position, s.a_done}, b{s.b, s.nb, s.b_position, s.b_done};
    size_t n = 0;
    // A part ends early only where less than a block of room is left (a
    // step of a union needs two).
    const size_t least = std::max<size_t>(s.op == pair_op::unite ? 2 : 1, std::min(room, kCheckBlock));
    if (s.stage == stage_merge && !run_merges(pair_whole(k, s.op), s, a, b, out, room, least, n)) {
        // Out of order: the checked drivers from the start say where (the
        // same answer on every path); this part starts again with them.
        a.done = b.done = 0;
        s.i = s.j = 0;
        s.last = kNothingYet;
        s.stage = stage_steps;
        n = 0;
    }
    if (s.stage != stage_merge) run_checked(k, s, a, b, out, room, least, n, r);
    s.a_done = a.done;
    s.b_done = b.done;
    if (!r.ok()) {
        s.done = true;
        return r;
    }
    r.size = n;
    return r;
}

pair_state begin(pair_op op, checked a, checked b) noexcept {
    if (op == pair_op::intersect && b.n < a.n) std::swap(a, b);
    pair_state s{a.v, a.n, a.position, 0, b.v, b.n, b.position, 0, 0, 0, kNothingYet, op, stage_steps, false};
    if (pair_whole(sets(), op) && step_merges(op, a.n, b.n)) s.stage = stage_merge;
    return s;
}

set_result run_pair(pair_op op, checked a, checked b, int32_t* out, size_t room) noexcept {
    pair_state s = begin(op, a, b);
    // With room for the whole result: one part (a part stops short only
    // when the result could not be all written: room full, or more values
    // than it was made for).
    size_t n = 0;
    do {
        const set_result r = run_part(s, out ? out + n : nullptr, room_left(room, n));
        n += r.size;
        if (!r.ok()) return r;
    } while (!s.done && n < room);
    set_result r;
    r.size = n;
    return r;
}

}  // namespace

pair_state pair_begin(pair_op op, const int32_t* a, size_t na, const int32_t* b, size_t nb) noexcept {
    return begin(op, {a, na, 0}, {b, nb, 1});
}

set_result pair_part(pair_state& s, int32_t* out, size_t room) noexcept {
    if (s.done) return {};
    return run_part(s, out, room);
}

set_result intersect(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out) noexcept {
    return run_pair(pair_op::intersect, {a, na, 0}, {b, nb, 1}, out, intersect_bound(na, nb));
}

namespace {

// The values in both inputs when each is strictly increasing, or npos (the
// count is then made the long way, which also names a value out of order).
// More than the smaller input holds only when a writer changed the inputs
// under the call: the long way then says what it says of that.
size_t common_if_increasing(const int32_t* a, size_t na, const int32_t* b, size_t nb) noexcept {
    const auto count = sets().intersect_count_increasing;
    const size_t common = count ? count(a, na, b, nb) : npos;
    return common <= std::min(na, nb) ? common : npos;
}

set_result counted(size_t n) noexcept {
    set_result r;
    r.size = n;
    return r;
}

}  // namespace

// The counts of a union and a difference from the intersection's where the
// path has it (its block loop is faster than the union's merge and than the
// difference's, and sets seldom repeat a value); a difference whose sizes
// differ enough to gallop keeps its own.
set_result unite(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out) noexcept {
    if (!out) {
        const size_t common = common_if_increasing(a, na, b, nb);
        if (common != npos) return counted(na + nb - common);
    }
    return run_pair(pair_op::unite, {a, na, 0}, {b, nb, 1}, out, unite_bound(na, nb));
}

set_result subtract(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out) noexcept {
    if (!out && step_merges(pair_op::subtract, na, nb)) {
        const size_t common = common_if_increasing(a, na, b, nb);
        if (common != npos) return counted(na - common);
    }
    return run_pair(pair_op::subtract, {a, na, 0}, {b, nb, 1}, out, subtract_bound(na, nb));
}

set_result intersect_many(std::span<const set_input> inputs, int32_t* out) noexcept {
    set_result r;
    const size_t k = inputs.size();
    if (k == 0) return r;
    size_t* order = static_cast<size_t*>(std::malloc(k * sizeof(size_t)));
    if (!order) {
        r.out_of_memory = true;
        return r;
    }
    for (size_t t = 0; t < k; ++t) order[t] = t;
    std::stable_sort(order, order + k, [&](size_t x, size_t y) { return inputs[x].size < inputs[y].size; });
    const set_input& first = inputs[order[0]];
    if (k == 1) {
        checked c{first.values, first.size, order[0]};
        set_result one = run_pair(pair_op::unite, c, {nullptr, 0, npos}, out, first.size);
        std::free(order);
        return one;
    }
    if (k == 2) {
        set_result two =
            run_pair(pair_op::intersect, {first.values, first.size, order[0]},
                     {inputs[order[1]].values, inputs[order[1]].size, order[1]}, out, first.size);
        std::free(order);
        return two;
    }
    // In rounds: a block of the smallest input, checked, then each other
    // input's values up to the block's last (found by galloping, checked
    // in place) intersected with what is left of the block, through two
    // blocks of kCheckBlock items; the last input writes to `out`. Stops
    // intersecting once nothing is left, though every input is still read
    // for its order. What it holds is those two blocks, whatever the sizes.
    const set_kernels& ks = sets();
    size_t* pos = static_cast<size_t*>(std::calloc(k, sizeof(size_t)));
    int32_t* scratch = static_cast<int32_t*>(std::malloc(2 * kCheckBlock * sizeof(int32_t)));
    if (!pos || !scratch) {
        std::free(pos);
        std::free(scratch);
        std::free(order);
        r.out_of_memory = true;
        return r;
    }
    checked lead{first.values, first.size, order[0]};
    size_t n = 0;
    int64_t last = kNothingYet;
    bool failed = false;
    while (lead.done < lead.n && !failed) {
        const size_t from = lead.done;
        if (!lead.check_block(ks, r)) {
            failed = true;
            break;
        }
        const int32_t m = lead.v[lead.done - 1];
        const int32_t* run = lead.v + from;
        size_t run_n = lead.done - from;
        for (size_t t = 1; t < k; ++t) {
            const set_input& in = inputs[order[t]];
            const int32_t* v = in.values;
            size_t p = pos[t];
            const int32_t prev = p ? v[p - 1] : INT32_MIN;
            // The input's values at or below m: [p, q) once found in order.
            // (Out of order, galloping may stop short of them: the rest is
            // then checked with the next block, from q on.)
            const size_t q = m == INT32_MAX ? in.size : gallop(v, p, in.size, m + 1);
            const size_t bad = ks.first_unsorted(v + p, q - p, prev);
            if (bad != npos) {
                r.unsorted_input = order[t];
                r.unsorted_index = p + bad;
                failed = true;
                break;
            }
            pos[t] = q;
            if (run_n == 0) continue;
            const bool final_input = t + 1 == k;
            int32_t* dest = final_input ? (out ? out + n : nullptr) : scratch + (t % 2) * kCheckBlock;
            const size_t room = final_input ? (out ? first.size - n : 0) : kCheckBlock;
            const int32_t* w = v + p;
            size_t wn = q - p;
            const int32_t* x = run;
            size_t xn = run_n;
            if (wn < xn) {
                std::swap(w, x);
                std::swap(wn, xn);
            }
            // x the smaller: galloping over w when sizes differ enough.
            const step_fn step = xn * kGallopRatio <= wn ? intersect_gallop_step : ks.intersect;
            size_t i = 0, j = 0, got = 0;
            int64_t at = last;
            while (i < xn && j < wn) {
                const set_step st = step(x + i, xn - i, w + j, wn - j, dest ? dest + got : nullptr,
                                         dest ? room - got : 0, at);
                i += st.used_a;
                j += st.used_b;
                got += st.written;
                at = st.last;
            }
            if (final_input) {
                n += got;
                last = at;
            } else {
                run = dest;
                run_n = got;
            }
        }
    }
    // The inputs not read to their ends must still be in order.
    for (size_t t = 1; t < k && !failed; ++t) {
        const set_input& in = inputs[order[t]];
        checked c{in.values, in.size, order[t], pos[t]};
        if (!c.check_rest(ks, r)) failed = true;
    }
    if (!failed) r.size = n;
    std::free(pos);
    std::free(scratch);
    std::free(order);
    return r;
}

namespace {

// The union of many: windows of 2^16 values (a bitmap of 8 KiB, in L1 beside
// the inputs' runs). Each input's values in the window are checked for order
// and set as bits in one pass, and the window's bits read back in order. A
// window holding few values relative to its bitmap is merged instead: the
// smallest head of the inputs' runs, value by value. Every input is read
// front to back; the bitmap is the only scratch.

inline uint32_t order_key(int32_t v) noexcept { return static_cast<uint32_t>(v) ^ 0x80000000u; }

// The window's values from its bitmap, in order, into out[n, ...) (or
// counted), the bitmap cleared after (a memset, fewer stores than a word at
// a time); the new count. A word's bits are
// written four at a time with no branch on each bit, the first four
// whatever the word holds (a word holds a few values where the bitmap is
// used, often none: a branch on that would be missed often): up to four
// writes past its values, which the next word overwrites, made only while
// they stay within out's `room` items (else one value at a time). With the
// first four unconditional, A|B of two sets of 10^6 in [0, 10^8) through
// windows took 5.6-5.8 ms in setops_bench against 8.0-8.1 with a branch
// before them, and an OR of 8 lists 11.7-12.1 against 12.3-12.8.
template <bool Write>
__attribute__((always_inline)) inline size_t read_window(uint64_t* bits, uint32_t base, int32_t* out,
                                                         size_t n, size_t room) noexcept {
    for (size_t w = 0; w < kWindowWords; ++w) {
        uint64_t word = bits[w];
        const size_t c = static_cast<size_t>(__builtin_popcountll(word));
        if constexpr (Write) {
            if (w % 4 == 0) detail::prefetch_output(out + n);
            // The values as signed: the key's top bit flipped back.
            const int32_t word_base =
                static_cast<int32_t>((base + static_cast<uint32_t>(w * 64)) ^ 0x80000000u);
            int32_t* o = out + n;
            if (n + c + 4 <= room) {
                // ctz of 0 is undefined: with the top bit set it is 63 for
                // the writes past the word's values, and the same as
                // without for the word's own.
                for (size_t e = 0; e < 4; ++e) {
                    o[e] = word_base + static_cast<int32_t>(__builtin_ctzll(word | (uint64_t{1} << 63)));
                    word &= word - 1;
                }
                for (size_t d = 4; d < c; d += 4) {
                    for (size_t e = 0; e < 4; ++e) {
                        o[d + e] =
                            word_base + static_cast<int32_t>(__builtin_ctzll(word | (uint64_t{1} << 63)));
                        word &= word - 1;
                    }
                }
            } else {
                for (; word; word &= word - 1) *o++ = word_base + static_cast<int32_t>(__builtin_ctzll(word));
            }
        }
        n += c;
    }
    std::memset(bits, 0, kWindowWords * sizeof(uint64_t));
    return n;
}

size_t read_window_plain(uint64_t* bits, uint32_t base, int32_t* out, size_t n, size_t room) noexcept {
    return out ? read_window<true>(bits, base, out, n, room) : read_window<false>(bits, base, out, n, room);
}

#if defined(__x86_64__)
// With the popcnt instruction (every SIMD path has it): the plain form calls
// a library routine for each word.
__attribute__((target("popcnt,bmi"))) size_t read_window_popcnt(uint64_t* bits, uint32_t base, int32_t* out,
                                                                size_t n, size_t room) noexcept {
    return out ? read_window<true>(bits, base, out, n, room) : read_window<false>(bits, base, out, n, room);
}
#endif

// The values of v[0, len) as bits of the window at `base`, the run's four
// quarters side by side: values in one word come one after another, and
// each OR into a word waits for the one before it (a store forwarded to the
// next load), so four chains that seldom meet keep the loads apart. (A
// value's key less the base is the value less the base's value: the top
// bit flipped is an add of 2^31.)
__attribute__((always_inline)) inline void set_bits(uint64_t* bits, uint32_t base, const int32_t* v,
                                                    size_t len) noexcept {
    const uint32_t from = base ^ 0x80000000u;
    const size_t quarter = len / 4;
    auto set = [&](int32_t x) {
        const uint32_t off = static_cast<uint32_t>(x) - from;
        bits[off >> 6] |= uint64_t{1} << (off & 63);
    };
    for (size_t p = 0; p < quarter; ++p) {
        set(v[p]);
        set(v[p + quarter]);
        set(v[p + 2 * quarter]);
        set(v[p + 3 * quarter]);
    }
    for (size_t p = 4 * quarter; p < len; ++p) set(v[p]);
}

using set_bits_fn = void (*)(uint64_t*, uint32_t, const int32_t*, size_t) noexcept;

void set_bits_plain(uint64_t* bits, uint32_t base, const int32_t* v, size_t len) noexcept {
    set_bits(bits, base, v, len);
}

#if defined(__x86_64__)
// With BMI2 (the avx2 and avx512 paths require it): a shift by a register is
// one instruction (shlx) rather than three, a tenth of the time a value.
__attribute__((target("bmi2"))) void set_bits_bmi2(uint64_t* bits, uint32_t base, const int32_t* v,
                                                   size_t len) noexcept {
    set_bits(bits, base, v, len);
}
#endif

set_bits_fn window_setter() noexcept {
#if defined(__x86_64__)
    if (&sets() == &detail::avx512_set_kernels || &sets() == &detail::avx2_set_kernels) return set_bits_bmi2;
#endif
    return set_bits_plain;
}

using read_window_fn = size_t (*)(uint64_t*, uint32_t, int32_t*, size_t, size_t) noexcept;

read_window_fn window_reader() noexcept {
#if defined(__x86_64__)
    if (&sets() == &detail::avx512_set_kernels && detail::vbmi2_runs()) return detail::read_window_vbmi2;
    if (&sets() != &detail::scalar_set_kernels) return read_window_popcnt;
#endif
    return read_window_plain;
}

}  // namespace

void window_set(uint64_t* bits, uint32_t base, const int32_t* v, size_t n) noexcept {
    window_setter()(bits, base, v, n);
}

size_t window_read(uint64_t* bits, uint32_t base, int32_t* out, size_t n, size_t room) noexcept {
    return window_reader()(bits, base, out, n, room);
}

set_result unite_many(std::span<const set_input> inputs, int32_t* out) noexcept {
    set_result r;
    const size_t k = inputs.size();
    if (k == 0) return r;
    if (k == 1) return unite(inputs[0].values, inputs[0].size, nullptr, 0, out);
    uint64_t* bits = static_cast<uint64_t*>(std::calloc(kWindowWords, sizeof(uint64_t)));
    size_t* pos = static_cast<size_t*>(std::calloc(2 * k, sizeof(size_t)));
    if (!bits || !pos) {
        std::free(bits);
        std::free(pos);
        r.out_of_memory = true;
        return r;
    }
    const read_window_fn read_back = window_reader();
    const set_bits_fn set_in = window_setter();
    const set_kernels& ks = sets();
    size_t room = 0;
    for (size_t t = 0; t < k; ++t) room += inputs[t].size;
    size_t* const stop = pos + k;  // each input's end in the window
    size_t n = 0;
    for (;;) {
        // The next window: the one of the smallest value not yet taken.
        uint64_t lowest = UINT64_MAX;
        for (size_t t = 0; t < k; ++t)
            if (pos[t] < inputs[t].size)
                lowest = std::min<uint64_t>(lowest, order_key(inputs[t].values[pos[t]]));
        if (lowest == UINT64_MAX) break;
        const uint32_t base = static_cast<uint32_t>(lowest) & ~((uint32_t{1} << kWindowBits) - 1);
        const uint64_t end = uint64_t{base} + (uint64_t{1} << kWindowBits);
        // Each input's run in the window: its end found by galloping, the run
        // checked for order by the path's kernel.
        const bool last_window = end == (uint64_t{1} << 32);
        const int32_t end_value = static_cast<int32_t>(static_cast<uint32_t>(end) ^ 0x80000000u);
        size_t in_window = 0;
        for (size_t t = 0; t < k; ++t) {
            const int32_t* v = inputs[t].values;
            const size_t size = inputs[t].size;
            size_t p = pos[t];
            const int32_t prev = p ? v[p - 1] : INT32_MIN;
            // Galloping keeps v[q - 1] below the window's end even where the
            // input is out of order; it may then stop short, which only
            // leaves the rest to the next window, the checks going on from q.
            const size_t q = last_window ? size : gallop(v, p, size, end_value);
            const size_t bad = ks.first_unsorted(v + p, q - p, prev);
            if (bad != npos) {
                r.unsorted_input = t;
                r.unsorted_index = p + bad;
                std::free(bits);
                std::free(pos);
                return r;
            }
            stop[t] = q;
            in_window += q - p;
        }
        if (in_window < kWindowWords / 4) {
            // Few values: merged, the smallest head first.
            int64_t last = kNothingYet;
            for (;;) {
                int64_t least = INT64_MAX;
                for (size_t t = 0; t < k; ++t)
                    if (pos[t] < stop[t]) least = std::min<int64_t>(least, inputs[t].values[pos[t]]);
                if (least == INT64_MAX) break;
                for (size_t t = 0; t < k; ++t)
                    while (pos[t] < stop[t] && inputs[t].values[pos[t]] == least) ++pos[t];
                if (least > last) {
                    if (out) out[n] = static_cast<int32_t>(least);
                    ++n;
                    last = least;
                }
            }
            continue;
        }
        for (size_t t = 0; t < k; ++t) {
            set_in(bits, base, inputs[t].values + pos[t], stop[t] - pos[t]);
            pos[t] = stop[t];
        }
        n = read_back(bits, base, out, n, room);
    }
    std::free(bits);
    std::free(pos);
    r.size = n;
    return r;
}

}  // namespace tarnvale::core
