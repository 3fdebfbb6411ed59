// Unit tests of the set operations (src/core/setops.h), on every path the
// running CPU supports, against the standard library's set algorithms on
// deduplicated copies (set_reference.h).
//
// Outputs live in heap blocks of exactly the bound's size, so that under
// AddressSanitizer a write one item too far is a crash (items past the
// result, inside the bound, may be written: the merges store before they
// decide).
//
// Build: cmake -DTARNVALE_TESTS=ON (target setops_test); tests/test_core_cpp.py
// builds and runs it under AddressSanitizer and UndefinedBehaviorSanitizer.
#include "core/setops.h"

#include "check.h"
#include "set_reference.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarnvale::core;
using set_reference::op;
using values = std::vector<int32_t>;

constexpr int32_t kFill = 0x5A5A5A5A;

// Every path the running CPU supports, from the core's list.
std::vector<const simd_path*> supported_paths() {
    std::vector<const simd_path*> paths;
    for (const simd_path* p : all_paths())
        if (path_supported(p)) paths.push_back(p);
    return paths;
}

template <class F>
void on_every_path(F body) {
    for (const simd_path* p : supported_paths()) {
        if (!select_path(p)) {
            check::fail(__FILE__, __LINE__, std::string("select_path refused ") + path_name(p));
            continue;
        }
        check::label = path_name(p);
        body();
    }
    check::label.clear();
}

// Exactly `n` items on the heap (one byte when n is 0), filled.
struct out_block {
    int32_t* items;
    explicit out_block(size_t n) : items(static_cast<int32_t*>(std::malloc(n ? n * sizeof(int32_t) : 1))) {
        if (!items) std::abort();
        for (size_t i = 0; i < n; ++i) items[i] = kFill;
    }
    ~out_block() { std::free(items); }
    out_block(const out_block&) = delete;
    out_block& operator=(const out_block&) = delete;
};

const char* op_name(op o) {
    return o == op::intersect ? "intersect" : o == op::unite ? "union" : "difference";
}

size_t bound(op o, size_t na, size_t nb) {
    return o == op::intersect ? intersect_bound(na, nb)
           : o == op::unite   ? unite_bound(na, nb)
                              : subtract_bound(na, nb);
}

set_result run(op o, const values& a, const values& b, int32_t* out) {
    // Inputs copied to blocks of their exact size as well.
    out_block x(a.size()), y(b.size());
    if (!a.empty()) std::memcpy(x.items, a.data(), a.size() * 4);
    if (!b.empty()) std::memcpy(y.items, b.data(), b.size() * 4);
    if (o == op::intersect) return intersect(x.items, a.size(), y.items, b.size(), out);
    if (o == op::unite) return unite(x.items, a.size(), y.items, b.size(), out);
    return subtract(x.items, a.size(), y.items, b.size(), out);
}

std::string describe(const values& v) {
    std::string s = std::to_string(v.size()) + " [";
    for (size_t i = 0; i < v.size() && i < 6; ++i) s += (i ? " " : "") + std::to_string(v[i]);
    return s + (v.size() > 6 ? " ...]" : "]");
}

// An unsorted input is reported by position and first index; which one, when
// both are, is the operation's choice, but it must be one of them.
void expect_unsorted(const set_result& r, const std::vector<values>& inputs, const std::string& c) {
    bool any = false;
    for (const values& v : inputs) any |= set_reference::first_unsorted(v) != set_reference::none;
    if (!any) {
        EXPECT_EQ_HEX(r.unsorted_input, npos, c + ", reported unsorted");
        return;
    }
    EXPECT_EQ_HEX(r.unsorted_input < inputs.size(), 1, c + ", no input named");
    if (r.unsorted_input >= inputs.size()) return;
    EXPECT_EQ_HEX(r.unsorted_index, set_reference::first_unsorted(inputs[r.unsorted_input]),
                  c + ", index in input " + std::to_string(r.unsorted_input));
}

void check_pair(const values& a, const values& b, const std::string& what) {
    const bool sorted = set_reference::first_unsorted(a) == set_reference::none &&
                        set_reference::first_unsorted(b) == set_reference::none;
    for (op o : {op::intersect, op::unite, op::subtract}) {
        const std::string c =
            std::string(op_name(o)) + " of " + describe(a) + " and " + describe(b) + " (" + what + ")";
        const size_t room = bound(o, a.size(), b.size());
        out_block out(room);
        const set_result w = run(o, a, b, out.items);
        const set_result n = run(o, a, b, nullptr);
        expect_unsorted(w, {a, b}, c);
        expect_unsorted(n, {a, b}, c + ", count");
        if (!sorted) continue;
        const values want = set_reference::apply(o, a, b);
        EXPECT_EQ_HEX(w.size, want.size(), c + ", size");
        EXPECT_EQ_HEX(n.size, want.size(), c + ", count");
        for (size_t i = 0; i < want.size(); ++i) {
            const int32_t e = want[i];
            if (out.items[i] != e) {
                EXPECT_EQ_HEX(static_cast<uint32_t>(out.items[i]), static_cast<uint32_t>(e),
                              c + ", item " + std::to_string(i));
                break;
            }
        }
    }
}

