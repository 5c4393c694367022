// Builds the stand-in's answers in the library's two-call form: a record of fixed size, then
// the bytes of its texts, the text pointers set to where the bytes land in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ovsec/ovsec.h"

namespace ovsec {

class RecordWriter {
  public:
    explicit RecordWriter(size_t recordSize) : bytes_(recordSize, 0) {}

    template <typename T>
    void Put(size_t offset, T value) {
        memcpy(bytes_.data() + offset, &value, sizeof(value));
    }
    // A text for the OVSecLibText at `offset`: UTF-16LE and a zero unit when `wide`, else byte
    // for byte;
    // `claimed` (when not 0) is the length written in place of the real one.
    void Text(size_t offset, const std::string& text, bool wide, uint32_t claimed = 0) {
        const size_t at = bytes_.size();
        for (char c : text) {
            bytes_.push_back(static_cast<uint8_t>(c));
            if (wide) bytes_.push_back(0);
        }
        Put<uint32_t>(offset, claimed != 0 ? claimed : static_cast<uint32_t>(bytes_.size() - at));
        pointers_.push_back({offset + sizeof(uint32_t), at});
        // A wide text ends with a zero unit, not counted.
        if (wide) bytes_.insert(bytes_.end(), 2, 0);
    }
    // A value byte for a pointer field at `offset`.
    void Byte(size_t offset, uint8_t value) {
        pointers_.push_back({offset, bytes_.size()});
        bytes_.push_back(value);
    }
    void Append(const void* data, size_t length) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + length);
    }

    // The two calls: OVSEC_ERROR_BUFFER_TOO_SMALL with the size needed for a null or short
    // buffer, else the bytes copied and 0.
    uint32_t Deliver(void* buffer, uint32_t* size) const {
        if (size == nullptr) return OVSEC_ERROR_INVALID_POINTER;
        const auto need = static_cast<uint32_t>(bytes_.size());
        if (buffer == nullptr || *size < need) {
            *size = need;
            return OVSEC_ERROR_BUFFER_TOO_SMALL;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        memcpy(out, bytes_.data(), need);
        for (const auto& p : pointers_) {
            const uint8_t* where = out + p.target;
            memcpy(out + p.field, &where, sizeof(where));
        }
        *size = need;
        return OVSEC_SUCCESS;
    }

  private:
    struct Pointer {
        size_t field;
        size_t target;
    };
    std::vector<uint8_t> bytes_;
    std::vector<Pointer> pointers_;
};

}  // namespace ovsec
