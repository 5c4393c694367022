// Uplinks and teaming of the host switches, and the DPU backing query of a host with SmartNICs.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/zema/common/util.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/smartnic_backing_info.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "platform/snutil/sn_util.h"

namespace zem::zema {

namespace {

namespace sw = tarvex::zem::switching;

// Five seconds, written in microseconds: 5 * 1000000 = 5000000. The ULL suffix makes the product
// 64-bit.
constexpr uint64_t kPseudoUplinkWaitUsec = 5ULL * 1000000;

// Looks the slot up on each call, so a clock put into HostConfigRealisationSlots takes effect at
// the next wait; a null slot falls back to the default clock.
UlvoClock& Clock() {
    UlvoClock* clock = HostConfigRealisationSlots().clock;
    return clock != nullptr ? *clock : DefaultUlvoClock();
}

// A switch without fasc_rt_config, or with one that has no prp part, counts as not enabled.
bool IsPrpEnabled(const sw::HostSwitchMsg& hs) {
    return hs.has_fasc_rt_config() && hs.fasc_rt_config().has_prp() && hs.fasc_rt_config().prp().enable();
}

// Works in a fixed order: create the pseudo uplink, wait, set the switch-wide teaming that names
// it, then set the per-LAN teaming. A failed creation or an interrupted wait records a general
// failure and returns before any teaming of this switch is touched; the caller then goes on to the
// next switch.
void ApplyPrpTeaming(HostConfigTaskUlvo& task, const sw::HostSwitchMsg& hs, const UplinkPnicMap& map,
                     ConfigOpsManager& config) {
    const std::string& id = hs.uuid();
    ULVO_LOG(LOG_LEVEL_INFO).put("Creating psuedo pravnic on %s", id.c_str());
    std::string reply;
    // Zero means success. On failure the reply text goes into the task's error texts, and so into
    // the answer to the sender.
    if (InvokeLumoRpc(kLumoPseudoUplink, id, reply) != 0) {
        ULVO_ERROR("44441").put("Result: %s", reply.c_str());
        task.RecordError(hostcfg::kGeneralFailure, reply);
        return;
    }
    // True means the wait ended because the agent is stopping, so the teaming is left unset and
    // the task reports why.
    if (PauseUnlessStopped(Clock(), kPseudoUplinkWaitUsec)) {
        const std::string text = "PRP teaming on " + id + " not set: the agent is stopping";
        ULVO_LOG(LOG_LEVEL_INFO).put("Result: %s", text.c_str());
        task.RecordError(hostcfg::kGeneralFailure, text);
        return;
    }
    const sw::UplinkProfileMsg& profile = hs.profiles().uplink_profile();
    std::vector<std::string> aActive, aStandby, bActive, bStandby;
    // The same profile is read once per LAN, and the map turns its uplinks into devices, which
    // keeps the two LANs in separate active and standby lists.
    GetPrpUplinks(profile, kPrpLanA, map, aActive, aStandby);
    GetPrpUplinks(profile, kPrpLanB, map, bActive, bStandby);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("Setting PRP teaming on lorx %s, LAN-A: active %s, standby %s, LAN-B: active %s, standby %s",
             id.c_str(), JoinStrings(aActive).c_str(), JoinStrings(aStandby).c_str(),
             JoinStrings(bActive).c_str(), JoinStrings(bStandby).c_str());
    // The pseudo uplink becomes the only active uplink and every mapped device a standby. With
    // uplinks mapped to vmnic2 and vmnic3, the call gets active {kPrpPseudoUplink} and standby
    // {vmnic2, vmnic3}.
    std::vector<std::string> devices;
    for (const auto& [uplink, device] : map) devices.push_back(device);
    config.SetTeamingPolicy(id, static_cast<uint32_t>(profile.teaming_policy()), {kPrpPseudoUplink}, devices,
                            reply, false);
    config.SetPrpTeamingPolicy(id, aActive, aStandby, bActive, bStandby, reply);
}

}  // namespace

// Switches are handled independently: a failure on one is recorded or logged and the loop
// continues, so later switches still get their teaming.
void ApplyUplinkTeaming(HostConfigTaskUlvo& task) {
    ConfigOpsManager* config = ConfigOpsManager::Instance();
    for (const sw::HostSwitchMsg& hs : task.Message().host_switches()) {
        UplinkPnicMap map;
        BuildUplinkToPnicMap(hs, map);
        ULVO_LOG(LOG_LEVEL_INFO).put("ZEM-LORX uplink map dump: %s", DumpUplinkMap(map).c_str());
        // Checked inside the loop so that each switch's uplink map is still logged. The task's
        // result is not raised here.
        if (config == nullptr) {
            ULVO_LOG(LOG_LEVEL_ERROR)
                .put("[%s] switch properties are not available: no teaming on %s", "ApplyUplinkTeaming",
                     hs.uuid().c_str());
            continue;
        }
        // A PRP switch leaves the loop body here, so neither the profile's ordinary active/standby
        // lists nor its named teaming policies are applied to it.
        if (IsPrpEnabled(hs)) {
            ApplyPrpTeaming(task, hs, map, *config);
            continue;
        }
        const sw::UplinkProfileMsg& profile = hs.profiles().uplink_profile();
        std::vector<std::string> active, standby;
        GetUplinksFromUplinkProfileMsg(profile, map, active, standby);
        // An absent rolling_order is treated as false.
        const bool rolling = profile.has_rolling_order() && profile.rolling_order();
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Invoking ConfigureVSTeaming() for switch %s: active %s, standby %s, rollingorder %d",
                 hs.uuid().c_str(), JoinStrings(active).c_str(), JoinStrings(standby).c_str(),
                 rolling ? 1 : 0);
        std::string reply;
        config->SetTeamingPolicy(hs.uuid(), static_cast<uint32_t>(profile.teaming_policy()), active, standby,
                                 reply, rolling);
        config->SetNamedTeamingPolicy(profile, hs.uuid(), 2, map, reply);
    }
}

