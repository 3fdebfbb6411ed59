// The bodies of encode, decode and count: buffers in, the core's loops in
// the middle, Python objects out.
//
// Every buffer other than an exact bytes object may change while the call
// runs (another thread writes into a bytearray or numpy array while the GIL
// is released, or another process into a shared mapping). Sizes measured in
// one pass could then disagree with what a second pass writes. So the loops
// that write read their input through small copies (a block of values, a
// piece of stream), and measure and write from the same copy, or write only
// where the room left holds the longest possible output (int32 encode): a
// changing input can give a wrong answer or an error, never a write out of
// bounds.
//
// What a writer running beside a call can do to decode()'s out=: with an
// out= that does not share memory with the stream, the stream is scanned
// (counted, every number checked) before the first write into out, so an
// error raised from the stream's own content leaves out as it was. A stream
// that another thread or process changes after that scan can make the
// decoding pass find something else; the call then raises RuntimeError
// "decode(): the buffer changed while it was being read", having written
// any of out's first n items (n the count the scan found), or returns n
// with values decoded from a mixture of old and new bytes. It never writes
// at or beyond out[n]. A stream that shares memory with out is copied first
// (decode_body), and only the copy is read.
#include <cstring>

#include "arrays/arrays.h"
#include "arrays/buffers.h"
#include "arrays/ndarray.h"
#include "core/stream.h"
#include "core/varint.h"
#include "python/handle.h"

namespace tarnvale::arrays {

using py::ref;

namespace {

constexpr size_t npos = core::npos;
constexpr size_t block_values = 1024;  // values converted at a time (4 KiB on the stack)
constexpr size_t few_values = 32;      // encoded by a plain loop, without the dispatch
constexpr size_t piece_bytes = 4096;   // stream bytes copied at a time (at most)
constexpr uint32_t too_large = 0x80000000u;

// Releases the GIL for its lifetime when asked to.
class without_gil {
public:
    explicit without_gil(bool release) noexcept
        : state_(release ? PyEval_SaveThread() : nullptr) {}
    ~without_gil() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    without_gil(const without_gil&) = delete;
    without_gil& operator=(const without_gil&) = delete;

private:
    PyThreadState* state_;
};

void set_incomplete() noexcept {
    PyErr_SetString(PyExc_ValueError, "Incomplete varint encountered.");
}

void set_too_large(size_t offset) noexcept {
    PyErr_Format(PyExc_OverflowError,
                 "value too large to convert to int: the stored number at byte offset %zu is "
                 "2**31 or more",
                 offset);
}

void set_changed(const char* function) noexcept {
    PyErr_Format(PyExc_RuntimeError, "%s(): the buffer changed while it was being read",
                 function);
}

// Items and stride of a one-dimensional export; an exporter may leave out
// strides (then contiguous) and even the shape.
size_t length_of(const Py_buffer& view) noexcept {
    if (view.shape != nullptr) return static_cast<size_t>(view.shape[0]);
    return view.itemsize > 0 ? static_cast<size_t>(view.len / view.itemsize) : 0;
}

Py_ssize_t stride_of(const Py_buffer& view) noexcept {
    return view.strides != nullptr ? view.strides[0] : view.itemsize;
}

const char* format_of(const Py_buffer& view) noexcept {
    return view.format != nullptr ? view.format : "B";
}

// Takes obj's export. An exporter that refuses with ValueError (numpy's
// datetime64 and timedelta64 arrays: "cannot include dtype 'M' in a buffer")
// has a buffer this module refuses: TypeError "<function>() argument<name>
// must be <accepted>; got <type> whose buffer export failed: <its message>",
// the exporter's error as __cause__. Other errors (BufferError, MemoryError)
// pass as they are.
bool export_of(PyObject* obj, const char* function, const char* name, const char* accepted,
               buffer& exported) noexcept {
    if (exported.get(obj, PyBUF_RECORDS_RO)) return true;
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    PyObject* type;
    PyObject* cause;
    PyObject* traceback;
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(cause, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_Format(PyExc_TypeError,
                 "%s() argument%s must be %s; got %.200s whose buffer export failed: %S",
                 function, name, accepted, Py_TYPE(obj)->tp_name, cause);
    PyObject* refused;
    PyErr_Fetch(&type, &refused, &traceback);
    PyErr_NormalizeException(&type, &refused, &traceback);
    if (refused != nullptr && cause != nullptr) {
        PyException_SetContext(refused, Py_NewRef(cause));
        PyException_SetCause(refused, cause);  // steals cause
    } else {
        Py_XDECREF(cause);
    }
    PyErr_Restore(type, refused, traceback);
    return false;
}

// ---------------------------------------------------------------------------
// Streams: decode's and count's input

constexpr char stream_accepted[] =
    "a contiguous bytes-like object (bytes, bytearray, memoryview, mmap, numpy uint8 array)";

struct stream_input {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool immutable = false;  // an exact bytes object: nothing changes it during the call
    buffer exported;
};

// bytes without an export; anything else through one export, held until
// `in` goes away.
bool get_stream(PyObject* obj, const char* function, stream_input& in) noexcept {
    if (PyBytes_CheckExact(obj)) {
        in.data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
        in.size = static_cast<size_t>(PyBytes_GET_SIZE(obj));
        in.immutable = true;
        return true;
    }
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument must be %s; got %.200s", function,
                     stream_accepted, Py_TYPE(obj)->tp_name);
        return false;
    }
    if (!export_of(obj, function, "", stream_accepted, in.exported)) return false;
    const Py_buffer& view = in.exported.view();
    if (!is_byte_format(view.format, view.itemsize)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument must be %s; got %.200s with item format '%.20s' (cast it "
                     "to bytes with memoryview(x).cast('B'))",
                     function, stream_accepted, Py_TYPE(obj)->tp_name, format_of(view));
        return false;
    }
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyErr_Format(PyExc_TypeError, "%s() argument must be %s; got non-contiguous %.200s",
                     function, stream_accepted, Py_TYPE(obj)->tp_name);
        return false;
    }
    in.data = static_cast<const uint8_t*>(view.buf);
    in.size = static_cast<size_t>(view.len);
    return true;
}

