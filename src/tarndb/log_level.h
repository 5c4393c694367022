// The configuration-database client's own log level. Every line of the client is
// written only when both this level and zem::Logger::logLevel reach the line's
// level. A plain int, read racily by design like the other library levels.
#pragma once

#include <atomic>

#include "platform/runtime/log_level.h"

namespace zem::tarndb {

// LOG_LEVEL_INFO at start; nothing in the agent changes it.
extern std::atomic<int> library_log_level;

// The component tag of every line of the client.
inline constexpr const char* kLogComponent = "tarndb-client";

}  // namespace zem::tarndb

// One line of the client, gated by both levels, tagged "tarndb-client".
#define TDB_LOG(level) ZEM_LIB_LOG(::zem::tarndb::library_log_level, (level), ::zem::tarndb::kLogComponent)
