// Owning handle for one strong reference (used by both extension modules).
#pragma once

#include <Python.h>

namespace tarnvale::py {

// Holds one strong reference, or none. Every local PyObject* that the code
// creates goes through a `ref`, so an error path is a plain `return`.
// Ownership is explicit where a handle is made: `steal` takes over a new
// reference, `borrow` adds one.
class ref {
public:
    ref() noexcept = default;
    ~ref() { Py_XDECREF(ptr_); }

    static ref steal(PyObject* o) noexcept { return ref(o); }
    static ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return ref(o);
    }

    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ref(ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ref& operator=(ref&& other) noexcept {
        if (this != &other) {
            // The old object goes last: its finaliser may run Python code.
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Hands the reference to the caller.
    PyObject* release() noexcept {
        PyObject* o = ptr_;
        ptr_ = nullptr;
        return o;
    }

private:
    explicit ref(PyObject* o) noexcept : ptr_(o) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace tarnvale::py
