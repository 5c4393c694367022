// A 128-bit UUID held as two unsigned 64-bit halves: the 16 bytes of the UUID
// are the high half in big-endian order followed by the low half in
// big-endian order. A plain value type; no state is shared between objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class UUID {
  public:
    // The nil UUID (all zero).
    UUID() = default;
    UUID(uint64_t high, uint64_t low) : high_(high), low_(low) {}
    // From the 16 bytes of a UUID, in order.
    explicit UUID(const std::array<uint8_t, 16>& bytes);

    uint64_t High() const { return high_; }
    uint64_t Low() const { return low_; }
    std::array<uint8_t, 16> Bytes() const;

    // The length of the text form.
    static constexpr size_t kTextSize = 36;

    // The 36-character lower-case text, 8-4-4-4-12 hexadecimal digits
    // separated by hyphens; the empty text if formatting fails.
    std::string ToString() const;
    // The same 36 characters written to out[0..35], without allocating and
    // without a terminating NUL.
    void ToChars(char* out) const;

    // Parses the 36-character hyphenated form (hexadecimal digits of either
    // case, nothing before or after). Returns true and stores the UUID in *out;
    // false for any other text, *out untouched.
    static bool FromString(std::string_view text, UUID* out);

    bool operator==(const UUID&) const = default;

  private:
    uint64_t high_ = 0;
    uint64_t low_ = 0;
};