// Streams of at most this many bytes (at most as many values) are decoded
// here in one plain pass from a copy on the stack, without the core's
// dispatch and count: on ten values those were 490 of decode()'s 1080
// instructions (callgrind), 910 with this pass. (A branch-free read of each
// varint from a word took 1080 and ran slower: each varint's length feeds
// the next load.)
constexpr size_t tiny_bytes = 64;

struct tiny_stream {
    int32_t values[tiny_bytes];
    size_t count;
    size_t too_large_offset;  // npos: none
};

// Decodes copy[0, size), size <= tiny_bytes, whose last byte has bit 7
// clear. Stops at the first stored number of 2^31 or more, as core::decode.
void decode_tiny(const uint8_t* copy, size_t size, int32_t start, tiny_stream& out) noexcept {
    const uint8_t* p = copy;
    const uint8_t* const end = copy + size;
    uint32_t running = static_cast<uint32_t>(start);
    size_t n = 0;
    out.too_large_offset = npos;
    while (p < end) {
        const uint8_t* at = p;
        uint32_t number;
        p = core::varint_read(p, &number);
        if (number >= too_large) {
            out.too_large_offset = static_cast<size_t>(at - copy);
            break;
        }
        running += number;
        out.values[n++] = static_cast<int32_t>(running);
    }
    out.count = n;
}

// Index of the first byte with bit 7 clear in p[0, n), or npos.
size_t first_varint_end(const uint8_t* p, size_t n) noexcept {
    constexpr uint64_t high_bits = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        const uint64_t clear = ~word & high_bits;
        if (clear != 0) return i + static_cast<size_t>(__builtin_ctzll(clear)) / 8;
    }
    for (; i < n; ++i) {
        if (p[i] < core::kContinuation) return i;
    }
    return npos;
}

enum class walk { done, stopped, changed };

