#include "quillseq/frame/traceback.h"

#include <Python.h>
#include <frameobject.h>

#include <cstring>

#include "python/handle.h"
#include "quillseq/frame/state.h"

namespace quillseq {

using tarnvale::py::ref;

namespace {

// Code objects of the entries, made on first use. There are only a few
// (name, line) pairs, all fixed, so a small table with a linear scan will do;
// failures in a loop (callers that catch OverflowError, say) then cost no
// code object each.
struct cached_code {
    const char* name;
    int line;
    PyObject* code;
};
constexpr int kCacheSize = 32;
cached_code code_cache[kCacheSize];
int code_cache_used = 0;

// New reference to the code object for (name, line), or null with an error.
PyObject* entry_code(const char* name, int line) {
    for (int i = 0; i < code_cache_used; ++i) {
        if (code_cache[i].line == line && std::strcmp(code_cache[i].name, name) == 0) {
            return Py_NewRef(code_cache[i].code);
        }
    }
    // PyCode_NewEmpty gives a code object whose one instruction maps to
    // `line`; a frame of it reports that line and traceback.extract_tb can
    // read its position (a code object with empty bytecode could not).
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_path, name, line));
    if (code != nullptr && code_cache_used < kCacheSize) {
        code_cache[code_cache_used++] = {name, line, Py_NewRef(code)};
    }
    return code;
}

}  // namespace

void add_traceback_entry(const char* name, int line) noexcept {
    PyObject *type, *value, *tb;
    // No Python code may run with an exception set.
    PyErr_Fetch(&type, &value, &tb);

    ref code = ref::steal(entry_code(name, line));
    ref frame;
    if (code && state.globals != nullptr) {
        frame = ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), state.globals, nullptr)));
    }
    if (!frame) {
        // The entry is lost, the caller's exception is not.
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }

    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

}  // namespace quillseq
