// The module's function type: a C function that looks and behaves like a
// Python function (attributes, signature through __code__, binding as a
// method, pickling by name, vectorcall).
#pragma once

#include <Python.h>

namespace quillseq {

struct function_object {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyMethodDef* def;  // METH_FASTCALL | METH_KEYWORDS entry and docstring
    PyObject* qualname;
    PyObject* module;  // __module__
    PyObject* globals;
    PyObject* code;
    PyObject* name;  // these four are made on first access
    PyObject* doc;
    PyObject* dict;
    PyObject* annotations;
    PyObject* weakreflist;
};

extern PyTypeObject function_type;

// A new function object for `def`; the other arguments are borrowed.
PyObject* function_new(PyMethodDef* def, PyObject* qualname, PyObject* module, PyObject* globals,
                       PyObject* code) noexcept;

}  // namespace quillseq
