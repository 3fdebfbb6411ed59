// The body of encode: a buffer of integers in, the core's loops in the
// middle, a bytes object out (decode's and count's bodies are in decode.cpp).
//
// Every buffer other than an exact bytes object may change while the call
// runs (another thread writes into a bytearray or numpy array while the GIL
// is released, or another process into a shared mapping). Sizes measured in
// one pass could then disagree with what a second pass writes. So the loops
// that write read their input through small copies (a block of values) and
// measure and write from the same copy, or write only where the room left
// holds the longest possible output (int32 encode): a changing input can
// give a wrong answer or an error, never a write out of bounds.
#include <cstring>

#include "arrays/arrays.h"
#include "arrays/buffers.h"
#include "arrays/errors.h"
#include "core/stream.h"
#include "core/varint.h"
#include "python/gil.h"
#include "python/handle.h"

namespace tarnvale::arrays {

using py::ref;
using py::without_gil;

namespace {

constexpr size_t npos = core::npos;
constexpr size_t block_values = 1024;  // values converted at a time (4 KiB on the stack)
constexpr size_t few_values = 32;      // encoded by a plain loop, without the dispatch

// ---------------------------------------------------------------------------
// encode's input: a 1-D buffer of integers, any stride

struct int_source {
    const char* base;   // first item
    Py_ssize_t stride;  // bytes from one item to the next, may be negative
    size_t n;
    item_kind kind;
};

// True when the items are int32, one after the other, at an aligned address:
// the loops then read them where they are instead of converting a copy.
inline bool aligned_contiguous_int32(const int_source& src) noexcept {
    return src.kind == item_kind::i32 && src.stride == 4 && is_aligned(src.base, 4);
}

template <class T>
constexpr bool always_fits() noexcept {
    return sizeof(T) < 4 || (sizeof(T) == 4 && static_cast<T>(-1) < 0);
}

template <class T>
inline bool fits_int32(T v) noexcept {
    if constexpr (always_fits<T>()) {
        return true;
    } else if constexpr (static_cast<T>(-1) < 0) {
        return v >= INT32_MIN && v <= INT32_MAX;
    } else {
        return v <= static_cast<T>(INT32_MAX);
    }
}

// Converts items [first, first + k) to int32 at dst; the index (from
// `first`) of the first that does not fit, or npos. The loop has no early
// exit, so that it vectorises; the failing index is looked up afterwards.
template <class T>
size_t convert(const int_source& src, size_t first, size_t k, int32_t* dst) noexcept {
    const char* p = src.base + static_cast<Py_ssize_t>(first) * src.stride;
    bool bad = false;
    if (src.stride == static_cast<Py_ssize_t>(sizeof(T))) {
        for (size_t i = 0; i < k; ++i) {
            T v;
            std::memcpy(&v, p + i * sizeof(T), sizeof v);
            bad |= !fits_int32(v);
            dst[i] = static_cast<int32_t>(v);
        }
    } else {
        for (size_t i = 0; i < k; ++i) {
            T v;
            std::memcpy(&v, p + static_cast<Py_ssize_t>(i) * src.stride, sizeof v);
            bad |= !fits_int32(v);
            dst[i] = static_cast<int32_t>(v);
        }
    }
    if constexpr (!always_fits<T>()) {
        if (bad) {
            for (size_t i = 0; i < k; ++i) {
                T v;
                std::memcpy(&v, p + static_cast<Py_ssize_t>(i) * src.stride, sizeof v);
                if (!fits_int32(v)) return i;
            }
        }
    }
    return npos;
}

size_t convert_any(const int_source& src, size_t first, size_t k, int32_t* dst) noexcept {
    switch (src.kind) {
        case item_kind::i8: return convert<int8_t>(src, first, k, dst);
        case item_kind::u8: return convert<uint8_t>(src, first, k, dst);
        case item_kind::i16: return convert<int16_t>(src, first, k, dst);
        case item_kind::u16: return convert<uint16_t>(src, first, k, dst);
        case item_kind::i32: return convert<int32_t>(src, first, k, dst);
        case item_kind::u32: return convert<uint32_t>(src, first, k, dst);
        case item_kind::i64: return convert<int64_t>(src, first, k, dst);
        case item_kind::u64: return convert<uint64_t>(src, first, k, dst);
    }
    return npos;
}

// The stream's length, or npos with *bad set to the first value that does
// not fit.
size_t measure(const int_source& src, int32_t start, size_t* bad) noexcept {
    if (aligned_contiguous_int32(src)) {
        return core::encoded_size(reinterpret_cast<const int32_t*>(src.base), src.n, start);
    }
    int32_t block[block_values];
    size_t total = 0;
    int32_t prev = start;
    for (size_t first = 0; first < src.n; first += block_values) {
        const size_t k = src.n - first < block_values ? src.n - first : block_values;
        const size_t at = convert_any(src, first, k, block);
        if (at != npos) {
            *bad = first + at;
            return npos;
        }
        total += core::encoded_size(block, k, prev);
        prev = block[k - 1];
    }
    return total;
}

// write_stream() from aligned int32 items, without converting them into a
// block first: a block is encoded straight into the result where the result
// has room for its longest stream (5 bytes a value), and otherwise through
// a piece on the stack that is copied in only if it fits. Values that change
// meanwhile can give a wrong stream, never a write past the end. (10^6
// values, gaps 1 to 16: the writing pass 3.3 instructions a value through
// the block, 2.0 without (callgrind); the whole call 0.95x of pyfastpfor's
// delta1 + maskedvbyte through the block, 0.75-0.79x without.)
bool write_int32_stream(const int32_t* values, size_t n, int32_t start, uint8_t* out, size_t size) noexcept {
    uint8_t* p = out;
    uint8_t* const end = out + size;
    int32_t prev = start;
    for (size_t first = 0; first < n; first += block_values) {
        const size_t k = n - first < block_values ? n - first : block_values;
        if (static_cast<size_t>(end - p) >= core::kMaxVarintBytes * k) {
            p = core::encode(values + first, k, prev, p);
        } else {
            uint8_t piece[block_values * core::kMaxVarintBytes];
            const size_t length = static_cast<size_t>(core::encode(values + first, k, prev, piece) - piece);
            if (length > static_cast<size_t>(end - p)) return false;
            std::memcpy(p, piece, length);
            p += length;
        }
        prev = values[first + k - 1];
    }
    return p == end;
}

// Writes the stream into out[0, size); false if the values changed since
// measure() so that they no longer fill it exactly.
bool write_stream(const int_source& src, int32_t start, uint8_t* out, size_t size) noexcept {
    if (aligned_contiguous_int32(src)) {
        return write_int32_stream(reinterpret_cast<const int32_t*>(src.base), src.n, start, out, size);
    }
    int32_t block[block_values];
    uint8_t* p = out;
    uint8_t* const end = out + size;
    int32_t prev = start;
    for (size_t first = 0; first < src.n; first += block_values) {
        const size_t k = src.n - first < block_values ? src.n - first : block_values;
        if (convert_any(src, first, k, block) != npos) return false;
        if (static_cast<size_t>(end - p) < core::kMaxVarintBytes * k &&
            core::encoded_size(block, k, prev) > static_cast<size_t>(end - p)) {
            return false;
        }
        p = core::encode(block, k, prev, p);
        prev = block[k - 1];
    }
    return p == end;
}

void set_value_too_large(const int_source& src, size_t index) noexcept;

// Up to one block of values, with the GIL held: converted (copied) once and
// encoded on the stack, then copied into the result. One pass instead of a
// measuring pass and a writing one: the copy costs less than measuring.
// Aligned int32 items are read where they are; a few of them are written by
// the plain loop here, without the core's dispatch (its SIMD paths start at
// 48 values anyway).
PyObject* encode_one_block(const int_source& src, int32_t start) noexcept {
    int32_t block[block_values];
    uint8_t stream[block_values * core::kMaxVarintBytes];
    const int32_t* values = block;
    if (aligned_contiguous_int32(src)) {
        values = reinterpret_cast<const int32_t*>(src.base);
    } else {
        const size_t at = convert_any(src, 0, src.n, block);
        if (at != npos) {
            set_value_too_large(src, at);
            return nullptr;
        }
    }
    uint8_t* end = stream;
    if (src.n <= few_values) {
        end = core::encode_values(end, values, src.n, start);
    } else {
        end = core::encode(values, src.n, start, stream);
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(stream), end - stream);
}

void set_value_too_large(const int_source& src, size_t index) noexcept {
    const char* p = src.base + static_cast<Py_ssize_t>(index) * src.stride;
    if (src.kind == item_kind::u32 || src.kind == item_kind::u64) {
        uint64_t v = 0;
        if (src.kind == item_kind::u32) {
            uint32_t w;
            std::memcpy(&w, p, sizeof w);
            v = w;
        } else {
            std::memcpy(&v, p, sizeof v);
        }
        PyErr_Format(PyExc_OverflowError,
                     "encode(): the value at index %zu, %llu, does not fit a signed 32-bit integer", index,
                     static_cast<unsigned long long>(v));
    } else {
        int64_t v;
        std::memcpy(&v, p, sizeof v);
        PyErr_Format(PyExc_OverflowError,
                     "encode(): the value at index %zu, %lld, does not fit a signed 32-bit integer", index,
                     static_cast<long long>(v));
    }
}

constexpr char values_accepted[] =
    "a one-dimensional buffer of integers (array.array, numpy array, memoryview; item formats "
    "b, B, h, H, i, I, l, L, q, Q in native byte order)";

// TypeError for what encode() does not take, before any export: true if refused.
bool refuse_values(PyObject* values) noexcept {
    if (PyList_Check(values)) {
        PyErr_Format(PyExc_TypeError,
                     "encode() argument must be %s; got %.200s (for a list use "
                     "tarnvale.quillseq.encode_sorted_integers)",
                     values_accepted, Py_TYPE(values)->tp_name);
        return true;
    }
    if (PyBytes_Check(values) || PyByteArray_Check(values)) {
        // Byte strings are what decode() takes; their bytes as values would
        // be a mistake more often than not.
        PyErr_Format(PyExc_TypeError,
                     "encode() argument must be %s; got %.200s (a stream is decoded with "
                     "decode(); for byte values pass memoryview(x))",
                     values_accepted, Py_TYPE(values)->tp_name);
        return true;
    }
    if (!PyObject_CheckBuffer(values)) {
        PyErr_Format(PyExc_TypeError, "encode() argument must be %s; got %.200s", values_accepted,
                     Py_TYPE(values)->tp_name);
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------

PyObject* encode_body(module_state* st, PyObject* values, int32_t start) noexcept {
    // array.array, the common case, skips the refusals' type tests.
    if (Py_TYPE(values) != reinterpret_cast<PyTypeObject*>(st->array_type) && refuse_values(values)) {
        return nullptr;
    }
    buffer exported;
    if (!export_of(values, "encode", "", values_accepted, exported)) return nullptr;
    const Py_buffer& view = exported.view();
    if (view.ndim != 1) {
        PyErr_Format(PyExc_TypeError, "encode() argument must be %s; got %.200s with %d dimensions",
                     values_accepted, Py_TYPE(values)->tp_name, view.ndim);
        return nullptr;
    }
    item_type item;
    if (!parse_integer_format(view.format, view.itemsize, &item)) {
        PyErr_Format(PyExc_TypeError, "encode() argument must be %s; got %.200s with item format '%.20s'",
                     values_accepted, Py_TYPE(values)->tp_name, format_of(view));
        return nullptr;
    }
    const int_source src{static_cast<const char*>(view.buf), stride_of(view), length_of(view), item.kind};
    if (src.n <= block_values) return encode_one_block(src, start);
    const bool release = src.n >= nogil_values;

    size_t bad = npos;
    size_t size;
    {
        without_gil unlocked(release);
        size = measure(src, start, &bad);
    }
    if (size == npos) {
        set_value_too_large(src, bad);
        return nullptr;
    }
    ref result = ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!result) return nullptr;
    bool written;
    {
        without_gil unlocked(release);
        written = write_stream(src, start, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result.get())), size);
    }
    if (!written) {
        set_changed("encode");
        return nullptr;
    }
    return result.release();
}

}  // namespace tarnvale::arrays
