// The bodies of intersect, union and difference (and their counts): inputs
// bound one by one (streams and integer arrays), read a piece at a time,
// the core's steps in the middle, a result array, stream, count or out=.
//
// Every input is a source of pieces of int32 values in order:
//   - a stream is decoded a window of bytes at a time (cut after a varint's
//     last byte), from a private copy of the window unless it is bytes, so
//     a writer running beside the call can change what is read but never
//     make a piece longer than its block;
//   - aligned contiguous int32 items are read where they are;
//   - other integer items are converted into the input's block.
// A piece is checked for order as it is made (while in cache), then merged.
// Each input holds one piece (piece_values items, 16 KiB) at a time; the
// difference of several inputs holds two more pieces for its first input,
// the union of several two more per input (its merges in pairs).
// An intersection of several inputs runs in rounds, a piece of each input
// at a time, smallest input first, through two more pieces in all (of
// aligned int32 arrays alone, but for a stream result: the core's
// intersection of many, over the arrays where they are).
// A stream result is encoded as it is made, through a block of a piece per
// input (three pieces for one or two inputs): beyond the result's bytes,
// what a call holds is set by the number of inputs, not their sizes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "arrays/array_header.h"
#include "arrays/arrays.h"
#include "arrays/buffers.h"
#include "arrays/errors.h"
#include "core/setops.h"
#include "core/stream.h"
#include "core/varint.h"
#include "python/gil.h"
#include "python/handle.h"

namespace tarnvale::arrays {

using py::ref;
using py::without_gil;

namespace {

constexpr size_t npos = core::npos;
constexpr size_t piece_values = 4096;  // values of a piece; also a stream window's bytes
constexpr uint32_t too_large = 0x80000000u;

// ---------------------------------------------------------------------------
// What went wrong during the work, raised once the GIL is back.

enum class fault_kind : uint8_t { none, unsorted, too_large, value_too_large, changed, no_memory };

struct fault {
    fault_kind kind = fault_kind::none;
    size_t position = 0;  // the input's position in the call, from 0
    size_t index = 0;     // unsorted, value_too_large: the value's index; too_large: byte offset
    int64_t value = 0;    // unsorted: the value; value_too_large: the item (raw bits when unsigned)
    int64_t before = 0;   // unsorted: its predecessor
    bool is_unsigned = false;
};

// ---------------------------------------------------------------------------
// Sources

enum class source_kind : uint8_t { stream, direct, converted, memory };

struct source {
    source_kind kind = source_kind::memory;
    size_t position = 0;
    size_t total = 0;  // values (a stream's as counted at the start)
    buffer exported;
    // streams
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t offset = 0;  // bytes read
    bool immutable = false;
    int32_t running = 0;
    // arrays
    const char* base = nullptr;
    Py_ssize_t stride = 0;
    item_kind item = item_kind::i32;
    // pieces
    size_t delivered = 0;  // values before the current piece
    int32_t* block = nullptr;
    const int32_t* piece = nullptr;
    size_t piece_n = 0;
    size_t used = 0;
    int32_t prev = INT32_MIN;  // last value of the pieces before
    bool finished = false;
    bool in_order = false;  // the current piece known in order when made

