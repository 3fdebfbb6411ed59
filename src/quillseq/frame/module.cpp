// The module: definition, create and exec slots, and the two public
// functions' method definitions and call frames.
#include <Python.h>

#include <cstdio>

#include "quillseq/bodies/bodies.h"
#include "quillseq/bodies/int_layout.h"
#include "quillseq/frame/binder.h"
#include "quillseq/frame/function.h"
#include "python/handle.h"
#include "quillseq/frame/lines.h"
#include "quillseq/frame/state.h"
#include "quillseq/frame/traceback.h"

#ifndef QUILLSEQ_BUILD_MAJOR
#define QUILLSEQ_BUILD_MAJOR PY_MAJOR_VERSION
#define QUILLSEQ_BUILD_MINOR PY_MINOR_VERSION
#endif

namespace quillseq {

using tarnvale::py::ref;

namespace {

// ---------------------------------------------------------------------------
// The public functions

constexpr const char encode_doc[] =
    "\n"
    "    Encodes a sorted list of integers using delta encoding and varint encoding.\n"
    "\n"
    "    Args:\n"
    "        sorted_list: A sorted list of unique positive integers.\n"
    "\n"
    "    Returns:\n"
    "        A bytes object representing the encoded list.\n"
    "    ";

constexpr const char decode_doc[] =
    "\n"
    "    Decodes a bytes object that was encoded using delta+varint encoding back into\n"
    "    a sorted list of integers.\n"
    "\n"
    "    Args:\n"
    "        encoded: The byte string representing the delta+varint encoded integers.\n"
    "\n"
    "    Returns:\n"
    "        The decoded sorted list of integers.\n"
    "    ";

const signature encode_signature = {
    "encode_sorted_integers", "sorted_list", &state.str_sorted_list, &PyList_Type, entry::encode,
    line::encode_head,
};

const signature decode_signature = {
    "decode_sorted_integers", "encoded", &state.str_encoded, &PyBytes_Type, entry::decode, line::decode_head,
};

// A call: bind the one argument, run the body, and on the body's failure
// add the entry for the call itself at the function's head line.
//
// The calling convention lends the argument for the whole call, but a caller
// that breaks it (a functools.partial whose state an element's __int__
// replaces mid-call) would free the list under the encoder. The body holds a
// reference of its own: one increment and one decrement a call.
template <const signature& sig, PyObject* (*body)(PyObject*) noexcept>
PyObject* call_frame(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* arg = bind(sig, args, nargs, kwnames);
    if (arg == nullptr) return nullptr;
    Py_INCREF(arg);
    PyObject* result = body(arg);
    Py_DECREF(arg);
    if (result == nullptr) add_traceback_entry(sig.entry_name, sig.head_line);
    return result;
}

PyMethodDef encode_def = {
    "encode_sorted_integers",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)(void)>(call_frame<encode_signature, encode_sorted_integers_body>)),
    METH_FASTCALL | METH_KEYWORDS,
    encode_doc,
};

PyMethodDef decode_def = {
    "decode_sorted_integers",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)(void)>(call_frame<decode_signature, decode_sorted_integers_body>)),
    METH_FASTCALL | METH_KEYWORDS,
    decode_doc,
};

// ---------------------------------------------------------------------------
// Create slot

// Copies spec.<from> to module.<to>; a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to, bool copy_none) {
    ref value = ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (value.get() == Py_None && !copy_none) return 0;
    return PyObject_SetAttrString(module, to, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (state.first_interpreter_id == -1) {
        state.first_interpreter_id = id;
        if (id == -1) return nullptr;
    } else if (id != state.first_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A second import in the same interpreter gets the same module back.
    if (state.module != nullptr) return Py_NewRef(state.module);

    ref name = ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    ref module = ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (copy_spec_attribute(spec, module.get(), "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, module.get(), "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, module.get(), "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", false) < 0) {
        return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Exec slot

// Sets `slot` to the new reference `value`; false (error set) when null.
bool keep(PyObject*& slot, PyObject* value) noexcept {
    set_state(slot, value);
    return value != nullptr;
}

bool keep_interned(PyObject*& slot, const char* text) noexcept {
    if (!keep(slot, PyUnicode_InternFromString(text))) return false;
    return PyObject_Hash(slot) != -1;
}

bool keep_plain(PyObject*& slot, const char* text) noexcept {
    if (!keep(slot, PyUnicode_FromString(text))) return false;
    return PyObject_Hash(slot) != -1;
}

bool build_name_table() noexcept {
    return keep_interned(state.str_sorted_list, "sorted_list") &&
           keep_interned(state.str_encoded, "encoded") &&
           keep_interned(state.str_encode_name, "encode_sorted_integers") &&
           keep_interned(state.str_decode_name, "decode_sorted_integers") &&
           keep_interned(state.str_module_name, module_qualname) &&
           keep_interned(state.str_ValueError, "ValueError") && keep_interned(state.str_range, "range") &&
           keep_interned(state.str_test, "__test__") &&
           keep_plain(state.incomplete_varint_message, "Incomplete varint encountered.") &&
           keep_plain(state.source_path, source_path);
}

// builtins.<name>, new reference; NameError if missing.
PyObject* builtin(PyObject* name) noexcept {
    PyObject* value = PyObject_GetAttr(state.builtins, name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return value;
}

// The function's code object: the interpreter's own empty code (a body that
// raises at once, so running the code object as a Python function raises
// instead of running past the end of an empty bytecode), given the function's
// argument count, locals, variable names, flags, names and file. Bytecode,
// line table, exception table and stack size stay those of that body.
PyObject* new_code(PyObject* varnames, PyObject* name, int first_line) noexcept {
    ref body = ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_path, "", first_line)));
    if (!body) return nullptr;
    ref replace = ref::steal(PyObject_GetAttrString(body.get(), "replace"));
    if (!replace) return nullptr;
    ref fields =
        ref::steal(Py_BuildValue("{s:i,s:i,s:O,s:i,s:O,s:O,s:O}", "co_argcount", 1, "co_nlocals", 1,
                                 "co_varnames", varnames, "co_flags", CO_OPTIMIZED | CO_NEWLOCALS, "co_name",
                                 name, "co_qualname", name, "co_filename", state.source_path));
    if (!fields) return nullptr;
    return PyObject_Call(replace.get(), state.empty_tuple, fields.get());
}

bool add_function(PyMethodDef* def, PyObject* name, PyObject* code) noexcept {
    ref function = ref::steal(function_new(def, name, state.str_module_name, state.globals, code));
    return function && PyDict_SetItem(state.globals, name, function.get()) == 0;
}

bool warn_of_version() noexcept {
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == QUILLSEQ_BUILD_MAJOR && minor == QUILLSEQ_BUILD_MINOR) return true;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  QUILLSEQ_BUILD_MAJOR, QUILLSEQ_BUILD_MINOR, module_qualname, "does not match", major,
                  minor);
    return PyErr_WarnEx(nullptr, message, 1) == 0;
}

