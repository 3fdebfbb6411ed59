// The arrays module: what its frame (module.cpp) and its bodies (decode.cpp,
// encode.cpp) share.
#pragma once

#include <Python.h>

#include <cstdint>

namespace tarnvale::arrays {

// Results of up to this many items are copied from a template of their own
// length (module_state::zeros).
inline constexpr size_t small_result = 64;

// Per-module state, built by the exec slot. Raw pointers released in one
// place, the module's clear slot.
struct module_state {
    PyObject* array_type;      // array.array
    PyObject* int32_template;  // array('i', [0]): repeated to make a result
    // zeros[k] = array('i', [0] * k): a result of k items is zeros[k] * 1,
    // one copy of k items where the repeat of the single item copies log2(k)
    // times (on ten values 810 instructions a decode instead of 910).
    PyObject* zeros[small_result + 1];
    ssizeargfunc repeat;  // array's sq_repeat, called without the generic dispatch
    // True when array.array's items are where array_header.cpp says (checked
    // at import, on the versions measured): a large result then gets its block
    // directly, without the zero fill of a repeat.
    bool array_header_known;
    PyObject* str_start;
    PyObject* str_out;
    PyObject* str_as_stream;
    // numpy's ndarray once an out= of it has been checked (ndarray.h), or
    // null; refused: its header did not match its export, never read again.
    PyTypeObject* ndarray_type;
    bool ndarray_refused;
};

// Inputs at or above these sizes run with the GIL released. Measured on the
// development machine: a release and re-acquire costs about 15 ns when no
// other thread wants the GIL (count() of 16 KiB: 245 ns without, 259 with),
// and about one switch interval when another Python thread is busy (decode
// of 16 KiB: 6 us per call without, 1.3 ms with), as for every call that
// releases it. 16 KiB of stream (about 4 us of decoding) or 8192 values
// keep small calls from that wait and let large ones run in parallel.
inline constexpr size_t nogil_stream_bytes = 16 * 1024;
inline constexpr size_t nogil_values = 8 * 1024;

// The bodies: arguments already bound, `start` in range. New reference or
// null with an exception set.
PyObject* encode_body(module_state* st, PyObject* values, int32_t start) noexcept;
PyObject* decode_body(module_state* st, PyObject* data, int32_t start, PyObject* out) noexcept;
PyObject* count_body(module_state* st, PyObject* data) noexcept;

// The set operations (setops.cpp) and what they give back.
enum class set_op { intersect, unite, subtract };
enum class result_form { array, out, stream, count };
// inputs[0, n), n >= 1, unbound yet; `out` only for result_form::out.
// `function` names the caller in messages.
PyObject* setop_body(module_state* st, set_op op, const char* function, PyObject* const* inputs, size_t n,
                     result_form form, PyObject* out) noexcept;

}  // namespace tarnvale::arrays
