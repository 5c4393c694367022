// Log lines of the agent's RPC client machinery: component "zem-rpc", written only
// when both zem::rpc::library_log_level and the process log level admit the line's
// level. Safe from any thread.
#pragma once

namespace zem::rpc::detail {

// True when a line of `level` (a zem::LibraryLogLevel value) would be written.
bool RpcLogEnabled(int level);

// Writes one line; `tag` (for example "errorCode:RPC400") may be null for none.
void RpcLogLine(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace zem::rpc::detail

// Builds and writes the line only when its level is enabled; arguments are not
// evaluated otherwise.
#define ZEM_RPC_LOG(level, tag, ...)                                     \
    do {                                                                 \
        if (::zem::rpc::detail::RpcLogEnabled(level)) {                  \
            ::zem::rpc::detail::RpcLogLine((level), (tag), __VA_ARGS__); \
        }                                                                \
    } while (0)
