// The bodies' errors, kept out of line from their loops: the stream's own
// (decode and count) and the changed buffer, which encode raises too.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarnvale::arrays {

// ValueError "Incomplete varint encountered."
void set_incomplete() noexcept;

// OverflowError for a stored number of 2^31 or more at byte `offset`.
void set_too_large(size_t offset) noexcept;

// RuntimeError "<function>(): the buffer changed while it was being read".
void set_changed(const char* function) noexcept;

}  // namespace tarnvale::arrays
