// Log lines of the simulated transport-node proxy: component "tnproxy-sim", through the
// platform log sink, gated by sim_log_level (default info).
#pragma once

#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::hostsim::tnproxy {
extern int sim_log_level;
}

#define TNPSIM_LOG(level, ...) \
    ZEM_PLATFORM_LOG(::zem::hostsim::tnproxy::sim_log_level, (level), "tnproxy-sim", __VA_ARGS__)