bool HostConfigTaskUlvo::FetchHostSwitchSmartNICBackingInfo(const sw::HostConfigMsg& msg,
                                                            HostSwitchSmartNICInfoMap& backing,
                                                            std::string& errorText) {
    return FetchHostSwitchSmartNICBackingInfoInternal(*this, msg, backing, errorText);
}

// In phase 1 `backing` and `errorText` stay as the caller passed them, so true does not imply that
// `backing` was filled.
bool HostConfigTaskUlvo::FetchHostSwitchSmartNICBackingInfo(HostSwitchSmartNICInfoMap& backing,
                                                            std::string& errorText) {
    if (IsPhase(hostcfg::kPhase1Partial)) return true;
    return FetchHostSwitchSmartNICBackingInfoInternal(*this, Message(), backing, errorText);
}

// Sends one command covering all switches of `msg`, then checks the reply in stages. `backing` is
// replaced only after every check has passed; on each failure it keeps its earlier content and
// `errorText` holds the reason.
bool FetchHostSwitchSmartNICBackingInfoInternal(HostConfigTaskUlvo& task, const sw::HostConfigMsg& msg,
                                                HostSwitchSmartNICInfoMap& backing, std::string& errorText) {
    const char* fn = "FetchHostSwitchSmartNICBackingInfoInternal";
    const int persona = SNUtil::GetNodePersona();
    std::vector<std::string> entries;
    // Kept for the mode check on the returned records, which carry only the switch id. If an id
    // occurs twice in the message, the later switch wins.
    std::map<std::string, std::pair<std::string, bool>> switches;  // id -> (name, mode 3)
    for (const sw::HostSwitchMsg& hs : msg.host_switches()) {
        UplinkPnicMap map;
        BuildUplinkToPnicMap(hs, map);
        ULVO_LOG(LOG_LEVEL_INFO).put("ZEM-LORX uplink map dump: %s", DumpUplinkMap(map).c_str());
        std::vector<std::string> active, standby;
        GetUplinksFromUplinkProfileMsg(hs.profiles().uplink_profile(), map, active, standby);
        entries.push_back(BuildBackingEntry(hs.uuid(), active, standby));
        switches[hs.uuid()] = {hs.name(), hs.has_mode() && hs.mode() == 3};
    }
    std::string joined;
    // The separator precedes every entry but the first, so A, B and C give "A;B;C". Without
    // switches the command is still sent, with empty parentheses.
    for (size_t i = 0; i < entries.size(); ++i) joined += (i ? ";" : "") + entries[i];
    ULVO_LOG(LOG_LEVEL_DEBUG).put("Getting SmartNIC Backing Info");
    std::string reply;
    if (InvokeLumoCommand("fetchSmartNICBackingInfoDualDPU(" + joined + ")", "", reply) != 0) {
        ULVO_ERROR("44431").put("[%s] fetchSmartNICBackingInfo(%s) failed: %s\n", fn, joined.c_str(),
                                reply.c_str());
        task.RecordError(hostcfg::kGeneralFailure, "host switch apply operation failed: [" + reply + "]");
        errorText = reply;
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] fetchSmartNICBackingInfo [%s] completed successfully\n", fn, joined.c_str());
    // Tests only the start of the reply. This branch reports through `errorText` alone and adds
    // nothing to the task's error texts.
    if (reply.rfind("ok;", 0) != 0) {
        ULVO_ERROR("44431").put("Failed to get SmartNIC Backing Info, reply [%s]", reply.c_str());
        errorText = reply;
        return false;
    }
    errorText.clear();
    // A bare "ok;" carries no records. It succeeds ahead of the persona check, so a host of
    // another persona passes as long as nothing is reported, and `backing` is left unchanged.
    if (reply == "ok;") return true;
    if (persona != hostcfg::kPersonaSmartNicHost) {
        errorText = "Failed to fetch DPU details on host. Please check the Host-DPU channel status";
        task.RecordError(hostcfg::kGeneralFailure, errorText);
        return false;
    }
    std::vector<BackingRecord> records;
    // Drops the three characters of "ok;", so "ok;X" is parsed as "X".
    if (!ParseBackingRecords(reply.substr(3), records, errorText)) {
        ULVO_ERROR("44431").put("Failed to get SmartNIC Backing Info, reply [%s]: %s", reply.c_str(),
                                errorText.c_str());
        return false;
    }
    // Collects a message for every offending switch before failing, so one attempt names them all.
    // Records whose id is not in the message are passed over by this check.
    for (const BackingRecord& r : records) {
        auto it = switches.find(r.switchId);
        if (it != switches.end() && it->second.second) {
            errorText +=
                "Host switch " + it->second.first +
                " only support Enhanced Datapath/FASC Interrupt modes. You may need to delete and re-add the "
                "Host switch with correct mode;";
        }
    }
    if (!errorText.empty()) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("[FetchHostSwitchSmartNICBackingInfoInternal] Errors occured: [%s]", errorText.c_str());
        return false;
    }
    // Entries from an earlier query must not survive, since a switch may no longer be backed.
    backing.clear();
    for (const BackingRecord& r : records) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] fetchSmartNICBackingInfo found [%lu] active sNICs and [%lu] standby sNICs\n", fn,
                 static_cast<unsigned long>(r.active.size()), static_cast<unsigned long>(r.standby.size()));
        SmartNICManager::HostSwitchSmartNICInfo info;
        // Only the first active and first standby address are turned into ids. Without a standby,
        // stbySnicId keeps its default value.
        info.activeSnicId = SNUtil::GetSNUUIDFromIP(r.active.front());
        if (!r.standby.empty()) info.stbySnicId = SNUtil::GetSNUUIDFromIP(r.standby.front());
        backing[r.switchId] = info;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Getting SmartNIC Backing Info completed: [%s]", reply.c_str());
    return true;
}

}  // namespace zem::zema
