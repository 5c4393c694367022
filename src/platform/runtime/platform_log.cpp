#include "platform/runtime/platform_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace zem::platform {

namespace {

std::atomic<LogSink> g_sink{nullptr};

int SyslogSeverity(int level) {
    switch (level) {
        case LOG_LEVEL_FATAL:
            return LOG_CRIT;
        case LOG_LEVEL_ERROR:
            return LOG_ERR;
        case LOG_LEVEL_WARNING:
            return LOG_WARNING;
        case LOG_LEVEL_INFO:
            return LOG_INFO;
        default:
            return LOG_DEBUG;
    }
}

}  // namespace

void SyslogSink(int level, const char* /*component*/, const std::string& text) {
    syslog(LOG_LOCAL6 | SyslogSeverity(level), "%s", text.c_str());
}

void SetLogSink(LogSink sink) {
    g_sink.store(sink, std::memory_order_release);
}

void Log(int level, const char* component, const char* fmt, ...) {
    char buf[512];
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
    LogSink sink = g_sink.load(std::memory_order_acquire);
    (sink != nullptr ? sink : SyslogSink)(level, component != nullptr ? component : "", text);
}

}  // namespace zem::platform
