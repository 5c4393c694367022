#include "app/zema/ulvo/host_config_smartnic.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "app/zema/common/util.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/smartnic_manager.h"
#include "app/zema/ulvo/ulvo_log.h"

namespace zem::zema {

namespace {

namespace sw = ::tarvex::zem::switching;
using Info = SmartNICManager::HostSwitchSmartNICInfo;

constexpr int32_t kFailure = hostcfg::kGeneralFailure;
constexpr const char* kOkPrefix = "ok;";
constexpr int kVtepRealised = 4;

// One switch of a DPU group: its id and its index in the message (-1: leaving the offload).
struct GroupEntry {
    std::string dvsId;
    int index;
};
// Active SmartNIC id (ordered) to its switches.
using Groups = std::map<std::string, std::vector<GroupEntry>>;

bool StartsWithOk(const std::string& reply) {
    return reply.compare(0, 3, kOkPrefix) == 0;
}

bool LookupInfo(const std::string& dvsId, Info& info) {
    SmartNICManager* manager = SmartNICManager::GetInstance();
    return manager != nullptr && manager->GetHostSwitchSmartNICInfo(dvsId, info);
}

// The relay of one copy to one DPU; on the copy afterwards: 0 when accepted, else the failure
// code (the DPU's own, or 8700 for a failure text without a code).
int32_t RelayAndJudge(HostConfigTaskUlvo& task, sw::HostConfigMsg& copy, const std::string& snicId) {
    Korvel::ZemManager* manager = Korvel::ZemManager::GetInstance();
    if (manager == nullptr) {
        copy.set_error_message("ZemManager not initialized");
    } else {
        manager->SN_RelayHostConfigMsg(&task, copy, snicId);
    }
    if (copy.result_code() != 0) return copy.result_code();
    if (!copy.error_message().empty()) return kFailure;
    return 0;
}

// The message with its host switches replaced by those of `entries` that stay (in entry order);
// `positions` gets each switch's place in the copy.
sw::HostConfigMsg GroupCopy(const sw::HostConfigMsg& msg, const std::vector<GroupEntry>& entries,
                            std::map<std::string, int>& positions) {
    sw::HostConfigMsg copy = msg;
    copy.clear_host_switches();
    copy.clear_result_code();
    copy.clear_error_message();
    positions.clear();
    for (const GroupEntry& e : entries) {
        if (e.index < 0) continue;
        positions[e.dvsId] = copy.host_switches_size();
        *copy.add_host_switches() = msg.host_switches(e.index);
    }
    return copy;
}

// Copies what the DPU realised for one switch back into the message's switch `o`: the gateway
// and each VTEP's device, address and state. With `standby`, a realised VTEP's MAC goes to `o`
// and, with the device and address, to the same VTEP of the standby's copy (which the DPU pair
// shares).
void CopyBack(const char* self, const sw::HostSwitchMsg& r, sw::HostSwitchMsg& o,
              sw::HostSwitchMsg* standby) {
    o.set_default_gateway(r.default_gateway());
    while (o.vteps_size() < r.vteps_size()) o.add_vteps();
    for (int j = 0; j < r.vteps_size(); ++j) {
        const sw::VtepMsg& rv = r.vteps(j);
        sw::VtepMsg* ov = o.mutable_vteps(j);
        ov->set_device_name(rv.device_name());
        ov->set_ip_address(rv.ip_address());
        ov->set_state(rv.state());
        if (standby == nullptr || rv.state() != kVtepRealised) continue;
        if (!rv.has_mac()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] InvokeApplyHostSwitchOnSmartNIC VTEP mac not available\n", self);
            continue;
        }
        ov->set_mac(rv.mac());
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] InvokeApplyHostSwitchOnSmartNIC VTEP mac = [%s]\n", self,
                 MacAddressToString(rv.mac()).c_str());
        if (j < standby->vteps_size()) {
            sw::VtepMsg* sv = standby->mutable_vteps(j);
            sv->set_device_name(rv.device_name());
            sv->set_ip_address(rv.ip_address());
            sv->set_mac(rv.mac());
        }
    }
}

