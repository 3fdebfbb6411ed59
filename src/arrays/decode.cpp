// The bodies of decode and count: a stream in, the core's loops in the
// middle, an array.array or a count out (encode's body is in encode.cpp).
//
// Every buffer other than an exact bytes object may change while the call
// runs (another thread writes into a bytearray or numpy array while the GIL
// is released, or another process into a shared mapping). Sizes measured in
// one pass could then disagree with what a second pass writes. So the loops
// that write read the stream through small copies (pieces of stream), and
// measure and write from the same copy (encode.cpp does the same with blocks
// of values): a changing input can give a wrong answer or an error, never a
// write out of bounds.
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

#include "arrays/array_header.h"
#include "arrays/arrays.h"
#include "arrays/buffers.h"
#include "arrays/errors.h"
#include "arrays/ndarray.h"
#include "core/stream.h"
#include "core/varint.h"
#include "python/gil.h"
#include "python/handle.h"
#include "python/pymem.h"

namespace tarnvale::arrays {

using py::byte_block;
using py::ref;
using py::without_gil;

namespace {

constexpr size_t npos = core::npos;
constexpr size_t piece_bytes = 4096;  // stream bytes copied at a time (at most)
constexpr uint32_t too_large = 0x80000000u;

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
        PyErr_Format(PyExc_TypeError, "%s() argument must be %s; got %.200s", function, stream_accepted,
                     Py_TYPE(obj)->tp_name);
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
        PyErr_Format(PyExc_TypeError, "%s() argument must be %s; got non-contiguous %.200s", function,
                     stream_accepted, Py_TYPE(obj)->tp_name);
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
        p = core::varint_read(p, end, &number);
        if (number >= too_large) {
            out.too_large_offset = static_cast<size_t>(at - copy);
            break;
        }
        running += number;
        out.values[n++] = static_cast<int32_t>(running);
    }
    out.count = n;
}

enum class walk { done, stopped, changed };

// Walks data[0, size) in pieces copied out first, each cut after a varint's
// last byte, so that what is measured of a piece and what is decoded from it
// are the same bytes. A varint longer than a piece is walked in place, each
// byte read once (only where it ends matters). on_piece(copy, length,
// offset) and on_long(number, offset) return false to stop.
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
            const uint32_t number = core::long_varint_number(copy);
            const uint8_t* const last = core::find_varint_end(data + pos + length, data + size);
            if (last == data + size) return walk::changed;
            if (!on_long(number, pos)) return walk::stopped;
            pos = static_cast<size_t>(last - data) + 1;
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
decoded decode_pieces(const uint8_t* data, size_t size, int32_t start, char* out, size_t capacity) noexcept {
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
        PyErr_Format(PyExc_TypeError, "decode() argument 'out' must be %s; got %.200s", out_accepted,
                     Py_TYPE(obj)->tp_name);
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
        PyErr_Format(PyExc_TypeError, "decode() argument 'out' must be %s; got %.200s with %d dimensions",
                     out_accepted, Py_TYPE(obj)->tp_name, view.ndim);
        return false;
    }
    if (!parse_integer_format(view.format, view.itemsize, &item) || !item.is_signed ||
        (item.size != 4 && item.size != 8)) {
        PyErr_Format(PyExc_TypeError,
                     "decode() argument 'out' must be %s; got %.200s with item format '%.20s'", out_accepted,
                     Py_TYPE(obj)->tp_name, format_of(view));
        return false;
    }
    if (length_of(view) > 1 && stride_of(view) != view.itemsize) {
        PyErr_Format(PyExc_TypeError, "decode() argument 'out' must be %s; got non-contiguous %.200s",
                     out_accepted, Py_TYPE(obj)->tp_name);
        return false;
    }
    target.items = static_cast<char*>(view.buf);
    target.capacity = length_of(view);
    target.item_size = item.size;
    target.aligned = is_aligned(view.buf, static_cast<size_t>(item.size));
    return true;
}

void set_out_too_small(size_t capacity, size_t count) noexcept {
    PyErr_Format(PyExc_ValueError,
                 "decode(): out has room for %zu items, the stream holds %zu: out needs at least "
                 "%zu items",
                 capacity, count, count);
}

// decode() of a stream of at most tiny_bytes, with the checks and their
// order of the general path: incomplete, out's type, a number too large,
// out's size. The stream is read once, from a copy unless it is bytes, and
// out is written only after all of them passed.
PyObject* decode_small(module_state* st, const stream_input& in, int32_t start, PyObject* out) noexcept {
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

}  // namespace

// ---------------------------------------------------------------------------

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
