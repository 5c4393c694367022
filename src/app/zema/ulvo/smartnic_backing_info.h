// The helper's DPU backing report ("fetchSmartNICBackingInfoDualDPU"): which SmartNIC addresses
// back each host switch, active and standby. The per-switch DPU record it fills is
// `SmartNICManager::HostSwitchSmartNICInfo` (smartnic_manager.h). Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace zem::zema {

// One record of the backing report: switch id, "|", active addresses "," [":" standby ","].
struct BackingRecord {
    std::string switchId;
    // Sorted, without duplicates.
    std::vector<std::string> active;
    // Sorted, without duplicates, without any active address.
    std::vector<std::string> standby;
};

// The records after "ok;" of a backing report (`body`: the reply without its "ok;"), split on
// ";". False, with `error` naming the record, when a record has no "|", no switch id or no
// active address: such a report is refused whole.
bool ParseBackingRecords(const std::string& body, std::vector<BackingRecord>& records, std::string& error);

// The command entry of one switch: id "|" active "," ... [":" standby "," ...].
std::string BuildBackingEntry(const std::string& switchId, const std::vector<std::string>& active,
                              const std::vector<std::string>& standby);

}  // namespace zem::zema