    size_t avail() const noexcept { return piece_n - used; }
    const int32_t* cur() const noexcept { return piece + used; }
    int32_t back() const noexcept { return piece[piece_n - 1]; }
};

template <class T>
inline bool fits_int32(T v) noexcept {
    if constexpr (sizeof(T) < 4 || (sizeof(T) == 4 && static_cast<T>(-1) < 0)) {
        return true;
    } else if constexpr (static_cast<T>(-1) < 0) {
        return v >= INT32_MIN && v <= INT32_MAX;
    } else {
        return v <= static_cast<T>(INT32_MAX);
    }
}

// Converts items [first, first + k) into dst; the index (from first) of the
// first that does not fit int32, or npos.
template <class T>
size_t convert(const char* base, Py_ssize_t stride, size_t first, size_t k, int32_t* dst) noexcept {
    const char* p = base + static_cast<Py_ssize_t>(first) * stride;
    bool bad = false;
    for (size_t i = 0; i < k; ++i) {
        T v;
        std::memcpy(&v, p + static_cast<Py_ssize_t>(i) * stride, sizeof v);
        bad |= !fits_int32(v);
        dst[i] = static_cast<int32_t>(v);
    }
    if (bad) {
        for (size_t i = 0; i < k; ++i) {
            T v;
            std::memcpy(&v, p + static_cast<Py_ssize_t>(i) * stride, sizeof v);
            if (!fits_int32(v)) return i;
        }
    }
    return npos;
}

size_t convert_any(const source& s, size_t first, size_t k, int32_t* dst) noexcept {
    switch (s.item) {
        case item_kind::i8: return convert<int8_t>(s.base, s.stride, first, k, dst);
        case item_kind::u8: return convert<uint8_t>(s.base, s.stride, first, k, dst);
        case item_kind::i16: return convert<int16_t>(s.base, s.stride, first, k, dst);
        case item_kind::u16: return convert<uint16_t>(s.base, s.stride, first, k, dst);
        case item_kind::i32: return convert<int32_t>(s.base, s.stride, first, k, dst);
        case item_kind::u32: return convert<uint32_t>(s.base, s.stride, first, k, dst);
        case item_kind::i64: return convert<int64_t>(s.base, s.stride, first, k, dst);
        case item_kind::u64: return convert<uint64_t>(s.base, s.stride, first, k, dst);
    }
    return npos;
}

void raw_item(const source& s, size_t index, fault& f) noexcept {
    const char* p = s.base + static_cast<Py_ssize_t>(index) * s.stride;
    f.is_unsigned = s.item == item_kind::u32 || s.item == item_kind::u64;
    if (s.item == item_kind::u32) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        f.value = static_cast<int64_t>(w);
    } else {
        std::memcpy(&f.value, p, sizeof f.value);  // i64 and u64 (the only others that can fail)
    }
}

// The next piece of a stream into s.block (at most piece_values values).
bool next_stream_piece(source& s, fault& f) noexcept {
    uint8_t copy[piece_values];
    const size_t window = std::min(s.size - s.offset, piece_values);
    const uint8_t* bytes = s.data + s.offset;
    if (!s.immutable) {
        std::memcpy(copy, bytes, window);
        bytes = copy;
    }
    size_t end = window;
    while (end > 0 && bytes[end - 1] >= core::kContinuation) --end;
    if (end == 0) {
        // One varint longer than a window: its number is in its first five
        // bytes (later bits are dropped), the rest only say where it ends.
        if (s.offset + window == s.size) {
            f.kind = fault_kind::changed;  // ended inside a varint when checked
            return false;
        }
        const uint32_t number = core::long_varint_number(bytes);
        // Where it ends, walked in place (each byte read once: only where it
        // ends matters), as decode walks it.
        const uint8_t* const last = core::find_varint_end(s.data + s.offset + window, s.data + s.size);
        if (last == s.data + s.size) {
            f.kind = fault_kind::changed;
            return false;
        }
        const size_t k = static_cast<size_t>(last - (s.data + s.offset)) + 1;
        if (number >= too_large) {
            f.kind = fault_kind::too_large;
            f.index = s.offset;
            return false;
        }
        s.running = static_cast<int32_t>(static_cast<uint32_t>(s.running) + number);
        s.block[0] = s.running;
        s.piece_n = 1;
        s.offset += k;
        return true;
    }
    if (end < window && s.offset + window == s.size) {
        f.kind = fault_kind::changed;
        return false;
    }
    size_t bad = npos;
    const int32_t start = s.running;
    const size_t got = core::decode(bytes, end, s.running, s.block, &bad);
    s.piece_n = got;
    if (bad != npos) {
        // Values before the number that is too large come first.
        const size_t at = core::first_unsorted(s.block, got, s.prev);
        if (at != npos) {
            s.piece_n = at + 1;
            return true;  // the caller's order check finds it
        }
        f.kind = fault_kind::too_large;
        f.index = s.offset + bad;
        return false;
    }
    s.running = s.block[got - 1];
    s.offset += end;
    // Decoded from a running value of zero or more (the first is 0, each
    // piece's last value the next one's), so in order unless a sum wrapped
    // below zero (see core::all_nonnegative); otherwise fetch's check names
    // the value.
    s.in_order = start >= 0 && core::all_nonnegative(s.block, got);
    return true;
}

// Makes the next piece of s, checked for order; s is finished when there
// is none. False on a fault (f says which).
bool fetch(source& s, fault& f) noexcept {
    s.delivered += s.piece_n;
    if (s.piece_n != 0) s.prev = s.back();
    s.piece_n = 0;
    s.used = 0;
    s.in_order = false;
    f.position = s.position;
    switch (s.kind) {
        case source_kind::memory: s.finished = true; return true;
        case source_kind::stream:
            if (s.offset == s.size) {
                s.finished = true;
                return true;
            }
            if (!next_stream_piece(s, f)) return false;
            s.piece = s.block;
            break;
        case source_kind::direct:
        case source_kind::converted: {
            if (s.delivered == s.total) {
                s.finished = true;
                return true;
            }
            const size_t k = std::min(s.total - s.delivered, piece_values);
            if (s.kind == source_kind::direct) {
                s.piece = reinterpret_cast<const int32_t*>(s.base) + s.delivered;
            } else {
                const size_t at = convert_any(s, s.delivered, k, s.block);
                if (at != npos) {
                    f.kind = fault_kind::value_too_large;
                    f.index = s.delivered + at;
                    raw_item(s, f.index, f);
                    return false;
                }
                s.piece = s.block;
            }
            s.piece_n = k;
            break;
        }
    }
    if (s.in_order) return true;
    const size_t at = core::first_unsorted(s.piece, s.piece_n, s.prev);
    if (at != npos) {
        f.kind = fault_kind::unsorted;
        f.index = s.delivered + at;
        f.value = s.piece[at];
        f.before = at ? s.piece[at - 1] : s.prev;
        return false;
    }
    return true;
}

// A piece to read from, unless s is finished.
inline bool ensure(source& s, fault& f) noexcept { return s.used < s.piece_n || s.finished || fetch(s, f); }

// Reads the rest of s for its checks alone.
bool drain(source& s, fault& f) noexcept {
    for (;;) {
        s.used = s.piece_n;
        if (!ensure(s, f)) return false;
        if (s.finished) return true;
    }
}

// ---------------------------------------------------------------------------
// A stream result as it is made: each block of result values encoded at
// once onto one growing buffer, carrying the last value from block to block;
// joined into a bytes object at the end. The buffer comes from PyMem's raw
// allocator: the work may run without the GIL.

class stream_out {
public:
    stream_out() noexcept = default;
    ~stream_out() { PyMem_RawFree(data_); }
    stream_out(const stream_out&) = delete;
    stream_out& operator=(const stream_out&) = delete;

    // Encodes v[0, n) after the values put before; false if the buffer
    // cannot grow (nothing is put then).
    bool put(const int32_t* v, size_t n) noexcept {
        if (n == 0) return true;
        const size_t most = n * core::kMaxVarintBytes;
        if (most > capacity_ - size_ && !grow(most)) return false;
        uint8_t* at = data_ + size_;
        // A few values cost less in one plain pass than through the kernels.
        uint8_t* end = n < few_values ? core::encode_values(at, v, n, prev_) : core::encode(v, n, prev_, at);
        size_ = static_cast<size_t>(end - data_);
        prev_ = v[n - 1];
        return true;
    }

    // The stream as a new bytes object, or null with MemoryError set (with
    // the GIL; released for the copy of a long stream). The copy runs from
    // the end a segment at a time and cuts the buffer behind each segment,
    // which gives its pages back: the buffer and the bytes are never both
    // whole in memory.
    PyObject* to_bytes() noexcept {
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size_));
        if (bytes == nullptr) return nullptr;
        uint8_t* to = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes));
        without_gil unlocked(size_ >= nogil_stream_bytes);
        size_t left = size_;
        while (left != 0) {
            const size_t part = std::min(left, segment_bytes);
            left -= part;
            std::memcpy(to + left, data_ + left, part);
            if (left == 0) break;
            // A cut that fails leaves the buffer as it was, whole and valid.
            if (void* cut = PyMem_RawRealloc(data_, left)) {
                data_ = static_cast<uint8_t*>(cut);
                capacity_ = left;
            }
        }
        return bytes;
    }

