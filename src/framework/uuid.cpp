/*
 * Converts a UUID between two 64-bit halves, 16 big-endian bytes and hyphenated text. FromString
 * collects digits into bytes and builds the value through the byte constructor; ToString allocates
 * the text and lets ToChars fill it.
 */
#include "framework/uuid.h"

#include <exception>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kTextLen = UUID::kTextSize;

// These are offsets in the text, hyphens included, which split it into groups of 8, 4, 4, 4 and 12
// digits.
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
        // Earlier bytes move up eight bits a step, so bytes[0] ends as the top byte of high_ and
        // bytes[8] as that of low_.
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

// Writes 36 characters and no terminating zero; `out` must have room for them.
void UUID::ToChars(char* out) const {
    // Each half gives its 16 digits from the most significant nibble down; the hyphens
    // stand after the 8th, 12th and 16th digit of the high half and the 4th of the low.
    auto half = [](uint64_t v, char* digits) {
        for (int i = 15; i >= 0; --i) {
            digits[i] = kHexDigits[v & 0xf];
            v >>= 4;
        }
    };
    char high[16], low[16];
    half(high_, high);
    half(low_, low);
    char* p = out;
    for (int i = 0; i < 16; ++i) {
        if (i == 8 || i == 12) *p++ = '-';
        *p++ = high[i];
    }
    *p++ = '-';
    for (int i = 0; i < 16; ++i) {
        if (i == 4) *p++ = '-';
        *p++ = low[i];
    }
}

std::string UUID::ToString() const {
    try {
        std::string text(kTextLen, '\0');
        ToChars(text.data());
        return text;
    } catch (const std::exception&) {
        // A failed allocation yields an empty text instead of an exception.
        return std::string();
    }
}

// `out` is written only after the whole text has passed, so refused text leaves it unchanged.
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
        // The even nibble fills the upper four bits, the odd one the lower: "a7" gives 0xa0, then
        // 0xa7.
        bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
        ++nibble;
    }
    *out = UUID(bytes);
    return true;
}
