// tarnvale.arrays: the module definition, its state, and the call frames
// that bind arguments before the bodies in decode.cpp and encode.cpp run.
#include <Python.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arrays/array_header.h"
#include "arrays/arrays.h"
#include "core/stream.h"
#include "python/handle.h"

namespace tarnvale::arrays {

using py::ref;

namespace {

// Builds the tarnvale.arrays extension module: a call arrives as a FASTCALL argument array, a thin
// frame checks the positional count and matches keywords by hand, and the bound values go to
// encode_body, decode_body, count_body or setop_body, whose result is returned unchanged. The
// frames share per-module state, which module_exec fills at import and module_clear releases; its
// interned keyword names let the frames compare by pointer first. The SIMD path is instead
// process-wide, picked by the first import, and an import warns at the importing line when
// TARNVALE_SIMD could not be followed.
module_state* state_of(PyObject* module) noexcept {
    return static_cast<module_state*>(PyModule_GetState(module));
}

// ---------------------------------------------------------------------------
// Argument binding, by hand: the calls on ten values are a few hundred
// nanoseconds, and a general parser would be a good part of that.

bool same_name(PyObject* name, PyObject* interned) noexcept {
    // Keyword names at a call site are interned; a built one compares by value.
    return name == interned || PyUnicode_Compare(name, interned) == 0;
}

// encode, decode and count call this before they read args[0], which exists only when nargs is at
// least 1. Exactly one positional argument returns true; otherwise a TypeError is set. Keywords
// that come beside a valid positional are left to the caller's own loop, and count passes nullptr
// because its METH_FASTCALL entry takes none.
bool one_positional(const char* function, const char* name, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs == 1) return true;
    // decode(data=x) arrives with nargs 0 and kwnames ('data',), so naming the parameter gets the
    // positional-only message. decode(start=1) finds no match in this loop and falls through to
    // the missing-argument message.
    if (nargs == 0 && kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), name) == 0) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got some positional-only arguments passed as keyword "
                             "arguments: '%s'",
                             function, name);
                return false;
            }
        }
    }
    if (nargs == 0) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos 1)", function, name);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly one positional argument (%zd given)", function,
                     nargs);
    }
    return false;
}

// Reached after one_positional has accepted the call, so a name equal to the positional parameter
// means it was given a second time: encode(a, values=b) gets the positional-only message,
// encode(a, foo=b) the unexpected-keyword one. This only sets the exception; the caller still has
// to return nullptr.
void unexpected_keyword(const char* function, const char* positional, PyObject* name) noexcept {
    if (PyUnicode_CompareWithASCIIString(name, positional) == 0) {
        PyErr_Format(PyExc_TypeError,
                     "%s() got some positional-only arguments passed as keyword arguments: '%s'", function,
                     positional);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
    }
}

// start=: an int (or an object with __index__) that fits a signed 32-bit int.
bool parse_start(const char* function, PyObject* value, int32_t* start) noexcept {
    // Owns the int that __index__ returns. value is pointed at it below, so it must live until the
    // function ends, past the range check and the %R in the error message.
    ref index;
    // bool is a subclass of int, so start=True passes and binds 1. A float has no __index__ and is
    // refused with TypeError instead of being truncated.
    if (!PyLong_Check(value)) {
        if (!PyIndex_Check(value)) {
            PyErr_Format(PyExc_TypeError, "%s() argument 'start' must be int, not %.200s", function,
                         Py_TYPE(value)->tp_name);
            return false;
        }
        index = ref::steal(PyNumber_Index(value));
        if (!index) return false;
        value = index.get();
    }
    // A result of -1 has three meanings, which is why two checks follow. start=-1 gives -1 with no
    // exception and is accepted; a failed conversion gives -1 with an exception set; 2**64 gives
    // -1 with overflow = 1 and no exception, and would pass the range test as a plain -1 if
    // overflow were not looked at. 2**31 fits a long long and is caught by the comparison with
    // INT32_MAX.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s() argument 'start' must fit a signed 32-bit integer, not %R",
                     function, value);
        return false;
    }
    *start = static_cast<int32_t>(v);
    return true;
}

