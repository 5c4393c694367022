// Log lines of the host-daemon link: component tag "zema"; ULVO_ERROR adds the error-code tag
// ("errorCode:VEK" and the number) to an error line.
#pragma once

#include "framework/logger.h"

#define ULVO_LOG(level) ZEM_LOG(::zem::level, "zema")
#define ULVO_AT(level, code) ULVO_LOG(level).tag(::zem::Logger::ErrorCodeTag(code).c_str())
#define ULVO_ERROR(code) ULVO_AT(LOG_LEVEL_ERROR, code)