// Walks data[0, size) in pieces copied out first, each cut after a varint's
// last byte, so that what is measured of a piece and what is decoded from it
// are the same bytes. A varint longer than a piece is read a byte at a time,
// each byte once. on_piece(copy, length, offset) and on_long(number, offset)
// return false to stop.
template <size_t piece_bytes = tarnvale::arrays::piece_bytes, class Piece, class Long>
walk walk_pieces(const uint8_t* data, size_t size, Piece&& on_piece, Long&& on_long) noexcept {
    uint8_t copy[piece_bytes];
    size_t pos = 0;
    while (pos < size) {
        const size_t length = size - pos < piece_bytes ? size - pos : piece_bytes;
        std::memcpy(copy, data + pos, length);
        size_t end = length;
        while (end > 0 && copy[end - 1] >= core::kContinuation) --end;
        if (end == 0) {
            // No varint ends in this piece: one long varint. Its number is in
            // its first five bytes (bits from bit 32 on are dropped, as
            // everywhere); the rest only matter for where it ends.
            if (pos + length == size) return walk::changed;  // now ends inside it
            uint32_t number = 0;
            for (size_t k = 0; k < 5; ++k) number |= static_cast<uint32_t>(copy[k] & 0x7F) << (7 * k);
            size_t k = length;
            for (;;) {
                if (pos + k == size) return walk::changed;
                const size_t more = size - pos - k < piece_bytes ? size - pos - k : piece_bytes;
                std::memcpy(copy, data + pos + k, more);
                const size_t last = first_varint_end(copy, more);
                if (last != npos) {
                    k += last + 1;
                    break;
                }
                k += more;
            }
            if (!on_long(number, pos)) return walk::stopped;
            pos += k;
            continue;
        }
        if (end < length && pos + length == size) return walk::changed;
        if (!on_piece(static_cast<const uint8_t*>(copy), end, pos)) return walk::stopped;
        pos += end;
    }
    return walk::done;
}

// scan() over a stream that may change meanwhile. Stops at the first stored
// number of 2^31 or more.
core::scan_result scan_pieces(const uint8_t* data, size_t size, bool* changed) noexcept {
    core::scan_result result{0, npos};
    const walk w = walk_pieces(
        data, size,
        [&](const uint8_t* piece, size_t length, size_t offset) {
            const core::scan_result s = core::scan(piece, length);
            result.count += s.count;
            if (s.first_too_large == npos) return true;
            result.first_too_large = offset + s.first_too_large;
            return false;
        },
        [&](uint32_t number, size_t offset) {
            ++result.count;
            if (number < too_large) return true;
            result.first_too_large = offset;
            return false;
        });
    *changed = w == walk::changed;
    return result;
}

struct decoded {
    size_t count;
    size_t too_large_offset;  // npos: none
    bool changed;             // the input changed under the call
};

// Decodes into out[0, capacity) (items of type T at `out`, aligned or not),
// reading the stream in copied pieces.
// Aligned items are decoded in place; others through a block on the stack,
// which only that instantiation carries.
template <class T, bool aligned>
decoded decode_pieces(const uint8_t* data, size_t size, int32_t start, char* out,
                      size_t capacity) noexcept {
    decoded result{0, npos, false};
    int32_t running = start;
    // A piece of n bytes holds at most n numbers; smaller pieces keep the
    // block small on the stack.
    constexpr size_t piece = aligned ? piece_bytes : 1024;
    T block[aligned ? 1 : piece];
    const walk w = walk_pieces<piece>(
        data, size,
        [&](const uint8_t* piece, size_t length, size_t offset) {
            const size_t room = capacity - result.count;
            if (length > room && core::count(piece, length) > room) {
                result.changed = true;
                return false;
            }
            T* target = aligned ? reinterpret_cast<T*>(out) + result.count : block;
            size_t bad = npos;
            const size_t got = core::decode(piece, length, running, target, &bad);
            if constexpr (!aligned) std::memcpy(out + result.count * sizeof(T), block, got * sizeof(T));
            result.count += got;
            if (bad != npos) {
                result.too_large_offset = offset + bad;
                return false;
            }
            if (got != 0) running = static_cast<int32_t>(target[got - 1]);
            return true;
        },
        [&](uint32_t number, size_t offset) {
            if (number >= too_large) {
                result.too_large_offset = offset;
                return false;
            }
            if (result.count == capacity) {
                result.changed = true;
                return false;
            }
            running = static_cast<int32_t>(static_cast<uint32_t>(running) + number);
            const T value = running;
            std::memcpy(out + result.count * sizeof(T), &value, sizeof value);
            ++result.count;
            return true;
        });
    if (w == walk::changed) result.changed = true;
    return result;
}

