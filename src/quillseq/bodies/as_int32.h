// Conversion of any Python object to a signed 32-bit value.
#pragma once

#include <Python.h>

#include <cstdint>

#include "quillseq/bodies/int_layout.h"

namespace quillseq {

// The value of an exact `int` that fits in 32 bits; false for any other
// object or value (then as_int32 decides). No method is called and nothing is
// allocated, so this is free of side effects and may be repeated at will.
inline bool exact_int32(PyObject* o, int32_t* out) noexcept {
    return PyLong_CheckExact(o) && int_layout::read_int32(o, out);
}

// Converts `o` (borrowed): an `int` or subclass by its value, anything else
// through its type's nb_int. Returns -1 with an exception set on failure; -1
// is also a valid value, so callers check PyErr_Occurred().
int32_t as_int32(PyObject* o) noexcept;

}  // namespace quillseq
