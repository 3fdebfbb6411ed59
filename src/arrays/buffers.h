// Buffer exports and item formats for the arrays module.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "python/buffer.h"

namespace tarnvale::arrays {

// The export holder, used by every file of this module.
using py::buffer;

// The integer item types a buffer may hold, by size and signedness.
enum class item_kind : uint8_t { i8, u8, i16, u16, i32, u32, i64, u64 };

struct item_type {
    item_kind kind;
    Py_ssize_t size;  // bytes per item
    bool is_signed;
};

// Reads a struct-module item format ("i", "<q", "=L", ...): one integer
// code b, B, h, H, i, I, l, L, q or Q, in native byte order, whose size is
// `itemsize`. A null format means unsigned bytes. False for anything else
// (floats, bools, several fields, big-endian, sizes that do not match).
bool parse_integer_format(const char* format, Py_ssize_t itemsize, item_type* out) noexcept;

// True when the memory ranges [a, a + a_size) and [b, b + b_size), as two
// buffer exports give them, share a byte. Every call that reads one buffer
// while it writes another asks this first, and on true reads a private copy:
// a write may otherwise land on input not yet read. (The same memory mapped
// at two addresses is two ranges here: an export cannot tell.)
inline bool overlaps(const void* a, size_t a_size, const void* b, size_t b_size) noexcept {
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return a_size != 0 && b_size != 0 && x < y + b_size && y < x + a_size;
}

// True for a buffer of single bytes (format null, "B", "b" or "c", with an
// optional native-order prefix).
bool is_byte_format(const char* format, Py_ssize_t itemsize) noexcept;

inline bool is_aligned(const void* p, size_t to) noexcept { return reinterpret_cast<uintptr_t>(p) % to == 0; }

// Items and stride of a one-dimensional export; an exporter may leave out
// strides (then contiguous) and even the shape.
inline size_t length_of(const Py_buffer& view) noexcept {
    if (view.shape != nullptr) return static_cast<size_t>(view.shape[0]);
    return view.itemsize > 0 ? static_cast<size_t>(view.len / view.itemsize) : 0;
}

inline Py_ssize_t stride_of(const Py_buffer& view) noexcept {
    return view.strides != nullptr ? view.strides[0] : view.itemsize;
}

inline const char* format_of(const Py_buffer& view) noexcept {
    return view.format != nullptr ? view.format : "B";
}

// Takes obj's export. An exporter that refuses with ValueError (numpy's
// datetime64 and timedelta64 arrays: "cannot include dtype 'M' in a buffer")
// has a buffer this module refuses: TypeError "<function>() argument<name>
// must be <accepted>; got <type> whose buffer export failed: <its message>",
// the exporter's error as __cause__. Other errors (BufferError, MemoryError)
// pass as they are.
bool export_of(PyObject* obj, const char* function, const char* name, const char* accepted,
               buffer& exported) noexcept;

}  // namespace tarnvale::arrays
