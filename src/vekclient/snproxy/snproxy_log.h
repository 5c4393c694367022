// Log lines of the SmartNIC proxy client: sub-component "snproxy-client"; the lines that report
// client notifications carry "vek-client".
#pragma once

#include "framework/logger.h"

#define SNP_LOG(level) ZEM_LOG(::zem::level, "snproxy-client").subcomp("snproxy-client")
#define SNP_VEK_LOG(level) ZEM_LOG(::zem::level, "snproxy-client").subcomp("vek-client")
