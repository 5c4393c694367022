// The realisation chain's calls into host-configuration parts that are built later: the tunnel-
// endpoint HA profile of a switch, its high-performance profile and the task that waits for
// maintenance mode, and the DPU side of an offloaded switch (replication, mux mode, the relay of
// the configuration to the switch's DPUs). Each is one named slot; an empty slot logs once that
// its part is missing and does nothing: the HA and high-performance profiles count as nothing to
// apply, the DPU steps as not done (false), so an offloaded switch is never reported realised.
//
// Also the one clock of the chain's pauses (the switch-ready poll, the PRP pseudo uplink's wait,
// the wait for the router connections to unload before a router MAC changes)
// and the helper link the chain talks to, which tests replace.
//
// Threads: filled at start-up (or by a test) before any apply; read on "hostSyncTaskThread".
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/zema/ulvo/ulvo_clock.h"
#include "proto/switching.pb.h"

namespace zem::zema {

class HostConfigTaskUlvo;
class LumoHandler;

struct HostConfigSlots {
    // The switch's TEP HA profile into the overlay module; true when applied (failure texts go
    // to `errors`). Missing: true.
    std::function<bool(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch,
                       std::vector<std::string>& errors)>
        processVtepHaProfile;
    // The switch's high-performance profile: 1 waiting for maintenance mode, 0 applied or none,
    // -1 failed. Missing: 0.
    std::function<int(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch,
                      std::vector<std::string>& errors, std::set<int32_t>& replyCodes)>
        processHighPerformanceProfile;
    // Starts the task that re-applies the profiles once the host is in maintenance mode.
    std::function<void(HostConfigTaskUlvo& task)> startHighPerformanceProfileTask;
    // The DPU side of an offloaded switch; true when done. Missing: false.
    std::function<bool(HostConfigTaskUlvo& task, const std::string& dvsId, int enable)> applyDvsReplication;
    std::function<bool(HostConfigTaskUlvo& task, const std::string& dvsId, int enable)> applyDvsMuxMode;
    std::function<bool(HostConfigTaskUlvo& task)> invokeApplyHostSwitchOnSmartNic;
    // Null: the wall clock.
    UlvoClock* clock = nullptr;
    // The helper link; null: the process-wide LumoHandler.
    LumoHandler* lumo = nullptr;
};

HostConfigSlots& HostConfigRealisationSlots();

}  // namespace zem::zema
