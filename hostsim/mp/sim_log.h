// Log lines of the simulated management plane: component "mp-sim", through the platform
// log sink, gated by sim_log_level (default info).
#pragma once

#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::hostsim::mp {
extern int sim_log_level;
}

#define MPSIM_LOG(level, ...) \
    ZEM_PLATFORM_LOG(::zem::hostsim::mp::sim_log_level, (level), "mp-sim", __VA_ARGS__)
