// UUID text parsing and formatting: any input either fails to parse or parses
// to a UUID whose text is the input in lower case; any 16 bytes format to a
// text that parses back to them.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "framework/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    UUID parsed;
    if (UUID::FromString(text, &parsed)) {
        std::string lower(text);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (parsed.ToString() != lower) std::abort();
    }
    if (size >= 16) {
        std::array<uint8_t, 16> bytes;
        std::memcpy(bytes.data(), data, bytes.size());
        UUID uuid(bytes);
        std::string out = uuid.ToString();
        UUID back;
        if (out.size() != 36 || !UUID::FromString(out, &back) || !(back == uuid) || back.Bytes() != bytes) {
            std::abort();
        }
    }
    return 0;
}
