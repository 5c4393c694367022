// Helpers over the guest-introspection library's results. Any thread may call them.
#pragma once

#include <cstdint>

namespace OVSecUtil {

// The library status's name: "OVSEC_SUCCESS" for 0, the library's error names for 1-31 and
// 256-260; any other value gives "*** Unknown OVSEC error code" and logs CTX1051.
const char* GetStatusName(uint32_t status);

}  // namespace OVSecUtil
