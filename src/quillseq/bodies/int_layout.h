// Every access to the interpreter's int objects that depends on their memory
// layout, in one place: reading a 32-bit value from an int, making a new int,
// and handing out one of the cached small ints several times.
//
// One implementation per layout, chosen at compile time from the headers:
//   - signed size (3.11): ob_size holds sign and digit count, ints mortal;
//   - tagged (3.12, 3.13): lv_tag holds digit count and sign, small ints
//     immortal, so their counts are neither needed nor touched;
//   - portable: the public C API only. Used for every later version (whose
//     layout this code has not been checked against), for builds this code
//     does not know (free-threaded, 15-bit digits, limited API), and when the
//     build asks for it (CMake option QUILLSEQ_PORTABLE_INT).
// A new layout gets its own implementation here once the suite runs on it;
// until then such a build is correct, only slower.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#if defined(QUILLSEQ_PORTABLE_INT) || defined(Py_LIMITED_API) || defined(Py_GIL_DISABLED) || \
    PyLong_SHIFT != 30 || PY_VERSION_HEX >= 0x030E0000
#define QUILLSEQ_INT_LAYOUT_PORTABLE 1
#elif PY_VERSION_HEX >= 0x030C0000
#define QUILLSEQ_INT_LAYOUT_TAGGED 1
#elif PY_VERSION_HEX >= 0x030B0000
#define QUILLSEQ_INT_LAYOUT_SIGNED_SIZE 1
#else
#error "CPython 3.11 or later is required"
#endif

namespace quillseq::int_layout {

// The implementation this build uses, as the benchmark tables (docs/) name
// it; as_int32.cpp puts it into the binary.
#if defined(QUILLSEQ_INT_LAYOUT_PORTABLE)
#define QUILLSEQ_INT_LAYOUT_NAME "portable"
#elif defined(QUILLSEQ_INT_LAYOUT_TAGGED)
#define QUILLSEQ_INT_LAYOUT_NAME "tagged"
#else
#define QUILLSEQ_INT_LAYOUT_NAME "signed-size"
#endif

enum class layout { signed_size, tagged, portable };

inline constexpr layout built_layout =
#if defined(QUILLSEQ_INT_LAYOUT_PORTABLE)
    layout::portable;
#elif defined(QUILLSEQ_INT_LAYOUT_TAGGED)
    layout::tagged;
#else
    layout::signed_size;
#endif

// The layout of the ints of CPython `major`.`minor`, as the choice above
// knows it; portable for every version it does not know.
constexpr layout layout_of_version(int major, int minor) noexcept {
    if (major != 3) return layout::portable;
    if (minor == 11) return layout::signed_size;
    if (minor == 12 || minor == 13) return layout::tagged;
    return layout::portable;
}

// Whether this build reads and makes the ints of the running CPython
// `major`.`minor` correctly: the portable build on every version, the others
// only where that version's ints are laid out as those of the headers'
// version. A module copied from another version's build (a mis-tagged wheel,
// a reused build directory) is loaded after the interpreter's version
// warning; without this test a 3.11 build would make 3.11 ints on 3.12.
constexpr bool serves_version(int major, int minor) noexcept {
    return built_layout == layout::portable || layout_of_version(major, minor) == built_layout;
}

// Every 32-bit magnitude has at most two 30-bit digits.
inline constexpr uint32_t digit_mask = (uint32_t{1} << 30) - 1;

inline bool fits_int32(int64_t v) noexcept { return v >= INT32_MIN && v <= INT32_MAX; }

#if !defined(QUILLSEQ_INT_LAYOUT_PORTABLE)
// Whether something watches the birth of every object: 3.13's reference
// tracer (PyRefTracer_SetTracer; tracemalloc sets one). Asked once per call:
// nothing between two ints of one call runs code that could set it.
inline bool new_references_watched() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    void* data = nullptr;
    return PyRefTracer_GetTracer(&data) != nullptr;
#else
    return false;
#endif
}

// The reference count of an object fresh from PyObject_Malloc. A release
// build's _Py_NewReference sets the count to 1 and tells the watchers: 3.13's
// reference tracer, and on 3.11 and 3.12 tracemalloc, which records the
// block's traceback again (PyObject_Malloc has just recorded the same one,
// so that repeat is left out). Debug builds count and list every object.
inline void init_reference(PyObject* o, bool watched) noexcept {
#if defined(Py_REF_DEBUG) || defined(Py_TRACE_REFS)
    (void)watched;
    _Py_NewReference(o);
#else
    if (watched) [[unlikely]] {
        _Py_NewReference(o);
    } else {
        o->ob_refcnt = 1;
    }
#endif
}
#endif

#if defined(QUILLSEQ_INT_LAYOUT_SIGNED_SIZE)

