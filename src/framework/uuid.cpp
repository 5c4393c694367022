#include "framework/uuid.h"

#include <exception>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kTextLen = 36;

bool IsHyphenPosition(size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID::UUID(const std::array<uint8_t, 16>& bytes) {
    for (int i = 0; i < 8; ++i) {
        high_ = (high_ << 8) | bytes[i];
        low_ = (low_ << 8) | bytes[i + 8];
    }
}

std::array<uint8_t, 16> UUID::Bytes() const {
    std::array<uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(high_ >> (56 - 8 * i));
        bytes[i + 8] = static_cast<uint8_t>(low_ >> (56 - 8 * i));
    }
    return bytes;
}

std::string UUID::ToString() const {
    try {
        std::string text;
        text.reserve(kTextLen);
        std::array<uint8_t, 16> bytes = Bytes();
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
            text.push_back(kHexDigits[bytes[i] >> 4]);
            text.push_back(kHexDigits[bytes[i] & 0xf]);
        }
        return text;
    } catch (const std::exception&) {
        return std::string();
    }
}

bool UUID::FromString(std::string_view text, UUID* out) {
    if (text.size() != kTextLen || out == nullptr) return false;
    std::array<uint8_t, 16> bytes{};
    size_t nibble = 0;
    for (size_t i = 0; i < kTextLen; ++i) {
        if (IsHyphenPosition(i)) {
            if (text[i] != '-') return false;
            continue;
        }
        int v = HexValue(text[i]);
        if (v < 0) return false;
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    *out = UUID(bytes);
    return true;
}
