// The length of a text read from a fixed-size field or a library buffer, whose bytes need not
// hold a NUL.
#pragma once

#include <cstddef>
#include <cstring>

namespace zem::zema {

// The length of the text at `text`: up to its first NUL, at most `max` bytes.
inline size_t BoundedTextLength(const char* text, size_t max) {
    if (max == 0) return 0;
    const void* nul = std::memchr(text, 0, max);
    return nul == nullptr ? max : static_cast<size_t>(static_cast<const char*>(nul) - text);
}

}  // namespace zem::zema
