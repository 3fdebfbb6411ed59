// Whole-stream kernels over raw buffers: count, scan, decode with the running
// sum, encode from the differences.
//
// The layout is the one of varint.h: the stored numbers are the first value's
// difference from a start value (0 for a whole stream), then each difference
// from the predecessor, all in 32-bit wrap-around, each as a varint. Every
// function here has a portable scalar implementation and, on x86-64, SIMD
// ones; which one runs is chosen once from the running CPU (or forced by
// select_path) and reached through one indirect call per call, never per value.
//
// All functions are noexcept, read and write only inside the ranges they are
// given, and share no mutable state but the path choice, so any number of
// threads may call them at once.
//
// Plain C++: nothing here knows Python, and nothing here includes either
// extension module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnvale::core {

inline constexpr size_t npos = static_cast<size_t>(-1);

// Number of stored numbers in data[0, size): the bytes with bit 7 clear.
// (A stream ends inside a varint iff size != 0 and its last byte has bit 7
// set; varint.h's ends_inside_varint() tells.)
size_t count(const uint8_t* data, size_t size) noexcept;

// count() plus the byte offset of the first varint whose number is 2^31 or
// more (npos if none). Meant for a stream that does not end inside a varint;
// an unfinished last varint is neither counted nor looked at.
struct scan_result {
    size_t count;
    size_t first_too_large;
};
scan_result scan(const uint8_t* data, size_t size) noexcept;

// Decodes a stream that does not end inside a varint (an unfinished last
// varint is ignored). out[i] = start + n_0 + ... + n_i in 32-bit wrap-around,
// for every stored number n_i; `out` has room for count(data, size) items.
// Stops at the first stored number of 2^31 or more: returns its index i
// (out[0, i) written, later items untouched) and sets *too_large_offset to
// its byte offset; otherwise returns the count and leaves *too_large_offset
// alone. Varints longer than 5 bytes read as the list module reads them: bits
// from bit 32 on are dropped, and a varint ends at its first byte with bit 7
// clear.
size_t decode(const uint8_t* data, size_t size, int32_t start, int32_t* out,
              size_t* too_large_offset) noexcept;
// The same, the values sign-extended from 32 bits.
size_t decode(const uint8_t* data, size_t size, int32_t start, int64_t* out,
              size_t* too_large_offset) noexcept;

// The stored numbers of values[0, n) after `prev` are values[0] - prev,
// values[1] - values[0], ... in 32-bit wrap-around, each as its shortest
// varint. encoded_size is the length of that stream.
size_t encoded_size(const int32_t* values, size_t n, int32_t prev) noexcept;
// Writes exactly encoded_size(values, n, prev) bytes at out; returns the end.
uint8_t* encode(const int32_t* values, size_t n, int32_t prev, uint8_t* out) noexcept;

// The paths: each is one implementation of every kernel above (a table of
// them, core/kernels.h) with its name (such as "avx2": the value of
// TARNVALE_SIMD that forces it) and its test of the running CPU. The kernels
// in use are those of one path, picked once (at the first call, or by
// select_path()) from the running CPU.
struct simd_path;
// Every path built in, best first; the last is "scalar", which every CPU runs.
std::span<const simd_path* const> all_paths() noexcept;
// The path of that name, or null.
const simd_path* find_path(std::string_view name) noexcept;
// Its name; "unknown" for null.
const char* path_name(const simd_path*) noexcept;
// Whether the running CPU (and this build) can run `path`; false for null.
bool path_supported(const simd_path*) noexcept;
// The first path of all_paths() the running CPU supports.
const simd_path* best_path() noexcept;
const simd_path* active_path() noexcept;
// Forces a path (for tests and benchmarks); returns false and changes nothing
// if the CPU lacks it. Not synchronised with concurrent calls of the kernels
// above: call it before use.
bool select_path(const simd_path*) noexcept;

}  // namespace tarnvale::core
