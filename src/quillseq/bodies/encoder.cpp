// encode_sorted_integers: a list of integers to the encoded stream.
//
// What callers can observe is fixed: every element is converted, in order,
// before any byte is written; element 0 is converted a second time after all
// the others (the stream starts with that second value, the first difference
// comes from the first); an element's __int__ may change the list, and the
// fetch rule below settles what is read then. The work itself is done the
// fast way: lists of exact ints, whose conversion has no side effects, are
// read straight from their digits in one pass, with no object made per
// element; only other lists take the converting path.
#include <Python.h>

#include <algorithm>
#include <cstring>

#include "quillseq/bodies/as_int32.h"
#include "quillseq/bodies/bodies.h"
#include "core/varint.h"
#include "python/handle.h"
#include "python/pymem.h"
#include "quillseq/frame/lines.h"
#include "quillseq/frame/state.h"
#include "quillseq/frame/traceback.h"

namespace quillseq {

using tarnvale::py::pymem_array;
using tarnvale::py::ref;

namespace core = tarnvale::core;

namespace {

PyObject* fail_in_delta_encode(int delta_encode_line) noexcept {
    add_traceback_entry(entry::delta_encode, delta_encode_line);
    add_traceback_entry(entry::encode, line::encode_delta_encode);
    return nullptr;
}

// A bytes object of `length` bytes, copied from `data` or (null) to be filled.
PyObject* new_stream(const uint8_t* data, size_t length) noexcept {
    PyObject* stream =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(length));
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
    pymem_array<uint32_t> numbers(static_cast<uint32_t*>(PyMem_Malloc(count * sizeof(uint32_t))));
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
        numbers[i] = core::delta(value, prev);
        prev = value;
    }

    const int32_t again = as_int32(first.get());
    if (failed(again)) {
        add_traceback_entry(entry::encode, line::encode_convert_first);
        return nullptr;
    }
    numbers[0] = static_cast<uint32_t>(again);

    PyObject* stream = new_stream(nullptr, core::encoded_length(numbers.get(), count));
    if (stream == nullptr) return nullptr;
    core::encode_numbers(stream_bytes(stream), numbers.get(), count);
    return stream;
}

// ---------------------------------------------------------------------------
// Lists of exact ints

// Elements are encoded a block at a time: a block's varints fit in a fixed
// buffer, and the result's room is checked once a block, not once a varint.
constexpr Py_ssize_t kBlock = 512;
constexpr size_t kBlockBytes = kBlock * core::kMaxVarintBytes;
// How far ahead to fetch element objects: a sorted list of random ints has
// its objects all over the heap, and a miss costs far more than the varint.
constexpr Py_ssize_t kPrefetchDistance = 16;

// Writes the varints of items[begin, end), the first after `*prev`, to
// `out`; returns their end, or null at the first element that is not an
// exact int of 32 bits. Reads are free of side effects.
[[gnu::noinline]] uint8_t* encode_exact_block(PyObject* const* items, Py_ssize_t begin, Py_ssize_t end,
                                              Py_ssize_t n, int32_t* prev, uint8_t* out) noexcept {
    int32_t last = *prev;
    // Elements whose prefetch target is still inside the list, then the rest.
    // The two loops are the same but for the prefetch: a range test or a
    // clamped target in a single loop costs 5-15% more instructions.
    const Py_ssize_t prefetched_end = std::max(begin, std::min(end, n - kPrefetchDistance));
    Py_ssize_t i = begin;
    for (; i < prefetched_end; ++i) {
        __builtin_prefetch(items[i + kPrefetchDistance]);
        int32_t value;
        if (!exact_int32(items[i], &value)) [[unlikely]]
            return nullptr;
        out = core::varint_write(out, core::delta(value, last));
        last = value;
    }
    for (; i < end; ++i) {
        int32_t value;
        if (!exact_int32(items[i], &value)) [[unlikely]]
            return nullptr;
        out = core::varint_write(out, core::delta(value, last));
        last = value;
    }
    *prev = last;
    return out;
}

