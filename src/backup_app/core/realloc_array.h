#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace tavorel::core {

// A growing array of plain values in one block that grows with realloc. The system grows a large
// block by moving its pages rather than copying its bytes, so the array never needs room for
// itself twice over while it grows, as a vector of a million entries does at each doubling.
template <class T>
class ReallocArray {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    ReallocArray() = default;
    ~ReallocArray() { std::free(data_); }
    ReallocArray(const ReallocArray& other) { append(other.data_, other.size_); }
    ReallocArray(ReallocArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ReallocArray& operator=(ReallocArray other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* data() const { return data_; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& operator[](std::size_t i) { return data_[i]; }

    void append(const T* values, std::size_t count) {
        if (count == 0)
            return;
        if (size_ + count > capacity_)
            reallocate(std::max(size_ + count, capacity_ + capacity_ / 2 + 64));
        std::memcpy(data_ + size_, values, count * sizeof(T));
        size_ += count;
    }
    void push_back(const T& value) { append(&value, 1); }

    // Gives back the spare room.
    void shrink_to_fit() {
        if (capacity_ > size_ && size_ > 0)
            reallocate(size_);
    }

  private:
    void reallocate(std::size_t capacity) {
        void* grown = std::realloc(data_, capacity * sizeof(T));
        if (!grown)
            throw std::bad_alloc();
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tavorel::core
