// The AVX-512 path (F, BW, DQ, VL, on top of everything the avx2 path
// needs). Its stream kernels are the avx2 ones: a varint stream is decoded
// 64 bytes at a time there already, and wider registers measured no gain on
// the decode's byte shuffles. Its set kernels are its own
// (setops_avx512.cpp).
//
// The CPU test asks cpuid for the instruction sets and XCR0 for the
// operating system's saving of the opmask and upper ZMM state: a CPU with
// AVX-512 under a kernel that does not save those registers must not run it.
#include "core/kernels.h"
#include "core/setops_kernels.h"

#if defined(__x86_64__)

#include <cpuid.h>

namespace tarnvale::core::detail {
namespace {

// XCR0 bits: SSE and AVX state (1, 2), opmask, ZMM0-15 upper halves,
// ZMM16-31 (5, 6, 7).
constexpr uint64_t kZmmState = 0xE6;

uint64_t xcr0() noexcept {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
}

bool avx512_runs() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    if (!(ecx & bit_OSXSAVE)) return false;  // xgetbv itself needs it
    if ((xcr0() & kZmmState) != kZmmState) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const unsigned needed = bit_AVX512F | bit_AVX512DQ | bit_AVX512BW | bit_AVX512VL;
    return (ebx & needed) == needed && avx2_cpu_runs();
}

}  // namespace

extern const simd_path avx512_path = {
    .name = "avx512",
    .cpu_runs = avx512_runs,
    .count = avx2_count,
    .scan = avx2_scan,
    .decode32 = avx2_decode32,
    .decode64 = avx2_decode64,
    .encoded_size = avx2_encoded_size,
    .encode = avx2_encode,
    .sets = &avx512_set_kernels,
};

}  // namespace tarnvale::core::detail

#else

namespace tarnvale::core::detail {

// Known by name on every machine; no CPU but an x86-64 one runs it.
extern const simd_path avx512_path = absent_path("avx512");

}  // namespace tarnvale::core::detail

#endif  // __x86_64__
