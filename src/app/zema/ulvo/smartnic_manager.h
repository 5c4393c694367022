// SmartNICManager: the process-wide keeper of each host switch's DPU offload state on a host
// with SmartNICs. This header holds the record the host-configuration apply exchanges with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace zem::zema {

class SmartNICManager {
  public:
    // The DPU backing of one offloaded host switch. The SmartNIC ids are the manager's uuids;
    // an empty standby id means the switch has no standby DPU (non-HA).
    struct HostSwitchSmartNICInfo {
        std::string activeSnicId;
        std::string stbySnicId;
        uint32_t vdbId = 0;
        bool zemEnabled = false;
        std::string currentActiveSnicId;
        bool failoverInProgress = false;
    };
};

// Switch id to its DPU backing.
using HostSwitchSmartNICInfoMap = std::map<std::string, SmartNICManager::HostSwitchSmartNICInfo>;

}  // namespace zem::zema