// Binds values and start=, then hands over to encode_body. The arguments are borrowed from the
// interpreter for the length of the call, so nothing here is released on any return path.
PyObject* encode(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!one_positional("encode", "values", nargs, kwnames)) return nullptr;
    module_state* st = state_of(module);
    int32_t start = 0;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, i);
            if (!same_name(name, st->str_start)) {
                unexpected_keyword("encode", "values", name);
                return nullptr;
            }
            // In the FASTCALL convention keyword values follow the positional ones in the same
            // array, and kwnames holds only their names. With nargs = 1, the value for kwnames[0]
            // is args[1].
            if (!parse_start("encode", args[nargs + i], &start)) return nullptr;
        }
    }
    return encode_body(st, args[0], start);
}

// Works as encode does, with out= as a second keyword. Keywords are handled in the order the call
// wrote them, so a bad start= is reported before an unknown name that comes after it.
PyObject* decode(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (!one_positional("decode", "data", nargs, kwnames)) return nullptr;
    module_state* st = state_of(module);
    int32_t start = 0;
    PyObject* out = nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, i);
            if (same_name(name, st->str_out)) {
                // Stored as given: an explicit out=None goes on to decode_body as Py_None, while a
                // call without out= passes nullptr. setop_frame below turns None into nullptr
                // itself.
                out = args[nargs + i];
            } else if (same_name(name, st->str_start)) {
                if (!parse_start("decode", args[nargs + i], &start)) return nullptr;
            } else {
                unexpected_keyword("decode", "data", name);
                return nullptr;
            }
        }
    }
    return decode_body(st, args[0], start, out);
}

PyObject* count(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!one_positional("count", "data", nargs, nullptr)) return nullptr;
    return count_body(state_of(module), args[0]);
}

// The set operations: one or more inputs, then out= or as_stream=.
PyObject* setop_frame(PyObject* module, set_op op, const char* function, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept {
    // Binds the keywords first and looks at the number of inputs afterwards, so intersect(foo=1)
    // complains about foo and not about the missing input. The inputs themselves stay in args[0]
    // to args[nargs - 1] and are passed on in place, without a copy.
    module_state* st = state_of(module);
    PyObject* out = nullptr;
    bool as_stream = false;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[nargs + i];
            if (same_name(name, st->str_out)) {
                // None counts as not given, so out=None together with as_stream=True is a valid
                // call and does not trip the check on combining the two.
                out = value == Py_None ? nullptr : value;
            } else if (same_name(name, st->str_as_stream)) {
                // Accepts an object of any type by its truth value. PyObject_IsTrue may run Python
                // code such as __bool__ and returns -1 with the exception set when that fails, so
                // the result is tested before it becomes a bool.
                const int truth = PyObject_IsTrue(value);
                if (truth < 0) return nullptr;
                as_stream = truth != 0;
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
                return nullptr;
            }
        }
    }
    if (nargs == 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes at least one input (0 given)", function);
        return nullptr;
    }
    // Must come before the form is chosen: the conditional below tests out first, so without this
    // check as_stream=True would be silently dropped whenever out= was given.
    if (out != nullptr && as_stream) {
        PyErr_Format(PyExc_TypeError, "%s(): out= and as_stream=True cannot be combined", function);
        return nullptr;
    }
    const result_form form = out != nullptr ? result_form::out
                             : as_stream    ? result_form::stream
                                            : result_form::array;
    return setop_body(st, op, function, args, static_cast<size_t>(nargs), form, out);
}

// The counterpart of setop_frame for the functions that only count. Their METH_FASTCALL entries
// carry no METH_KEYWORDS, so the interpreter rejects keywords before this runs, and what is left
// is to refuse an empty call and ask setop_body for result_form::count with no out.
PyObject* count_frame(PyObject* module, set_op op, const char* function, PyObject* const* args,
                      Py_ssize_t nargs) noexcept {
    if (nargs == 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes at least one input (0 given)", function);
        return nullptr;
    }
    return setop_body(state_of(module), op, function, args, static_cast<size_t>(nargs), result_form::count,
                      nullptr);
}