// After the warning (which fails the import itself when warnings are errors),
// a module whose ints are not those of the running version fails to import.
bool check_version() noexcept {
    if (!warn_of_version()) return false;
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (int_layout::serves_version(major, minor)) return true;
    PyErr_Format(PyExc_ImportError,
                 "module '%s' built for Python %d.%d cannot read or make the ints of the running "
                 "Python %d.%d: it must be rebuilt for the running interpreter",
                 module_qualname, PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor);
    return false;
}

// CPython 3.13.0's PyDict_SetDefaultRef, which PyType_Ready fills a type's
// dict with, reports success when growing the dict fails and leaves an entry
// that is not an object, so the next insertion crashes. On 3.13 the function
// type's dict is made large enough beforehand that filling it never grows it
// (it ends with about 20 entries: slot wrappers, members, getsets).
bool ready_function_type() noexcept {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
    if (function_type.tp_dict == nullptr) {
        function_type.tp_dict = _PyDict_NewPresized(64);
        if (function_type.tp_dict == nullptr) return false;
    }
#endif
    return PyType_Ready(&function_type) == 0;
}

// Steps that fail with a traceback entry, once the name table exists.
int exec_late() noexcept {
    int at = line::init_other;
    auto fail = [&at]() {
        add_traceback_entry(entry::init, at);
        return -1;
    };

    PyObject* modules = PyImport_GetModuleDict();
    const int known = PyDict_Contains(modules, state.str_module_name);
    if (known < 0) return fail();
    if (known == 0 && PyDict_SetItem(modules, state.str_module_name, state.module) < 0) return fail();

    if (!keep(state.ValueError, builtin(state.str_ValueError))) return fail();
    ref range = ref::steal(builtin(state.str_range));
    if (!range) return fail();

    if (!keep(state.incomplete_varint_args, PyTuple_Pack(1, state.incomplete_varint_message)) ||
        !keep(state.encoder_varnames, PyTuple_Pack(1, state.str_sorted_list)) ||
        !keep(state.decoder_varnames, PyTuple_Pack(1, state.str_encoded)) ||
        !keep(state.encoder_code,
              new_code(state.encoder_varnames, state.str_encode_name, line::encode_head)) ||
        !keep(state.decoder_code,
              new_code(state.decoder_varnames, state.str_decode_name, line::decode_head))) {
        return fail();
    }
    for (int v = small_int_min; v <= small_int_max; ++v) {
        if (!keep(state.small_ints[v - small_int_min], PyLong_FromLong(v))) return fail();
    }

    at = line::init_encoder;
    if (!add_function(&encode_def, state.str_encode_name, state.encoder_code)) return fail();
    at = line::init_decoder;
    if (!add_function(&decode_def, state.str_decode_name, state.decoder_code)) return fail();
    at = line::init_other;

    ref test = ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(state.globals, state.str_test, test.get()) < 0) return fail();
    return 0;
}

int exec_steps(PyObject* module) noexcept {
    if (!keep(state.module, Py_NewRef(module))) return -1;
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) return -1;
    set_state(state.globals, Py_NewRef(globals));

    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    if (builtins == nullptr) return -1;
    set_state(state.builtins, Py_NewRef(builtins));
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return -1;

    if (!check_version()) return -1;

    if (!keep(state.empty_tuple, PyTuple_New(0))) return -1;
    if (!ready_function_type()) return -1;
    if (!build_name_table()) return -1;
    return exec_late();
}

int module_exec(PyObject* module) {
    if (state.module != nullptr) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'quillseq' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    if (exec_steps(module) < 0) {
        // A later import starts over.
        set_state(state.module, nullptr);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // All state is process-wide and bound to the first interpreter (see
    // module_create), so say so: 3.12+ then refuses the module in every
    // sub-interpreter that checks its extensions, shared GIL or own,
    // before the create slot runs. Legacy sub-interpreters do not check;
    // they still reach module_create's own refusal.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quillseq",      // m_name
    nullptr,         // m_doc: the module has no docstring
    0,               // m_size: all state is process-wide
    module_methods,  // the functions are placed by the exec slot
    module_slots,
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free: nothing is torn down
};

}  // namespace

}  // namespace quillseq

PyMODINIT_FUNC PyInit_quillseq(void) { return PyModuleDef_Init(&quillseq::module_def); }
