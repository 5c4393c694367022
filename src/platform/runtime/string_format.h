// printf into a std::string, of any length.
#pragma once

#include <cstdarg>
#include <string>

namespace zem {

// The formatted text; an invalid format gives the empty string.
std::string string_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstring_format(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
// As vstring_format, but an invalid format gives the format itself (for log lines).
std::string vstring_format_or_raw(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace zem
