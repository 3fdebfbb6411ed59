// decode()'s out= read from an ndarray's header (see ndarray.h).
#include "arrays/ndarray.h"

#include <cstring>

#include "arrays/arrays.h"
#include "arrays/buffers.h"
#include "python/handle.h"

namespace tarnvale::arrays {

using py::ref;

namespace {

// The leading fields of numpy's PyArray_Descr, the same in numpy 1 and 2.
struct dtype_header {
    PyObject_HEAD PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char flags;  // numpy 2: unused
    int type_num;
};

// The leading fields of numpy's PyArrayObject.
struct ndarray_header {
    PyObject_HEAD char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    dtype_header* descr;
    int flags;
};

// numpy's array flags and type numbers.
constexpr int c_contiguous = 0x0001;
constexpr int f_contiguous = 0x0002;
constexpr int owndata = 0x0004;
constexpr int aligned = 0x0100;
constexpr int writeable = 0x0400;
constexpr int required_flags = c_contiguous | aligned | writeable;
// Any other flag (writeback-if-copy, warn-on-write, ...) sends the array
// through the export, which knows what it means.
constexpr int plain_flags = c_contiguous | f_contiguous | owndata | aligned | writeable;

constexpr int npy_int = 5;
constexpr int npy_long = 7;
constexpr int npy_longlong = 9;

// Bytes per item of the signed integer dtypes out= takes; 0 for the rest.
Py_ssize_t item_size_of(const dtype_header* d) noexcept {
    if (d->kind != 'i') return 0;
    constexpr char native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
    if (d->byteorder != '=' && d->byteorder != native) return 0;
    switch (d->type_num) {
        case npy_int: return sizeof(int) == 4 ? 4 : 0;
        case npy_long: return sizeof(long) == 4 || sizeof(long) == 8 ? sizeof(long) : 0;
        case npy_longlong: return sizeof(long long) == 8 ? 8 : 0;
        default: return 0;
    }
}

// undecided: not numpy's ndarray, or the export needed to tell failed.
enum class probe { undecided, differs, matches };

// Whether obj is numpy's own ndarray (sys.modules['numpy'].ndarray; numpy
// is never imported here) and, if so, whether its header says what an
// export of it says.
probe probe_header(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    ref name = ref::steal(PyUnicode_FromString("numpy"));
    if (!name) return probe::undecided;
    ref numpy = ref::steal(PyImport_GetModule(name.get()));
    if (!numpy) return probe::undecided;
    ref ndarray = ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
    if (ndarray.get() != reinterpret_cast<PyObject*>(type)) return probe::undecided;

    if (type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(ndarray_header))) return probe::differs;
    const auto* h = reinterpret_cast<const ndarray_header*>(obj);
    if (h->descr == nullptr ||
        Py_TYPE(h->descr)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(dtype_header))) {
        return probe::differs;
    }
    buffer exported;
    if (!exported.get(obj, PyBUF_RECORDS_RO)) return probe::undecided;
    const Py_buffer& view = exported.view();
    if (view.buf != h->data || view.ndim != h->nd || view.readonly != ((h->flags & writeable) == 0)) {
        return probe::differs;
    }
    if (h->nd >= 1 && (view.shape == nullptr || view.strides == nullptr ||
                       view.shape[0] != h->dimensions[0] || view.strides[0] != h->strides[0])) {
        return probe::differs;
    }
    const Py_ssize_t size = item_size_of(h->descr);
    return size == 0 || size == view.itemsize ? probe::matches : probe::differs;
}

}  // namespace

bool ndarray_out(module_state* st, PyObject* obj, out_target& target) noexcept {
    if (Py_TYPE(obj) != st->ndarray_type) {
        if (st->ndarray_type != nullptr || st->ndarray_refused ||
            std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") != 0) {
            return false;
        }
        // The first of numpy's arrays: its header checked once against its
        // export. A probe that cannot tell (another type of that name, no
        // memory) decides nothing; its error is dropped, and the export
        // path that follows reports its own.
        if (PyErr_Occurred() != nullptr) return false;
        const probe found = probe_header(obj);
        PyErr_Clear();
        if (found != probe::matches) {
            if (found == probe::differs) st->ndarray_refused = true;
            return false;
        }
        Py_INCREF(Py_TYPE(obj));
        st->ndarray_type = Py_TYPE(obj);
    }
    const auto* h = reinterpret_cast<const ndarray_header*>(obj);
    if (h->nd != 1 || (h->flags & required_flags) != required_flags || (h->flags & ~plain_flags) != 0) {
        return false;
    }
    const Py_ssize_t size = item_size_of(h->descr);
    if (size == 0 || h->dimensions[0] < 0) return false;
    if (h->dimensions[0] > 1 && h->strides[0] != size) return false;
    target.items = h->data;
    target.capacity = static_cast<size_t>(h->dimensions[0]);
    target.item_size = size;
    target.aligned = is_aligned(h->data, static_cast<size_t>(size));
    return true;
}

}  // namespace tarnvale::arrays
