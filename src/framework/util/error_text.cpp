#include "framework/util/error_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Util {

std::string GetErrMsg(int err) {
    if (err == 0) return std::string();
    char buf[256];
    // GNU strerror_r: returns either buf or a static text, never fails.
    return std::string(strerror_r(err, buf, sizeof(buf)));
}

void Panic(const char* fmt, ...) {
    std::fputs("Panic: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
    std::abort();
}

}  // namespace Util
