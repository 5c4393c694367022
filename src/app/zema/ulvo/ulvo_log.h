// Log lines of the host-daemon link: component tag "zema"; ULVO_ERROR adds the error-code tag
// ("errorCode:VEK" and the number) to an error line.
#pragma once

#include "framework/logger.h"
#include "framework/util/shutdown_pipe.h"

#define ULVO_LOG(level) ZEM_LOG(::zem::level, "zema")
#define ULVO_AT(level, code) ULVO_LOG(level).tag(::zem::Logger::ErrorCodeTag(code).c_str())
// Once the agent's stop began, which is what cuts a running step short (its helper calls ended,
// its peers closing), a failure is no fault of the host: ULVO_ERROR logs it at DEBUG, its code
// kept, so that a stop in order shows no ERROR and a cut job only the one INFO line of its cut.
#define ULVO_ERROR(code)                                                                        \
    ZEM_LOG(::Util::IsShuttingDown() ? ::zem::LOG_LEVEL_DEBUG : ::zem::LOG_LEVEL_ERROR, "zema") \
        .tag(::zem::Logger::ErrorCodeTag(code).c_str())