PyObject* intersect(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return setop_frame(module, set_op::intersect, "intersect", args, nargs, kwnames);
}

// union is a C++ keyword, so the function is called unite here. The string "union" is what error
// messages show and has to match the name in the method table.
PyObject* unite(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return setop_frame(module, set_op::unite, "union", args, nargs, kwnames);
}

PyObject* difference(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return setop_frame(module, set_op::subtract, "difference", args, nargs, kwnames);
}

PyObject* intersect_count(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return count_frame(module, set_op::intersect, "intersect_count", args, nargs);
}

PyObject* union_count(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return count_frame(module, set_op::unite, "union_count", args, nargs);
}

PyObject* difference_count(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return count_frame(module, set_op::subtract, "difference_count", args, nargs);
}

PyObject* simd_path(PyObject*, PyObject*) noexcept {
    return PyUnicode_FromString(core::path_name(core::active_path()));
}

// Declared ahead because the method table needs its address; the definition stands further down,
// with the rest of the path selection.
PyObject* simd_paths(PyObject*, PyObject*) noexcept;

// The first line up to "--" and the blank line is a form CPython parses: it becomes
// __text_signature__, which inspect.signature() and help() read, and is cut from __doc__. The
// signature must therefore be kept in step with the frame by hand, since nothing checks one
// against the other.
constexpr char encode_doc[] =
    "encode($module, values, /, *, start=0)\n--\n\n"
    "Encode a one-dimensional buffer of integers as a stream: bytes.\n"
    "\n"
    "values: array.array, a numpy array (strided too), a memoryview, ... of item\n"
    "format b, B, h, H, i, I, l, L, q or Q in native byte order. Every value must\n"
    "fit a signed 32-bit integer (OverflowError names the first that does not).\n"
    "start: the value before the first; the first is stored as its difference\n"
    "from start, so encode(a) + encode(b, start=a[-1]) is the stream of a + b.\n"
    "The result equals tarnvale.quillseq.encode_sorted_integers(list(values)).\n"
    "\n"
    "TypeError: values is not such a buffer. RuntimeError: another thread or\n"
    "process changed values during the call (\"encode(): the buffer changed while\n"
    "it was being read\").";

constexpr char decode_doc[] =
    "decode($module, data, /, *, start=0, out=None)\n--\n\n"
    "Decode a stream into 32-bit integers.\n"
    "\n"
    "data: a contiguous bytes-like object (bytes, bytearray, memoryview, mmap,\n"
    "numpy uint8 array). start: where the running sum begins (the value before\n"
    "the first). Without out, returns a new array.array('i'). With out, a\n"
    "writable one-dimensional contiguous buffer of signed 32- or 64-bit integers,\n"
    "fills its first count(data) items and returns that count.\n"
    "\n"
    "ValueError: the stream ends inside a varint (\"Incomplete varint\n"
    "encountered.\"), or out is too small. OverflowError: a stored number is\n"
    "2**31 or more. TypeError: data or out is not such a buffer. On these errors\n"
    "out is left as it was, also when data lies in out's own memory.\n"
    "RuntimeError (\"decode(): the buffer changed while it was being read\"):\n"
    "another thread or process wrote into data during the call; out's first\n"
    "count(data) items (as counted at the start) may then hold some new values,\n"
    "and nothing beyond them is written.";

constexpr char count_doc[] =
    "count($module, data, /)\n--\n\n"
    "The number of values in a stream, without decoding them.\n"
    "\n"
    "ValueError: the stream ends inside a varint.";

// Macros and not constants, because the docstrings below are joined from adjacent string literals
// at compile time, which works only with literals. They are undefined again after the last
// docstring that uses them.
#define TARNVALE_SETOP_INPUTS                                                     \
    "Each input is a stream (a contiguous bytes-like object: bytes, bytearray,\n" \
    "memoryview, mmap, numpy uint8; int8 and uint8 arrays are read as streams)\n" \
    "or a one-dimensional integer array (item formats h, H, i, I, l, L, q, Q;\n"  \
    "every value within signed 32-bit); streams and arrays mix freely. Inputs\n"  \
    "must be sorted (non-decreasing; a value may repeat).\n"

