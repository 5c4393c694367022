#include "platform/runtime/string_format.h"

#include <cstdio>

namespace zem {

std::string vstring_format(const char* fmt, va_list args) {
    if (fmt == nullptr) return std::string();
    char buf[256];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buf, sizeof(buf), fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof(buf)) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

std::string string_format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vstring_format(fmt, args);
    va_end(args);
    return out;
}

}  // namespace zem
