#include "rpc/rpc_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "framework/logger.h"
#include "platform/runtime/log_level.h"

namespace zem::rpc::detail {

bool RpcLogEnabled(int level) {
    return library_log_level >= level && Logger::logLevel >= level;
}

void RpcLogLine(int level, const char* tag, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    std::string text;
    if (n < 0) {
        text = fmt;
    } else if (static_cast<size_t>(n) < sizeof(buf)) {
        text.assign(buf, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n));
        va_start(ap, fmt);
        vsnprintf(text.data(), text.size() + 1, fmt, ap);
        va_end(ap);
    }
    Logger line(static_cast<LibraryLogLevel>(level));
    line.s2comp("zem-rpc");
    if (tag != nullptr) line.tag(tag);
    line.put("%s", text.c_str());
}

}  // namespace zem::rpc::detail
