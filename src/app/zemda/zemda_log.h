// The discovery agent's log line: component tag "zemda"; numeric error codes get "VEK" in front.
#pragma once

#include "framework/logger.h"

#define ZEMDA_LOG(level) ZEM_LOG(::zem::level, "zemda")
#define ZEMDA_ERR_TAG(code) ::zem::Logger::ErrorCodeTag(code).c_str()