private:
    static constexpr size_t few_values = 16;
    static constexpr size_t first_bytes = 16 * 1024;
    static constexpr size_t segment_bytes = 1 << 20;

    // Room for `more` bytes past the stream: twice the capacity, or more
    // when that is not enough.
    bool grow(size_t more) noexcept {
        const size_t limit = static_cast<size_t>(PY_SSIZE_T_MAX);
        if (more > limit - size_) return false;
        size_t want = std::max(size_ + more, first_bytes);
        if (capacity_ <= limit / 2) want = std::max(want, 2 * capacity_);
        void* grown = PyMem_RawRealloc(data_, want);
        if (grown == nullptr) return false;
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = want;
        return true;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    int32_t prev_ = 0;  // a stream's first value is stored after 0
};

// ---------------------------------------------------------------------------
// Where results go: out[0, room) or, null, a count. For a stream result,
// out is a block of `room` values, encoded onto the stream before a step
// that might not fit in what is left of it (each driver asks for the room
// of its next step; a block holds the largest step its driver makes).

struct sink {
    int32_t* out;
    size_t room;
    size_t n = 0;
    int64_t last = core::kNothingYet;
    stream_out* stream = nullptr;
    size_t wide_room = 0;  // a stream's: the temps and the block together

    int32_t* at() const noexcept { return out ? out + n : nullptr; }
    size_t left() const noexcept { return out ? room - n : 0; }
    // Room for `need` more values (need <= room): a stream's block is
    // flushed when less is left. False (no memory) if the stream cannot grow.
    bool reserve(size_t need, fault& f) noexcept { return stream == nullptr || room - n >= need || flush(f); }
    // The block's values onto the stream.
    bool flush(fault& f) noexcept {
        if (!stream->put(out, n)) {
            f.kind = fault_kind::no_memory;
            return false;
        }
        n = 0;
        return true;
    }
    // Takes a step's output; false (changed) if it did not fit.
    bool take(const core::set_step& s, fault& f) noexcept {
        if (out && s.written > room - n) {
            f.kind = fault_kind::changed;
            return false;
        }
        n += s.written;
        last = s.last;
        return true;
    }
};

// The distinct values of the rest of s.
bool copy_rest(source& s, sink& k, fault& f) noexcept {
    for (;;) {
        if (!ensure(s, f)) return false;
        if (s.finished) return true;
        if (!k.reserve(s.avail(), f)) return false;
        const core::set_step st = core::copy_distinct(s.cur(), s.avail(), k.at(), k.left(), k.last);
        s.used = s.piece_n;
        if (!k.take(st, f)) return false;
    }
}

using step_fn = core::set_step (*)(const int32_t*, size_t, const int32_t*, size_t, int32_t*, size_t,
                                   int64_t) noexcept;

// Two inputs from where each stands, to their ends (both read whole).
bool run_pair(set_op op, source* a, source* b, sink& k, fault& f) noexcept {
    step_fn step;
    if (op == set_op::intersect) {
        if (b->total < a->total) std::swap(a, b);
        step = a->total * core::kGallopRatio <= b->total ? core::intersect_gallop_step : core::intersect_step;
    } else if (op == set_op::unite) {
        step = core::unite_step;
    } else if (a->total * core::kGallopRatio <= b->total) {
        step = core::subtract_gallop_b_step;
    } else if (b->total * core::kGallopRatio <= a->total) {
        step = core::subtract_gallop_a_step;
    } else {
        step = core::subtract_step;
    }
    for (;;) {
        if (!ensure(*a, f) || !ensure(*b, f)) return false;
        if (a->finished || b->finished) break;
        const size_t most = op == set_op::unite       ? a->avail() + b->avail()
                            : op == set_op::intersect ? std::min(a->avail(), b->avail())
                                                      : a->avail();
        if (!k.reserve(most, f)) return false;
        const core::set_step s = step(a->cur(), a->avail(), b->cur(), b->avail(), k.at(), k.left(), k.last);
        a->used += s.used_a;
        b->used += s.used_b;
        if (!k.take(s, f)) return false;
    }
    if (op == set_op::unite) {
        if (!copy_rest(a->finished ? *b : *a, k, f)) return false;
    } else if (op == set_op::subtract && b->finished) {
        if (!copy_rest(*a, k, f)) return false;
    }
    return drain(*a, f) && drain(*b, f);
}

// Two aligned contiguous int32 arrays, whole, through the core's pair
// functions: their merges check each value's order as they hold it (no pass
// of its own over inputs that are not in cache), and name the first value
// out of order the way the pieces would. A stream result takes the pair's
// result a block at a time (core::pair_part), each encoded as it is made.
bool run_whole_pair(set_op op, source& a, source& b, sink& k, fault& f) noexcept {
    const auto* va = reinterpret_cast<const int32_t*>(a.base);
    const auto* vb = reinterpret_cast<const int32_t*>(b.base);
    core::set_result r;
    if (k.stream) {
        const core::pair_op which = op == set_op::intersect ? core::pair_op::intersect
                                    : op == set_op::unite   ? core::pair_op::unite
                                                            : core::pair_op::subtract;
        core::pair_state pair = core::pair_begin(which, va, a.total, vb, b.total);
        for (;;) {
            r = core::pair_part(pair, k.at(), k.left());
            if (!r.ok()) break;
            if (r.size > k.left()) {
                f.kind = fault_kind::changed;  // more values than the arrays had at the start
                return false;
            }
            k.n += r.size;
            if (pair.done) return true;
            if (!k.flush(f)) return false;
        }
    } else {
        r = op == set_op::intersect ? core::intersect(va, a.total, vb, b.total, k.out)
            : op == set_op::unite   ? core::unite(va, a.total, vb, b.total, k.out)
                                    : core::subtract(va, a.total, vb, b.total, k.out);
    }
    if (r.unsorted_input != npos) {
        const source& s = r.unsorted_input == 0 ? a : b;
        const int32_t* v = r.unsorted_input == 0 ? va : vb;
        f.kind = fault_kind::unsorted;
        f.position = s.position;
        f.index = r.unsorted_index;
        f.value = v[r.unsorted_index];
        f.before = r.unsorted_index ? v[r.unsorted_index - 1] : INT32_MIN;
        return false;
    }
    k.n = r.size;
    return true;
}