#define TARNVALE_SETOP_RESULT                                                        \
    "\n"                                                                             \
    "Returns a new array.array('i'), strictly increasing (each value once). With\n"  \
    "out (a writable one-dimensional contiguous int32 or int64 buffer), fills its\n" \
    "first items and returns their number; with as_stream=True, returns the\n"       \
    "result as a stream (bytes, equal to encode(result)).\n"

#define TARNVALE_SETOP_ERRORS                                                     \
    "\n"                                                                          \
    "ValueError: an input is not sorted (the message names its argument\n"        \
    "position and the index of its first value out of order), a stream ends\n"    \
    "inside a varint (\"Incomplete varint encountered.\", checked on every\n"     \
    "stream first), or out is too small (out then left as it was).\n"             \
    "OverflowError: a stored number is 2**31 or more, or an array's value does\n" \
    "not fit a signed 32-bit integer. TypeError: an input or out is not such a\n" \
    "buffer. RuntimeError: another thread or process changed an input during\n"   \
    "the call. After a ValueError or OverflowError about an input, out's first\n" \
    "items may have been written."

constexpr char intersect_doc[] =
    "intersect($module, /, *inputs, out=None, as_stream=False)\n--\n\n"
    "The values in every input.\n"
    "\n" TARNVALE_SETOP_INPUTS TARNVALE_SETOP_RESULT TARNVALE_SETOP_ERRORS;

constexpr char union_doc[] =
    "union($module, /, *inputs, out=None, as_stream=False)\n--\n\n"
    "The values in any input.\n"
    "\n" TARNVALE_SETOP_INPUTS TARNVALE_SETOP_RESULT TARNVALE_SETOP_ERRORS;

constexpr char difference_doc[] =
    "difference($module, first, /, *others, out=None, as_stream=False)\n--\n\n"
    "The values of first in none of the others.\n"
    "\n" TARNVALE_SETOP_INPUTS TARNVALE_SETOP_RESULT TARNVALE_SETOP_ERRORS;

// The counting forms take only the shared paragraph on inputs: they have no out= or as_stream=, so
// the paragraph on results would not apply.
constexpr char intersect_count_doc[] =
    "intersect_count($module, /, *inputs)\n--\n\n"
    "The number of values in every input, without building them.\n"
    "\n" TARNVALE_SETOP_INPUTS;

constexpr char union_count_doc[] =
    "union_count($module, /, *inputs)\n--\n\n"
    "The number of values in any input, without building them.\n"
    "\n" TARNVALE_SETOP_INPUTS;

constexpr char difference_count_doc[] =
    "difference_count($module, first, /, *others)\n--\n\n"
    "The number of values of first in none of the others, without building them.\n"
    "\n" TARNVALE_SETOP_INPUTS;

#undef TARNVALE_SETOP_INPUTS
#undef TARNVALE_SETOP_RESULT
#undef TARNVALE_SETOP_ERRORS

constexpr char simd_path_doc[] =
    "simd_path($module, /)\n--\n\n"
    "The name of the loops in use: 'scalar', 'sse4.1', 'avx2', ...\n"
    "\n"
    "Picked at import from the CPU, or from the environment variable\n"
    "TARNVALE_SIMD (a path name, or 'best').";

constexpr char simd_paths_doc[] =
    "simd_paths($module, /)\n--\n\n"
    "The names of the paths this CPU can run, scalar first, as a tuple.\n"
    "\n"
    "Each is a value for TARNVALE_SIMD.";