values sorted_random(std::mt19937& rng, size_t n, int64_t lo, int64_t hi) {
    std::uniform_int_distribution<int64_t> d(lo, hi);
    values v(n);
    for (auto& x : v) x = static_cast<int32_t>(d(rng));
    std::sort(v.begin(), v.end());
    return v;
}

values range(int32_t from, int32_t count, int32_t step = 1) {
    values v;
    for (int32_t k = 0; k < count; ++k) v.push_back(from + k * step);
    return v;
}

void edge_cases() {
    const values big = range(0, 20000, 3);
    const struct {
        const char* name;
        values a, b;
    } cases[] = {
        {"both empty", {}, {}},
        {"first empty", {}, {1, 2, 3}},
        {"second empty", {1, 2, 3}, {}},
        {"single equal", {7}, {7}},
        {"single apart", {7}, {8}},
        {"duplicates", {1, 1, 2, 2, 2, 3, 9, 9}, {1, 2, 2, 9, 9, 9, 10}},
        {"all equal", values(40, 5), values(33, 5)},
        {"all equal and apart", values(40, 5), values(33, 6)},
        {"disjoint ranges", range(0, 100), range(1000, 100)},
        {"disjoint interleaved", range(0, 100, 2), range(1, 100, 2)},
        {"subset", range(10, 50), range(0, 200)},
        {"identical", range(-50, 300), range(-50, 300)},
        {"int32 ends", {INT32_MIN, INT32_MIN, -1, 0, INT32_MAX}, {INT32_MIN, 0, INT32_MAX, INT32_MAX}},
        {"int32 min only", values(17, INT32_MIN), {INT32_MIN}},
        {"int32 max only", values(17, INT32_MAX), values(9, INT32_MAX)},
        {"sizes differ by 10^4", {3, 300, 59997, 59998}, range(0, 40000, 1)},
        {"sizes differ the other way", range(0, 40000, 1), {-1, 3, 300, 59997, 59998}},
        {"skewed with repeats", {6, 6, 6, 9, 9}, big},
        {"skewed, the large one with repeats",
         {3, 4, 60000},
         [] {
             values v;
             for (int32_t k = 0; k < 4000; ++k) v.insert(v.end(), 3, k);
             return v;
         }()},
        // Repeats across block edges of every width.
        {"repeats at block edges",
         {0, 1, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8},
         {3, 3, 3, 3, 3, 3, 3, 3, 3, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
        // Values alike in their low 15 bits across every pair of blocks (all
        // apart by 32768 plus a multiple of 65536), or in their low 16 bits
        // (apart by multiples of 65536, half of them equal): a test on part
        // of the bits passes wherever blocks meet, the answer must not.
        {"apart by 2^15 in every pair", range(-1000005, 64, 65536), range(-1000005 + 32768, 64, 65536)},
        {"alike in the low 16 bits", range(5, 96, 32768), range(5, 64, 65536)},
        {"unsorted first", {5, 4, 6, 7}, {1, 2, 3}},
        {"unsorted middle", range(0, 5000),
         [] {
             values v = range(0, 6000);
             v[3001] = 2;
             return v;
         }()},
        {"unsorted last", range(0, 100),
         [] {
             values v = range(0, 100);
             v.back() = -5;
             return v;
         }()},
        {"unsorted at the end of a long skewed input",
         {1, 2},
         [] {
             values v = range(0, 100000);
             v.back() = 0;
             return v;
         }()},
        {"unsorted where intersection is long done",
         {1, 2},
         [] {
             values v = range(100, 9000);
             v[8000] = 0;
             return v;
         }()},
        {"both unsorted", {3, 2}, {9, 1}},
    };
    on_every_path([&] {
        for (const auto& c : cases) {
            check_pair(c.a, c.b, c.name);
            check_pair(c.b, c.a, std::string(c.name) + ", swapped");
        }
    });
}

void random_pairs() {
    std::mt19937 rng(12345);
    on_every_path([&] {
        for (int t = 0; t < 400; ++t) {
            const size_t na = rng() % (t % 4 == 0 ? 3000 : 70);
            const size_t nb = t % 5 == 0 ? na * 40 + rng() % 50 : rng() % 3000;
            const int64_t span = (t % 3 == 0) ? 50 : (t % 3 == 1) ? 5000 : int64_t{1} << 32;
            const int64_t lo = t % 7 == 0 ? INT32_MIN : -static_cast<int64_t>(span / 2);
            const int64_t hi = std::min<int64_t>(INT32_MAX, lo + span);
            values a = sorted_random(rng, na, lo, hi), b = sorted_random(rng, nb, lo, hi);
            if (t % 11 == 0 && !a.empty()) a[rng() % a.size()] = static_cast<int32_t>(lo);  // maybe unsorted
            check_pair(a, b, "random " + std::to_string(t));
        }
    });
}

// Sizes around every block width of the paths (4, 8, 16) and the union's
// start of two blocks from each input, over values dense (many matches and
// repeats), sparse, and at either end of int32.
void block_boundaries() {
    const size_t sizes[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100};
    std::mt19937 rng(99);
    on_every_path([&] {
        for (size_t na : sizes)
            for (size_t nb : sizes)
                for (int kind = 0; kind < 4; ++kind) {
                    const int64_t lo = kind == 2 ? INT32_MIN : kind == 3 ? INT32_MAX - 60 : -30;
                    const int64_t hi = kind == 1 ? 1000000 : lo + 60;
                    const values a = sorted_random(rng, na, lo, hi), b = sorted_random(rng, nb, lo, hi);
                    check_pair(a, b,
                               "sizes " + std::to_string(na) + " and " + std::to_string(nb) + ", kind " +
                                   std::to_string(kind));
                }
    });
}

// One value below its predecessor at every position of the first blocks of
// either input (and a second fault after it, which must not be the one
// named), in inputs the merges read block by block (at 140 both inputs are
// long enough for the intersection's loop on block ends in registers).
void unsorted_at_every_position() {
    on_every_path([&] {
        for (int32_t n : {9, 20, 40, 70, 140}) {
            const values a = range(0, n, 2), b = range(1, n, 3);
            for (int32_t at = 1; at < n; ++at) {
                for (int variant = 0; variant < 3; ++variant) {
                    values bad = a;
                    bad[at] = variant == 1 ? INT32_MIN : bad[at - 1] - 1;
                    if (variant == 2 && at + 3 < n) bad[at + 3] = INT32_MIN;
                    const std::string c = "n " + std::to_string(n) + ", at " + std::to_string(at) +
                                          ", variant " + std::to_string(variant);
                    check_pair(bad, b, c);
                    check_pair(b, bad, c + ", swapped");
                    check_pair(bad, a, c + ", against the sorted copy");
                }
            }
        }
    });
}

// One value repeated at every position of strictly increasing inputs read
// by the block loops, the tails and the checks after them: a union's and a
// difference's counts come from the intersection's when neither input
// repeats a value, and a repeat missed there would count one value twice.
// Also inputs from INT32_MIN on (the first value has nothing before it).
void repeat_at_every_position() {
    on_every_path([&] {
        for (int32_t n : {9, 40, 140, 300}) {
            for (int32_t start : {0, INT32_MIN}) {
                const values a = range(start, n, 2), b = range(start + 1, n, 3);
                check_pair(a, b, "n " + std::to_string(n) + ", no repeat");
                for (int32_t at = 1; at < n; ++at) {
                    values rep = a;
                    rep[at] = rep[at - 1];
                    const std::string c = "n " + std::to_string(n) + ", repeat at " + std::to_string(at) +
                                          ", from " + std::to_string(start);
                    check_pair(rep, b, c);
                    check_pair(b, rep, c + ", swapped");
                    check_pair(rep, a, c + ", against the copy without it");
                }
            }
        }
    });
}

// The steps on whole inputs given exactly the room their result needs (the
// out block no larger, so a store of a whole register past the result is a
// crash under AddressSanitizer), with `last` carried in: nothing at or
// below it is written, and INT32_MIN is written only when nothing came
// before.
void steps_with_exact_room() {
    std::mt19937 rng(2024);
    on_every_path([&] {
        for (int t = 0; t < 300; ++t) {
            const int64_t lo = t % 3 == 0 ? INT32_MIN : -500, hi = t % 3 == 0 ? INT32_MIN + 300 : 500;
            const values a = sorted_random(rng, rng() % 120, lo, hi),
                         b = sorted_random(rng, rng() % 120, lo, hi);
            const int64_t lasts[] = {kNothingYet, INT32_MIN, lo + 100, a.empty() ? 0 : a[a.size() / 2]};
            for (op o : {op::intersect, op::unite, op::subtract}) {
                for (int64_t last : lasts) {
                    values want;
                    for (int32_t v : set_reference::apply(o, a, b))
                        if (v > last) want.push_back(v);
                    out_block out(want.size());
                    set_step s;
                    if (o == op::intersect)
                        s = intersect_step(a.data(), a.size(), b.data(), b.size(), out.items, want.size(),
                                           last);
                    else if (o == op::unite)
                        s = unite_step(a.data(), a.size(), b.data(), b.size(), out.items, want.size(), last);
                    else
                        s = subtract_step(a.data(), a.size(), b.data(), b.size(), out.items, want.size(),
                                          last);
                    const std::string c = std::string(op_name(o)) + " step, case " + std::to_string(t) +
                                          ", last " + std::to_string(last);
                    size_t n = s.written;
                    if (n > want.size()) {
                        EXPECT_EQ_HEX(n, want.size(), c + ", written by the step");
                        continue;
                    }
                    const values* rest = nullptr;
                    size_t from = 0;
                    if (o == op::unite) {
                        rest = s.used_a < a.size() ? &a : &b;
                        from = s.used_a < a.size() ? s.used_a : s.used_b;
                    } else if (o == op::subtract && s.used_b == b.size()) {
                        rest = &a;
                        from = s.used_a;
                    }
                    if (rest && from < rest->size())
                        n += copy_distinct(rest->data() + from, rest->size() - from, out.items + n,
                                           want.size() - n, s.last)
                                 .written;
                    EXPECT_EQ_HEX(n, want.size(), c + ", size");
                    if (n == want.size())
                        EXPECT_EQ_HEX(std::equal(want.begin(), want.end(), out.items), 1, c);
                }
            }
        }
    });
}

// Room short of what a step would write (a caller whose inputs changed under
// it after it sized its output): nothing is written past it (the blocks are
// of that exact size; ASan builds see any write past them), what is written
// is the start of the result, and `written` says more than the room held.
void steps_short_of_room() {
    std::mt19937 rng(77);
    on_every_path([&] {
        for (int t = 0; t < 200; ++t) {
            const values a = sorted_random(rng, 40 + rng() % 200, -3000, 3000);
            const values b = sorted_random(rng, 40 + rng() % 200, -3000, 3000);
            for (op o : {op::intersect, op::unite, op::subtract}) {
                const values want = set_reference::apply(o, a, b);
                for (size_t room :
                     {size_t{0}, want.size() / 3, want.size() / 2 + 1, want.size() ? want.size() - 1 : 0}) {
                    if (room >= want.size()) continue;
                    out_block out(room);
                    set_step s;
                    if (o == op::intersect)
                        s = intersect_step(a.data(), a.size(), b.data(), b.size(), out.items, room,
                                           kNothingYet);
                    else if (o == op::unite)
                        s = unite_step(a.data(), a.size(), b.data(), b.size(), out.items, room, kNothingYet);
                    else
                        s = subtract_step(a.data(), a.size(), b.data(), b.size(), out.items, room,
                                          kNothingYet);
                    const std::string c = std::string(op_name(o)) + " step, case " + std::to_string(t) +
                                          ", room " + std::to_string(room);
                    const size_t kept = std::min(s.written, room);
                    EXPECT_EQ_HEX(
                        std::equal(want.begin(), want.begin() + static_cast<ptrdiff_t>(kept), out.items), 1,
                        c + ", the items written");
                    if (s.used_a == a.size() && s.used_b == b.size())
                        EXPECT_EQ_HEX(s.written > room, 1, c + ", written");
                }
            }
        }
    });
}

// The steps over pieces, driven as a caller holding each input a piece at a
// time would: random piece sizes, the order checked piece by piece.
values run_in_pieces(op o, const values& a, const values& b, std::mt19937& rng, bool gallop, bool count_only,
                     size_t& counted) {
    const size_t room = bound(o, a.size(), b.size());
    out_block out(room);
    size_t i = 0, j = 0, ae = 0, be = 0, n = 0;
    int64_t last = kNothingYet;
    auto refill = [&](const values& v, size_t at, size_t& end) {
        end = std::min(v.size(), at + 1 + rng() % 300);
        const size_t bad = first_unsorted(v.data() + at, end - at, at ? v[at - 1] : INT32_MIN);
        if (bad != npos) check::fail(__FILE__, __LINE__, "sorted input reported unsorted");
    };
    int32_t* dst = count_only ? nullptr : out.items;
    while (true) {
        if (i == ae && ae < a.size()) refill(a, i, ae);
        if (j == be && be < b.size()) refill(b, j, be);
        if (i == a.size() || j == b.size()) break;
        set_step s;
        int32_t* o_at = dst ? dst + n : nullptr;
        const size_t left = room - n;
        if (o == op::intersect) {
            s = gallop ? intersect_gallop_step(a.data() + i, ae - i, b.data() + j, be - j, o_at, left, last)
                       : intersect_step(a.data() + i, ae - i, b.data() + j, be - j, o_at, left, last);
        } else if (o == op::unite) {
            s = unite_step(a.data() + i, ae - i, b.data() + j, be - j, o_at, left, last);
        } else {
            // Galloping in either input, as the pieces' sizes say.
            s = !gallop ? subtract_step(a.data() + i, ae - i, b.data() + j, be - j, o_at, left, last)
                : ae - i < be - j
                    ? subtract_gallop_b_step(a.data() + i, ae - i, b.data() + j, be - j, o_at, left, last)
                    : subtract_gallop_a_step(a.data() + i, ae - i, b.data() + j, be - j, o_at, left, last);
        }
        if (s.used_a != ae - i && s.used_b != be - j) check::fail(__FILE__, __LINE__, "step stopped early");
        i += s.used_a;
        j += s.used_b;
        n += s.written;
        last = s.last;
    }
    const values* rest = nullptr;
    size_t from = 0;
    if (o == op::unite) {
        rest = i < a.size() ? &a : &b;
        from = i < a.size() ? i : j;
    } else if (o == op::subtract && j == b.size()) {
        rest = &a;
        from = i;
    }
    if (rest && from < rest->size()) {
        const set_step s =
            copy_distinct(rest->data() + from, rest->size() - from, dst ? dst + n : nullptr, room - n, last);
        n += s.written;
    }
    counted = n;
    return count_only ? values{} : values(out.items, out.items + n);
}

void pieces() {
    std::mt19937 rng(777);
    on_every_path([&] {
        for (int t = 0; t < 300; ++t) {
            const size_t na = rng() % 800, nb = t % 2 ? rng() % 800 : rng() % 20000;
            const int64_t span = t % 3 == 0 ? 200 : 100000;
            const values a = sorted_random(rng, na, -span, span), b = sorted_random(rng, nb, -span, span);
            for (op o : {op::intersect, op::unite, op::subtract}) {
                const values want = set_reference::apply(o, a, b);
                for (int mode = 0; mode < 4; ++mode) {
                    const bool gallop = mode & 1, count_only = mode & 2;
                    if (gallop && o == op::unite) continue;
                    size_t n = 0;
                    const values got = run_in_pieces(o, a, b, rng, gallop, count_only, n);
                    const std::string c = std::string(op_name(o)) + " in pieces, case " + std::to_string(t) +
                                          (gallop ? ", galloping" : "") + (count_only ? ", count" : "");
                    EXPECT_EQ_HEX(n, want.size(), c);
                    if (!count_only) EXPECT_EQ_HEX(got == want, 1, c);
                }
            }
        }
    });
}

// A pair's result a part at a time (pair_begin, pair_part): each part into
// a block of exactly its room (ASan sees a write past it), or counted; the
// parts joined must be the whole function's result, and a fault the same
// input and index as the whole function names.
struct parts_outcome {
    values got;
    size_t counted = 0;
    set_result fault;  // the last part's, when not ok
    size_t parts = 0;
};

parts_outcome run_in_parts(op o, const values& a, const values& b, size_t room, bool count_only) {
    const pair_op p = o == op::intersect ? pair_op::intersect
                      : o == op::unite   ? pair_op::unite
                                         : pair_op::subtract;
    pair_state s = pair_begin(p, a.data(), a.size(), b.data(), b.size());
    parts_outcome r;
    // Far more parts than any result needs means a part that made no progress.
    const size_t most = (a.size() + b.size()) * 2 + 8;
    while (!s.done && r.parts < most) {
        out_block out(room);
        const set_result part = pair_part(s, count_only ? nullptr : out.items, room);
        ++r.parts;
        if (!part.ok()) {
            r.fault = part;
            break;
        }
        if (part.size > room) {
            check::fail(__FILE__, __LINE__, "a part larger than its room");
            break;
        }
        r.counted += part.size;
        if (!count_only) r.got.insert(r.got.end(), out.items, out.items + part.size);
    }
    if (!s.done) check::fail(__FILE__, __LINE__, "parts that do not end");
    return r;
}

void check_parts(const values& a, const values& b, const std::string& what,
                 std::initializer_list<size_t> rooms) {
    for (op o : {op::intersect, op::unite, op::subtract}) {
        const set_result whole = run(o, a, b, nullptr);
        const values want = whole.ok() ? set_reference::apply(o, a, b) : values{};
        for (size_t room : rooms) {
            if (o == op::unite && room < 2) continue;
            for (bool count_only : {false, true}) {
                const std::string c = std::string(op_name(o)) + " of " + describe(a) + " and " + describe(b) +
                                      " (" + what + ") in parts of " + std::to_string(room) +
                                      (count_only ? ", count" : "");
                const parts_outcome r = run_in_parts(o, a, b, room, count_only);
                EXPECT_EQ_HEX(r.fault.unsorted_input, whole.unsorted_input, c + ", input named");
                EXPECT_EQ_HEX(r.fault.unsorted_index, whole.unsorted_index, c + ", index named");
                if (!whole.ok()) continue;
                EXPECT_EQ_HEX(r.counted, want.size(), c + ", size");
                if (!count_only) EXPECT_EQ_HEX(r.got == want, 1, c + ", values");
            }
        }
    }
}

void pairs_in_parts() {
    std::mt19937 rng(5150);
    on_every_path([&] {
        // Rooms of one value, a few, around the blocks of the paths, and
        // around the blocks the checks read (4096).
        for (int t = 0; t < 12; ++t) {
            const size_t na = t % 4 == 0 ? rng() % 40 : 100 + rng() % 500;
            const size_t nb = t % 6 == 5 ? na * 40 + 7 : t % 4 == 1 ? rng() % 40 : 100 + rng() % 500;
            const int64_t span = t % 3 == 0 ? 300 : t % 3 == 1 ? 40000 : int64_t{1} << 32;
            const int64_t lo = t % 5 == 0 ? INT32_MIN : -span / 2;
            const int64_t hi = std::min<int64_t>(INT32_MAX, lo + span);
            const values a = sorted_random(rng, na, lo, hi), b = sorted_random(rng, nb, lo, hi);
            check_parts(a, b, "random " + std::to_string(t), {1, 2, 3, 7, 16, 17, 100});
            check_parts(b, a, "random " + std::to_string(t) + ", swapped", {2, 33});
        }
        // Long inputs: parts across the blocks of the checks and of a stream's result.
        const values big = range(-20000, 10000, 3), other = range(-20000, 15000, 2);
        check_parts(big, other, "long", {4095, 4096, 4097, 8192, 12288});
        check_parts(values(9000, 7), values(5000, 7), "one value repeated", {1, 2, 4096});
        // Faults at and around where parts, slices and checked blocks meet:
        // every position of short inputs read in parts of 3 and 8, and the
        // positions around multiples of 4096 in long ones.
        const values small = range(0, 48, 2), odd = range(1, 48, 3);
        for (size_t at = 1; at < small.size(); ++at) {
            values bad = small;
            bad[at] = bad[at - 1] - 1;
            check_parts(bad, odd, "unsorted at " + std::to_string(at), {3, 8});
            check_parts(odd, bad, "unsorted at " + std::to_string(at) + ", second", {3, 8});
            if (at + 2 < small.size()) bad[at + 2] = INT32_MIN;  // a later fault, not the one named
            check_parts(bad, bad, "unsorted twice at " + std::to_string(at), {5});
        }
        for (size_t at : {size_t{4095}, size_t{4096}, size_t{4097}, size_t{8192}, size_t{9999}}) {
            values bad = big;
            bad[at] = INT32_MIN;
            check_parts(bad, other, "long, unsorted at " + std::to_string(at), {4096, 12288});
            check_parts(other, bad, "long, unsorted at " + std::to_string(at) + ", second", {12288});
        }
        values tail = range(0, 5000);
        tail.back() = -1;  // past where the intersection ends
        check_parts({1, 2, 3}, tail, "unsorted at the end of the longer", {2, 4096});
    });
}

// Each case's inputs and answers are made once and checked on every path.
void many_inputs() {
    std::mt19937 rng(4242);
    for (int t = 0; t < 200; ++t) {
        const size_t k = t < 3 ? static_cast<size_t>(t) : 2 + rng() % 15;
        std::vector<values> inputs(k);
        const int64_t span = t % 4 == 0 ? 64 : t % 4 == 1 ? 3000000 : int64_t{1} << 32;
        const int64_t lo = t % 4 == 3 ? INT32_MIN : -span / 2;
        const int64_t hi = std::min<int64_t>(INT32_MAX, lo + span);
        for (size_t x = 0; x < k; ++x) {
            const size_t n = x == 0 && t % 6 == 0 ? 0 : rng() % (t % 5 == 0 ? 40000 : 2000);
            inputs[x] = sorted_random(rng, n, lo, hi);
            if (t % 5 == 1) inputs[x].insert(inputs[x].begin() + inputs[x].size() / 2, 3, 0);  // repeats
        }
        if (t % 8 == 7 && k > 0) {
            values& v = inputs[rng() % k];
            if (v.size() > 1) v[1 + rng() % (v.size() - 1)] = INT32_MIN;
            if (v.size() > 1 && v[0] == INT32_MIN) v.clear();  // no order fault possible
        }
        std::vector<set_input> in;
        for (const values& v : inputs) in.push_back({v.data(), v.size()});
        bool sorted = true;
        for (const values& v : inputs) sorted &= set_reference::first_unsorted(v) == set_reference::none;
        size_t smallest = k ? SIZE_MAX : 0, total = 0;
        for (const values& v : inputs) {
            smallest = std::min(smallest, v.size());
            total += v.size();
        }
        for (op o : {op::intersect, op::unite}) {
            const values want = sorted ? set_reference::apply_many(o, inputs) : values{};
            on_every_path([&] {
                const std::string c = std::string(op_name(o)) + " of " + std::to_string(k) +
                                      " inputs, case " + std::to_string(t);
                const size_t room = o == op::intersect ? smallest : total;
                out_block out(room);
                const set_result w =
                    o == op::intersect ? intersect_many(in, out.items) : unite_many(in, out.items);
                const set_result n =
                    o == op::intersect ? intersect_many(in, nullptr) : unite_many(in, nullptr);
                EXPECT_EQ_HEX(w.out_of_memory, 0, c);
                expect_unsorted(w, inputs, c);
                expect_unsorted(n, inputs, c + ", count");
                if (!sorted) return;
                EXPECT_EQ_HEX(w.size, want.size(), c + ", size");
                EXPECT_EQ_HEX(n.size, want.size(), c + ", count");
                EXPECT_EQ_HEX(std::equal(want.begin(), want.end(), out.items), 1, c + ", values");
            });
        }
    }
}

// Many inputs over several windows of the union's bitmap (2^16 values,
// ending at multiples of 65536), each with a value out of order near a
// window's end: a drop, INT32_MIN, or a value far ahead (the fault is then
// the value after it), which the search for a window's end steps over.
void many_unsorted_around_window_ends() {
    on_every_path([&] {
        const values good = range(-1000, 70000, 5), dense = range(-1000, 70000, 3);
        for (size_t boundary : {size_t{200}, size_t{13308}}) {  // where 0 and 65536 fall in `good`
            for (size_t at = boundary - 6; at < boundary + 6; ++at) {
                for (int variant = 0; variant < 3; ++variant) {
                    values bad = good;
                    bad[at] = variant == 0 ? bad[at - 1] - 1 : variant == 1 ? INT32_MIN : bad[at] + 300000;
                    const std::vector<values> inputs = {dense, bad, good};
                    std::vector<set_input> in;
                    for (const values& v : inputs) in.push_back({v.data(), v.size()});
                    const std::string c = "at " + std::to_string(at) + ", variant " + std::to_string(variant);
                    out_block out(dense.size() + 2 * good.size());
                    expect_unsorted(unite_many(in, out.items), inputs, "union, " + c);
                    expect_unsorted(unite_many(in, nullptr), inputs, "union count, " + c);
                    expect_unsorted(intersect_many(in, out.items), inputs, "intersection, " + c);
                }
            }
        }
    });
}

// The bitmap windows on their own: a window's values set in pieces of
// random sizes, in random order, with repeats, read back in order into a
// block of exactly the room they need (or counted); the bitmap is zero
// again after. Windows at the bottom of int32, below and above 0, and the
// last one; the values at each window's two ends.
void windows() {
    std::mt19937 rng(31);
    on_every_path([&] {
        for (int32_t start : {INT32_MIN, -65536, 0, 65536 * 7, INT32_MAX - 65535}) {
            const uint32_t base = window_of(start);
            EXPECT_EQ_HEX(window_of(window_last(base)), base, "the window's last value is in it");
            EXPECT_EQ_HEX(static_cast<uint32_t>(window_last(base) - start), 65535u, "its span");
            for (int t = 0; t < 8; ++t) {
                const int64_t density = t % 4 == 0 ? 65536 : t % 4 == 1 ? 8 : t % 4 == 2 ? 1000 : 70000;
                values v = sorted_random(rng, static_cast<size_t>(density), start, int64_t{start} + 65535);
                if (t % 5 == 0) v.push_back(start), v.push_back(window_last(base));
                values want = v;
                std::sort(want.begin(), want.end());
                want.erase(std::unique(want.begin(), want.end()), want.end());
                // The pieces: cut at random, set in a shuffled order.
                std::vector<std::pair<size_t, size_t>> cuts;
                for (size_t at = 0; at < v.size();) {
                    const size_t len = std::min(v.size() - at, size_t{1} + rng() % 5000);
                    cuts.emplace_back(at, len);
                    at += len;
                }
                std::shuffle(cuts.begin(), cuts.end(), rng);
                std::vector<uint64_t> bits(kWindowWords, 0);
                for (int count_only = 0; count_only < 2; ++count_only) {
                    for (auto [at, len] : cuts) window_set(bits.data(), base, v.data() + at, len);
                    const std::string c = "window of " + std::to_string(start) + ", case " +
                                          std::to_string(t) + (count_only ? ", count" : "");
                    out_block out(want.size());
                    const size_t n =
                        window_read(bits.data(), base, count_only ? nullptr : out.items, 0, want.size());
                    EXPECT_EQ_HEX(n, want.size(), c + ", size");
                    if (!count_only)
                        EXPECT_EQ_HEX(std::equal(want.begin(), want.end(), out.items), 1, c + ", values");
                    EXPECT_EQ_HEX(std::count(bits.begin(), bits.end(), uint64_t{0}),
                                  static_cast<ptrdiff_t>(kWindowWords), c + ", zeroed");
                }
            }
        }
    });
}

void first_unsorted_everywhere() {
    // Every position in runs longer than the SIMD steps, and the carried-in
    // predecessor.
    on_every_path([&] {
        for (size_t n : {1, 2, 15, 16, 17, 31, 32, 33, 64, 100}) {
            values v = range(-10, static_cast<int32_t>(n));
            EXPECT_EQ_HEX(first_unsorted(v.data(), n, INT32_MIN), npos, "sorted");
            EXPECT_EQ_HEX(first_unsorted(v.data(), n, -10), npos, "equal predecessor");
            EXPECT_EQ_HEX(first_unsorted(v.data(), n, -9), 0, "larger predecessor");
            for (size_t at = 1; at < n; ++at) {
                values w = v;
                w[at] = w[at - 1] - 1;
                EXPECT_EQ_HEX(first_unsorted(w.data(), n, INT32_MIN), at, "n " + std::to_string(n));
                w[at] = INT32_MIN;
                if (at + 1 < n) w[at + 1] = INT32_MIN;  // a later fault as well
                EXPECT_EQ_HEX(first_unsorted(w.data(), n, INT32_MIN), at,
                              "n " + std::to_string(n) + ", two faults");
            }
        }
        EXPECT_EQ_HEX(first_unsorted(nullptr, 0, INT32_MAX), npos, "empty");
    });
}

void all_nonnegative_everywhere() {
    // One value below zero at every position of runs longer than the SIMD
    // steps, the smallest and the largest such value: each lane's sign bit
    // is read, the tail's as well.
    on_every_path([&] {
        for (size_t n : {1, 2, 15, 16, 17, 31, 32, 33, 64, 100}) {
            values v = range(0, static_cast<int32_t>(n));
            v.back() = INT32_MAX;
            EXPECT_EQ_HEX(all_nonnegative(v.data(), n), true, "n " + std::to_string(n));
            for (size_t at = 0; at < n; ++at)
                for (int32_t below : {-1, INT32_MIN}) {
                    values w = v;
                    w[at] = below;
                    EXPECT_EQ_HEX(all_nonnegative(w.data(), n), false,
                                  "n " + std::to_string(n) + ", at " + std::to_string(at));
                }
        }
        EXPECT_EQ_HEX(all_nonnegative(nullptr, 0), true, "empty");
    });
}

void every_path_has_set_kernels() {
    // The steps run through the path chosen: a path without its set table
    // would crash here.
    const values a = range(0, 100), b = range(50, 100);
    on_every_path(
        [&] { EXPECT_EQ_HEX(intersect(a.data(), a.size(), b.data(), b.size(), nullptr).size, 50, "count"); });
}

const check::Case kCases[] = {
    {"every_path_has_set_kernels", every_path_has_set_kernels},
    {"first_unsorted_everywhere", first_unsorted_everywhere},
    {"all_nonnegative_everywhere", all_nonnegative_everywhere},
    {"edge_cases", edge_cases},
    {"random_pairs", random_pairs},
    {"block_boundaries", block_boundaries},
    {"unsorted_at_every_position", unsorted_at_every_position},
    {"repeat_at_every_position", repeat_at_every_position},
    {"steps_with_exact_room", steps_with_exact_room},
    {"steps_short_of_room", steps_short_of_room},
    {"pieces", pieces},
    {"pairs_in_parts", pairs_in_parts},
    {"many_inputs", many_inputs},
    {"many_unsorted_around_window_ends", many_unsorted_around_window_ends},
    {"windows", windows},
};

}  // namespace

int main() {
    std::printf("paths:");
    for (const simd_path* p : supported_paths()) std::printf(" %s", path_name(p));
    std::printf("\n");
    return check::run_cases(kCases);
}
