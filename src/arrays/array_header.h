// decode()'s result array('i') made without the zero fill of a repeat, by
// writing the leading fields of the array object (array_header.cpp). Only
// on the versions whose array object was read and measured; on any other,
// and whenever the check at import fails, results are made by repeat.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tarnvale::arrays {

struct module_state;

// ImportError when this build writes array headers and the running Python
// is not the version it was built for; 0 otherwise.
int check_running_version() noexcept;

// Sets st->array_header_known from arrays the array module made itself; -1
// with an exception set if making them failed.
int probe_array_header(module_state* st) noexcept;

// A new array('i') of n items, their address in *items (uninitialised until
// the caller writes them); null with an exception set.
PyObject* new_int32_array(module_state* st, size_t n, char** items) noexcept;

}  // namespace tarnvale::arrays
