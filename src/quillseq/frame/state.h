// Process-wide state: built once by the exec slot, read by every call.
#pragma once

#include <Python.h>

#include <cstdint>

namespace quillseq {

// Entry names of the traceback entries (code object name and qualname).
namespace entry {
inline constexpr const char encode[] = "tarnvale.quillseq.encode_sorted_integers";
inline constexpr const char decode[] = "tarnvale.quillseq.decode_sorted_integers";
inline constexpr const char delta_encode[] = "tarnvale.quillseq.delta_encode";
inline constexpr const char varint_decode[] = "tarnvale.quillseq.varint_decode";
inline constexpr const char init[] = "init tarnvale.quillseq";
}  // namespace entry

inline constexpr const char module_qualname[] = "tarnvale.quillseq";
inline constexpr const char source_path[] = "tarnvale/quillseq.cpp";

// The interpreter's cached small ints, -5 to 256: the decoder hands them out
// without a call into the interpreter.
inline constexpr int small_int_min = -5;
inline constexpr int small_int_max = 256;

// Raw pointers on purpose: these live for the rest of the process and are
// written only by the module's slots (and rebuilt after a failed exec slot).
struct module_state {
    int64_t first_interpreter_id = -1;

    PyObject* module = nullptr;   // set while the module is initialised
    PyObject* globals = nullptr;  // the module namespace
    PyObject* builtins = nullptr;

    // name table (interned)
    PyObject* str_sorted_list = nullptr;
    PyObject* str_encoded = nullptr;
    PyObject* str_encode_name = nullptr;
    PyObject* str_decode_name = nullptr;
    PyObject* str_module_name = nullptr;
    PyObject* str_ValueError = nullptr;
    PyObject* str_range = nullptr;
    PyObject* str_test = nullptr;
    // not interned
    PyObject* incomplete_varint_message = nullptr;
    PyObject* source_path = nullptr;

    PyObject* ValueError = nullptr;
    PyObject* incomplete_varint_args = nullptr;  // ("Incomplete varint encountered.",)
    PyObject* encoder_varnames = nullptr;        // ("sorted_list",)
    PyObject* decoder_varnames = nullptr;        // ("encoded",)
    PyObject* encoder_code = nullptr;
    PyObject* decoder_code = nullptr;

    PyObject* empty_tuple = nullptr;  // () for the calls that build the code objects

    PyObject* small_ints[small_int_max - small_int_min + 1] = {};
};

extern module_state state;

// Replaces *slot with the new reference `value` (which may be null).
inline void set_state(PyObject*& slot, PyObject* value) noexcept {
    PyObject* old = slot;
    slot = value;
    Py_XDECREF(old);
}

}  // namespace quillseq
