// The shared error setters (see errors.h).
#include "arrays/errors.h"

namespace tarnvale::arrays {

// Sets the pending Python exception for a failed array operation and returns nothing, so the
// caller must hold the GIL here and then return its own error value to the interpreter.
void set_incomplete() noexcept { PyErr_SetString(PyExc_ValueError, "Incomplete varint encountered."); }

void set_too_large(size_t offset) noexcept {
    PyErr_Format(PyExc_OverflowError,
                 "value too large to convert to int: the stored number at byte offset %zu is "
                 "2**31 or more",
                 offset);
}

void set_changed(const char* function) noexcept {
    PyErr_Format(PyExc_RuntimeError, "%s(): the buffer changed while it was being read", function);
}

}  // namespace tarnvale::arrays
