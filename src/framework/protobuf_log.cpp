#include "framework/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

#include "framework/logger.h"

namespace zem {

namespace {

LibraryLogLevel LevelOf(google::protobuf::LogLevel level) {
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO:
            return LOG_LEVEL_INFO;
        case google::protobuf::LOGLEVEL_WARNING:
            return LOG_LEVEL_WARNING;
        case google::protobuf::LOGLEVEL_ERROR:
            return LOG_LEVEL_ERROR;
        default:
            return LOG_LEVEL_FATAL;
    }
}

void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
    const LibraryLogLevel ours = LevelOf(level);
    ZEM_LOG(ours, "framework")
        .put("[libprotobuf %s:%d] %s", filename != nullptr ? filename : "?", line, message.c_str());
}

}  // namespace

void RouteProtobufLog() {
    google::protobuf::SetLogHandler(&ProtobufLogHandler);
}

}  // namespace zem
