// The framing of the link to the kernel-control proxy helper: a 16-byte header "LENGTH: %7u\n"
// and a body of exactly that many bytes (1 to 1048575), both directions. Free functions without
// state; any thread may call them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zem::Korvel {

inline constexpr size_t kProxyHeaderSize = 16;
inline constexpr size_t kProxyMaxBody = 1048575;

// The header for a body of `length` bytes; false (nothing written) when the length is over
// kProxyMaxBody.
bool EncodeLengthHeader(size_t length, std::string* header);

// The body length that a header announces; -1 when it is not "LENGTH: <number>\n" with a number
// from 1 to kProxyMaxBody. Reads at most kProxyHeaderSize bytes of `header`.
long DecodeLengthHeader(const char* header, size_t size);

// Moves exactly n bytes in pieces of at most 4096, continuing after partial transfers and
// EINTR. n on success; -1 when a transfer moves nothing or fails, or when `timeoutMs` (-1: no
// bound) passes before all is moved, so a stalled helper never holds the caller.
ssize_t WriteAll(int fd, const void* data, size_t n, int timeoutMs = -1);
ssize_t ReadAll(int fd, void* data, size_t n, int timeoutMs = -1);

}  // namespace zem::Korvel
