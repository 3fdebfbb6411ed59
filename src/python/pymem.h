// Owning holder of one PyMem block (used by the arrays module).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tarnvale::py {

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

}  // namespace tarnvale::py
