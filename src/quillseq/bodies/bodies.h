// The bodies of the two public functions.
//
// Each takes the bound argument (borrowed: an exact list or bytes, or None)
// and returns a new reference, or null with an exception set and the body's
// own traceback entries added; the call frame adds the entry for the call.
#pragma once

#include <Python.h>

namespace quillseq {

PyObject* encode_sorted_integers_body(PyObject* sorted_list) noexcept;
PyObject* decode_sorted_integers_body(PyObject* encoded) noexcept;

}  // namespace quillseq
