#include "quillseq/frame/function.h"

#include <cstddef>

namespace quillseq {

namespace {

function_object* as_function(PyObject* self) noexcept { return reinterpret_cast<function_object*>(self); }

// A field that the collector's clear may have emptied reads as None.
PyObject* new_ref_or_none(PyObject* field) noexcept { return Py_NewRef(field != nullptr ? field : Py_None); }

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    auto meth = reinterpret_cast<_PyCFunctionFastWithKeywords>(
        reinterpret_cast<void (*)(void)>(as_function(self)->def->ml_meth));
    return meth(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    function_object* f = as_function(self);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->name);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    return 0;
}

// Breaks reference cycles. Only what can take part in one is dropped, and the
// object stays safe to use: a finaliser run by the same collection can still
// reach it through a weak reference. As for Python functions, the names become
// empty strings (a str subclass can hold references), the module, globals,
// docstring, dictionary and annotations read as None or afresh, and the code
// object (built by the module, part of no cycle) stays.
int function_clear(PyObject* self) noexcept {
    function_object* f = as_function(self);
    // The empty string is the interpreter's singleton: this cannot fail, so
    // the names are never null.
    Py_XSETREF(f->qualname, PyUnicode_New(0, 0));
    Py_XSETREF(f->name, PyUnicode_New(0, 0));
    Py_CLEAR(f->module);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_object* f = as_function(self);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->name);
    Py_XDECREF(f->module);
    Py_XDECREF(f->globals);
    Py_XDECREF(f->code);
    Py_XDECREF(f->doc);
    Py_XDECREF(f->dict);
    Py_XDECREF(f->annotations);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Looked up on an instance it gives a bound method, on the class itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Pickle and copy then treat the function as a global found by name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

PyObject* get_name(PyObject* self, void*) noexcept {
    function_object* f = as_function(self);
    if (f->name == nullptr) {
        f->name = PyUnicode_InternFromString(f->def->ml_name);
        if (f->name == nullptr) return nullptr;
    }
    return Py_NewRef(f->name);
}

int set_str(PyObject*& slot, PyObject* value, const char* message) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(as_function(self)->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_str(as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

// __module__ and __doc__ take any object; deleting one sets it to None.
int set_any(PyObject*& slot, PyObject* value) noexcept {
    Py_XSETREF(slot, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* get_module(PyObject* self, void*) noexcept { return new_ref_or_none(as_function(self)->module); }

int set_module(PyObject* self, PyObject* value, void*) noexcept {
    return set_any(as_function(self)->module, value);
}

PyObject* get_doc(PyObject* self, void*) noexcept {
    function_object* f = as_function(self);
    if (f->doc == nullptr) {
        f->doc = f->def->ml_doc != nullptr ? PyUnicode_FromString(f->def->ml_doc) : Py_NewRef(Py_None);
        if (f->doc == nullptr) return nullptr;
    }
    return Py_NewRef(f->doc);
}

int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    return set_any(as_function(self)->doc, value);
}

int set_dict(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(as_function(self)->dict, Py_NewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
    function_object* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

// As for Python functions: a dict, or None (or deletion) for a fresh one.
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_code(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->code); }

PyObject* get_globals(PyObject* self, void*) noexcept { return new_ref_or_none(as_function(self)->globals); }

PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, set_dict, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_function_type() noexcept {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);  // static: never freed; PyType_Ready fills ob_type
    t.tp_name = "tarnvale.quillseq.function";
    t.tp_basicsize = sizeof(function_object);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(function_object, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(function_object, weakreflist);
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(function_object, dict);
    return t;
}

}  // namespace

PyTypeObject function_type = make_function_type();

PyObject* function_new(PyMethodDef* def, PyObject* qualname, PyObject* module, PyObject* globals,
                       PyObject* code) noexcept {
    function_object* f = PyObject_GC_New(function_object, &function_type);
    if (f == nullptr) return nullptr;
    f->vectorcall = function_vectorcall;
    f->def = def;
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module);
    f->globals = Py_NewRef(globals);
    f->code = Py_NewRef(code);
    f->name = nullptr;
    f->doc = nullptr;
    f->dict = nullptr;
    f->annotations = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace quillseq