// Room for the whole stream, projected from the `used` bytes that the first
// `done` of `n` elements took, with 1/16 to spare, and at least 1/8 more than
// the `current` room; never below `need`, never past the worst case.
size_t next_capacity(size_t used, Py_ssize_t done, Py_ssize_t n, size_t need, size_t current) noexcept {
    const double projected =
        static_cast<double>(used) / static_cast<double>(done) * static_cast<double>(n) * (17.0 / 16.0);
    size_t capacity = std::max(static_cast<size_t>(projected) + kBlockBytes, current + current / 8);
    capacity = std::max(capacity, need);
    return std::min(capacity, static_cast<size_t>(n) * core::kMaxVarintBytes);
}

// Resizes the stream in place; on failure it is gone and the error is set.
bool resize_stream(ref& stream, size_t size) noexcept {
    PyObject* s = stream.release();
    if (_PyBytes_Resize(&s, static_cast<Py_ssize_t>(size)) < 0) {
        add_traceback_entry(entry::encode, line::encode_result);
        return false;
    }
    stream = ref::steal(s);
    return true;
}

// The exact paths below return the stream, or null: with an error set, or
// with *exact cleared when the list needs the converting path.

// Lists longer than a block: one pass straight into a result that grows as
// needed and is cut to size at the end, so a call holds at most a few
// percent more than the stream beside the input.
[[gnu::noinline]] PyObject* encode_exact_long(PyObject* list, Py_ssize_t n, bool* exact) noexcept {
    auto needs_converting = [exact]() noexcept -> PyObject* {
        *exact = false;
        return nullptr;
    };
    PyObject* const* items = reinterpret_cast<PyListObject*>(list)->ob_item;
    uint8_t first[kBlockBytes];
    int32_t prev = 0;
    const uint8_t* first_end = encode_exact_block(items, 0, kBlock, n, &prev, first);
    if (first_end == nullptr) return needs_converting();
    size_t used = static_cast<size_t>(first_end - first);

    size_t capacity = next_capacity(used, kBlock, n, used + kBlockBytes, 0);
    ref stream = ref::steal(new_stream(nullptr, capacity));
    if (!stream) return nullptr;
    std::memcpy(stream_bytes(stream.get()), first, used);

    for (Py_ssize_t begin = kBlock; begin < n; begin += kBlock) {
        const Py_ssize_t end = std::min(begin + kBlock, n);
        const size_t need = used + static_cast<size_t>(end - begin) * core::kMaxVarintBytes;
        if (capacity < need) {
            capacity = next_capacity(used, begin, n, need, capacity);
            if (!resize_stream(stream, capacity)) return nullptr;
            // Allocation runs no Python code; should the list change all the
            // same, the converting path copes with any list.
            if (PyList_GET_SIZE(list) != n || reinterpret_cast<PyListObject*>(list)->ob_item != items) {
                return needs_converting();
            }
        }
        uint8_t* base = stream_bytes(stream.get());
        uint8_t* out = encode_exact_block(items, begin, end, n, &prev, base + used);
        if (out == nullptr) return needs_converting();
        used = static_cast<size_t>(out - base);
    }
    if (!resize_stream(stream, used)) return nullptr;
    return stream.release();
}

// Lists of up to a block: encoded on the stack, then copied out at size.
[[gnu::noinline]] PyObject* encode_exact_short(PyObject* list, Py_ssize_t n, bool* exact) noexcept {
    uint8_t buffer[kBlockBytes];
    int32_t prev = 0;
    const uint8_t* end =
        encode_exact_block(reinterpret_cast<PyListObject*>(list)->ob_item, 0, n, n, &prev, buffer);
    if (end == nullptr) {
        *exact = false;
        return nullptr;
    }
    return new_stream(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace

PyObject* encode_sorted_integers_body(PyObject* sorted_list) noexcept {
    if (sorted_list == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return fail_in_delta_encode(line::delta_encode_len);
    }
    // Every element an exact int of 32 bits: the ints are read straight from
    // their digits, in one pass. The first element that is not sends the
    // whole list down the converting path; the elements read until then had
    // no side effects, so starting over is invisible.
    const Py_ssize_t n = PyList_GET_SIZE(sorted_list);
    bool exact = true;
    PyObject* stream =
        n > kBlock ? encode_exact_long(sorted_list, n, &exact) : encode_exact_short(sorted_list, n, &exact);
    if (exact) return stream;
    // Entered from here, with the exact paths' block buffers off the stack:
    // an element's __int__ may encode again, and again.
    return encode_converting(sorted_list);
}

}  // namespace quillseq