// Decodes the whole stream into out[0, capacity); capacity is at least the
// stream's count as measured before.
template <class T>
decoded decode_into(const stream_input& in, int32_t start, char* out, size_t capacity,
                    bool aligned) noexcept {
    if (in.immutable && aligned) {
        size_t bad = npos;
        const size_t got = core::decode(in.data, in.size, start, reinterpret_cast<T*>(out), &bad);
        return {got, bad, false};
    }
    return aligned ? decode_pieces<T, true>(in.data, in.size, start, out, capacity)
                   : decode_pieces<T, false>(in.data, in.size, start, out, capacity);
}

// decode()'s out=: a writable 1-D contiguous buffer of int32 or int64 (out_target,
// ndarray.h), found through its buffer export.
constexpr char out_accepted[] =
    "a writable one-dimensional contiguous buffer of signed 32- or 64-bit integers (array "
    "'i', 'l' or 'q', numpy int32 or int64)";

bool get_out(PyObject* obj, buffer& exported, out_target& target) noexcept {
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "decode() argument 'out' must be %s; got %.200s",
                     out_accepted, Py_TYPE(obj)->tp_name);
        return false;
    }
    if (!export_of(obj, "decode", " 'out'", out_accepted, exported)) return false;
    const Py_buffer& view = exported.view();
    item_type item;
    if (view.readonly) {
        PyErr_Format(PyExc_TypeError, "decode() argument 'out' must be %s; got read-only %.200s",
                     out_accepted, Py_TYPE(obj)->tp_name);
        return false;
    }
    if (view.ndim != 1) {
        PyErr_Format(PyExc_TypeError,
                     "decode() argument 'out' must be %s; got %.200s with %d dimensions",
                     out_accepted, Py_TYPE(obj)->tp_name, view.ndim);
        return false;
    }
    if (!parse_integer_format(view.format, view.itemsize, &item) || !item.is_signed ||
        (item.size != 4 && item.size != 8)) {
        PyErr_Format(PyExc_TypeError,
                     "decode() argument 'out' must be %s; got %.200s with item format '%.20s'",
                     out_accepted, Py_TYPE(obj)->tp_name, format_of(view));
        return false;
    }
    if (length_of(view) > 1 && stride_of(view) != view.itemsize) {
        PyErr_Format(PyExc_TypeError,
                     "decode() argument 'out' must be %s; got non-contiguous %.200s",
                     out_accepted, Py_TYPE(obj)->tp_name);
        return false;
    }
    target.items = static_cast<char*>(view.buf);
    target.capacity = length_of(view);
    target.item_size = item.size;
    target.aligned = reinterpret_cast<uintptr_t>(view.buf) % static_cast<uintptr_t>(item.size) == 0;
    return true;
}

bool is_aligned(const void* p, size_t to) noexcept {
    return reinterpret_cast<uintptr_t>(p) % to == 0;
}

// A PyMem block of bytes, freed on every exit (with the GIL held).
class byte_block {
public:
    byte_block() noexcept = default;
    ~byte_block() { PyMem_Free(data_); }
    byte_block(const byte_block&) = delete;
    byte_block& operator=(const byte_block&) = delete;

    // False with MemoryError set.
    bool allocate(size_t size) noexcept {
        data_ = static_cast<uint8_t*>(PyMem_Malloc(size != 0 ? size : 1));
        if (data_ == nullptr) PyErr_NoMemory();
        return data_ != nullptr;
    }
    uint8_t* get() const noexcept { return data_; }

private:
    uint8_t* data_ = nullptr;
};

void set_out_too_small(size_t capacity, size_t count) noexcept {
    PyErr_Format(PyExc_ValueError,
                 "decode(): out has room for %zu items, the stream holds %zu: out needs at least "
                 "%zu items",
                 capacity, count, count);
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
                                              : st->repeat(st->int32_template,
                                                           static_cast<Py_ssize_t>(n)));
    if (!result) return nullptr;
    buffer exported;
    if (!exported.get(result.get(), PyBUF_WRITABLE)) return nullptr;
    *items = static_cast<char*>(exported.view().buf);
    return result.release();
}

