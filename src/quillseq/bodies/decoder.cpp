// decode_sorted_integers: an encoded stream back to a list of integers.
//
// A stream is well formed exactly when it is empty or its last byte has bit 7
// clear, so an incomplete varint is found at once, and it wins over every
// other error, as it must: the whole stream counts as read before any stored
// number is checked. Each byte with bit 7 clear ends one varint, which gives
// the element count, so the list is made at its final size and filled in one
// pass, one int object per element.
#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstring>

#include "quillseq/bodies/bodies.h"
#include "quillseq/bodies/int_layout.h"
#include "core/varint.h"
#include "python/handle.h"
#include "quillseq/frame/lines.h"
#include "quillseq/frame/state.h"
#include "quillseq/frame/traceback.h"

namespace quillseq {

using tarnvale::py::ref;

namespace core = tarnvale::core;

namespace {

// ValueError("Incomplete varint encountered."), made by calling the class
// with the cached argument tuple so that its args is exactly that tuple.
[[gnu::cold]] void raise_incomplete_varint() noexcept {
    ref error = ref::steal(PyObject_Call(state.ValueError, state.incomplete_varint_args, nullptr));
    if (!error) return;  // that failure is the outcome
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

// The end of the run of zero bytes that starts at `p`, eight bytes at a time:
// on sets with many duplicates, runs are thousands of bytes long.
inline const uint8_t* zero_run_end(const uint8_t* p, const uint8_t* end) noexcept {
    static_assert(std::endian::native == std::endian::little, "the first nonzero byte is the lowest");
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (word != 0) return p + std::countr_zero(word) / 8;
        p += 8;
    }
    while (p != end && *p == 0) ++p;
    return p;
}

PyObject* fail(int decode_line) noexcept {
    add_traceback_entry(entry::decode, decode_line);
    return nullptr;
}

}  // namespace

PyObject* decode_sorted_integers_body(PyObject* encoded) noexcept {
    if (encoded == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return fail(line::decode_len);
    }
    // Positions are size_t throughout: streams of 2**31 bytes and more work.
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(encoded));
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(encoded));

    if (size == 0) {
        PyObject* empty = PyList_New(0);
        return empty != nullptr ? empty : fail(line::decode_empty);
    }
    if (core::ends_inside_varint(data, size)) {
        raise_incomplete_varint();
        add_traceback_entry(entry::varint_decode, line::varint_decode_incomplete);
        return fail(line::decode_read);
    }

    const size_t count = core::count_varints(data, size);
    ref result = ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!result) return fail(line::decode_result);
    // Filled in place, hidden from the collector until complete: a failing
    // call builds traceback entries, whose allocations may start a
    // collection that runs Python code (gc.callbacks), and that code must
    // not find a list with empty slots. Releasing such a list is fine.
    PyObject_GC_UnTrack(result.get());
    PyObject** items = reinterpret_cast<PyListObject*>(result.get())->ob_item;

    const int_layout::int_maker make_int;
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    uint32_t sum = 0;
    for (size_t i = 0; i < count;) {
        uint32_t number;
        p = core::varint_read(p, end, &number);
        if (number > static_cast<uint32_t>(INT32_MAX)) [[unlikely]] {
            PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
            return fail(i == 0 ? line::decode_first : line::decode_element);
        }
        sum += number;  // wraps modulo 2**32
        const int32_t value = static_cast<int32_t>(sum);

        const uint32_t slot = static_cast<uint32_t>(value) - static_cast<uint32_t>(small_int_min);
        if (slot <= static_cast<uint32_t>(small_int_max - small_int_min)) {
            // One of the interpreter's small ints, shared like any other;
            // the zero deltas that follow (single 00 bytes) repeat it. In
            // sorted data with duplicates such runs are long, and their
            // references are taken together (int_layout.h says how).
            PyObject* small = state.small_ints[slot];
            const uint8_t* run_bytes_end = zero_run_end(p, end);
            const size_t run_end = i + 1 + static_cast<size_t>(run_bytes_end - p);
            p = run_bytes_end;
            for (size_t k = i; k < run_end; ++k) items[k] = small;
            int_layout::share_small_int(small, run_end - i);
            i = run_end;
            continue;
        }
        PyObject* item = make_int(value);
        if (item == nullptr) [[unlikely]] {
            return fail(i == 0 ? line::decode_first_int : line::decode_element_int);
        }
        items[i++] = item;
    }
    PyObject_GC_Track(result.get());
    return result.release();
}

}  // namespace quillseq
