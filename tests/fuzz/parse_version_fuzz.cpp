// Feeds arbitrary NUL-terminated text to Util::ParseVersion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/platform_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    size_t length = std::strlen(text.data());
    size_t points = 0;
    for (size_t i = 0; i < length; ++i) points += text[i] == '.';

    int version[3] = {-7, -7, -7};
    bool ok = Util::ParseVersion(text.data(), version);
    if (ok != (points >= 2)) abort();
    // Only the two points are overwritten, and the text is never written past its end.
    size_t nuls = 0;
    for (size_t i = 0; i < length; ++i) nuls += text[i] == '\0';
    if (nuls != (ok ? 2u : points == 1 ? 1u : 0u)) abort();
    if (text[length] != '\0') abort();
    if (!ok && version[2] != 0) abort();
    return 0;
}
