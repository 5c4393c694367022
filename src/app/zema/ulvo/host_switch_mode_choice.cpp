#include "app/zema/ulvo/host_switch_mode.h"

#include "app/zema/ulvo/ulvo_log.h"

namespace zem::zema {

std::string ChooseHostSwitchModeText(const HostSwitchModeInput& in,
                                     const std::function<bool()>& hostOsAtLeast80) {
    std::string text = kModeStandard;
    if (!in.hasMode) return text;
    switch (in.mode) {
        case 1:
            text = kModeEnhanced;
            break;
        case 2:
            text = kModeInterrupt;
            break;
        case 3:
            text = kModeStandard;
            break;
        default:
            if (in.standardRealization == "pktHandle") {
                ULVO_LOG(LOG_LEVEL_WARNING)
                    .put("Overriding HSmode for dvs [%s]cas per zema config file to pktHandle",
                         in.switchId.c_str());
                text = kModeStandard;
            } else if (in.standardRealization == "fasc-intr") {
                ULVO_LOG(LOG_LEVEL_WARNING)
                    .put("Overriding HSmode for dvs [%s] as per zema config file to fasc-intr",
                         in.switchId.c_str());
                text = kModeInterrupt;
            } else {
                text = hostOsAtLeast80() ? kModeInterrupt : kModeStandard;
            }
            break;
    }
    if (in.mode == 0 && in.dpuOffload && text == kModeStandard) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put(
                "Overriding HSmode for dvs [%s] from STANDARD to FASC_INTERRUPT as dvs has snic offload "
                "enabled",
                in.switchId.c_str());
        text = kModeInterrupt;
    }
    return text;
}

std::string BuildCpuConfigEntries(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch) {
    std::string out;
    for (int i = 0; i < hostSwitch.cpu_config_size(); ++i) {
        if (i > 0) out += ",";
        out += std::to_string(hostSwitch.cpu_config(i).numa_node()) + "~" +
               std::to_string(hostSwitch.cpu_config(i).lcore_count());
    }
    return out;
}

}  // namespace zem::zema
