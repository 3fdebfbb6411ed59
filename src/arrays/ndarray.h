// decode()'s out= for a numpy array, read from the array's header instead of
// through a buffer export.
//
// On a short stream numpy's export is most of a call (about 620 of the 1190
// instructions that decode(ten values, out=ndarray) took), because numpy
// builds and caches a format string for every export. The header of an
// ndarray (data, nd, dimensions, strides, descr, flags) and the first fields
// of its dtype (kind, type, byteorder, type_num) are numpy's documented C
// structures, the same in numpy 1 and 2; nothing here includes numpy or
// needs it installed.
//
// Only for calls that hold the GIL from this read to the last write into
// out: with no export, nothing else may run meanwhile (a resize would free
// the items). Any array that is not plainly a writable, aligned, contiguous,
// one-dimensional native int32 or int64 array of the exact ndarray type
// goes through the export, which gives numpy's own behaviour and our
// messages.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tarnvale::arrays {

struct module_state;

// Where decode() writes: first item, capacity in items, item size (4 or 8).
struct out_target {
    char* items;
    size_t capacity;
    Py_ssize_t item_size;
    bool aligned;
};

// Fills `target` from the header of `obj` if it is an ndarray that may be
// written without an export; false (and no exception) otherwise. The first
// ndarray seen is checked once against a real export of it; on any
// difference the header is never read again.
bool ndarray_out(module_state* st, PyObject* obj, out_target& target) noexcept;

}  // namespace tarnvale::arrays