// PyMethodDef stores a two-argument PyCFunction, while the FASTCALL functions take three or four
// arguments. Going through void (*)(void) keeps compilers from warning about the mismatched cast.
// The flags tell the interpreter the real signature, so each must agree with its function:
// METH_KEYWORDS where there is a kwnames parameter, METH_FASTCALL alone where there is not. The
// table ends at the null entry.
PyMethodDef methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode)),
     METH_FASTCALL | METH_KEYWORDS, encode_doc},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(decode)),
     METH_FASTCALL | METH_KEYWORDS, decode_doc},
    {"count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(count)), METH_FASTCALL,
     count_doc},
#define TARNVALE_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))
    {"intersect", TARNVALE_FASTCALL(intersect), METH_FASTCALL | METH_KEYWORDS, intersect_doc},
    {"union", TARNVALE_FASTCALL(unite), METH_FASTCALL | METH_KEYWORDS, union_doc},
    {"difference", TARNVALE_FASTCALL(difference), METH_FASTCALL | METH_KEYWORDS, difference_doc},
    {"intersect_count", TARNVALE_FASTCALL(intersect_count), METH_FASTCALL, intersect_count_doc},
    {"union_count", TARNVALE_FASTCALL(union_count), METH_FASTCALL, union_count_doc},
    {"difference_count", TARNVALE_FASTCALL(difference_count), METH_FASTCALL, difference_count_doc},
#undef TARNVALE_FASTCALL
    {"simd_path", simd_path, METH_NOARGS, simd_path_doc},
    {"simd_paths", simd_paths, METH_NOARGS, simd_paths_doc},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// The loops in use: picked once per process, before any call, from
// TARNVALE_SIMD or else the CPU.

// Both lists below run from scalar up: the core's best-first list reversed.
PyObject* simd_paths(PyObject*, PyObject*) noexcept {
    // Collected in a list because the number of supported paths is known only after the loop; the
    // tuple is made from it at the end.
    ref names = ref::steal(PyList_New(0));
    if (!names) return nullptr;
    const auto paths = core::all_paths();
    for (auto p = paths.rbegin(); p != paths.rend(); ++p) {
        if (!core::path_supported(*p)) continue;
        ref name = ref::steal(PyUnicode_FromString(core::path_name(*p)));
        // PyList_Append takes its own reference, so name can drop its one when the iteration ends.
        if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
    }
    return PyList_AsTuple(names.get());
}

// The outcome decides whether an import warns. best covers an unset or empty variable and the word
// "best"; asked means the named path was found and selected. unknown (no path of that name) and
// unavailable (a known path that select_path turned down) both fall back to the best path and lead
// to a warning.
enum class choice { best, asked, unknown, unavailable };

struct path_choice {
    choice outcome;
    const char* asked;  // the variable's value, while it lives in the environment
};

// Selects a path on each way through, so the loops have one in use whatever the variable holds.
// warn_about_choice runs it a single time through a static and keeps the result, which lets later
// imports warn without selecting again.
path_choice choose_path() noexcept {
    const char* asked = std::getenv("TARNVALE_SIMD");
    if (asked == nullptr || asked[0] == '\0' || std::strcmp(asked, "best") == 0) {
        core::select_path(core::best_path());
        return {choice::best, asked};
    }
    // The two failures are kept apart here: a name that find_path does not know skips this block
    // and ends as unknown, while a known one that cannot be selected ends as unavailable.
    if (const core::simd_path* p = core::find_path(asked)) {
        if (core::select_path(p)) return {choice::asked, asked};
        core::select_path(core::best_path());
        return {choice::unavailable, asked};
    }
    core::select_path(core::best_path());
    return {choice::unknown, asked};
}

// The values TARNVALE_SIMD takes, for the warning about one it does not:
// "scalar, sse4.1, avx2, best".
struct known_values {
    char text[256] = {};
    known_values() noexcept {
        size_t used = 0;
        const auto paths = core::all_paths();
        for (auto p = paths.rbegin(); p != paths.rend(); ++p) {
            const int n = std::snprintf(text + used, sizeof text - used, "%s, ", core::path_name(*p));
            // snprintf returns the length it wanted to write, not what fitted, so used is capped
            // at 255, the index of the last byte. From used = 250, an entry of 9 characters would
            // give 259; capped at 255, the next call has 1 byte of room and writes only the
            // terminator. Without the cap, sizeof text - used would wrap round to a huge size.
            if (n > 0) used = std::min(sizeof text - 1, used + static_cast<size_t>(n));
        }
        std::snprintf(text + used, sizeof text - used, "best");
    }
};