// Items of s's piece from s.used on at or below m (the piece is in order):
// a binary search without a branch on the data (std::upper_bound's branches
// were missed about every other step, a fifth of a union of 8's time).
inline size_t upto(const source& s, int32_t m) noexcept {
    size_t n = s.avail();
    if (n == 0) return 0;
    const int32_t* const first = s.cur();
    const int32_t* at = first;
    while (n > 1) {
        const size_t half = n / 2;
        at += at[half] <= m ? half : 0;
        n -= half;
    }
    return static_cast<size_t>(at - first) + (*at <= m);
}

// Skips the values of s's piece at or below `last` (a value repeated across
// the end of a piece, already written).
inline void skip_written(source& s, int64_t last) noexcept {
    while (s.used < s.piece_n && s.piece[s.used] <= last) ++s.used;
}

// Drops finished sources from live[0, n), after skipping at each front the
// values at or below `last`; the new count, or npos on a fault.
size_t refill(source** live, size_t n, int64_t last, fault& f) noexcept {
    size_t kept = 0;
    for (size_t t = 0; t < n; ++t) {
        source& s = *live[t];
        for (;;) {
            if (!ensure(s, f)) return npos;
            if (s.finished) break;
            skip_written(s, last);
            if (s.used < s.piece_n) break;
        }
        if (!s.finished) live[kept++] = &s;
    }
    return kept;
}

// a OR b of two parts in memory, whole.
core::set_step unite_whole(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                           size_t room, int64_t last) noexcept {
    size_t i = 0, j = 0, n = 0;
    while (i < na && j < nb) {
        const core::set_step s =
            core::unite_step(a + i, na - i, b + j, nb - j, out ? out + n : nullptr, out ? room - n : 0, last);
        i += s.used_a;
        j += s.used_b;
        n += s.written;
        last = s.last;
    }
    const int32_t* rest = i < na ? a + i : b + j;
    const size_t left = i < na ? na - i : nb - j;
    const core::set_step s =
        core::copy_distinct(rest, left, out ? out + n : nullptr, out ? room - n : 0, last);
    return {na, nb, n + s.written, s.last};
}

// One round of the union of several sparse inputs: each up to the least of
// the pieces' last values (every value at or below it is in the pieces at
// hand). The round's parts are merged in pairs, level by level (log2 of
// their number passes over them), between two blocks of piece_values per
// input (temps); the last merge writes the result.
bool unite_round(source** live, size_t n, core::set_input* parts, int32_t* temps, size_t temp_size, sink& k,
                 fault& f) noexcept {
    int32_t m = live[0]->back();
    for (size_t t = 1; t < n; ++t) m = std::min(m, live[t]->back());
    size_t sum = 0, count = 0;
    for (size_t t = 0; t < n; ++t) {
        const size_t used = upto(*live[t], m);
        if (used != 0) parts[count++] = {live[t]->cur(), used};
        live[t]->used += used;
        sum += used;
    }
    if (!k.reserve(sum, f)) return false;
    if (k.out && sum > k.left()) {
        f.kind = fault_kind::changed;
        return false;
    }
    for (size_t level = 0; count > 2; ++level) {
        int32_t* dest = temps + (level % 2) * temp_size;
        size_t merged = 0, at = 0;
        for (size_t t = 0; t < count; t += 2) {
            int32_t* target = dest + at;
            if (t + 1 == count) {
                std::memcpy(target, parts[t].values, parts[t].size * sizeof(int32_t));
                parts[merged++] = {target, parts[t].size};
                at += parts[t].size;
                continue;
            }
            const core::set_step s = unite_whole(parts[t].values, parts[t].size, parts[t + 1].values,
                                                 parts[t + 1].size, target, temp_size - at, k.last);
            parts[merged++] = {target, s.written};
            at += s.written;
        }
        count = merged;
    }
    core::set_step s{0, 0, 0, k.last};
    if (count == 2) {
        s = unite_whole(parts[0].values, parts[0].size, parts[1].values, parts[1].size, k.at(), k.left(),
                        k.last);
    } else if (count == 1) {
        s = core::copy_distinct(parts[0].values, parts[0].size, k.at(), k.left(), k.last);
    }
    return k.take(s, f);
}

// Values of a window below which a union of several merges its pieces
// instead (reading back a bitmap costs its kWindowWords words).
constexpr size_t sparse_window = core::kWindowWords / 4;