// decode() of a stream of at most tiny_bytes, with the checks and their
// order of the general path: incomplete, out's type, a number too large,
// out's size. The stream is read once, from a copy unless it is bytes, and
// out is written only after all of them passed.
PyObject* decode_small(module_state* st, const stream_input& in, int32_t start,
                       PyObject* out) noexcept {
    uint8_t copy[tiny_bytes];
    const uint8_t* bytes = in.data;
    if (!in.immutable && in.size != 0) {
        std::memcpy(copy, in.data, in.size);
        bytes = copy;
    }
    if (core::ends_inside_varint(bytes, in.size)) {
        set_incomplete();
        return nullptr;
    }
    tiny_stream t;
    decode_tiny(bytes, in.size, start, t);
    if (out != nullptr && out != Py_None) {
        // No Python code runs from here to the last write into out, so a
        // numpy array's header may stand in for its export.
        buffer out_export;
        out_target target;
        if (!ndarray_out(st, out, target) && !get_out(out, out_export, target)) return nullptr;
        if (t.too_large_offset != npos) {
            set_too_large(t.too_large_offset);
            return nullptr;
        }
        if (t.count > target.capacity) {
            set_out_too_small(target.capacity, t.count);
            return nullptr;
        }
        if (target.item_size == 4) {
            std::memcpy(target.items, t.values, t.count * sizeof(int32_t));
        } else {
            for (size_t i = 0; i < t.count; ++i) {
                const int64_t v = t.values[i];
                std::memcpy(target.items + i * sizeof v, &v, sizeof v);
            }
        }
        return PyLong_FromSize_t(t.count);
    }
    if (t.too_large_offset != npos) {
        set_too_large(t.too_large_offset);
        return nullptr;
    }
    char* items = nullptr;
    PyObject* result = new_int32_array(st, t.count, &items);
    if (result != nullptr && t.count != 0) std::memcpy(items, t.values, t.count * sizeof(int32_t));
    return result;
}

// ---------------------------------------------------------------------------
// encode's input: a 1-D buffer of integers, any stride

