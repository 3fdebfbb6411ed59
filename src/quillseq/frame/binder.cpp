/*
 * Settles the calls that the inline bind passes on: it finds the single argument or raises the
 * TypeError that explains the refusal. bind_slow first picks the argument by position or keyword,
 * then has keywords_ok check the names, and tests the type last, so a bad keyword is reported
 * before a wrong type.
 */
#include "quillseq/frame/binder.h"

#include "quillseq/frame/traceback.h"

namespace quillseq {

namespace {

// The exception must already be set. The null result lets callers return it directly as their own
// failure.
PyObject* fail(const signature& sig) noexcept {
    add_traceback_entry(sig.entry_name, sig.head_line);
    return nullptr;
}

PyObject* arity_error(const signature& sig, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.function_name, "exactly", static_cast<Py_ssize_t>(1), "", given);
    return fail(sig);
}

// The str check must come before PyUnicode_Compare, which raises an exception for anything else.
bool is_parameter(PyObject* key, PyObject* parameter) noexcept {
    return key == parameter || (PyUnicode_Check(key) && PyUnicode_Compare(key, parameter) == 0);
}

// Examines the keywords in order; the first that is not acceptable decides
// the error (false, with the call's entry added). The parameter's own name is
// acceptable only when `parameter_allowed` (no positional argument took its
// place).
bool keywords_ok(const signature& sig, PyObject* kwnames, bool parameter_allowed) noexcept {
    PyObject* parameter = *sig.parameter;
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.function_name);
            fail(sig);
            return false;
        }
        if (is_parameter(key, parameter)) {
            if (parameter_allowed) continue;
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.function_name, key);
            fail(sig);
            return false;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function_name, key);
        fail(sig);
        return false;
    }
    return true;
}

}  // namespace

PyObject* bind_slow(const signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    PyObject* arg = nullptr;
    if (kwnames == nullptr) {
        if (nargs != 1) return arity_error(sig, nargs);
        arg = args[0];
    } else if (nargs == 1) {
        arg = args[0];
        // The position has filled the parameter, so one keyword of whatever name is an error here;
        // only an empty tuple passes.
        if (!keywords_ok(sig, kwnames, false)) return nullptr;
    } else if (nargs == 0) {
        // By identity first (the interpreter passes interned names), then by
        // string equality.
        PyObject* parameter = *sig.parameter;
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        // With no positional arguments, args holds just the keyword values, so args[i] belongs to
        // name i.
        for (Py_ssize_t i = 0; i < count && arg == nullptr; ++i) {
            if (PyTuple_GET_ITEM(kwnames, i) == parameter) arg = args[i];
        }
        for (Py_ssize_t i = 0; i < count && arg == nullptr; ++i) {
            if (is_parameter(PyTuple_GET_ITEM(kwnames, i), parameter)) arg = args[i];
        }
        // An unknown keyword alone ends here, reported as 0 given and not as an unexpected
        // keyword.
        if (arg == nullptr) return arity_error(sig, 0);
        // Finding the parameter is not enough: for a parameter x, the call f(x=1, y=2) has its
        // argument but must still fail on y.
        if (!keywords_ok(sig, kwnames, true)) return nullptr;
    } else {
        return arity_error(sig, nargs);
    }

    // The type is compared by identity, so an instance of a subclass is refused too.
    if (arg != Py_None && !Py_IS_TYPE(arg, sig.type)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     sig.parameter_name, sig.type->tp_name, Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    return arg;
}

}  // namespace quillseq
