// libFuzzer target for the set operations (src/core/setops.h): every path
// the CPU has against the scalar path and against the standard library's set
// algorithms on deduplicated copies (tests/core/cpp/set_reference.h).
//
// The first input byte says how the rest makes the inputs:
//   bits 0-3  the number of inputs, 1 to 16;
//   bits 4-5  how values come from bytes: 0 gaps of 0-3 (many repeats and
//             matches), 1 gaps of 0-255, 2 raw int32 values (4 bytes, little
//             endian, sorted unless bit 6), 3 gaps of -2..253 (faults of
//             order now and then);
//   bit 6     mode 2: keep the raw order (an input out of order);
//   bit 7     start from INT32_MIN, not 0 (modes 0, 1, 3).
// Then each input: a length byte L (L values; bit 7 set: (L & 127) * 8, so
// that sizes differ enough to gallop), its values from the following bytes
// (reused from the start when they run out). The pair operations take
// inputs 0 and 1 (1 and an empty one when there is only one); the many-input
// ones take all. Every result, count and reported fault is compared; outputs
// are heap blocks of exactly the bound, so ASan sees any write too far. The
// steps run over the whole pair too, with a `last` carried in (the second
// byte says which) and exactly the room their result needs.
//
// Build: make build/fuzz/setops_fuzz (CMake, -DTARNVALE_FUZZERS=ON with clang++).
#include "core/setops.h"

#include "set_reference.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace tarnvale::core;
using set_reference::op;
using values = std::vector<int32_t>;

