// Feeds arbitrary text to the structured-data definitions parser and checks what it keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    zem::Logger::StructuredData defs = zem::Logger::ParseStructuredData(text);
    for (const auto& [key, values] : defs) {
        // A key comes from the text before a line's only colon; lines are cut at 511 characters.
        if (key.find(':') != std::string::npos || key.find('\n') != std::string::npos || key.size() > 511)
            abort();
        for (const std::string& v : values) {
            if (v.find(',') != std::string::npos || v.find(':') != std::string::npos) abort();
        }
    }
    // Parameter values escaped for a record never end in a lone backslash nor hold a bare quote.
    std::string escaped = zem::Logger::EscapeParamValue(text);
    for (size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        if (c == '\\' || c == '"' || c == ']') {
            if (c == '\\' && i + 1 < escaped.size()) {
                ++i;
                continue;
            }
            abort();
        }
    }
    return 0;
}
