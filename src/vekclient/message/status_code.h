// The status codes of the messaging-client layer: the legacy transport's results and the first
// argument of an application's error callback. Pure functions: safe on any thread.
#pragma once

#include <cstdint>

namespace zem {

using VekClientStatusCode = int32_t;

// The name of `code` for log lines ("ENOMEM" for -2000 ... "BAD_EPHM_PORT" for -2027, "GENERIC"
// for -2100, "EXCEPTION" for -2101); "UNKNOWN" for any other value. The text is static.
const char* VekClientStatusCodeName(VekClientStatusCode code);

}  // namespace zem
