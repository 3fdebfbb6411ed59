// Buffer exports and the item formats of the buffer protocol, as the struct
// module spells them.
#include "arrays/buffers.h"

#include <cstring>

namespace tarnvale::arrays {

namespace {

// Skips a byte-order prefix that means native order on this machine; sets
// *standard for the prefixes that also mean standard sizes. False for an
// order that is not the machine's.
bool skip_order_prefix(const char*& p, bool* standard) noexcept {
    *standard = false;
    constexpr bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    switch (*p) {
        case '@': ++p; return true;
        case '=':
            ++p;
            *standard = true;
            return true;
        case '<':
            ++p;
            *standard = true;
            return little;
        case '>':
        case '!':
            ++p;
            *standard = true;
            return !little;
        default: return true;
    }
}

}  // namespace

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
    PyErr_Format(PyExc_TypeError, "%s() argument%s must be %s; got %.200s whose buffer export failed: %S",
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

bool parse_integer_format(const char* format, Py_ssize_t itemsize, item_type* out) noexcept {
    if (format == nullptr) format = "B";
    const char* p = format;
    bool standard = false;
    if (!skip_order_prefix(p, &standard)) return false;
    const char code = *p;
    if (code == '\0' || p[1] != '\0') return false;
    Py_ssize_t size = 0;
    bool is_signed = false;
    switch (code) {
        case 'b':
            size = 1;
            is_signed = true;
            break;
        case 'B': size = 1; break;
        case 'h':
            size = 2;
            is_signed = true;
            break;
        case 'H': size = 2; break;
        case 'i':
            size = 4;
            is_signed = true;
            break;
        case 'I': size = 4; break;
        // ctypes writes "<l" for an 8-byte c_long: for l and L the item
        // size decides between 4 and 8 bytes.
        case 'l':
        case 'L':
            size = itemsize == 4 || itemsize == 8 ? itemsize : (standard ? 4 : sizeof(long));
            is_signed = code == 'l';
            break;
        case 'q':
            size = 8;
            is_signed = true;
            break;
        case 'Q': size = 8; break;
        default: return false;
    }
    if (size != itemsize) return false;
    item_kind kind;
    switch (size) {
        case 1: kind = is_signed ? item_kind::i8 : item_kind::u8; break;
        case 2: kind = is_signed ? item_kind::i16 : item_kind::u16; break;
        case 4: kind = is_signed ? item_kind::i32 : item_kind::u32; break;
        default: kind = is_signed ? item_kind::i64 : item_kind::u64; break;
    }
    *out = {kind, size, is_signed};
    return true;
}

bool is_byte_format(const char* format, Py_ssize_t itemsize) noexcept {
    if (itemsize != 1) return false;
    if (format == nullptr) return true;
    // Byte order means nothing for single bytes: every prefix will do.
    const char* p = format;
    if (*p == '@' || *p == '=' || *p == '<' || *p == '>' || *p == '!') ++p;
    return (p[0] == 'B' || p[0] == 'b' || p[0] == 'c') && p[1] == '\0';
}

}  // namespace tarnvale::arrays
