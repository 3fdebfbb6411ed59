// Owning PyMem blocks: a deleter for std::unique_ptr and a byte block.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnvale::py {

// std::unique_ptr<T[], pymem_free>: a PyMem_Malloc block freed on every exit
// (with the GIL held).
struct pymem_free {
    void operator()(void* p) const noexcept { PyMem_Free(p); }
};
template <typename T>
using pymem_array = std::unique_ptr<T[], pymem_free>;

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
