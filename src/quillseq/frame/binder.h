// Argument binding of the two public functions: one parameter, given by
// position or keyword, of one exact type (or None).
#pragma once

#include <Python.h>

namespace quillseq {

struct signature {
    const char* function_name;  // in messages; fixed, whatever __name__ holds
    const char* parameter_name;
    PyObject** parameter;    // the same, interned, from the name table
    PyTypeObject* type;      // exact type required (None also passes)
    const char* entry_name;  // traceback entry of the call
    int head_line;
};

// The bound argument (borrowed), or null with an exception set. Arity and
// keyword errors carry the call's traceback entry; a wrong type carries none.
PyObject* bind_slow(const signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept;

inline PyObject* bind(const signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    if (kwnames == nullptr && nargs == 1) {
        PyObject* arg = args[0];
        if (Py_IS_TYPE(arg, sig.type) || arg == Py_None) return arg;
    }
    return bind_slow(sig, args, nargs, kwnames);
}

}  // namespace quillseq
