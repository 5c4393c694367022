// Host-switch realisation: whether switches are realised now (phase, stateless-host flags), the
// one "applyDvses" command and the per-switch chain (teaming, mode, migration, tunnel endpoints
// or the DPU side, container interface, HA and high-performance profiles, ECMP).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/zema/common/options.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/dvs_params.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "platform/snutil/sn_util.h"

namespace zem::zema {

namespace {

namespace sw = tarvex::zem::switching;
using Korvel::CallSlot;

constexpr const char* kPnicUsedByMgmt = "zem.PnicUsedByMgmtInterfaceException-ApplyDvs(";
constexpr int kDvsReadyPollStepSec = 5;

// Disables the periodic port resync for its scope when asked and when it was not disabled
// already; re-enables it on the way out (also by an exception) only if it disabled it.
class ResyncGuard {
  public:
    explicit ResyncGuard(bool wanted) {
        if (wanted && !IsResyncDisabled()) {
            SetResyncDisabled(true);
            disabledHere_ = true;
        }
    }
    ~ResyncGuard() {
        if (disabledHere_) SetResyncDisabled(false);
    }
    ResyncGuard(const ResyncGuard&) = delete;
    ResyncGuard& operator=(const ResyncGuard&) = delete;

  private:
    bool disabledHere_ = false;
};

void LogAndRecord(HostConfigTaskUlvo& task, const std::string& text) {
    ULVO_ERROR("42009").put("%s, mpError = %s", text.c_str(), "");
    task.RecordError(hostcfg::kGeneralFailure, text);
}

void LogAndRecord(HostConfigTaskUlvo& task, const std::string& logText, const std::string& replyText) {
    ULVO_ERROR("42009").put("%s, mpError = %s", logText.c_str(), replyText.c_str());
    task.RecordError(hostcfg::kGeneralFailure, replyText);
}

UlvoClock& Clock() {
    UlvoClock* clock = HostConfigRealisationSlots().clock;
    return clock != nullptr ? *clock : DefaultUlvoClock();
}

}  // namespace

HostConfigSlots& HostConfigRealisationSlots() {
    static HostConfigSlots slots;
    return slots;
}

int HostConfigTaskUlvo::ConfigureDvses(bool upgrade, bool processStatelessUlvo70NetworkPlugin,
                                       bool migrateZvsBraks, BrakMigrationMap& migrationMap,
                                       bool hasBraksToMigrate) {
    std::vector<std::string> dvsParams;
    PnicUplinkMap pnicUplinkMap;
    TzDvsEntries tzEntries;
    auto realise = [&]() {
        return BuildDvsParams(dvsParams, pnicUplinkMap, tzEntries, migrationMap, hasBraksToMigrate) == 0 &&
               InvokeApplyHostSwitch(dvsParams, hasBraksToMigrate, pnicUplinkMap, tzEntries, migrationMap,
                                     upgrade);
    };
    const char* phase1 = "HostConfigMsg PHASE1_PARTIAL, Skipping LORX config and will be handled in phase2.";
    if (!processStatelessUlvo70NetworkPlugin) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Start LORX realization, processStatelessUlvo70NetworkPlugin = false");
        if (IsPhase(hostcfg::kPhase1Partial)) {
            ULVO_LOG(LOG_LEVEL_INFO).put("%s", phase1);
            return 0;
        }
        bool ok = realise();
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("InvokeApplyHostSwitch for LORX completed, lorxConfig%s", ok ? "Success" : "Failure");
        return ok ? 0 : -1;
    }