// The union of several: window by window, each of 2^16 values from the
// least value not yet taken (core's bitmap windows, 8 KiB: every input's
// values in the window set as bits, pieces fetched as they run out, then
// read back in order). A window whose values are all in the pieces at hand
// and few is a round of merges in pairs (unite_round) instead. Two inputs
// left go to run_pair.
bool unite_all(source** live, size_t n, core::set_input* parts, int32_t* temps, size_t temp_size, sink& k,
               fault& f) noexcept {
    uint64_t bits[core::kWindowWords] = {};
    for (;;) {
        n = refill(live, n, k.last, f);
        if (n == npos) return false;
        if (n == 0) return true;
        if (n == 1) return copy_rest(*live[0], k, f);
        if (n == 2) return run_pair(set_op::unite, live[0], live[1], k, f);
        int32_t lowest = *live[0]->cur();
        for (size_t t = 1; t < n; ++t) lowest = std::min(lowest, *live[t]->cur());
        const uint32_t base = core::window_of(lowest);
        int32_t top = core::window_last(base);
        size_t in_window = 0;
        bool held = true;  // every value of the window is in the pieces at hand
        for (size_t t = 0; t < n; ++t) {
            const size_t u = upto(*live[t], top);
            in_window += u;
            held &= u < live[t]->avail();
        }
        if (held && in_window < sparse_window) {
            if (!unite_round(live, n, parts, temps, temp_size, k, f)) return false;
            continue;
        }
        // A stream result is read back into what is free of its block or,
        // when it might not fit, into the temps and the block together
        // (`wide`, free between rounds), put onto the stream from there.
        bool wide = false;
        if (k.stream) {
            if (!held) {
                // The most the window can hold: its values from `lowest`
                // on, and no more than each input's values in its piece
                // plus, past the piece, every value up to the window's end.
                const int64_t after = static_cast<int64_t>(top) - lowest + 1;
                int64_t most = 0;
                for (size_t t = 0; t < n; ++t) {
                    const source& s = *live[t];
                    const size_t u = upto(s, top);
                    most += static_cast<int64_t>(u);
                    if (u == s.avail()) most += static_cast<int64_t>(top) - s.back();
                }
                in_window = static_cast<size_t>(std::min(after, most));
                if (in_window > k.wide_room) {
                    // Up to the least of the pieces' last values, then: all
                    // in the pieces at hand (the next ones add at most
                    // repeats of it).
                    top = live[0]->back();
                    for (size_t t = 1; t < n; ++t) top = std::min(top, live[t]->back());
                    in_window = 0;
                    for (size_t t = 0; t < n; ++t) in_window += upto(*live[t], top);
                }
            }
            if (in_window > k.left()) {
                if (!k.flush(f)) return false;
                wide = in_window > k.room;
            }
        }
        size_t set = 0;
        for (size_t t = 0; t < n; ++t) {
            source& s = *live[t];
            for (;;) {
                const size_t u = upto(s, top);
                core::window_set(bits, base, s.cur(), u);
                s.used += u;
                set += u;
                if (s.used < s.piece_n || !ensure(s, f)) break;
                if (s.finished) break;
            }
            if (f.kind != fault_kind::none) return false;
        }
        // Each value set was read from an input once: more than the room
        // left means an input changed under the call. (A stream's block
        // has room for the window's distinct values, reserved above.)
        if (k.out && !k.stream && set > k.left()) {
            f.kind = fault_kind::changed;
            return false;
        }
        if (wide) {
            const size_t got = core::window_read(bits, base, temps, 0, k.wide_room);
            if (!k.stream->put(temps, got)) {
                f.kind = fault_kind::no_memory;
                return false;
            }
        } else {
            k.n = core::window_read(bits, base, k.out, k.n, k.room);
        }
        k.last = top;  // every input is past the window
    }
}

// a AND NOT b of two parts in memory, whole.
core::set_step subtract_whole(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                              size_t room, int64_t last) noexcept {
    size_t i = 0, j = 0, n = 0;
    while (i < na && j < nb) {
        const core::set_step s = core::subtract_step(a + i, na - i, b + j, nb - j, out ? out + n : nullptr,
                                                     out ? room - n : 0, last);
        i += s.used_a;
        j += s.used_b;
        n += s.written;
        last = s.last;
    }
    if (i < na) {
        const core::set_step s =
            core::copy_distinct(a + i, na - i, out ? out + n : nullptr, out ? room - n : 0, last);
        n += s.written;
        last = s.last;
    }
    return {na, nb, n, last};
}

// The first input's values in none of the others, in rounds as unite_all,
// through two blocks of piece_values (temps); one other left goes to run_pair.
bool subtract_all(source* a, source** live, size_t n, int32_t* temps, sink& k, fault& f) noexcept {
    // The first input's values at or below this are settled (kept or not):
    // the others' values up to it are read.
    int64_t settled = core::kNothingYet;
    for (;;) {
        for (;;) {
            if (!ensure(*a, f)) return false;
            if (a->finished) break;
            skip_written(*a, settled);
            if (a->used < a->piece_n) break;
        }
        if (a->finished) {
            for (size_t t = 0; t < n; ++t)
                if (!drain(*live[t], f)) return false;
            return true;
        }
        n = refill(live, n, core::kNothingYet, f);
        if (n == npos) return false;
        if (n == 0) return copy_rest(*a, k, f);
        if (n == 1) return run_pair(set_op::subtract, a, live[0], k, f);
        int32_t m = a->back();
        for (size_t t = 0; t < n; ++t) m = std::min(m, live[t]->back());
        const int32_t* from = a->cur();
        size_t count = upto(*a, m);
        a->used += count;
        if (!k.reserve(count, f)) return false;
        if (k.out && count > k.left()) {
            f.kind = fault_kind::changed;
            return false;
        }
        int64_t last = k.last;
        for (size_t t = 0; t < n; ++t) {
            source& b = *live[t];
            const size_t nb = upto(b, m);
            int32_t* dest = t + 1 == n ? k.at() : temps + (t % 2) * piece_values;
            const size_t room = t + 1 == n ? k.left() : piece_values;
            const core::set_step s = subtract_whole(from, count, b.cur(), nb, dest, room, k.last);
            b.used += nb;
            from = dest;
            count = s.written;
            if (t + 1 == n) last = s.last;
        }
        k.n += count;
        if (count != 0) k.last = last;
        settled = m;
    }
}

// a AND b of two parts in memory, whole: galloping over the larger when
// sizes differ by kGallopRatio or more.
core::set_step intersect_whole(const int32_t* a, size_t na, const int32_t* b, size_t nb, int32_t* out,
                               size_t room, int64_t last) noexcept {
    if (nb < na) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    const step_fn step = na * core::kGallopRatio <= nb ? core::intersect_gallop_step : core::intersect_step;
    size_t i = 0, j = 0, n = 0;
    while (i < na && j < nb) {
        const core::set_step s =
            step(a + i, na - i, b + j, nb - j, out ? out + n : nullptr, out ? room - n : 0, last);
        i += s.used_a;
        j += s.used_b;
        n += s.written;
        last = s.last;
    }
    return {na, nb, n, last};
}