// Copies every host switch of the active DPU's reply back (see CopyBack). False, with the
// failure recorded, when the reply names a switch the group did not send.
bool CopyBackReply(HostConfigTaskUlvo& task, const char* self, const std::string& activeId,
                   const sw::HostConfigMsg& reply, const std::vector<GroupEntry>& entries,
                   const std::map<std::string, int>& positions, sw::HostConfigMsg& msg,
                   sw::HostConfigMsg* standby) {
    for (const sw::HostSwitchMsg& r : reply.host_switches()) {
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&r](const GroupEntry& e) { return e.index >= 0 && e.dvsId == r.uuid(); });
        if (entry == entries.end()) {
            task.RecordError(kFailure, std::string(self) + " on SN UUID [" + activeId +
                                           "] failed : Unexpected host_switch" + r.uuid() + "in reply");
            return false;
        }
        sw::HostSwitchMsg* s = nullptr;
        if (standby != nullptr) s = standby->mutable_host_switches(positions.at(entry->dvsId));
        CopyBack(self, r, *msg.mutable_host_switches(entry->index), s);
    }
    return true;
}

// The offloaded switches of `msg` by their active DPU (only enabled ones when `enabledOnly`).
// False, with the failure recorded, for a switch the manager does not know.
bool GroupByActive(HostConfigTaskUlvo& task, const char* self, const sw::HostConfigMsg& msg, bool enabledOnly,
                   Groups& groups) {
    for (int i = 0; i < msg.host_switches_size(); ++i) {
        const sw::HostSwitchMsg& hs = msg.host_switches(i);
        if (!hs.offloaded_to_dpu()) continue;
        Info info;
        if (!LookupInfo(hs.uuid(), info)) {
            task.RecordError(kFailure, std::string(self) + " for DVS  [" + hs.uuid() +
                                           "] failed : GetHostSwitchSmartNICInfo: Not Found");
            return false;
        }
        if (enabledOnly && !info.zemEnabled) continue;
        groups[info.activeSnicId].push_back(GroupEntry{hs.uuid(), i});
    }
    return true;
}

// One helper command that switches a mode of the host side of an offloaded switch.
bool ApplyDvsDpuMode(HostConfigTaskUlvo& task, const char* operation, const char* command,
                     const std::string& dvsId, bool enable) {
    const char* self = operation;
    const std::string argument = dvsId + "|" + (enable ? "1" : "0");
    std::string reply;
    if (InvokeLumoCommand(std::string(command) + "(" + argument + ")", "ok", reply) == 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] %s [%s] completed\n", self, operation, argument.c_str());
        return true;
    }
    ULVO_ERROR("42008").put("[%s] %s(%s) failed: %s\n", self, operation, argument.c_str(), reply.c_str());
    task.RecordError(kFailure, std::string(operation) + " to [" + dvsId + "] failed : " + reply + ". ");
    return false;
}

// The refusal text when two switches of the message share a DPU (as active or standby), each
// switch's DPUs taken from `lookup`; empty when none does.
std::string FindSharedDpu(const sw::HostConfigMsg& msg,
                          const std::function<bool(const std::string&, Info&)>& lookup) {
    std::map<std::string, std::string> dpuToDvs;
    for (const sw::HostSwitchMsg& hs : msg.host_switches()) {
        Info info;
        if (!lookup(hs.uuid(), info)) continue;
        for (const std::string* dpu : {&info.activeSnicId, &info.stbySnicId}) {
            if (dpu->empty()) continue;
            auto [it, added] = dpuToDvs.emplace(*dpu, hs.uuid());
            if (added || it->second == hs.uuid()) continue;
            return "Host config validation failed:2 offloaded DVSes are sharing the same DPU. DPU=[" + *dpu +
                   "], " + "DVS1=[" + hs.uuid() + "], " + "DVS2=[" + it->second + "].";
        }
    }
    return std::string();
}

}  // namespace

bool FetchHostSwitchSmartNICEnabledInfo(HostConfigTaskUlvo& task, std::string& error) {
    const char* self = "FetchHostSwitchSmartNICEnabledInfo";
    if (task.IsPhase(hostcfg::kPhase1Partial)) return true;
    ULVO_LOG(LOG_LEVEL_DEBUG).put("Getting SmartNIC DVS Enabled Info");
    std::string reply;
    if (InvokeLumoCommand("fetchSmartNICEnabledDvsInfo()", std::string(), reply) == -1) {
        ULVO_ERROR("44432").put("[%s] fetchSmartNICEnabledDvsInfo() failed: %s\n", self, reply.c_str());
        task.Errors().push_back("host switch apply operation failed: [" + reply + "]");
        error = reply;
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] fetchSmartNICEnabledDvsInfo completed successfully\n", self);
    if (!StartsWithOk(reply)) {
        ULVO_ERROR("44432").put("Failed to get SmartNIC Dvs Enabled Info, reply [%s]", reply.c_str());
        error = reply;
        return false;
    }
    error.clear();
    if (reply.size() == 3) return true;
    std::vector<std::string> records;
    SplitString(reply.substr(3), ';', records);
    SmartNICManager* manager = SmartNICManager::GetInstance();
    for (const std::string& record : records) {
        std::vector<std::string> pieces;
        SplitString(record, '|', pieces);
        if (pieces.size() < 2) {
            ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] skipped enabled-state record [%s]", self, record.c_str());
            continue;
        }
        if (manager != nullptr) manager->UpdateDvsEnabledStatus(pieces[0], pieces[1] == "true");
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Getting SmartNIC Dvs Enabled Info completed: [%s]", reply.c_str());
    return true;
}

