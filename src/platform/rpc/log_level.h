// Log level of the RPC library (zem::LibraryLogLevel values). A line is written only
// when this and the process log level both reach its level. Written by the
// configuration code, read by every thread.
#pragma once

#include <cstdint>

namespace zem::rpc {
extern int32_t library_log_level;
}  // namespace zem::rpc
