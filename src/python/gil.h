// Releasing the GIL for a stretch of code (used by the arrays module).
#pragma once

#include <Python.h>

namespace tarnvale::py {

// Releases the GIL for its lifetime when asked to.
class without_gil {
public:
    explicit without_gil(bool release) noexcept : state_(release ? PyEval_SaveThread() : nullptr) {}
    ~without_gil() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    without_gil(const without_gil&) = delete;
    without_gil& operator=(const without_gil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace tarnvale::py
