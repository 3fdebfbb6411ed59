// The reference the set-operation tests and the fuzzer check the core
// against: the standard library's set algorithms on deduplicated copies,
// and a plain walk for the first value out of order. Shares no code with
// the core.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace set_reference {

using values = std::vector<int32_t>;

inline constexpr size_t none = static_cast<size_t>(-1);

inline size_t first_unsorted(const values& v) {
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] < v[i - 1]) return i;
    return none;
}

inline values distinct(values v) {
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

enum class op { intersect, unite, subtract };

inline values apply(op o, const values& a, const values& b) {
    const values x = distinct(a), y = distinct(b);
    values r;
    if (o == op::intersect)
        std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(r));
    if (o == op::unite) std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(r));
    if (o == op::subtract) std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(r));
    return r;
}

inline values apply_many(op o, const std::vector<values>& inputs) {
    if (inputs.empty()) return {};
    values r = distinct(inputs[0]);
    for (size_t t = 1; t < inputs.size(); ++t) r = apply(o, r, inputs[t]);
    return r;
}

}  // namespace set_reference
