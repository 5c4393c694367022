/*
 * Tries a stack buffer first and formats a second time only when the text turns out longer.
 */
#include "platform/runtime/string_format.h"

#include <cstdio>

namespace zem {

namespace {
// The text of `fmt` with `args` in `out`; false when the format is invalid.
bool Format(const char* fmt, va_list args, std::string& out) {
    char buf[256];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass works on a copy and args stays
    // fresh for the second.
    va_copy(copy, args);
    int n = vsnprintf(buf, sizeof(buf), fmt, copy);
    va_end(copy);
    if (n < 0) return false;
    // n excludes the terminating NUL: 255 characters still fit the buffer, 256 take the second
    // pass.
    if (static_cast<size_t>(n) < sizeof(buf)) {
        out.assign(buf, static_cast<size_t>(n));
        return true;
    }
    out.assign(static_cast<size_t>(n), '\0');
    vsnprintf(out.data(), out.size() + 1, fmt, args);
    return true;
}
}  // namespace

std::string vstring_format(const char* fmt, va_list args) {
    std::string out;
    if (fmt == nullptr || !Format(fmt, args, out)) return std::string();
    return out;
}

std::string vstring_format_or_raw(const char* fmt, va_list args) {
    std::string out;
    if (fmt == nullptr) return out;
    if (!Format(fmt, args, out)) return fmt;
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
