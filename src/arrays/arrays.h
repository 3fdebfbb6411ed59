// The arrays module: what its frame (module.cpp) and its bodies (codec.cpp) share.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarnvale::arrays {

// Per-module state, built by the exec slot. Raw pointers released in one
// place, the module's clear slot.
struct module_state {
    PyObject* array_type;      // array.array
    PyObject* int32_template;  // array('i', [0]): repeated to make a result
    ssizeargfunc repeat;       // array's sq_repeat, called without the generic dispatch
    PyObject* str_start;
    PyObject* str_out;
};

// Inputs at or above these sizes run with the GIL released (measured by
// bench/bench_arrays.py --gil: below them the release costs more than other
// threads gain).
inline constexpr size_t nogil_stream_bytes = 16 * 1024;
inline constexpr size_t nogil_values = 8 * 1024;

// The bodies: arguments already bound, `start` in range. New reference or
// null with an exception set.
PyObject* encode_body(module_state* st, PyObject* values, int32_t start) noexcept;
PyObject* decode_body(module_state* st, PyObject* data, int32_t start, PyObject* out) noexcept;
PyObject* count_body(module_state* st, PyObject* data) noexcept;

}  // namespace tarnvale::arrays
