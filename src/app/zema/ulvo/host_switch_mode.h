// The datapath mode of one host switch as the helper's "applyHostSwitchMode" takes it: "true"
// (enhanced datapath), "intr" (interrupt mode) or "false" (standard datapath), and the CPU
// entries of "applyHostSwitchCpuConfig". Pure apart from the warning log lines; any thread.
#pragma once

#include <functional>
#include <string>

#include "proto/switching.pb.h"

namespace zem::zema {

inline constexpr const char* kModeEnhanced = "true";
inline constexpr const char* kModeInterrupt = "intr";
inline constexpr const char* kModeStandard = "false";

struct HostSwitchModeInput {
    std::string switchId;
    bool hasMode = false;
    int mode = 0;
    bool dpuOffload = false;
    // hostConfig.hostSwitchModeStandardRealization: "pktHandle", "fasc-intr", else automatic.
    std::string standardRealization = "auto";
};

// The mode text. `hostOsAtLeast80` is asked only for an automatic choice (mode 0 or a value
// outside 0 to 3 with the option neither "pktHandle" nor "fasc-intr").
std::string ChooseHostSwitchModeText(const HostSwitchModeInput& input,
                                     const std::function<bool()>& hostOsAtLeast80);

// "numa~lcores" per CPU entry, joined by ",".
std::string BuildCpuConfigEntries(const ::tarvex::zem::switching::HostSwitchMsg& hostSwitch);

}  // namespace zem::zema
