#include "framework/config/log_settings.h"

#include "framework/logger.h"

void SetLogLevel(int level) {
    zem::Logger::logLevel = level;
    ZEM_LOG(zem::LOG_LEVEL_INFO, "framework")
        .put("%s set korvel logLevel to: %s", "SetLogLevel", LogLevelToName(level).c_str());
}

std::string LogLevelToName(int level) {
    static const char* const kNames[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
    if (level < 0 || level > 6) return std::string();
    return kNames[level];
}
