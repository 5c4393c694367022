/*
 * Formats each record to text first and then passes it to the installed sink, falling back to
 * syslog while none is set.
 */
#include "platform/runtime/platform_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/runtime/string_format.h"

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
    // The fixed "%s" keeps percent signs in the text from being read as conversions.
    syslog(LOG_LOCAL6 | SyslogSeverity(level), "%s", text.c_str());
}

void SetLogSink(LogSink sink) {
    g_sink.store(sink, std::memory_order_release);
}

void Log(int level, const char* component, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vstring_format_or_raw(fmt, ap);
    va_end(ap);
    // Loaded once, so the null test and the call see the same sink; a thread that loaded the old
    // one may still call it after SetLogSink returns.
    LogSink sink = g_sink.load(std::memory_order_acquire);
    (sink != nullptr ? sink : SyslogSink)(level, component != nullptr ? component : "", text);
}

}  // namespace zem::platform