// The values in every input (live: smallest first), in rounds: each round
// takes every input's piece up to the least of the pieces' last values
// (every value at or below it is in the pieces at hand) and intersects
// those parts in turn, smallest input first, stopping at an empty result;
// the parts between go through two blocks of piece_values (temps), the last
// is written to the result. What is held beyond the result is one piece
// per input and the two blocks, whatever the inputs' sizes. Once an input
// ends, nothing more can be in the result: the others are read for their
// checks.
bool intersect_all(source** live, size_t n, int32_t* temps, sink& k, fault& f) noexcept {
    // Values at or below this are settled (in the result or not).
    int64_t settled = core::kNothingYet;
    for (;;) {
        bool ended = false;
        for (size_t t = 0; t < n && !ended; ++t) {
            source& s = *live[t];
            for (;;) {
                if (!ensure(s, f)) return false;
                if (s.finished) break;
                skip_written(s, settled);
                if (s.used < s.piece_n) break;
            }
            ended = s.finished;
        }
        if (ended) {
            for (size_t t = 0; t < n; ++t)
                if (!drain(*live[t], f)) return false;
            return true;
        }
        int32_t m = live[0]->back();
        for (size_t t = 1; t < n; ++t) m = std::min(m, live[t]->back());
        const int32_t* run = live[0]->cur();
        size_t run_n = upto(*live[0], m);
        live[0]->used += run_n;
        for (size_t t = 1; t < n; ++t) {
            source& s = *live[t];
            const size_t part = upto(s, m);
            if (run_n != 0) {
                const bool final_part = t + 1 == n;
                if (final_part && !k.reserve(std::min(run_n, part), f)) return false;
                int32_t* dest = final_part ? k.at() : temps + (t % 2) * piece_values;
                const size_t room = final_part ? k.left() : std::min(run_n, part);
                const core::set_step st = intersect_whole(run, run_n, s.cur(), part, dest, room, k.last);
                if (final_part) {
                    if (!k.take(st, f)) return false;
                } else {
                    run = dest;
                    run_n = st.written;
                }
            }
            s.used += part;
        }
        settled = m;
    }
}

// Three or more aligned contiguous int32 arrays, whole, through the core's
// intersect_many: rounds of a block of the smallest, each other's values up
// to the block's last found by galloping and checked in place, no piece of
// each input held and checked apart. The result is written whole (not for
// a stream result). At a value out of order the pieces run again, counting,
// and name it (with more than one input out of order, the one they name).
bool run_whole_many(source* sources, size_t n, core::set_input* parts, source** list, int32_t* temps, sink& k,
                    fault& f) noexcept {
    for (size_t t = 0; t < n; ++t)
        parts[t] = {reinterpret_cast<const int32_t*>(sources[t].base), sources[t].total};
    const core::set_result r = core::intersect_many({parts, n}, k.out);
    if (r.out_of_memory) {
        f.kind = fault_kind::no_memory;
        return false;
    }
    if (r.unsorted_input != npos) {
        std::stable_sort(list, list + n,
                         [](const source* x, const source* y) { return x->total < y->total; });
        sink counted{nullptr, 0};
        // In order after all: an array changed under the call.
        if (intersect_all(list, n, temps, counted, f)) f.kind = fault_kind::changed;
        return false;
    }
    k.n = r.size;
    return true;
}

// ---------------------------------------------------------------------------
// Binding the inputs

constexpr char input_accepted[] =
    "a stream (a contiguous bytes-like object: bytes, bytearray, memoryview, mmap, numpy uint8 "
    "array) or a one-dimensional buffer of integers (array.array, numpy array; item formats h, "
    "H, i, I, l, L, q, Q in native byte order)";

bool bind_input(PyObject* obj, const char* function, size_t position, source& s) noexcept {
    s.position = position;
    if (PyBytes_CheckExact(obj)) {
        s.kind = source_kind::stream;
        s.data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
        s.size = static_cast<size_t>(PyBytes_GET_SIZE(obj));
        s.immutable = true;
        return true;
    }
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument %zu must be %s; got %.200s", function, position + 1,
                     input_accepted, Py_TYPE(obj)->tp_name);
        return false;
    }
    char name[32];
    std::snprintf(name, sizeof name, " %zu", position + 1);
    if (!export_of(obj, function, name, input_accepted, s.exported)) return false;
    const Py_buffer& view = s.exported.view();
    if (is_byte_format(view.format, view.itemsize)) {
        if (!PyBuffer_IsContiguous(&view, 'C')) {
            PyErr_Format(PyExc_TypeError, "%s() argument %zu must be %s; got non-contiguous %.200s", function,
                         position + 1, input_accepted, Py_TYPE(obj)->tp_name);
            return false;
        }
        s.kind = source_kind::stream;
        s.data = static_cast<const uint8_t*>(view.buf);
        s.size = static_cast<size_t>(view.len);
        return true;
    }
    item_type item;
    if (!parse_integer_format(view.format, view.itemsize, &item)) {
        PyErr_Format(PyExc_TypeError, "%s() argument %zu must be %s; got %.200s with item format '%.20s'",
                     function, position + 1, input_accepted, Py_TYPE(obj)->tp_name, format_of(view));
        return false;
    }
    if (view.ndim != 1) {
        PyErr_Format(PyExc_TypeError, "%s() argument %zu must be %s; got %.200s with %d dimensions", function,
                     position + 1, input_accepted, Py_TYPE(obj)->tp_name, view.ndim);
        return false;
    }
    s.base = static_cast<const char*>(view.buf);
    s.stride = stride_of(view);
    s.total = length_of(view);
    s.item = item.kind;
    s.kind = item.kind == item_kind::i32 && (s.stride == 4 || s.total <= 1) && is_aligned(s.base, 4)
                 ? source_kind::direct
                 : source_kind::converted;
    return true;
}

// ---------------------------------------------------------------------------
// out=

constexpr char out_accepted[] =
    "a writable one-dimensional contiguous buffer of signed 32- or 64-bit integers (array "
    "'i', 'l' or 'q', numpy int32 or int64)";

struct out_buffer {
    char* items = nullptr;
    size_t capacity = 0;
    Py_ssize_t item_size = 0;
    bool aligned = false;
    buffer exported;
};

