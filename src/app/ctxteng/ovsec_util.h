// Helpers over the guest-introspection library: the names of its status codes, the events-mask
// configuration, the multiplexer configuration push (with its retries), a VM's identifier read
// from its configuration file, and address text. They keep no state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct OVSecIpAddress;

namespace OVSecUtil {

// The library status's name: "OVSEC_SUCCESS" for 0, the library's error names for 1-31 and
// 256-260; any other value gives "*** Unknown OVSEC error code" and logs CTX1051.
const char* StatusToString(uint32_t status);
inline const char* GetStatusName(uint32_t status) {
    return StatusToString(status);
}
// The multiplexer status's name for 0x10002-0x10005; any other value (0 included) gives
// "*** Unknown OVSecMux error code" and logs CTX1052.
const char* MuxStatusToString(uint32_t status);

// Changes the library's events mask: `replace` sets it to `mask`; otherwise the current mask
// is read and `mask` is added (`enable`) or taken away. The library status (0 success); a
// failure is logged (CTX1055).
uint32_t ConfigureEventsMask(uint64_t mask, bool enable, bool replace);

// Hands a serialised multiplexer configuration to the library, retrying at once up to three
// times while the multiplexer's socket is not there. The last multiplexer status (0 success);
// a failure is logged (CTX1055).
uint32_t ConfigureMux(const void* buffer, uint32_t length);
// The multiplexer's current health report into `out`; the library status (0 success).
uint32_t GetHealthStatus(std::string* out);

// The value of the key "kq.uuid" (any letter case) in the VM configuration file at `path`,
// without blanks around it and without double quotes; empty when the file cannot be read or
// holds no such line. Malformed lines are logged and skipped.
std::string GetKqUuidFromPendoFile(const std::string& path);

// Writes the text form of `ip` into `buffer` (`length` bytes) and returns `buffer`; null, with
// an error line, for a null pointer or length 0. An unknown address type gives "Invalid ip type
// <n>" cut to the buffer.
char* IpToString(char* buffer, size_t length, const OVSecIpAddress* ip);

}  // namespace OVSecUtil