// Whether a frame's module (its globals' __name__) runs the import rather
// than asks for it: importlib or a module inside it (the frozen
// importlib._bootstrap too), or the package holding this module, whose
// __getattr__ imports it on first use. 1 when it does, 0 when not, -1 on error.
int runs_the_import(PyObject* name, PyObject* package) noexcept {
    // A frame whose globals have no __name__, or one that is not a string, counts as ordinary
    // code, so the warning lands there.
    if (name == nullptr || !PyUnicode_Check(name)) return 0;
    if (PyUnicode_Check(package)) {
        const int same = PyUnicode_Compare(name, package);
        if (same == 0) return 1;
        // PyUnicode_Compare returns -1 both for "sorts before" and for an error, and only the
        // pending exception tells them apart.
        if (same == -1 && PyErr_Occurred()) return -1;
    }
    constexpr Py_ssize_t n = sizeof "importlib" - 1;
    ref importlib = ref::steal(PyUnicode_FromString("importlib"));
    if (!importlib) return -1;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    // Only the whole name or a dotted child may match. n is 9, so "importlib._bootstrap" passes
    // with '.' at index 9, while "importlib2" is refused there and "import" is refused for its
    // length. The length test also keeps PyUnicode_ReadChar within the string.
    if (length < n || (length > n && PyUnicode_ReadChar(name, n) != '.')) return 0;
    // Direction -1 asks for a match at the start of name[0:9]. The answer is 1, 0 or -1 on error,
    // which is already this function's own return convention.
    return static_cast<int>(PyUnicode_Tailmatch(name, importlib.get(), 0, n, -1));
}

// Warns from the line that imported the module, as Python code warning with
// stacklevel=1 there would (same registry, same module name), skipping the
// frames that run the import. With no such frame (an import from C) it
// warns where the interpreter puts a warning of stacklevel 1.
int warn_at_importer(PyObject* module, PyObject* message) noexcept {
    ref name = ref::steal(PyModule_GetNameObject(module));
    if (!name) return -1;
    // -1 means there is no dot and -2 an error. For "tarnvale.arrays" the dot is at 8, which makes
    // the package "tarnvale". A name without a dot gives None, and runs_the_import skips its
    // package comparison for anything that is not a string.
    const Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GET_LENGTH(name.get()), -1);
    if (dot == -2) return -1;
    ref package = dot < 0 ? ref::borrow(Py_None) : ref::steal(PyUnicode_Substring(name.get(), 0, dot));
    ref name_key = ref::steal(PyUnicode_InternFromString("__name__"));
    ref registry_key = ref::steal(PyUnicode_InternFromString("__warningregistry__"));
    if (!package || !name_key || !registry_key) return -1;

    // PyEval_GetFrame lends its frame; PyFrame_GetBack, GetCode and
    // GetGlobals return new references.
    ref frame = ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    // Walks outwards from the innermost Python frame and stops at the first one that does not run
    // the import. An error in any lookup ends the walk with -1 and the exception left set.
    while (frame) {
        PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame.get());
        ref globals = ref::steal(PyFrame_GetGlobals(f));
        if (!globals) return -1;
        ref frame_module = ref::borrow(PyDict_GetItemWithError(globals.get(), name_key.get()));
        if (!frame_module && PyErr_Occurred()) return -1;
        const int skip = runs_the_import(frame_module.get(), package.get());
        if (skip < 0) return -1;
        if (skip == 0) {
            ref code = ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
            ref filename = ref::steal(PyObject_GetAttrString(code.get(), "co_filename"));
            if (!filename) return -1;
            ref registry = ref::borrow(PyDict_GetItemWithError(globals.get(), registry_key.get()));
            // The registry is where the warnings module remembers what it has already shown for a
            // module. A new one has to be stored in the globals: if it were only passed to the
            // call, repeats from the same line would not be recognised under the "default" filter.
            if (!registry) {
                if (PyErr_Occurred()) return -1;
                registry = ref::steal(PyDict_New());
                if (!registry) return -1;
                const int set = PyDict_SetItem(globals.get(), registry_key.get(), registry.get());
                if (set < 0) return -1;
            }
            if (!frame_module) {
                // Globals without a name: the interpreter's warnings say "<string>".
                frame_module = ref::steal(PyUnicode_FromString("<string>"));
                if (!frame_module) return -1;
            }
            // Returns -1 when a warnings filter turns the warning into an exception. That travels
            // back through warn_about_choice and module_exec, so the import itself then fails with
            // RuntimeWarning.
            return PyErr_WarnExplicitObject(PyExc_RuntimeWarning, message, filename.get(),
                                            PyFrame_GetLineNumber(f), frame_module.get(), registry.get());
        }
        frame = ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", message);
}

