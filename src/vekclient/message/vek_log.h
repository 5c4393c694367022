// The log line of the messaging client's record helpers: sub-component "vek-client".
#pragma once

#include "framework/logger.h"

#define VEK_MSG_LOG(level) ZEM_LOG(::zem::level, "vek-client").subcomp("vek-client")