[[noreturn]] void die(const char* path, const char* what, uint64_t got, uint64_t want) {
    std::fprintf(stderr, "setops_fuzz [%s]: %s: got 0x%llX, want 0x%llX\n", path, what,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    std::abort();
}

void expect(bool ok, const char* path, const char* what, uint64_t got, uint64_t want) {
    if (!ok) die(path, what, got, want);
}

struct result {
    set_result r;
    values items;
};

// Runs one operation into an exact block of `room` items, or counts.
template <class F>
result run(size_t room, bool count_only, F call) {
    int32_t* out = count_only ? nullptr : static_cast<int32_t*>(std::malloc(room ? room * 4 : 1));
    if (!count_only && !out) std::abort();
    result res{call(out), {}};
    if (out && res.r.ok()) res.items.assign(out, out + std::min(res.r.size, room));
    std::free(out);
    return res;
}

void compare(const char* path, const char* what, const result& got, const result& scalar, const values* want,
             const std::vector<values>& inputs) {
    expect(got.r.unsorted_input == scalar.r.unsorted_input, path, what, got.r.unsorted_input,
           scalar.r.unsorted_input);
    expect(got.r.unsorted_index == scalar.r.unsorted_index, path, what, got.r.unsorted_index,
           scalar.r.unsorted_index);
    expect(!got.r.out_of_memory, path, what, 1, 0);
    if (got.r.unsorted_input != npos) {
        expect(got.r.unsorted_input < inputs.size(), path, what, got.r.unsorted_input, inputs.size());
        const size_t first = set_reference::first_unsorted(inputs[got.r.unsorted_input]);
        expect(got.r.unsorted_index == first, path, what, got.r.unsorted_index, first);
        return;
    }
    expect(want != nullptr, path, "an unsorted input not reported", 0, 1);
    expect(got.r.size == want->size(), path, what, got.r.size, want->size());
    expect(got.items == scalar.items, path, what, got.items.size(), scalar.items.size());
}

bool pair_sorted_all(const values& a, const values& b) {
    return set_reference::first_unsorted(a) == set_reference::none &&
           set_reference::first_unsorted(b) == set_reference::none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned head = data[0];
    const size_t k = (head & 15) + 1;
    const unsigned mode = (head >> 4) & 3;
    const uint8_t* bytes = data + 1;
    const size_t nbytes = size - 1;
    size_t at = 0;
    auto next = [&]() -> uint8_t {
        const uint8_t b = bytes[at % nbytes];
        ++at;
        return b;
    };
    std::vector<values> inputs(k);
    for (values& v : inputs) {
        const uint8_t l = next();
        const size_t len = l & 0x80 ? size_t{l & 0x7Fu} * 8 : l;
        int64_t x = head & 0x80 ? INT32_MIN : 0;
        for (size_t t = 0; t < len; ++t) {
            if (mode == 2) {
                uint32_t raw = 0;
                for (int byte = 0; byte < 4; ++byte) raw |= uint32_t{next()} << (8 * byte);
                v.push_back(static_cast<int32_t>(raw));
                continue;
            }
            const int64_t gap = mode == 0 ? next() & 3 : mode == 1 ? next() : int64_t{next()} - 2;
            x = std::clamp<int64_t>(x + gap, INT32_MIN, INT32_MAX);
            v.push_back(static_cast<int32_t>(x));
        }
        if (mode == 2 && !(head & 0x40)) std::sort(v.begin(), v.end());
    }
    bool sorted = true;
    for (const values& v : inputs) sorted &= set_reference::first_unsorted(v) == set_reference::none;

    const values& a = inputs[0];
    const values empty;
    const values& b = k > 1 ? inputs[1] : empty;
    const std::vector<values> pair = {a, b};
    std::vector<set_input> many;
    size_t smallest = SIZE_MAX, total = 0;
    for (const values& v : inputs) {
        many.push_back({v.data(), v.size()});
        smallest = std::min(smallest, v.size());
        total += v.size();
    }

    const simd_path* scalar_path = all_paths().back();
    // The steps over the whole pair, with a `last` carried in (from the
    // second byte: none, or a value of the inputs' range) and exactly the
    // room their result needs, on every path against the reference.
    if (pair_sorted_all(a, b)) {
        const int64_t last =
            data[1] < 64 ? kNothingYet
            : a.empty()  ? int64_t{data[1]}
                         : std::max<int64_t>(INT32_MIN, int64_t{a[data[1] % a.size()]} - (data[1] & 1));
        for (op o : {op::intersect, op::unite, op::subtract}) {
            values want;
            for (int32_t v : set_reference::apply(o, a, b))
                if (v > last) want.push_back(v);
            for (const simd_path* p : all_paths()) {
                if (!select_path(p)) continue;
                const result got = run(want.size(), false, [&](int32_t* out) {
                    set_step s =
                        o == op::intersect
                            ? intersect_step(a.data(), a.size(), b.data(), b.size(), out, want.size(), last)
                        : o == op::unite
                            ? unite_step(a.data(), a.size(), b.data(), b.size(), out, want.size(), last)
                            : subtract_step(a.data(), a.size(), b.data(), b.size(), out, want.size(), last);
                    expect(s.written <= want.size(), path_name(p), "step written", s.written, want.size());
                    const values* rest = o == op::unite      ? (s.used_a < a.size() ? &a : &b)
                                         : o == op::subtract ? (s.used_b == b.size() ? &a : nullptr)
                                                             : nullptr;
                    const size_t from = rest == &a ? s.used_a : s.used_b;
                    if (rest && from < rest->size())
                        s.written += copy_distinct(rest->data() + from, rest->size() - from, out + s.written,
                                                   want.size() - s.written, s.last)
                                         .written;
                    set_result r;
                    r.size = s.written;
                    return r;
                });
                expect(got.r.size == want.size(), path_name(p), "steps size", got.r.size, want.size());
                expect(got.items == want, path_name(p), "steps items", got.items.size(), want.size());
            }
        }
    }
    for (int count_only = 0; count_only < 2; ++count_only) {
        for (op o : {op::intersect, op::unite, op::subtract}) {
            const size_t room = o == op::intersect ? intersect_bound(a.size(), b.size())
                                : o == op::unite   ? unite_bound(a.size(), b.size())
                                                   : subtract_bound(a.size(), b.size());
            auto call = [&](int32_t* out) {
                if (o == op::intersect) return intersect(a.data(), a.size(), b.data(), b.size(), out);
                if (o == op::unite) return unite(a.data(), a.size(), b.data(), b.size(), out);
                return subtract(a.data(), a.size(), b.data(), b.size(), out);
            };
            select_path(scalar_path);
            result scalar = run(room, count_only, call);
            const bool pair_sorted = set_reference::first_unsorted(a) == set_reference::none &&
                                     set_reference::first_unsorted(b) == set_reference::none;
            const values want_pair = pair_sorted ? set_reference::apply(o, a, b) : values{};
            if (!count_only && pair_sorted)
                expect(scalar.items == want_pair, "scalar", "pair items", scalar.items.size(),
                       want_pair.size());
            for (const simd_path* p : all_paths()) {
                if (!select_path(p)) continue;
                compare(path_name(p), "pair", run(room, count_only, call), scalar,
                        pair_sorted ? &want_pair : nullptr, pair);
            }
        }
        for (op o : {op::intersect, op::unite}) {
            const size_t room = o == op::intersect ? smallest : total;
            auto call = [&](int32_t* out) {
                return o == op::intersect ? intersect_many(many, out) : unite_many(many, out);
            };
            select_path(scalar_path);
            result scalar = run(room, count_only, call);
            const values want = sorted ? set_reference::apply_many(o, inputs) : values{};
            if (!count_only && sorted)
                expect(scalar.items == want, "scalar", "many items", scalar.items.size(), want.size());
            for (const simd_path* p : all_paths()) {
                if (!select_path(p)) continue;
                compare(path_name(p), "many", run(room, count_only, call), scalar, sorted ? &want : nullptr,
                        inputs);
            }
        }
    }
    return 0;
}