// The first import in the process picks the path (C++ runs the initialiser
// once, whichever interpreter gets there first); each import warns about a
// value it could not follow.
int warn_about_choice(PyObject* module) noexcept {
    // chosen is initialised once, and a thread that arrives meanwhile waits for it. active is read
    // after it on purpose, so that it names the path choose_path has just selected.
    static const path_choice chosen = choose_path();
    const char* active = core::path_name(core::active_path());
    ref message;
    if (chosen.outcome == choice::unknown) {
        static const known_values known;
        // %.50s cuts the variable's value at 50 bytes, so a very long setting cannot swamp the
        // message.
        message = ref::steal(PyUnicode_FromFormat("TARNVALE_SIMD=%.50s is not a known path (%s); using %s",
                                                  chosen.asked, known.text, active));
    } else if (chosen.outcome == choice::unavailable) {
        message = ref::steal(PyUnicode_FromFormat(
            "TARNVALE_SIMD=%.50s: this CPU cannot run that path; using %s", chosen.asked, active));
    } else {
        return 0;
    }
    if (!message) return -1;
    return warn_at_importer(module, message.get());
}

// ---------------------------------------------------------------------------
// Slots

int module_exec(PyObject* module) noexcept {
    // Runs once for each module object, before its functions can be used from an import. The state
    // starts zeroed, so a return of -1 at any step leaves a mix of set and null fields, which
    // module_clear can release. check_running_version comes first, ahead of the steps that change
    // process state or rely on array.array.
    module_state* st = state_of(module);
    if (check_running_version() < 0) return -1;
    if (warn_about_choice(module) < 0) return -1;

    ref array_module = ref::steal(PyImport_ImportModule("array"));
    if (!array_module) return -1;
    st->array_type = PyObject_GetAttrString(array_module.get(), "array");
    if (st->array_type == nullptr) return -1;
    ref zero = ref::steal(Py_BuildValue("[i]", 0));
    if (!zero) return -1;
    // array('i', [0]), a single zero item. Repeating it n times with the slot stored below gives
    // an array of n zeros: 3 repeats make array('i', [0, 0, 0]).
    st->int32_template = PyObject_CallFunction(st->array_type, "sO", "i", zero.get());
    if (st->int32_template == nullptr) return -1;
    // The bound is inclusive: zeros[k] is an array of k zero items for k from 0 to small_result,
    // so the field needs small_result + 1 places.
    for (size_t k = 0; k <= small_result; ++k) {
        ref zeros = ref::steal(PyList_New(static_cast<Py_ssize_t>(k)));
        if (!zeros) return -1;
        for (size_t i = 0; i < k; ++i) {
            PyObject* zero = PyLong_FromLong(0);
            if (zero == nullptr) return -1;
            // PyList_SET_ITEM takes over the reference, so the new int must not be released here.
            // PyList_New leaves its places null, and all k must be filled before the list is
            // handed to array().
            PyList_SET_ITEM(zeros.get(), static_cast<Py_ssize_t>(i), zero);
        }
        st->zeros[k] = PyObject_CallFunction(st->array_type, "sO", "i", zeros.get());
        if (st->zeros[k] == nullptr) return -1;
    }
    st->repeat = reinterpret_cast<ssizeargfunc>(PyType_GetSlot(Py_TYPE(st->int32_template), Py_sq_repeat));
    if (st->repeat == nullptr) {
        PyErr_SetString(PyExc_ImportError, "array.array has no sequence repeat");
        return -1;
    }
    if (probe_array_header(st) < 0) return -1;
    // Interned because same_name compares pointers first: a keyword written at a call site is
    // normally the same object, so the slower comparison by value is seldom needed.
    st->str_start = PyUnicode_InternFromString("start");
    if (st->str_start == nullptr) return -1;
    st->str_out = PyUnicode_InternFromString("out");
    if (st->str_out == nullptr) return -1;
    st->str_as_stream = PyUnicode_InternFromString("as_stream");
    if (st->str_as_stream == nullptr) return -1;
    return 0;
}

