// Log lines of the alarms provider: sub-component "korvel", component "alarmsprovider".
#pragma once

#include "framework/logger.h"

#define AP_LOG(level) ZEM_LOG(::zem::level, "alarmsprovider")
#define AP_ERROR_LOG(code) AP_LOG(LOG_LEVEL_ERROR).tag(::zem::Logger::ErrorCodeTag(code).c_str())

#include <string>

#include <google/protobuf/message.h>

namespace zem::Korvel {
// The one-line text form of a message for debug and trace lines.
inline std::string ShortText(const google::protobuf::Message& message) {
    return message.ShortDebugString();
}
}  // namespace zem::Korvel
