// The small harness the C++ core tests share: failure reporting, a hex
// dump for messages, an equality check that prints both sides in hex, and
// the table of cases with its runner ("N passed, M failed").
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace check {

inline int failures_in_case = 0;
inline std::string label;  // shown in every failure while set (e.g. the path under test)

// Reports at most a few failures per case, so one broken rule does not
// flood the output; every failure still counts.
inline void fail(const char* file, int line, const std::string& what) {
    if (++failures_in_case > 8) return;
    if (label.empty()) {
        std::printf("  %s:%d: %s\n", file, line, what.c_str());
    } else {
        std::printf("  %s:%d [%s]: %s\n", file, line, label.c_str(), what.c_str());
    }
}

inline std::string hex(const uint8_t* data, size_t size) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < size && i < 24; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        out += buf;
    }
    if (size > 24) out += " ... (" + std::to_string(size) + " bytes)";
    return out;
}
inline std::string hex(const std::vector<uint8_t>& b) { return hex(b.data(), b.size()); }

struct Case {
    const char* name;
    void (*run)();
};

template <size_t N>
int run_cases(const Case (&cases)[N]) {
    int passed = 0, failed = 0;
    for (const Case& c : cases) {
        failures_in_case = 0;
        c.run();
        if (failures_in_case == 0) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAILED %s (%d failures)\n", c.name, failures_in_case);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace check

#define EXPECT_EQ_HEX(got, want, context)                                                                  \
    do {                                                                                                   \
        const uint64_t got_ = static_cast<uint64_t>(got);                                                  \
        const uint64_t want_ = static_cast<uint64_t>(want);                                                \
        if (got_ != want_) {                                                                               \
            char msg_[256];                                                                                \
            std::snprintf(msg_, sizeof msg_, "%s: got 0x%" PRIX64 ", want 0x%" PRIX64 " (%s)", #got, got_, \
                          want_, std::string(context).c_str());                                            \
            check::fail(__FILE__, __LINE__, msg_);                                                         \
        }                                                                                                  \
    } while (0)