bool ValidateSmartNICBackingChanges(HostConfigTaskUlvo& task, std::string& error) {
    error.clear();
    std::map<std::string, Info> oldMap;
    for (const sw::HostSwitchMsg& hs : task.Message().host_switches()) {
        Info info;
        if (LookupInfo(hs.uuid(), info)) {
            oldMap[hs.uuid()] = info;
        } else {
            ULVO_LOG(LOG_LEVEL_INFO).put("SmartNIC for DVS  [%s] missing", hs.uuid().c_str());
        }
    }
    HostSwitchSmartNICInfoMap newMap;
    std::string fetchError;
    if (!task.FetchHostSwitchSmartNICBackingInfo(newMap, fetchError) || !fetchError.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("FetchHostSwitchSmartNICBackingInfo failed");
        error = fetchError.empty() ? "FetchHostSwitchSmartNICBackingInfo failed" : fetchError;
        return false;
    }
    SmartNICManager* manager = SmartNICManager::GetInstance();
    for (const auto& [dvsId, o] : oldMap) {
        auto found = newMap.find(dvsId);
        if (found == newMap.end()) continue;
        const Info& n = found->second;
        std::string current;
        if (manager != nullptr) manager->RetrieveCurrentActiveSmartNICLocked(dvsId, current);
        if (!o.activeSnicId.empty() && n.activeSnicId.empty()) {
            error += "Removal of ZEM config for DVS [" + dvsId +
                     "] from configured active/currently active DPU is not allowed;";
            continue;
        }
        if (!o.activeSnicId.empty() && n.activeSnicId != o.activeSnicId) {
            error += "Configured active DPU for DVS [" + dvsId + "] cannot be changed;";
            continue;
        }
        if (o.stbySnicId.empty() || !n.stbySnicId.empty()) continue;
        std::string ulvoId;
        InvokeLumoCommand("GetUlvoSNIDFromSNID(" + o.stbySnicId + ")", std::string(), ulvoId);
        if (ulvoId.empty()) ulvoId = "Unknown";
        if (o.stbySnicId == current) {
            error += "Removal of ZEM config for DVS [" + dvsId +
                     "] from configured backup but currently active [" + ulvoId + "] DPU is not allowed;";
        } else if (!InvokeUnconfigureHostSwitchOnSmartNIC(task, dvsId, o.stbySnicId, task.Message())) {
            error += "Removal of ZEM config for DVS+  [" + dvsId + "] from configured backup DPU [" + ulvoId +
                     "] failed;";
        }
    }
    if (!error.empty()) {
        error.pop_back();
        return true;
    }
    // The new backing is recorded only when no two switches would share a DPU with it: a refused
    // configuration leaves the records (and the DPUs' databases) as they were.
    error = FindSharedDpu(task.Message(), [&newMap](const std::string& dvsId, Info& info) {
        auto found = newMap.find(dvsId);
        if (found == newMap.end()) return LookupInfo(dvsId, info);
        info = found->second;
        return true;
    });
    if (!error.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] failed: [%s]; the new backing is not recorded", "ValidateSmartNICBackingChanges",
                 error.c_str());
        return true;
    }
    if (manager != nullptr) {
        for (const auto& [dvsId, n] : newMap)
            manager->UpdateHostSwitchSmartNICInfo(dvsId, n.activeSnicId, n.stbySnicId, true);
    }
    return true;
}

bool ValidateSmartNICOffloadingConfig(HostConfigTaskUlvo& task, std::string& error) {
    const char* self = "ValidateSmartNICOffloadingConfig";
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] started", self);
    error = FindSharedDpu(task.Message(), LookupInfo);
    if (!error.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] failed: [%s]", self, error.c_str());
        return false;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] succeeded", self);
    return true;
}

bool ApplyDvsReplication(HostConfigTaskUlvo& task, const std::string& dvsId, bool enable) {
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Invoking ApplyDvsReplication [%s]\n", "ApplyDvsReplication",
             (dvsId + "|" + (enable ? "1" : "0")).c_str());
    return ApplyDvsDpuMode(task, "ApplyDvsReplication", "applyDvsReplication", dvsId, enable);
}