// Reports the references the state owns to the cycle collector. The str_ fields are left out since
// a str cannot be part of a cycle. Py_VISIT skips null, which covers ndarray_type before it is
// set, and it uses the parameter names visit and arg directly, so those must not be renamed.
int module_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    module_state* st = state_of(module);
    if (st == nullptr) return 0;
    Py_VISIT(st->array_type);
    Py_VISIT(st->int32_template);
    Py_VISIT(st->ndarray_type);
    for (PyObject* zeros : st->zeros) Py_VISIT(zeros);
    return 0;
}

// May run twice for one module, from the collector and again from module_free. Py_CLEAR sets each
// field to null before dropping the reference, so the second run finds nothing to release, and a
// partly filled state is handled the same way.
int module_clear(PyObject* module) noexcept {
    module_state* st = state_of(module);
    if (st == nullptr) return 0;
    Py_CLEAR(st->array_type);
    Py_CLEAR(st->int32_template);
    // The loop variable is a reference to the pointer, so that Py_CLEAR nulls the array's own
    // element; with a copy, a second run would release the object again.
    for (PyObject*& zeros : st->zeros) Py_CLEAR(zeros);
    Py_CLEAR(st->str_start);
    Py_CLEAR(st->str_out);
    Py_CLEAR(st->str_as_stream);
    Py_CLEAR(st->ndarray_type);
    return 0;
}

void module_free(void* module) noexcept { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // All state is per module; the path choice is plain C state of the process.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    // No Py_mod_gil: a free-threaded interpreter keeps the GIL on for this
    // module. Its numpy out= path reads an array's header with no export
    // held, and module_state.ndarray_type / ndarray_refused are set lazily
    // without a lock; both rely on the GIL, and no free-threaded build has
    // been tested.
    {0, nullptr},
};

constexpr char module_doc[] =
    "Sorted integer sets in typed buffers, in the stream format of tarnvale.quillseq.\n"
    "\n"
    "encode(values) takes a buffer of integers (array.array, numpy array, memoryview)\n"
    "and returns the stream; decode(data) takes a bytes-like stream and returns an\n"
    "array.array('i') (or fills out=); count(data) counts without decoding.\n"
    "intersect, union and difference (and their _count forms) combine sorted\n"
    "streams and arrays.\n"
    "Large inputs run with the GIL released.";

// The size given here makes the interpreter allocate a module_state for each module object, which
// is what state_of returns. A new owned reference in that struct has to be added to module_clear,
// and to module_traverse if it can take part in a cycle.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarnvale.arrays", module_doc,  sizeof(module_state), methods, slots,
    module_traverse,       module_clear,      module_free,
};

}  // namespace

}  // namespace tarnvale::arrays

// Multi-phase initialisation: this returns only the definition, and the import system then creates
// the module and runs module_exec. The name must stay PyInit_ plus the last part of the module
// name, or the import will not find it.
PyMODINIT_FUNC PyInit_arrays(void) { return PyModuleDef_Init(&tarnvale::arrays::module_def); }
