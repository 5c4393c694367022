// Log lines of the transport-node proxy client: sub-component "tnproxy-client"; the few lines
// that report client notifications carry "vek-client".
#pragma once

#include "framework/logger.h"

#define TNP_LOG(level) ZEM_LOG(::zem::level, "tnproxy-client").subcomp("tnproxy-client")
#define TNP_VEK_LOG(level) ZEM_LOG(::zem::level, "tnproxy-client").subcomp("vek-client")