struct int_source {
    const char* base;   // first item
    Py_ssize_t stride;  // bytes from one item to the next, may be negative
    size_t n;
    item_kind kind;
};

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
    if (src.kind == item_kind::i32 && src.stride == 4 && is_aligned(src.base, 4)) {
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
bool write_int32_stream(const int32_t* values, size_t n, int32_t start, uint8_t* out,
                        size_t size) noexcept {
    uint8_t* p = out;
    uint8_t* const end = out + size;
    int32_t prev = start;
    for (size_t first = 0; first < n; first += block_values) {
        const size_t k = n - first < block_values ? n - first : block_values;
        if (static_cast<size_t>(end - p) >= core::kMaxVarintBytes * k) {
            p = core::encode(values + first, k, prev, p);
        } else {
            uint8_t piece[block_values * core::kMaxVarintBytes];
            const size_t length =
                static_cast<size_t>(core::encode(values + first, k, prev, piece) - piece);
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
    if (src.kind == item_kind::i32 && src.stride == 4 && is_aligned(src.base, 4)) {
        return write_int32_stream(reinterpret_cast<const int32_t*>(src.base), src.n, start, out,
                                  size);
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
    if (src.kind == item_kind::i32 && src.stride == 4 && is_aligned(src.base, 4)) {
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
        int32_t prev = start;
        for (size_t i = 0; i < src.n; ++i) {
            end = core::varint_write(end, core::delta(values[i], prev));
            prev = values[i];
        }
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
                     "encode(): the value at index %zu, %llu, does not fit a signed 32-bit integer",
                     index, static_cast<unsigned long long>(v));
    } else {
        int64_t v;
        std::memcpy(&v, p, sizeof v);
        PyErr_Format(PyExc_OverflowError,
                     "encode(): the value at index %zu, %lld, does not fit a signed 32-bit integer",
                     index, static_cast<long long>(v));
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
    if (Py_TYPE(values) != reinterpret_cast<PyTypeObject*>(st->array_type) &&
        refuse_values(values)) {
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
        PyErr_Format(PyExc_TypeError,
                     "encode() argument must be %s; got %.200s with item format '%.20s'",
                     values_accepted, Py_TYPE(values)->tp_name, format_of(view));
        return nullptr;
    }
    const int_source src{static_cast<const char*>(view.buf), stride_of(view),
                         length_of(view), item.kind};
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
        written = write_stream(src, start,
                               reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result.get())), size);
    }
    if (!written) {
        set_changed("encode");
        return nullptr;
    }
    return result.release();
}

PyObject* decode_body(module_state* st, PyObject* data, int32_t start, PyObject* out) noexcept {
    stream_input in;
    if (!get_stream(data, "decode", in)) return nullptr;
    if (in.size <= tiny_bytes) return decode_small(st, in, start, out);
    // The stream's own refusal comes before everything about out=.
    if (core::ends_inside_varint(in.data, in.size)) {
        set_incomplete();
        return nullptr;
    }
    const bool release = in.size >= nogil_stream_bytes;

    if (out != nullptr && out != Py_None) {
        buffer out_export;
        out_target target;
        if (!get_out(out, out_export, target)) return nullptr;
        // A stream that lies in out's memory (one buffer viewed as bytes and
        // as integers, to decode in place) would be overwritten by values
        // before it is read, as the values take 4 or 8 bytes where their
        // varints took 1 to 5: it is read from a private copy instead, taken
        // before the first write, which gives byte for byte the result of the
        // same stream anywhere else. Streams elsewhere pay one comparison.
        byte_block copy;
        const uint8_t* shared = nullptr;
        if (overlaps(in.data, in.size, target.items,
                     target.capacity * static_cast<size_t>(target.item_size))) {
            if (!copy.allocate(in.size)) return nullptr;
            shared = in.data;
            in.data = copy.get();
            in.immutable = true;  // nothing else sees the copy
        }
        // Everything is checked before the first write: on any error from
        // the stream's content out stays as it was. The decode is given the
        // scan's count as its room, so a stream changed meanwhile cannot
        // make it write beyond that (see the top of this file).
        core::scan_result s{0, npos};
        bool changed = false;
        decoded r{0, npos, false};
        {
            // One stretch without the GIL: the copy, the scan, and the
            // decode if the scan found nothing wrong.
            without_gil unlocked(release);
            if (shared != nullptr) {
                std::memcpy(copy.get(), shared, in.size);
                changed = core::ends_inside_varint(in.data, in.size);  // a writer cut the end
            }
            if (!changed) {
                s = in.immutable ? core::scan(in.data, in.size) : scan_pieces(in.data, in.size, &changed);
            }
            if (!changed && s.first_too_large == npos && s.count <= target.capacity) {
                r = target.item_size == 4
                        ? decode_into<int32_t>(in, start, target.items, s.count, target.aligned)
                        : decode_into<int64_t>(in, start, target.items, s.count, target.aligned);
            }
        }
        if (changed) {
            set_changed("decode");
            return nullptr;
        }
        if (s.first_too_large != npos) {
            set_too_large(s.first_too_large);
            return nullptr;
        }
        if (s.count > target.capacity) {
            set_out_too_small(target.capacity, s.count);
            return nullptr;
        }
        if (r.changed || r.too_large_offset != npos || r.count != s.count) {
            set_changed("decode");
            return nullptr;
        }
        return PyLong_FromSize_t(r.count);
    }

    size_t n;
    {
        without_gil unlocked(release);
        n = core::count(in.data, in.size);
    }
    char* p = nullptr;
    ref result = ref::steal(new_int32_array(st, n, &p));
    if (!result) return nullptr;
    decoded r;
    {
        without_gil unlocked(release);
        r = decode_into<int32_t>(in, start, p, n, is_aligned(p, 4));
    }
    if (r.too_large_offset != npos && !r.changed) {
        set_too_large(r.too_large_offset);
        return nullptr;
    }
    if (r.changed || r.count != n) {
        set_changed("decode");
        return nullptr;
    }
    return result.release();
}

PyObject* count_body(module_state*, PyObject* data) noexcept {
    stream_input in;
    if (!get_stream(data, "count", in)) return nullptr;
    if (core::ends_inside_varint(in.data, in.size)) {
        set_incomplete();
        return nullptr;
    }
    // A short stream is counted inline, without the core's dispatch.
    if (in.size <= tiny_bytes) return PyLong_FromSize_t(core::count_varints(in.data, in.size));
    size_t n;
    {
        without_gil unlocked(in.size >= nogil_stream_bytes);
        n = core::count(in.data, in.size);
    }
    return PyLong_FromSize_t(n);
}

}  // namespace tarnvale::arrays
