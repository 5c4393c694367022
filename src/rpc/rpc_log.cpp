/*
 * Filters and writes the log lines behind ZEM_RPC_LOG. RpcLogLine does not test the level itself,
 * so callers go through the macro, which asks RpcLogEnabled first.
 */
#include "rpc/rpc_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "framework/logger.h"
#include "platform/runtime/log_level.h"
#include "platform/runtime/string_format.h"

namespace zem::rpc::detail {

bool RpcLogEnabled(int level) {
    // The lower threshold decides: with 3 and 5, level 3 passes and level 4 does not.
    return library_log_level >= level && Logger::logLevel >= level;
}

void RpcLogLine(int level, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vstring_format_or_raw(fmt, ap);
    va_end(ap);
    Logger line(static_cast<LibraryLogLevel>(level));
    line.s2comp("zem-rpc");
    if (tag != nullptr) line.tag(tag);
    // The finished text goes in as an argument, so a percent sign in it is not read as a format
    // again.
    line.put("%s", text.c_str());
}

}  // namespace zem::rpc::detail
