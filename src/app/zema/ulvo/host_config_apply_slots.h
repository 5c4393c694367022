// Calls of the host-configuration sequence into components that later work builds (the
// SmartNIC manager and the DPU offload checks; the realisation's own are host_config_slots.h). Each slot,
// while empty, logs once and stands for success (nothing to do). The agent's wiring fills them.
//
// Threads: filled once at start, before the first host configuration; read by the apply.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "proto/switching.pb.h"

namespace zem::zema {

class HostConfigTaskUlvo;

struct HostConfigApplySlots {
    // DPU offload checks, in the apply's order (SmartNIC offload) on the task's message: the
    // switches' enabled state on their DPUs, the change of each switch's DPU backing, no DPU
    // shared by two switches. Each returns the error text (empty: fine).
    std::function<std::string(HostConfigTaskUlvo& task)> fetchSmartNicEnabledInfo;
    std::function<std::string(HostConfigTaskUlvo& task)> validateSmartNicOffloadingConfig;
    std::function<std::string(HostConfigTaskUlvo& task)> validateNoSharedDpu;
    // SmartNICManager::GetHostSwitchSmartNICInfo: whether the manager knows the switch.
    std::function<bool(const std::string& dvsId)> isSwitchKnownToSmartNicManager;
    // SmartNICManager::PersistHostSwitchSmartNICBackingMap: 0, or non-zero on failure with `why`
    // naming the file and what refused it.
    std::function<int(std::string& why)> persistSmartNicBackingMap;
    // The DPU side of the router-port disconnect (DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC):
    // false on failure; `disabled` gets the switches leaving the offload.
    std::function<bool(HostConfigTaskUlvo& task, tarvex::zem::switching::HostConfigMsg& msg,
                       std::vector<std::string>& disabled)>
        disconnectKavoPortsOnSmartNic;
    // SmartNICManager::UpdateHostSwitchSmartNICInfo with both DPU ids empty.
    std::function<void(const std::string& dvsId)> clearHostSwitchSmartNicInfo;
    // QueryDvsNames (tunnel-endpoint recovery): switch id to name for a comma-joined id list.
    std::function<std::map<std::string, std::string>(const std::string& dvsList)> queryDvsNames;
};

HostConfigApplySlots& ApplySlots();

}  // namespace zem::zema
