/*
 * Hands protobuf's library messages to the agent's logger through one process-wide handler. After
 * RouteProtobufLog installs it, a message is first checked for the invalid UTF-8 wording, which
 * feeds the counter, and then logged at the mapped level.
 */
#include "framework/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <atomic>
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
        // Takes in FATAL and any level not named above.
        default:
            return LOG_LEVEL_FATAL;
    }
}

std::atomic<uint64_t> g_invalidUtf8Fields{0};

void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
    // The parser's and the serialiser's check of a string field.
    if (message.find("contains invalid UTF-8 data") != std::string::npos) {
        // Relaxed order is enough, as the count guards no other data.
        g_invalidUtf8Fields.fetch_add(1, std::memory_order_relaxed);
    }
    const LibraryLogLevel ours = LevelOf(level);
    ZEM_LOG(ours, "framework")
        .put("[libprotobuf %s:%d] %s", filename != nullptr ? filename : "?", line, message.c_str());
}

}  // namespace

uint64_t ProtobufInvalidUtf8Fields() {
    return g_invalidUtf8Fields.load(std::memory_order_relaxed);
}

void RouteProtobufLog() {
    google::protobuf::SetLogHandler(&ProtobufLogHandler);
}

}  // namespace zem
