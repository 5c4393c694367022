// Log lines of the simulated configuration database: component "tarndb-sim",
// through the platform log sink, gated by sim_log_level (default info).
#pragma once

#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"

namespace zem::hostsim::tarndb {
extern int sim_log_level;
}

#define SIM_LOG(level, ...) \
    ZEM_PLATFORM_LOG(::zem::hostsim::tarndb::sim_log_level, (level), "tarndb-sim", __VA_ARGS__)
