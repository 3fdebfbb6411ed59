// The array.array header trick: a large decode() result is an empty
// array('i') given its block of items directly, on the versions whose array
// object was read and measured (see array_header.h).
#include "arrays/array_header.h"

#include "arrays/arrays.h"
#include "arrays/buffers.h"
#include "python/handle.h"

namespace tarnvale::arrays {

using py::ref;

namespace {

// The leading fields of an array.array on CPython 3.11 to 3.13: the items
// are one PyMem block of `allocated` items, freed by the array's dealloc.
struct array_header {
    PyObject_VAR_HEAD char* items;
    Py_ssize_t allocated;
};

}  // namespace

// The versions whose array object was read and measured: 3.11 to 3.13 (a
// test build may end the range earlier, to see a copied module refused).
#ifndef TARNVALE_ARRAY_HEADER_LAST_MINOR
#define TARNVALE_ARRAY_HEADER_LAST_MINOR 13
#endif
#if PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION >= 11 && PY_MINOR_VERSION <= TARNVALE_ARRAY_HEADER_LAST_MINOR
#define TARNVALE_ARRAY_HEADER 1
#endif

// A module that writes array_header (built for one of those versions) fails
// to import on any other version: a module copied from another version's
// build (a mis-tagged wheel, a reused build directory) would otherwise make
// arrays of the headers' layout there.
int check_running_version() noexcept {
#if defined(TARNVALE_ARRAY_HEADER)
    const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == 3 && minor >= 11 && minor <= TARNVALE_ARRAY_HEADER_LAST_MINOR) return 0;
    PyErr_Format(PyExc_ImportError,
                 "module 'tarnvale.arrays' built for Python %d.%d cannot make the array objects "
                 "of the running Python %d.%d: it must be rebuilt for the running interpreter",
                 PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor);
    return -1;
#else
    return 0;
#endif
}

// Checks array_header against arrays made by the array module itself: an
// empty one has no block, one of three items has its export's block and
// allocated 3. Only on the versions whose array object was read and
// measured; on any other, results keep being made by repeat.
int probe_array_header(module_state* st) noexcept {
    st->array_header_known = false;
#if defined(TARNVALE_ARRAY_HEADER)
    if (Py_TYPE(st->int32_template)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(array_header))) {
        return 0;
    }
    ref empty = ref::steal(st->repeat(st->zeros[0], 1));
    ref three = ref::steal(st->repeat(st->zeros[3], 1));
    if (!empty || !three) return -1;
    const auto* e = reinterpret_cast<const array_header*>(empty.get());
    const auto* t = reinterpret_cast<const array_header*>(three.get());
    buffer exported;
    if (!exported.get(three.get(), PyBUF_WRITABLE)) return -1;
    st->array_header_known = Py_SIZE(e) == 0 && e->items == nullptr && e->allocated == 0 && Py_SIZE(t) == 3 &&
                             t->allocated == 3 && t->items == exported.view().buf;
#endif
    return 0;
}

// The result of decode() without out=: a new array('i') of n items, and
// where its items are. One allocation at the final size. A small result is
// zeros[n] * 1 (one copy of n items). A large one is an empty array given a
// PyMem block of n items, as the array module allocates its own, where the
// header is known (array_header_known): repeating array('i', [0]) n times
// zero-fills the block first, 110 us of a 360 us decode of 10^6 values.
// Otherwise the repeat, still faster than array('i', bytes) by a copy. The
// items are uninitialised until the caller writes them, and nothing else
// holds the new array meanwhile: a caller that fails drops it unseen.
PyObject* new_int32_array(module_state* st, size_t n, char** items) noexcept {
    if (n > small_result && st->array_header_known) {
        if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(int32_t)) return PyErr_NoMemory();
        ref result = ref::steal(st->repeat(st->zeros[0], 1));
        if (!result) return nullptr;
        void* block = PyMem_Malloc(n * sizeof(int32_t));
        if (block == nullptr) return PyErr_NoMemory();
        auto* h = reinterpret_cast<array_header*>(result.get());
        h->items = static_cast<char*>(block);
        h->allocated = static_cast<Py_ssize_t>(n);
        Py_SET_SIZE(result.get(), static_cast<Py_ssize_t>(n));
        *items = h->items;
        return result.release();
    }
    ref result = ref::steal(n <= small_result ? st->repeat(st->zeros[n], 1)
                                              : st->repeat(st->int32_template, static_cast<Py_ssize_t>(n)));
    if (!result) return nullptr;
    buffer exported;
    if (!exported.get(result.get(), PyBUF_WRITABLE)) return nullptr;
    *items = static_cast<char*>(exported.view().buf);
    return result.release();
}

}  // namespace tarnvale::arrays
