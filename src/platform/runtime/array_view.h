// A read-only view of bytes: a data pointer and a 64-bit size. Does not own the bytes; the
// caller keeps them alive for as long as the view is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zem {

class array_view {
  public:
    using value_type = uint8_t;
    using const_iterator = const uint8_t*;

    constexpr array_view() = default;
    array_view(const void* data, uint64_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    array_view(const std::string& s) : array_view(s.data(), s.size()) {}
    array_view(std::string_view s) : array_view(s.data(), s.size()) {}
    array_view(const std::vector<uint8_t>& v) : array_view(v.data(), v.size()) {}
    array_view(const std::vector<char>& v) : array_view(v.data(), v.size()) {}

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }
    uint8_t operator[](uint64_t i) const { return data_[i]; }

    // The bytes [offset, offset + count), clipped to the view.
    array_view subview(uint64_t offset, uint64_t count = UINT64_MAX) const {
        if (offset >= size_) return array_view(data_ + size_, 0);
        uint64_t n = size_ - offset < count ? size_ - offset : count;
        return array_view(data_ + offset, n);
    }

    std::string to_string() const { return std::string(reinterpret_cast<const char*>(data_), size_); }
    std::string_view as_string_view() const {
        return std::string_view(reinterpret_cast<const char*>(data_), size_);
    }

  private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace zem
