// Conversion of any Python object to a signed 32-bit value.
#pragma once

#include <Python.h>

#include <cstdint>

namespace quillseq {

static_assert(PyLong_SHIFT == 30, "the int fast path reads 30-bit digits");

// The value of an int (exact or subclass) that fits in 32 bits, read straight
// from its digits; false when it does not fit.
inline bool long_digits_int32(PyObject* o, int32_t* out) noexcept {
    const Py_ssize_t size = Py_SIZE(o);
    const digit* d = reinterpret_cast<PyLongObject*>(o)->ob_digit;
    int64_t v;
    if (size == 1) [[likely]] {
        v = d[0];
    } else if (size == 0) {
        v = 0;
    } else if (size == -1) {
        v = -static_cast<int64_t>(d[0]);
    } else if (size == 2 || size == -2) {
        v = static_cast<int64_t>(d[0]) | static_cast<int64_t>(d[1]) << PyLong_SHIFT;
        if (size < 0) v = -v;
        if (v < INT32_MIN || v > INT32_MAX) return false;
    } else {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// The value of an exact `int` that fits in 32 bits; false for any other
// object or value (then as_int32 decides). No method is called and nothing is
// allocated, so this is free of side effects and may be repeated at will.
inline bool exact_int32(PyObject* o, int32_t* out) noexcept {
    return PyLong_CheckExact(o) && long_digits_int32(o, out);
}

// Converts `o` (borrowed): an `int` or subclass by its value, anything else
// through its type's nb_int. Returns -1 with an exception set on failure; -1
// is also a valid value, so callers check PyErr_Occurred().
int32_t as_int32(PyObject* o) noexcept;

}  // namespace quillseq
