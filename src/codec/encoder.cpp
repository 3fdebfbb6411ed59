// encode_sorted_integers: a list of integers to the encoded stream.
//
// What callers can observe is fixed: every element is converted, in order,
// before any byte is written; element 0 is converted a second time after all
// the others (the stream starts with that second value, the first difference
// comes from the first); an element's __int__ may change the list, and the
// fetch rule below settles what is read then. The work itself is done the
// fast way: lists of exact ints, whose conversion has no side effects, are
// read straight from their digits in two passes (length, then bytes) into a
// result of the exact size; only other lists take the converting path.
#include <Python.h>

#include <algorithm>
#include <memory>

#include "codec/as_int32.h"
#include "codec/codec.h"
#include "codec/varint.h"
#include "module/handle.h"
#include "module/lines.h"
#include "module/state.h"
#include "module/traceback.h"

namespace quillseq {

namespace {

struct pymem_free {
    void operator()(void* p) const noexcept { PyMem_Free(p); }
};

PyObject* fail_in_delta_encode(int delta_encode_line) noexcept {
    add_traceback_entry(entry::delta_encode, delta_encode_line);
    add_traceback_entry(entry::encode, line::encode_delta_encode);
    return nullptr;
}

// A bytes object of exactly `length` bytes, to be filled by the caller.
PyObject* new_stream(size_t length) noexcept {
    PyObject* stream = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (stream == nullptr) add_traceback_entry(entry::encode, line::encode_result);
    return stream;
}

uint8_t* stream_bytes(PyObject* stream) noexcept {
    return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(stream));
}

// Element i of a list that an element's conversion may have changed: taken
// directly while i is inside the list, else by generic item access, which
// raises IndexError for a list that has become too short.
ref fetch_element(PyObject* list, Py_ssize_t i) noexcept {
    if (i < PyList_GET_SIZE(list)) return ref::borrow(PyList_GET_ITEM(list, i));
    ref key = ref::steal(PyLong_FromSsize_t(i));
    if (!key) return ref();
    return ref::steal(PyObject_GetItem(list, key.get()));
}

bool failed(int32_t value) noexcept { return value == -1 && PyErr_Occurred(); }

// Lists with an element that is not an exact int of 32 bits (or whose
// conversion fails): every conversion goes through as_int32, in the
// observable order, and the stored numbers are kept until the last one.
[[gnu::noinline]] PyObject* encode_converting(PyObject* list) noexcept {
    // Entry 0 is the element object itself; it is held across both of its
    // conversions, whatever the list does meanwhile.
    ref first = ref::borrow(PyList_GET_ITEM(list, 0));
    const int32_t first_value = as_int32(first.get());
    if (failed(first_value)) return fail_in_delta_encode(line::delta_encode_first);

    // Read once, after element 0's conversion: elements appended later are
    // not visited.
    const Py_ssize_t n = PyList_GET_SIZE(list);
    const size_t count = static_cast<size_t>(std::max<Py_ssize_t>(n, 1));
    std::unique_ptr<uint32_t[], pymem_free> numbers(
        static_cast<uint32_t*>(PyMem_Malloc(count * sizeof(uint32_t))));
    if (!numbers) {
        PyErr_NoMemory();
        return fail_in_delta_encode(line::delta_encode_alloc);
    }

    int32_t prev = first_value;
    for (Py_ssize_t i = 1; i < n; ++i) {
        // Held while its __int__ runs: the list may drop it meanwhile.
        ref element = fetch_element(list, i);
        if (!element) return fail_in_delta_encode(line::delta_encode_element);
        const int32_t value = as_int32(element.get());
        if (failed(value)) return fail_in_delta_encode(line::delta_encode_element);
        numbers[i] = codec::delta(value, prev);
        prev = value;
    }

    const int32_t again = as_int32(first.get());
    if (failed(again)) {
        add_traceback_entry(entry::encode, line::encode_convert_first);
        return nullptr;
    }
    numbers[0] = static_cast<uint32_t>(again);

    PyObject* stream = new_stream(codec::encoded_length(numbers.get(), count));
    if (stream == nullptr) return nullptr;
    codec::encode_numbers(stream_bytes(stream), numbers.get(), count);
    return stream;
}

}  // namespace

PyObject* encode_sorted_integers_body(PyObject* sorted_list) noexcept {
    if (sorted_list == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return fail_in_delta_encode(line::delta_encode_len);
    }
    PyObject* const* items = reinterpret_cast<PyListObject*>(sorted_list)->ob_item;
    const Py_ssize_t n = PyList_GET_SIZE(sorted_list);

    // Pass 1: the stream's length, if every element is an exact int of 32
    // bits. The first that is not sends the whole list down the converting
    // path; the elements read so far had no side effects, so starting over
    // is invisible.
    size_t length = 0;
    int32_t prev = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int32_t value;
        if (!exact_int32(items[i], &value)) return encode_converting(sorted_list);
        length += codec::varint_length(codec::delta(value, prev));
        prev = value;
    }

    PyObject* stream = new_stream(length);
    if (stream == nullptr) return nullptr;

    // Pass 2: the bytes. No Python code can have run since pass 1 (nothing
    // was called, and allocating a bytes object starts no collection), so
    // the list holds the same exact ints.
    uint8_t* out = stream_bytes(stream);
    prev = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int32_t value = 0;
        exact_int32(items[i], &value);
        out = codec::varint_write(out, codec::delta(value, prev));
        prev = value;
    }
    return stream;
}

}  // namespace quillseq