    const int n = std::max(0, Message().host_switches_size());
    if (IsPhase(hostcfg::kPhase1Partial)) {
        ULVO_LOG(LOG_LEVEL_INFO).put("%s", phase1);
        return 0;
    }
    if (PostInstallSuccessEvent(migrateZvsBraks, Message().has_ulvo_if_migration()) == -1) return -1;
    if (n == 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("No LORX to configure for givenStateless host");
        return 0;
    }
    if (!IsPhase(hostcfg::kPhase2Combined)) {
        char logText[500];
        snprintf(logText, sizeof(logText),
                 "Unexpected HostConfigMsg lorxToConfigure = %d and phase != PHASE2_COMBINED", n);
        LogAndRecord(
            *this, logText,
            "Failed to configure host in HostConfigMsg phase. Please update Manager TransportNodeProfile, KQ "
            "Cluster Host Profile and reboot host.");
        return -1;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("Start LORX realization forStatelessUlvoRebootCase, lorxToConfigure = %d", n);
    std::string reply;
    InvokeLumoCommand("IsZemDvsConfigRequiredSet()", "", reply);
    const bool required = reply == "ok";
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("IsZemDvsConfigRequiredSet() = %s, reply = %s", required ? "true" : "false", reply.c_str());
    if (!required) {
        LogAndRecord(
            *this,
            "NetworkPlugin did not set ZEM_DVS_CONFIG_REQUIRED flag. Please check Stateless host config and "
            "reboot it.",
            "Manager TransportNodeProfile configuration does not match Host Profile applied to KQ cluster "
            "this "
            "host is part of. TransportNodeProfile has LORX configuration but Host Profile applied does not "
            "have it. Please update Manager TransportNodeProfile, KQ Cluster Host Profile and reboot host.");
        return -1;
    }
    const bool ready = WaitForDvsReady();
    ULVO_LOG(LOG_LEVEL_INFO).put("Polling result for DVS_READY = %d, lorxToConfigure = %d", ready ? 1 : 0, n);
    if (!ready && StopOfTheCallerAsked()) {
        // Cut short by the stop (its line is logged): no fault of the host to report.
        RecordError(hostcfg::kGeneralFailure, "DVS_READY not awaited: the agent is stopping");
        return -1;
    }
    if (!ready) {
        LogAndRecord(
            *this,
            "NetworkPlugin did not set DVS_READY flag before timeout. Please check Stateless host config and "
            "reboot it.",
            "Manager TransportNodeProfile configuration does not match Host Profile applied to KQ cluster "
            "this "
            "host is part of. TransportNodeProfile has LORX configuration but HostProfileEngine did not "
            "create LORX on host post reboot before timeout. Please update Manager TransportNodeProfile, KQ "
            "Cluster Host Profile and reboot host.");
        return -1;
    }
    const bool ok = realise();
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("InvokeApplyHostSwitch for %d LORX completed, lorxConfig%s", n, ok ? "Success" : "Failure");
    if (InvokeLumoCommand("ClearStatelessUlvoDvsFlags()", "ok", reply) != 0) {
        LogAndRecord(
            *this,
            "Failed to clear stateless Ulvo HostProfile Engine DVS flags. Please check Stateless host config "
            "and reboot host. error [" +
                reply + "]");
        return -1;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("SuccessFully cleared Stateless Dvs flags");
    return ok ? 0 : -1;
}

int HostConfigTaskUlvo::PostInstallSuccessEvent(bool migrateZvsBraks, bool hasMigrationSpec) {
    std::string reply;
    ULVO_LOG(LOG_LEVEL_INFO).put("posting ZemInstallSuccess event.");
    if (InvokeLumoCommand("PostZemInstallSuccessEvent()", "ok", reply) != 0) {
        LogAndRecord(
            *this,
            "Could not post ZemInstallSuccess event to trevd. Please check Stateless host config and reboot "
            "host. error [" +
                reply + "]. ");
        return -1;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Posted ZemInstallSuccess event");
    if (InvokeLumoCommand("CheckAndClearZemInstallOpaqueSwitchStatusFlag()", "ok", reply) != 0) {
        LogAndRecord(*this,
                     "Could not clear ZemInstallOpaqueSwitchStatus flag. Please check Stateless host config "
                     "and reboot "
                     "host. error [" +
                         reply + "]. ");
        return -1;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Cleared ZEM_INSTALL_OPAQUE_SWITCH_STATUS flag if present");
    if (migrateZvsBraks && hasMigrationSpec) {
        if (InvokeLumoCommand("CheckAndClearZemInstallStatusFlag()", "ok", reply) != 0) {
            LogAndRecord(
                *this,
                "Could not clear ZemInstallStatus flag. Please check Stateless host config and reboot host. "
                "error [" +
                    reply + "]. ");
            return -1;
        }
        ULVO_LOG(LOG_LEVEL_INFO).put("Cleared ZEM_INSTALL_STATUS flag if present");
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Successfully posted ZemInstallSuccess event and cleared flags.");
    return 0;
}

bool HostConfigTaskUlvo::WaitForDvsReady() {
    const int timeout = GetZemaOptions().dvsReadyPollTimeout;
    int elapsed = 0;
    while (timeout - elapsed >= 1) {
        elapsed += kDvsReadyPollStepSec;
        std::string reply;
        if (InvokeLumoCommand("IsDvsReadySet()", "ok", reply) != -1) {
            ULVO_LOG(LOG_LEVEL_INFO).put("DVS_READY Set by Network Plugin.");
            return true;
        }
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Sleeping for DVS_READY to be set by NetworkPlugin, curr elapsed sleepTime = %d, reply = %s",
                 elapsed, reply.c_str());
        if (PauseUnlessStopped(Clock(), static_cast<uint64_t>(kDvsReadyPollStepSec) * 1000000)) {
            ULVO_LOG(LOG_LEVEL_INFO).put("Stopped waiting for DVS_READY: the agent is stopping");
            return false;
        }
    }
    ULVO_ERROR("42009").put("Timeout reached waiting for DVS_READY");
    return false;
}

int HostConfigTaskUlvo::BuildDvsParams(std::vector<std::string>& dvsParams, PnicUplinkMap& pnicUplinkMap,
                                       TzDvsEntries& tzEntries, BrakMigrationMap& migrationMap,
                                       bool hasBraksToMigrate) {
    if (IsPhase(hostcfg::kPhase1Partial)) return 0;
    for (const sw::HostSwitchMsg& hs : Message().host_switches()) {
        const std::string kind = DvsKindLabel(hs);
        for (const std::string& tz : hs.transport_zone_ids()) tzEntries.push_back({tz, {hs.uuid(), kind}});
        if (hasBraksToMigrate && migrationMap.count(hs.uuid()) != 0) pnicUplinkMap[hs.uuid()] = "";
        dvsParams.push_back(BuildDvsParamString(hs));
        ULVO_LOG(LOG_LEVEL_DEBUG).put("dvsParam %s", dvsParams.back().c_str());
    }
    return 0;
}

bool HostConfigTaskUlvo::ApplyHostSwitch(std::vector<std::string>& dvsParams) {
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("Starting ApplyHostSwitch dvsParam len = %lu", static_cast<unsigned long>(dvsParams.size()));
    std::string joined;
    for (size_t i = 0; i < dvsParams.size(); ++i) joined += (i ? ";" : "") + dvsParams[i];
    std::string reply;
    if (InvokeLumoCommand("applyDvses(" + joined + ")", "ok", reply) != 0) {
        ULVO_ERROR("42008").put("[%s] ApplyDvses(%s) failed: %s\n", "ApplyHostSwitch", joined.c_str(),
                                reply.c_str());
        RecordError(reply.find(kPnicUsedByMgmt) != std::string::npos ? hostcfg::kPnicUsedByMgmtInterface
                                                                     : hostcfg::kGeneralFailure,
                    "host switch apply operation failed: [" + reply + "]");
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] ApplyDvses [%s] completed successfully\n", "ApplyHostSwitch", joined.c_str());
    return true;
}

bool HostConfigTaskUlvo::InvokeApplyHostSwitch(std::vector<std::string>& dvsParams, bool hasBraksToMigrate,
                                               PnicUplinkMap& pnicUplinkMap, TzDvsEntries& tzEntries,
                                               BrakMigrationMap& migrationMap, bool upgrade) {
    HostConfigSlots& slots = HostConfigRealisationSlots();
    const int persona = SNUtil::GetNodePersona();
    if (dvsParams.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] dvsParams passed in is empty...NOP", "InvokeApplyHostSwitch");
        return true;
    }
    bool ok = ApplyHostSwitch(dvsParams);
    if (ok) {
        if (PortOpsManager* portOps = PortOpsManager::Instance())
            portOps->SetTzToDvsCache(TzDvsEntries(tzEntries));
        ApplyUplinkTeaming(*this);
    }
    ResyncGuard resync(ok && hasBraksToMigrate);
    bool migrationFailed = false;
    for (sw::HostSwitchMsg& hs : *Message().mutable_host_switches()) {
        const std::string id = hs.uuid();
        const int vtepCount = hs.vteps_size();
        ApplyHostSwitchMode(*this, hs);
        std::string vtepsMigrated;
        auto record = migrationMap.find(id);
        if (ok && hasBraksToMigrate && record != migrationMap.end()) {
            if (MigrateToLogicalSwitch(id, record->second, pnicUplinkMap[id], vtepsMigrated,
                                       DvsKindLabel(hs))) {
                ULVO_ERROR("42009").put(
                    "MigrateToLogicalSwitch failed. Skipping to invoke ApplyVTEP() fordvs [%s]", id.c_str());
                migrationFailed = true;
                ok = true;
                continue;
            }
        }
        bool switchOk = false;
        if (persona == hostcfg::kPersonaSmartNicHost && hs.offloaded_to_dpu()) {
            switchOk = ok &&
                       CallSlot(slots.applyDvsReplication, "ApplyDvsReplication (DPU offload)", false, *this,
                                id, 1) &&
                       CallSlot(slots.applyDvsMuxMode, "ApplyDvsMuxMode (DPU offload)", false, *this, id, 1);
        } else {
            ApplyVTEP(hs, upgrade, vtepsMigrated);
            std::string reply;
            InvokeLumoCommand("GetRavlinBrak(" + id + ")", "found", reply);
            if (reply == "found" && vtepCount == 0) {
                InvokeLumoCommand("DeleteRavlinInterface(" + id + ")", "ok", reply);
            } else if (reply == "notFound" && vtepCount > 0) {
                InvokeLumoCommand("CreateRavlinInterface(" + id + ")", "ok", reply);
            }
            const bool ha = CallSlot(slots.processVtepHaProfile, "ProcessVtepHAProfile (TEP HA)", true,
                                     static_cast<const sw::HostSwitchMsg&>(hs), Errors());
            switchOk = ok && ha;
            if (!ha) {
                ULVO_ERROR("42077").put("[%s] Failed sending the VTEP_HA Params to DataPath on dvs [%s]",
                                        "InvokeApplyHostSwitch", id.c_str());
                RecordError(hostcfg::kGeneralFailure,
                            "Failed sending the VTEP_HA Params to DataPath on dvs" + id);
            }
            if (CallSlot(slots.processHighPerformanceProfile, "ProcessHighPerformanceProfile", 0,
                         static_cast<const sw::HostSwitchMsg&>(hs), Errors(), ReplyCodes()) == -1) {
                ULVO_ERROR("42079").put(
                    "[%s] Failed configuring the highPerformance profile params to datapath on dvs [%s]",
                    "InvokeApplyHostSwitch", id.c_str());
                RaiseResult(hostcfg::kGeneralFailure);
            }
        }
        if (switchOk) {
            if (ConfigOpsManager* config = ConfigOpsManager::Instance()) {
                config->SetHostSwitchAttribute(id, EcmpModeFor(hs));
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[%s] ECMP mode for DVS : %s updated to %d", "InvokeApplyHostSwitch", id.c_str(),
                         config->GetEcmpMode(id));
            }
        }
        ok = switchOk;
    }
    if (ReplyCodes().count(1) != 0) {
        CallSlot(slots.startHighPerformanceProfileTask, "StartHighPerformanceProfileTask", *this);
    }
    if (persona == hostcfg::kPersonaSmartNicHost && ok) {
        ok = CallSlot(slots.invokeApplyHostSwitchOnSmartNic, "InvokeApplyHostSwitchOnSmartNIC (DPU offload)",
                      false, *this);
    }
    return migrationFailed ? false : ok;
}

}  // namespace zem::zema
