// Buffer exports and item formats for the arrays module.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tarnvale::arrays {

// Holds one buffer export from PyObject_GetBuffer and releases it on every
// exit. Empty until `get` succeeds.
class buffer {
public:
    buffer() noexcept = default;
    ~buffer() { release(); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

    // PyObject_GetBuffer(obj, flags); false with the exporter's error set.
    bool get(PyObject* obj, int flags) noexcept {
        release();
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
        held_ = true;
        return true;
    }
    void release() noexcept {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&view_);
        }
    }
    const Py_buffer& view() const noexcept { return view_; }
    bool held() const noexcept { return held_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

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

}  // namespace tarnvale::arrays