bool ApplyDvsMuxMode(HostConfigTaskUlvo& task, const std::string& dvsId, bool enable) {
    return ApplyDvsDpuMode(task, "ApplyDvsMuxMode", "applyDvsMuxMode", dvsId, enable);
}

bool CheckYOXVNICsOnDeletedDVSes(const std::vector<std::string>& dvsIds, std::string& found,
                                 std::string& error) {
    const char* self = "CheckYOXVNICsOnDeletedDVSes";
    found.clear();
    error.clear();
    if (dvsIds.empty()) return true;
    std::string joined;
    for (const std::string& id : dvsIds) joined += (joined.empty() ? "" : "|") + id;
    ULVO_LOG(LOG_LEVEL_DEBUG).put("Checking YOX VNICs on DVSes [%s]", joined.c_str());
    std::string reply;
    if (InvokeLumoCommand("CheckYOXVNICsOnDVSes(" + joined + ")", std::string(), reply) == -1) {
        ULVO_ERROR("44436").put("[%s] CheckYOXVNICsOnDVSes(%s) failed: %s\n", self, joined.c_str(),
                                reply.c_str());
        error = "CheckYOXVNICsOnDVSes failed: " + reply;
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] CheckYOXVNICsOnDVSes [%s] completed successfully\n", self, joined.c_str());
    if (!StartsWithOk(reply)) {
        ULVO_ERROR("44436").put("Failed to check YOX VNICs on DVSes, reply [%s]", reply.c_str());
        error = "CheckYOXVNICsOnDVSes failed: " + reply;
        return false;
    }
    if (reply.size() > 3) {
        found = reply.substr(3);
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Found YOX VNICs on DVSes [%s]", self, found.c_str());
    }
    return true;
}

bool InvokeUnconfigureHostSwitchOnSmartNIC(HostConfigTaskUlvo& task, const std::string& dvsId,
                                           const std::string& snicId, const sw::HostConfigMsg& msg) {
    Info info;
    if (!LookupInfo(dvsId, info)) {
        task.RecordError(kFailure, "InvokeUnconfigureHostSwitchOnSmartNIC for DVS  [" + dvsId +
                                       "] failed : GetHostSwitchSmartNICInfo: Not Found");
        return false;
    }
    sw::HostConfigMsg copy = msg;
    copy.clear_host_switches();
    copy.clear_result_code();
    copy.clear_error_message();
    for (const sw::HostSwitchMsg& hs : msg.host_switches()) {
        if (hs.offloaded_to_dpu() && hs.uuid() == dvsId) {
            *copy.add_host_switches() = hs;
            break;
        }
    }
    copy.set_body(hostcfg::kTnDeleteMarker);
    const int32_t code = RelayAndJudge(task, copy, snicId);
    if (code != 0) {
        task.RecordError(code, "InvokeUnconfigureHostSwitchOnSmartNIC on SN UUID [" + snicId +
                                   "] failed : " + copy.error_message());
        return false;
    }
    return true;
}

bool InvokeApplyHostSwitchOnSmartNIC(HostConfigTaskUlvo& task, sw::HostConfigMsg& msg) {
    const char* self = "InvokeApplyHostSwitchOnSmartNIC";
    Groups groups;
    if (!GroupByActive(task, self, msg, false, groups)) return false;
    std::map<std::string, std::string> standbys;
    SmartNICManager* manager = SmartNICManager::GetInstance();
    if (manager == nullptr || !manager->GetActiveSNToStdbySNMap(standbys)) {
        task.RecordError(kFailure, "InvokeApplyHostSwitchOnSmartNIC failed : GetActiveSNToStdbySNMap failed");
        return false;
    }
    for (const auto& [activeId, entries] : groups) {
        std::map<std::string, int> positions;
        sw::HostConfigMsg active = GroupCopy(msg, entries, positions);
        sw::HostConfigMsg standby = active;
        const int32_t code = RelayAndJudge(task, active, activeId);
        if (code != 0) {
            task.RecordError(code, "InvokeApplyHostSwitchOnSmartNIC on SN UUID [" + activeId +
                                       "] failed : " + active.error_message());
            return false;
        }
        if (!CopyBackReply(task, self, activeId, active, entries, positions, msg, &standby)) return false;
        auto stby = standbys.find(activeId);
        if (stby == standbys.end() || stby->second.empty()) continue;
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] InvokeApplyHostSwitchOnSmartNIC Configure standby sNIC\n", self);
        const int32_t stbyCode = RelayAndJudge(task, standby, stby->second);
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] opresult[%s] err_code[%d]\n", self, standby.error_message().c_str(),
                 standby.result_code());
        if (stbyCode != 0) {
            task.RecordError(stbyCode, "InvokeApplyHostSwitchOnSmartNIC on stdby SN UUID [" + stby->second +
                                           "] failed : " + standby.error_message());
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] InvokeApplyHostSwitchOnSmartNIC Configure standby sNIC failed.\n", self);
            return false;
        }
    }
    return true;
}

