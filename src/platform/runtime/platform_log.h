// Logging for the platform layer, which sits below the framework and cannot use its logger.
// Every record goes to one process-wide sink; by default that is syslog (facility LOCAL6), and
// the framework points it at its own logger at start-up. Log() may be called from any thread.
#pragma once

#include <string>

#include "platform/runtime/log_level.h"

namespace zem::platform {

// Receives one formatted record. `level` is a LibraryLogLevel, `component` names the library
// ("zem-rpc", ...). Called on the logging thread; must be thread-safe.
using LogSink = void (*)(int level, const char* component, const std::string& text);

// Replaces the sink for every later record; nullptr restores the syslog sink.
void SetLogSink(LogSink sink);

// Formats printf-style and hands the text to the current sink.
void Log(int level, const char* component, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The syslog sink: syslog(LOG_LOCAL6 | severity, "%s", "<component> text").
void SyslogSink(int level, const char* component, const std::string& text);

}  // namespace zem::platform

// Logs only when the library's level admits `level`; the arguments are not evaluated otherwise.
#define ZEM_PLATFORM_LOG(liblevel, level, comp, ...)            \
    do {                                                        \
        if ((liblevel) >= (level)) {                            \
            ::zem::platform::Log((level), (comp), __VA_ARGS__); \
        }                                                       \
    } while (0)