bool bind_out(PyObject* obj, const char* function, out_buffer& o) noexcept {
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'out' must be %s; got %.200s", function, out_accepted,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    if (!export_of(obj, function, " 'out'", out_accepted, o.exported)) return false;
    const Py_buffer& view = o.exported.view();
    item_type item;
    if (view.readonly) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'out' must be %s; got read-only %.200s", function,
                     out_accepted, Py_TYPE(obj)->tp_name);
        return false;
    }
    if (view.ndim != 1) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'out' must be %s; got %.200s with %d dimensions",
                     function, out_accepted, Py_TYPE(obj)->tp_name, view.ndim);
        return false;
    }
    if (!parse_integer_format(view.format, view.itemsize, &item) || !item.is_signed ||
        (item.size != 4 && item.size != 8)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'out' must be %s; got %.200s with item format '%.20s'",
                     function, out_accepted, Py_TYPE(obj)->tp_name, format_of(view));
        return false;
    }
    if (length_of(view) > 1 && stride_of(view) != view.itemsize) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'out' must be %s; got non-contiguous %.200s", function,
                     out_accepted, Py_TYPE(obj)->tp_name);
        return false;
    }
    o.items = static_cast<char*>(view.buf);
    o.capacity = length_of(view);
    o.item_size = item.size;
    o.aligned = is_aligned(view.buf, static_cast<size_t>(item.size));
    return true;
}

// ---------------------------------------------------------------------------
// Errors

void set_fault(const char* function, const fault& f) noexcept {
    const size_t argument = f.position + 1;
    switch (f.kind) {
        case fault_kind::none: break;
        case fault_kind::unsorted:
            PyErr_Format(PyExc_ValueError,
                         "%s() argument %zu is not sorted: its value at index %zu, %lld, is below "
                         "the one before it, %lld",
                         function, argument, f.index, static_cast<long long>(f.value),
                         static_cast<long long>(f.before));
            break;
        case fault_kind::too_large:
            PyErr_Format(PyExc_OverflowError,
                         "%s() argument %zu: value too large to convert to int: the stored number "
                         "at byte offset %zu is 2**31 or more",
                         function, argument, f.index);
            break;
        case fault_kind::value_too_large:
            if (f.is_unsigned) {
                PyErr_Format(PyExc_OverflowError,
                             "%s() argument %zu: the value at index %zu, %llu, does not fit a signed "
                             "32-bit integer",
                             function, argument, f.index, static_cast<unsigned long long>(f.value));
            } else {
                PyErr_Format(PyExc_OverflowError,
                             "%s() argument %zu: the value at index %zu, %lld, does not fit a signed "
                             "32-bit integer",
                             function, argument, f.index, static_cast<long long>(f.value));
            }
            break;
        case fault_kind::changed: set_changed(function); break;
        case fault_kind::no_memory: PyErr_NoMemory(); break;
    }
}

