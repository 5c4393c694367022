// Log lines of the simulated data path: component "dp-sim", through the platform log sink,
// gated by sim_log_level (default info).
#pragma once

#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::hostsim::dp {
extern int sim_log_level;
}

#define DPSIM_LOG(level, ...) \
    ZEM_PLATFORM_LOG(::zem::hostsim::dp::sim_log_level, (level), "dp-sim", __VA_ARGS__)
