// The log line of the feature clients at a level chosen at run time (a feature's table gives
// some of its levels): sub-component "vek-client", as VEK_MSG_LOG.
#pragma once

#include "framework/logger.h"

#define VEK_FEATURE_LOG(level) \
    ZEM_LOG(static_cast<::zem::LibraryLogLevel>(level), "vek-client").subcomp("vek-client")
