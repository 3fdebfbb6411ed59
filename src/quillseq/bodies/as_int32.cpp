#include "quillseq/bodies/as_int32.h"

#include "python/handle.h"

namespace quillseq {

using tarnvale::py::ref;

// Which int-layout implementation this build has, readable from the shared
// object itself (`strings quillseq*.so | grep "int layout"`): the module's
// namespace stays as it is on every build.
extern const char int_layout_marker[];
[[gnu::used]] const char int_layout_marker[] = "tarnvale.quillseq int layout: " QUILLSEQ_INT_LAYOUT_NAME;

namespace {

// The value of the int `o` (exact or subclass), range-tested to 32 bits.
int32_t long_as_int32(PyObject* o) noexcept {
    int32_t v;
    if (int_layout::read_int32(o, &v)) return v;
    // Beyond 64 bits PyLong_AsLong raises its own OverflowError, which is
    // passed on unchanged.
    const long wide = PyLong_AsLong(o);
    if (wide == -1 && PyErr_Occurred()) return -1;
    if (wide < INT32_MIN || wide > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    return static_cast<int32_t>(wide);
}

}  // namespace

int32_t as_int32(PyObject* o) noexcept {
    // An int subclass goes by its stored value; its own __int__ is not called.
    if (PyLong_Check(o)) return long_as_int32(o);

    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    ref result = ref::steal(nb->nb_int(o));
    if (!result) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    PyObject* r = result.get();
    if (!PyLong_CheckExact(r)) {
        if (!PyLong_Check(r)) {
            PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                         Py_TYPE(r)->tp_name);
            return -1;
        }
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  "
                             "The ability to return an instance of a strict subclass of int "
                             "is deprecated, and may be removed in a future version of Python.",
                             Py_TYPE(r)->tp_name) < 0) {
            return -1;
        }
    }
    return long_as_int32(r);
}

}  // namespace quillseq
