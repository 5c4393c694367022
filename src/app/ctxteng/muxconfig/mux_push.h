// The send step of the multiplexer configuration over the guest-introspection library: the
// multiplexer statuses' names and the push with its retries while the multiplexer's Unix socket
// is unreachable. Free functions, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace OVSecUtil {

// The multiplexer status's name; any other code (0 included) logs CTX1052 and gives
// "*** Unknown OVSecMux error code".
const char* MuxStatusToString(uint32_t status);
// Hands the serialised configuration to the library, calling again at once up to three times
// while it answers OVSEC_MUX_ERROR_UNIX_SOCKET; returns the last status (0 success).
uint32_t ConfigureMux(const uint8_t* buffer, uint32_t length);
// The multiplexer's current health report into `out`; the library status (0 success).
uint32_t GetHealthStatus(std::string* out);

}  // namespace OVSecUtil

namespace Ctxt {

// Reports a configuration feeder's result to the context-engine health reporter.
void ReportContextError(int32_t code, const std::string& text);

}  // namespace Ctxt
