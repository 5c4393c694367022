// Log lines of the simulated SmartNIC proxy: component "snproxy-sim", through the platform log
// sink, gated by sim_log_level (default info).
#pragma once

#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::hostsim::snproxy {
extern int sim_log_level;
}

#define SNPSIM_LOG(level, ...) \
    ZEM_PLATFORM_LOG(::zem::hostsim::snproxy::sim_log_level, (level), "snproxy-sim", __VA_ARGS__)
