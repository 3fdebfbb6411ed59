// Owning holder of one buffer export (used by the arrays module).
#pragma once

#include <Python.h>

namespace tarnvale::py {

// Holds one buffer export from PyObject_GetBuffer and releases it on every
// exit. Empty until `get` succeeds.
class buffer {
public:
    buffer() noexcept = default;
    ~buffer() { release(); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;

    // PyObject_GetBuffer(obj, flags); false with the exporter's error set.
    bool get(PyObject* obj, int flags) noexcept {
        release();
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
        held_ = true;
        return true;
    }
    void release() noexcept {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&view_);
        }
    }
    const Py_buffer& view() const noexcept { return view_; }
    bool held() const noexcept { return held_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace tarnvale::py
