// Log level of the network code of the platform layer (zem::LibraryLogLevel values).
// Written by the configuration code, read by every thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace zem::net {
extern int32_t library_log_level;
}  // namespace zem::net