// A block of T from PyMem, freed on every exit (with the GIL held).
template <class T>
class block_of {
public:
    block_of() noexcept = default;
    ~block_of() {
        if (data_ != nullptr) {
            for (size_t i = 0; i < constructed_; ++i) data_[i].~T();
            PyMem_Free(data_);
        }
    }
    block_of(const block_of&) = delete;
    block_of& operator=(const block_of&) = delete;
    // False with MemoryError set. Objects are value-initialised.
    bool allocate(size_t n) noexcept {
        if (!reserve(n)) return false;
        for (; constructed_ < n; ++constructed_) new (data_ + constructed_) T();
        return true;
    }
    // The same for plain numbers, left as they are: each is written before
    // it is read, and the pages of a big block past what is written (a
    // result's bound, mostly far above its count) are never touched.
    bool allocate_unset(size_t n) noexcept {
        static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
        return reserve(n);
    }
    T* get() const noexcept { return data_; }
    T& operator[](size_t i) const noexcept { return data_[i]; }

private:
    bool reserve(size_t n) noexcept {
        if (n > PY_SSIZE_T_MAX / sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        data_ = static_cast<T*>(PyMem_Malloc(n != 0 ? n * sizeof(T) : 1));
        if (data_ == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

    T* data_ = nullptr;
    size_t constructed_ = 0;
};

void set_out_too_small(const char* function, size_t capacity, size_t count) noexcept {
    PyErr_Format(PyExc_ValueError,
                 "%s(): out has room for %zu items, the result holds %zu: out needs at least %zu "
                 "items",
                 function, capacity, count, count);
}

}  // namespace

// ---------------------------------------------------------------------------

PyObject* setop_body(module_state* st, set_op op, const char* function, PyObject* const* inputs, size_t n,
                     result_form form, PyObject* out) noexcept {
    block_of<source> sources;
    if (!sources.allocate(n)) return nullptr;
    for (size_t t = 0; t < n; ++t) {
        if (!bind_input(inputs[t], function, t, sources[t])) return nullptr;
    }
    out_buffer target;
    if (form == result_form::out && !bind_out(out, function, target)) return nullptr;
    // The streams' own refusal comes first, in the order of the inputs.
    size_t stream_bytes = 0, values = 0;
    for (size_t t = 0; t < n; ++t) {
        source& s = sources[t];
        if (s.kind != source_kind::stream) {
            values += s.total;
            continue;
        }
        if (core::ends_inside_varint(s.data, s.size)) {
            PyErr_Format(PyExc_ValueError, "%s() argument %zu: Incomplete varint encountered.", function,
                         t + 1);
            return nullptr;
        }
        stream_bytes += s.size;
    }
    const bool release = stream_bytes >= nogil_stream_bytes || values >= nogil_values;
    {
        without_gil unlocked(release && stream_bytes != 0);
        for (size_t t = 0; t < n; ++t) {
            source& s = sources[t];
            if (s.kind == source_kind::stream) s.total = core::count(s.data, s.size);
        }
    }

    // Room: the result's bound, every input's block, the temps.
    size_t bound = 0;
    size_t smallest = npos;
    for (size_t t = 0; t < n; ++t) {
        const size_t total = sources[t].total;
        smallest = std::min(smallest, total);
        if (op == set_op::unite) bound += total;
    }
    if (op == set_op::intersect) bound = smallest;
    if (op == set_op::subtract) bound = sources[0].total;
    size_t blocks = 0;
    for (size_t t = 0; t < n; ++t) {
        source& s = sources[t];
        if (s.kind == source_kind::stream) blocks += std::min(piece_values, s.size);
        if (s.kind == source_kind::converted) blocks += std::min(piece_values, s.total);
    }
    size_t temp_size = 0, temps_total = 0;
    if ((op == set_op::intersect || op == set_op::subtract) && n > 2) {
        temps_total = 2 * piece_values;
    } else if (op == set_op::unite && n > 2) {
        temp_size = n * piece_values;
        temps_total = 2 * temp_size;
    }
    // A stream result's block: the largest step of any driver is two
    // pieces (a pair's union), or a piece of each input (a union's round).
    const size_t stream_block = form == result_form::stream ? std::max<size_t>(n, 3) * piece_values : 0;
    block_of<int32_t> scratch;
    if (!scratch.allocate_unset(blocks + temps_total + stream_block)) return nullptr;
    {
        int32_t* p = scratch.get();
        for (size_t t = 0; t < n; ++t) {
            source& s = sources[t];
            s.block = p;
            if (s.kind == source_kind::stream) p += std::min(piece_values, s.size);
            if (s.kind == source_kind::converted) p += std::min(piece_values, s.total);
        }
    }
    int32_t* temps = scratch.get() + blocks;
    stream_out encoded;

    // The result: straight into out when it is int32, aligned, holds the
    // bound and shares no memory with an input; otherwise through a block.
    int32_t* result = nullptr;
    block_of<int32_t> staged;
    if (form == result_form::out) {
        bool direct = target.item_size == 4 && target.aligned && target.capacity >= bound;
        for (size_t t = 0; direct && t < n; ++t) {
            const source& s = sources[t];
            const void* at = s.kind == source_kind::stream ? static_cast<const void*>(s.data) : s.base;
            const size_t span =
                s.kind == source_kind::stream
                    ? s.size
                    : (s.total == 0
                           ? 0
                           : static_cast<size_t>((s.stride < 0 ? -s.stride : s.stride)) * (s.total - 1) +
                                 static_cast<size_t>(s.exported.view().itemsize));
            const char* lowest = static_cast<const char*>(at);
            if (s.kind != source_kind::stream && s.stride < 0 && s.total != 0)
                lowest += s.stride * static_cast<Py_ssize_t>(s.total - 1);
            if (overlaps(lowest, span, target.items, target.capacity * 4)) direct = false;
        }
        if (direct) {
            result = reinterpret_cast<int32_t*>(target.items);
        } else {
            if (!staged.allocate_unset(bound)) return nullptr;
            result = staged.get();
        }
    } else if (form == result_form::stream) {
        result = temps + temps_total;
    }
    // An array result is made at the bound and cut to the count afterwards:
    // the pages past what is written are never touched.
    ref made;
    if (form == result_form::array) {
        char* items = nullptr;
        made = ref::steal(new_int32_array(st, bound, &items));
        if (!made) return nullptr;
        result = reinterpret_cast<int32_t*>(items);
    }

    // Lists of pointers for the drivers of several inputs.
    block_of<source*> list;
    block_of<core::set_input> parts;
    if (!list.allocate(n) || !parts.allocate(n)) return nullptr;
    for (size_t t = 0; t < n; ++t) list[t] = &sources[t];

    bool all_direct = true;
    for (size_t t = 0; t < n; ++t) all_direct &= sources[t].kind == source_kind::direct;
    fault f;
    sink k{result, bound};
    if (form == result_form::stream) {
        k.room = stream_block;
        k.stream = &encoded;
        k.wide_room = temps_total + stream_block;
    }
    bool ok;
    {
        without_gil unlocked(release);
        if (n == 1) {
            ok = copy_rest(sources[0], k, f);
        } else if (n == 2 && sources[0].kind == source_kind::direct &&
                   sources[1].kind == source_kind::direct) {
            ok = run_whole_pair(op, sources[0], sources[1], k, f);
        } else if (n == 2) {
            ok = run_pair(op, list[0], list[1], k, f);
        } else if (op == set_op::intersect && !k.stream && all_direct) {
            ok = run_whole_many(sources.get(), n, parts.get(), list.get(), temps, k, f);
        } else if (op == set_op::intersect) {
            std::stable_sort(list.get(), list.get() + n,
                             [](const source* x, const source* y) { return x->total < y->total; });
            ok = intersect_all(list.get(), n, temps, k, f);
        } else if (op == set_op::unite) {
            ok = unite_all(list.get(), n, parts.get(), temps, temp_size, k, f);
        } else {
            ok = subtract_all(list[0], list.get() + 1, n - 1, temps, k, f);
        }
        if (ok && k.stream) ok = k.flush(f);
    }
    if (ok) {
        // A stream that gave other values than it had at the start changed.
        for (size_t t = 0; t < n; ++t) {
            const source& s = sources[t];
            if (s.kind == source_kind::stream && s.delivered + s.piece_n != s.total) {
                f.kind = fault_kind::changed;
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        set_fault(function, f);
        return nullptr;
    }

    const size_t count = k.n;
    switch (form) {
        case result_form::count: return PyLong_FromSize_t(count);
        case result_form::array:
            if (count < bound && PySequence_DelSlice(made.get(), static_cast<Py_ssize_t>(count),
                                                     static_cast<Py_ssize_t>(bound)) < 0) {
                return nullptr;
            }
            return made.release();
        case result_form::stream: return encoded.to_bytes();
        case result_form::out:
            if (result != reinterpret_cast<int32_t*>(target.items)) {
                if (count > target.capacity) {
                    set_out_too_small(function, target.capacity, count);
                    return nullptr;
                }
                if (target.item_size == 4) {
                    std::memcpy(target.items, result, count * sizeof(int32_t));
                } else {
                    for (size_t i = 0; i < count; ++i) {
                        const int64_t v = result[i];
                        std::memcpy(target.items + i * sizeof v, &v, sizeof v);
                    }
                }
            }
            return PyLong_FromSize_t(count);
    }
    return nullptr;
}

}  // namespace tarnvale::arrays