bool DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC(HostConfigTaskUlvo& task, sw::HostConfigMsg& msg,
                                                       std::vector<std::string>& disabled) {
    const char* self = "DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC";
    ULVO_LOG(LOG_LEVEL_INFO).put("DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC Enter");
    Groups groups;
    if (!GroupByActive(task, self, msg, true, groups)) return false;
    std::map<std::string, std::vector<std::string>> enabled;
    std::map<std::string, std::string> standbys;
    SmartNICManager* manager = SmartNICManager::GetInstance();
    if (manager == nullptr || !manager->GetSNToEnabledDVSListMap(enabled)) {
        task.RecordError(kFailure, std::string(self) + " failed : GetSNToEnabledDVSListMap failed");
        return false;
    }
    if (!manager->GetActiveSNToStdbySNMap(standbys)) {
        task.RecordError(kFailure, std::string(self) + " failed : GetActiveSNToStdbySNMap failed");
        return false;
    }
    std::vector<std::string> leaving;
    for (const auto& [dpu, dvsList] : enabled) {
        for (const std::string& dvsId : dvsList) {
            std::vector<GroupEntry>& group = groups[dpu];
            const bool held = std::any_of(group.begin(), group.end(),
                                          [&dvsId](const GroupEntry& e) { return e.dvsId == dvsId; });
            if (held) continue;
            group.push_back(GroupEntry{dvsId, -1});
            leaving.push_back(dvsId);
        }
    }
    std::string found;
    std::string error;
    if (!CheckYOXVNICsOnDeletedDVSes(leaving, found, error)) {
        task.RecordError(kFailure, "Checking YOX VNICs failed [" + error + "]");
        return false;
    }
    if (!found.empty()) {
        task.RecordError(kFailure,
                         "YOX VNICs found for DVS IDs [" + found +
                             "]. Please disconnect or power off the YOX VMs before deleting the DVSes");
        return false;
    }
    leaving.clear();
    disabled.clear();
    for (const auto& [activeId, entries] : groups) {
        bool anyLeaving = false;
        for (const GroupEntry& e : entries) {
            if (e.index >= 0) continue;
            anyLeaving = true;
            leaving.push_back(e.dvsId);
        }
        if (!anyLeaving) continue;
        std::map<std::string, int> positions;
        sw::HostConfigMsg active = GroupCopy(msg, entries, positions);
        sw::HostConfigMsg standby = active;
        const int32_t code = RelayAndJudge(task, active, activeId);
        if (code != 0) {
            task.RecordError(code, std::string(self) + " on SN UUID [" + activeId +
                                       "] failed : " + active.error_message());
            return false;
        }
        if (!CopyBackReply(task, self, activeId, active, entries, positions, msg, nullptr)) return false;
        auto stby = standbys.find(activeId);
        if (stby == standbys.end() || stby->second.empty()) continue;
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC Configure standby sNIC[%s]\n", self,
                 stby->second.c_str());
        const int32_t stbyCode = RelayAndJudge(task, standby, stby->second);
        if (stbyCode != 0) {
            task.RecordError(stbyCode, std::string(self) + " on SN UUID [" + stby->second +
                                           "] failed : " + standby.error_message());
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("[%s] Failed to Configure standby sNIC[%s]. Error code[%d]. Result[%s].\n", self,
                     stby->second.c_str(), standby.result_code(), standby.error_message().c_str());
        }
    }
    bool failed = false;
    for (const std::string& dvsId : leaving) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC Disabling dvs %s", dvsId.c_str());
        if (!ApplyDvsMuxMode(task, dvsId, false)) {
            task.RecordError(kFailure,
                             std::string(self) + " Disabling Mux mode for DVS [" + dvsId + "] failed");
            failed = true;
            continue;
        }
        if (!ApplyDvsReplication(task, dvsId, false)) {
            task.RecordError(kFailure,
                             std::string(self) + " Disabling replication for DVS [" + dvsId + "] failed");
            failed = true;
            continue;
        }
        disabled.push_back(dvsId);
    }
    return !failed;
}

}  // namespace zem::zema