// The value of the int `o` (exact or subclass) if it fits in 32 bits, read
// straight from its digits; false when it does not fit. Never fails, never
// calls anything.
inline bool read_int32(PyObject* o, int32_t* out) noexcept {
    const Py_ssize_t size = Py_SIZE(o);
    const digit* d = reinterpret_cast<PyLongObject*>(o)->ob_digit;
    int64_t v;
    if (size == 1) [[likely]] {
        v = d[0];
    } else if (size == 0) {
        v = 0;
    } else if (size == -1) {
        v = -static_cast<int64_t>(d[0]);
    } else if (size == 2 || size == -2) {
        v = static_cast<int64_t>(d[0]) | static_cast<int64_t>(d[1]) << PyLong_SHIFT;
        if (size < 0) v = -v;
        if (!fits_int32(v)) return false;
    } else {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// Makes the new ints of one call: made before the first, it holds what stays
// the same for all of them. Each is made as the interpreter makes its one- and
// two-digit ints, without a call and its range tests; null with MemoryError.
class int_maker {
public:
    int_maker() noexcept : watched_(new_references_watched()) {}

    PyObject* operator()(int32_t v) const noexcept {
        const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        const Py_ssize_t digits = magnitude > digit_mask ? 2 : 1;
        auto* o = static_cast<PyLongObject*>(
            PyObject_Malloc(offsetof(PyLongObject, ob_digit) + static_cast<size_t>(digits) * sizeof(digit)));
        if (o == nullptr) return PyErr_NoMemory();
        // As PyObject_InitVar does it, inline: int is a static type, so
        // there is no type reference to take.
        Py_SET_TYPE(o, &PyLong_Type);
        Py_SET_SIZE(o, v < 0 ? -digits : digits);
        init_reference(reinterpret_cast<PyObject*>(o), watched_);
        o->ob_digit[0] = magnitude & digit_mask;
        if (digits == 2) o->ob_digit[1] = magnitude >> PyLong_SHIFT;
        return reinterpret_cast<PyObject*>(o);
    }

private:
    bool watched_;
};

// `count` more references to the cached small int `small`: one count update
// for the lot, not a chain of dependent increments. A debug build keeps a
// total of all references, which only Py_INCREF updates.
inline void share_small_int(PyObject* small, size_t count) noexcept {
#if defined(Py_REF_DEBUG)
    for (size_t k = 0; k < count; ++k) Py_INCREF(small);
#else
    Py_SET_REFCNT(small, Py_REFCNT(small) + static_cast<Py_ssize_t>(count));
#endif
}

#elif defined(QUILLSEQ_INT_LAYOUT_TAGGED)

// lv_tag: digit count above the low three bits, sign in the low two
// (0 positive, 1 zero, 2 negative).
inline constexpr unsigned non_size_bits = 3;
inline constexpr uintptr_t sign_mask = 3;
inline constexpr uintptr_t sign_negative = 2;

inline bool read_int32(PyObject* o, int32_t* out) noexcept {
    const auto* l = reinterpret_cast<const PyLongObject*>(o);
    const uintptr_t tag = l->long_value.lv_tag;
    const digit* d = l->long_value.ob_digit;
    if (tag < (uintptr_t{2} << non_size_bits)) [[likely]] {
        // At most one digit: sign (1, 0 or -1) times digit 0, as the
        // interpreter reads its compact ints; always inside 32 bits.
        const int64_t sign = 1 - static_cast<int64_t>(tag & sign_mask);
        *out = static_cast<int32_t>(sign * static_cast<int64_t>(d[0]));
        return true;
    }
    if ((tag >> non_size_bits) != 2) return false;
    int64_t v = static_cast<int64_t>(d[0]) | static_cast<int64_t>(d[1]) << PyLong_SHIFT;
    if ((tag & sign_mask) == sign_negative) v = -v;
    if (!fits_int32(v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

class int_maker {
public:
    int_maker() noexcept : watched_(new_references_watched()) {}

    PyObject* operator()(int32_t v) const noexcept {
        const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        const uintptr_t digits = magnitude > digit_mask ? 2 : 1;
        // Room for at least one digit, as the interpreter always allocates.
        auto* o = static_cast<PyLongObject*>(PyObject_Malloc(offsetof(PyLongObject, long_value.ob_digit) +
                                                             static_cast<size_t>(digits) * sizeof(digit)));
        if (o == nullptr) return PyErr_NoMemory();
        // As PyObject_Init does it, inline (int is a static type: no type
        // reference).
        Py_SET_TYPE(o, &PyLong_Type);
        init_reference(reinterpret_cast<PyObject*>(o), watched_);
        o->long_value.lv_tag = digits << non_size_bits | (v < 0 ? sign_negative : 0);
        o->long_value.ob_digit[0] = magnitude & digit_mask;
        if (digits == 2) o->long_value.ob_digit[1] = magnitude >> PyLong_SHIFT;
        return reinterpret_cast<PyObject*>(o);
    }

private:
    bool watched_;
};

// The cached small ints are immortal on these versions: a reference to one
// needs no count. Should one ever be mortal, it is counted like any object.
inline void share_small_int(PyObject* small, size_t count) noexcept {
    if (_Py_IsImmortal(small)) [[likely]]
        return;
    for (size_t k = 0; k < count; ++k) Py_INCREF(small);
}

#else  // portable

inline bool read_int32(PyObject* o, int32_t* out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // Compact ints are most ints, and the test for them is inline.
    const auto* l = reinterpret_cast<PyLongObject*>(o);
    if (PyUnstable_Long_IsCompact(l)) [[likely]] {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(l);
        if (!fits_int32(v)) return false;
        *out = static_cast<int32_t>(v);
        return true;
    }
#endif
    // For an int (exact or subclass) this cannot fail: it calls nothing.
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0 || !fits_int32(v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

class int_maker {
public:
    PyObject* operator()(int32_t v) const noexcept { return PyLong_FromLong(v); }
};

// One increment per reference: no assumption about how counts are kept.
inline void share_small_int(PyObject* small, size_t count) noexcept {
    for (size_t k = 0; k < count; ++k) Py_INCREF(small);
}

#endif

}  // namespace quillseq::int_layout
