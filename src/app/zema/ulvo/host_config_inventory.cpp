// The host's switches as the apply sees them (the present and security-enabled switches, their
// router-port teaming, what removed switches leave behind), the start-up calls built on them,
// and the transport-node state steps of the apply (switch fields, properties, persistence, the
// stateless-host flags, the transport-node id for the host daemon).
#include <algorithm>
#include <cstring>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/tarndb/tarndb_handler.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_config_apply_slots.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ops_manager.h"
#include "app/zema/ulvo/ulvo_log.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;
using Korvel::CallSlot;

namespace {

constexpr const char* kLorxSecurityProperty = "com.tarvex.zem.lorxSecurity.enabled";

// The ids after "ok|" of a list reply; false when the reply does not begin so.
bool ParseOkList(const std::string& reply, std::vector<std::string>& ids) {
    ids.clear();
    if (reply.rfind("ok|", 0) != 0) return false;
    SplitString(reply.substr(3), ',', ids);
    return true;
}

std::vector<std::string> RemovedSwitches(const sw::HostConfigMsg& msg, std::vector<std::string> present) {
    std::vector<std::string> wanted;
    for (const auto& hs : msg.host_switches()) wanted.push_back(hs.uuid());
    std::sort(wanted.begin(), wanted.end());
    std::sort(present.begin(), present.end());
    std::vector<std::string> removed;
    std::set_difference(present.begin(), present.end(), wanted.begin(), wanted.end(),
                        std::back_inserter(removed));
    return removed;
}

// Where the agent keeps the host configuration (tests point the application elsewhere).
std::string HostConfigPath() {
    Korvel::ZemaApp* app = Korvel::ZemaApp::GetInstance();
    return app != nullptr ? app->hostConfigPath : std::string(kHostConfigFile);
}

bool CollectsVifs(const sw::HostSwitchMsg& hs) {
    return hs.vif_collection_status() == 1 || hs.vif_collection_status() == 3;
}

}  // namespace

std::vector<std::string> HostConfigTaskUlvo::GetSecurityEnabledNonDaxoSwitches(std::string& errorText) {
    ULVO_LOG(LOG_LEVEL_DEBUG).put("Getting Security enabled non DAXO Uuids");
    std::string reply;
    InvokeLumoCommand("querySecurityEnabledNonDaxoList()", "", reply);
    std::vector<std::string> ids;
    if (!ParseOkList(reply, ids)) {
        ULVO_ERROR("42009").put("securityNonDaxoList reply %s", reply.c_str());
        errorText = reply;
        return {};
    }
    errorText.clear();
    ULVO_ERROR("42009").put("Found security enabled non DAXO: [%s]", reply.c_str());
    return ids;
}

std::vector<std::string> HostConfigTaskUlvo::GetHostSwitchList(std::string& errorText, bool includeDown) {
    ULVO_LOG(LOG_LEVEL_DEBUG).put("Getting Dvs Uuids");
    std::string reply;
    InvokeLumoCommand("queryDvsListWithoutFlag()", "", reply);
    std::vector<std::string> ids;
    if (!ParseOkList(reply, ids)) {
        ULVO_ERROR("42009").put("queryDvsList reply %s", reply.c_str());
        errorText = reply;
        return {};
    }
    errorText.clear();
    std::vector<std::string> kept;
    std::string keptText;
    PortOpsManager* ports = PortOpsManager::Instance();
    for (const std::string& id : ids) {
        std::string error;
        const std::string status =
            ports != nullptr ? ports->GetHostConfigProp(id, kVswitchStatusProperty, error) : std::string();
        if (ports == nullptr || !error.empty()) {
            ULVO_ERROR("42009").put("GetHostConfigProp err %s",
                                    ports == nullptr ? "no port operations" : error.c_str());
            continue;
        }
        if (status.rfind("up", 0) == 0 || (includeDown && status.rfind("down", 0) == 0)) {
            kept.push_back(id);
            keptText += (keptText.empty() ? "" : ",") + id;
        }
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Getting Dvs Uuids completed: [%s]", keptText.c_str());
    return kept;
}

std::string HostConfigTaskUlvo::GetDvsConfigInfo(KavoPortMap& switchMap,
                                                 const std::vector<std::string>& dvsIds) {
    std::string errorText;
    ConfigOpsManager* config = ConfigOpsManager::Instance();
    for (const std::string& id : dvsIds) {
        std::vector<std::string> lacp;
        const bool hasLacp = config != nullptr && config->GetLacpPolicy(id, lacp) == 0 && !lacp.empty();
        std::vector<std::string> active;
        std::vector<std::string> standby;
        uint32_t policy = 0;
        const uint32_t rc = config != nullptr ? config->GetTeamingPolicy(id, active, standby, policy) : 1;
        if (rc == kDvsStatusNotFound) {
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("[%s] Query teaming in dvs [%s] returned NOT_FOUND", "GetDvsConfigInfo", id.c_str());
            active.clear();
            standby.clear();
        } else if (rc != 0) {
            ULVO_ERROR("42024").put("[%s] Query teaming failed for dvs [%s]", "GetDvsConfigInfo", id.c_str());
            errorText += "Query teaming failed for dvs: " + id + ".";
            continue;
        }
        uint8_t teamType = 5;
        if (hasLacp && !active.empty() && std::find(lacp.begin(), lacp.end(), active.front()) != lacp.end()) {
            if (active.size() == 1 && standby.empty()) {
                teamType = 2;
            } else if (policy == 3 || policy == 4) {
                teamType = 4;
            } else if (policy == 2) {
                teamType = 3;
            }
        }
        std::string uplinks = JoinStrings(active);
        const std::string standbyText = JoinStrings(standby);
        if (!standbyText.empty()) uplinks += (uplinks.empty() ? "" : ",") + standbyText;
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] kavoPort of dvs [%s] uses teamType %u and uplinks [%s]", "GetDvsConfigInfo",
                 id.c_str(), static_cast<unsigned>(teamType), uplinks.c_str());
        const int32_t ecmp = config != nullptr ? config->GetEcmpMode(id) : 0;
        switchMap[id] = KavoPortInfo{id, uplinks, teamType, ecmp};
    }
    return errorText;
}

int HostConfigTaskUlvo::ClearRemovedSwitchTeaming(std::string& errorText,
                                                  const std::vector<std::string>& presentIds) {
    ConfigOpsManager* config = ConfigOpsManager::Instance();
    for (const std::string& id : RemovedSwitches(request_, presentIds)) {
        std::string error;
        const uint32_t rc = config != nullptr ? config->ClearTeamingPolicy(id, error) : 1;
        if (rc != 0 && rc != kDvsStatusNotFound) errorText += error;
    }
    return errorText.empty() ? 0 : -1;
}

int HostConfigTaskUlvo::ClearRemovedSwitchRtConfig(std::string& errorText,
                                                   const std::vector<std::string>& presentIds) {
    ConfigOpsManager* config = ConfigOpsManager::Instance();
    for (const std::string& id : RemovedSwitches(request_, presentIds)) {
        if (config == nullptr || config->ClearRtVswitchConfig(id) != 0)
            errorText += "Failed to clear real-time configuration of host switch " + id + ". ";
    }
    return errorText.empty() ? 0 : -1;
}

void HostConfigTaskUlvo::CreateSpfPorts() {
    std::string reply;
    if (InvokeLumoCommand("createSpfPorts()", "", reply) == 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Spf ports created on dvses");
    } else {
        ULVO_ERROR("42009").put("Create spf port failed, reply = [%s]", reply.c_str());
    }
}

void HostConfigTaskUlvo::EnableVelquist() {
    std::string reply;
    if (InvokeLumoCommand("EnableVelquist()", "", reply) == 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Velquist enabled on dvses");
    } else {
        ULVO_ERROR("42009").put("Enable velquist failed, reply = [%s]", reply.c_str());
    }
}

void HostConfigTaskUlvo::RunKavoPortReconnection() {
    HostConfigTaskUlvo task;
    std::string error;
    KavoPortMap switchMap;
    task.GetDvsConfigInfo(switchMap, task.GetHostSwitchList(error, false));
    KavoPortReconnection(switchMap);
}

void HostConfigTaskUlvo::UpdateCacheMap() {
    static const char* self = "UpdateCacheMap";
    const std::string path = HostConfigPath();
    if (Korvel::IsHostConfigFileEmpty(path)) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] unable to retrieve persisted hostconfig file [%s]", self, path.c_str());
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] reading persisted hostconfig file [%s]", self, path.c_str());
    sw::HostConfigMsg old;
    if (!Korvel::RetrieveHostConfigMsgFromFile(old, nullptr, path)) return;
    if (old.has_transport_node_id()) SetHostId(old.transport_node_id());
    std::map<std::string, std::string> macs;
    for (const auto& hs : old.host_switches()) macs[hs.uuid()] = hs.router_mac();
    Korvel::ZemaHealth* health = Korvel::ZemaHealth::GetInstance();
    if (health == nullptr) return;
    health->setDvsNameKavoMacs(macs, false);
    if (old.has_zema_down()) {
        if (old.zema_down()) {
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("Updating zema health to down as oldHostConfigMsg.zema_down is true");
            health->setZemaStatusDown();
        } else {
            health->setZemaStatusUp();
        }
    }
}

void HostConfigTaskUlvo::ResetHostSwitchType(sw::HostConfigMsg& msg) {
    bool reset = false;
    for (auto& hs : *msg.mutable_host_switches()) {
        if (hs.host_switch_type() != 3) continue;
        hs.set_host_switch_type(2);
        reset = true;
        ULVO_LOG(LOG_LEVEL_INFO).put("Resetting host-switch type to lorx on [%s]", hs.uuid().c_str());
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Keep LORX status in-sync with zema health: %s", reset ? "no" : "yes");
    SetLorxStatusDecoupledFromHealth(reset);
}

void HostConfigTaskUlvo::ResetVifCollectionStatus(sw::HostConfigMsg& msg) {
    for (auto& hs : *msg.mutable_host_switches()) {
        if (hs.vif_collection_status() != 3) continue;
        hs.set_vif_collection_status(1);
        ULVO_LOG(LOG_LEVEL_INFO).put("Resetting vif collection status of lorx: %s", hs.uuid().c_str());
    }
}

void HostConfigTaskUlvo::PublishSwitchSecurityProperty(sw::HostConfigMsg& msg) {
    ConfigOpsManager* config = ConfigOpsManager::Instance();
    if (config == nullptr) return;
    for (const auto& hs : msg.host_switches()) {
        const char* value = CollectsVifs(hs) ? "true" : "false";
        std::string error;
        config->SetHostProperty(hs.uuid(), kLorxSecurityProperty, value,
                                static_cast<uint32_t>(std::strlen(value) + 1), kFlagsText, error);
    }
}

void HostConfigTaskUlvo::DisableRuntimeUpdates(sw::HostConfigMsg& msg) {
    const bool any = std::any_of(msg.host_switches().begin(), msg.host_switches().end(),
                                 [](const sw::HostSwitchMsg& hs) { return !CollectsVifs(hs); });
    if (!any) return;
    ULVO_LOG(LOG_LEVEL_INFO).put("Disabling VIF runtime updates & LORX status health based on TN config");
    std::string reply;
    InvokeLumoRpc(kLumoRuntimeUpdateOff, std::string(), reply);
    const bool cleanup = reply == "disabled";
    ULVO_LOG(LOG_LEVEL_INFO).put("Port opaque data cleanup required: %s", cleanup ? "yes" : "no");
    SetLorxStatusDecoupledFromHealth(true);
    if (!cleanup) return;
    PortOpsManager* ports = PortOpsManager::Instance();
    for (const auto& hs : msg.host_switches()) {
        if (CollectsVifs(hs)) continue;
        ULVO_LOG(LOG_LEVEL_INFO).put("Clearing port opaque data on lorx: %s", hs.uuid().c_str());
        if (ports != nullptr) ports->ClearSecurityExtraConfigsOnDvs(hs.uuid());
    }
}

void HostConfigTaskUlvo::SetResyncFrequency(sw::HostConfigMsg& msg) {
    const bool fasc =
        std::any_of(msg.host_switches().begin(), msg.host_switches().end(),
                    [](const sw::HostSwitchMsg& hs) { return hs.has_mode() && hs.mode() == 1; });
    ULVO_LOG(LOG_LEVEL_INFO).put("Using FASC based resync frequency: %s", fasc ? "yes" : "no");
    SetUseFascResyncInterval(fasc);
}

void HostConfigTaskUlvo::InitRavlinInterfaceSettings(const std::string& deviceName,
                                                     const std::string& ipAddress,
                                                     const std::string& netMask) {
    static const char* self = "InitRavlinInterfaceSettings";
    const std::string cmd = std::string("AddRavlinInterface(deviceName") + "=" + deviceName + "|" +
                            "ipAddress" + "=" + ipAddress + "|" + "netMask" + "=" + netMask + ")";
    std::string reply;
    if (InvokeLumoCommand(cmd, "ok", reply) != 0) {
        ULVO_ERROR("42071").put("[%s] Create Ravlin interface failed with: %s", self, reply.c_str());
        RecordError(hostcfg::kGeneralFailure, "Failed to create Ravlin interface. " + reply);
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Invoke command to create Ravlin interface on hostswitch reply: [%s]\n", self,
             reply.c_str());
}

void HostConfigTaskUlvo::MarkOffloadedSwitches(sw::HostConfigMsg& msg) {
    for (auto& hs : *msg.mutable_host_switches()) {
        hs.set_offloaded_to_dpu(CallSlot(ApplySlots().isSwitchKnownToSmartNicManager,
                                         "SmartNICManager::GetHostSwitchSmartNICInfo", false, hs.uuid()));
    }
}

void HostConfigTaskUlvo::PersistHostConfig() {
    sw::HostConfigMsg& msg = request_;
    // A configuration the agent could not keep is no success: the manager is told why.
    std::string why;
    if (Korvel::PersistHostConfigToFile(msg, HostConfigPath(), &why) != 0)
        RecordError(hostcfg::kGeneralFailure, "Failed to persist host config to file: " + why);
    SavedMessage record;
    record.payload = rawMessage_.payload;
    record.payloadLen = static_cast<int64_t>(rawMessage_.payloadLen);
    record.header = rawMessage_.header;
    record.headerLen = rawMessage_.headerLen;
    record.typeName = hostcfg::kHostConfigTypeName;
    record.correlationId = rawMessage_.correlationId;
    record.replyTo = rawMessage_.replyTo;
    auto handler = GetTarnDbHandler();
    if (!handler || handler->SaveMessageToDb(&record) < 0) {
        ULVO_ERROR("44092").put("Error persisting configuration Messages to DB\n");
    } else {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Successfully written message [%s] to tarnDB", hostcfg::kHostConfigTypeName);
    }
    if (msg.has_transport_node_id() && !msg.transport_node_id().empty()) {
        SetHostId(msg.transport_node_id());
        Korvel::UpdateTnUuidInFile(msg.transport_node_id());
        return;
    }
    if (handler) handler->FlushDesiredConfig();
    sw::LogicalSwitchBulkMsg bulk;
    bulk.set_kind(0);
    std::string reply;
    const std::string data = bulk.SerializeAsString();
    if (InvokeLumoRpc(kLumoLogicalSwitchSync, data, reply) != 0) {
        ULVO_ERROR("42033").put("Data : %s, ErrorStr : %s", bulk.ShortDebugString().c_str(), reply.c_str());
        RecordError(hostcfg::kGeneralFailure, reply);
    } else {
        ULVO_LOG(LOG_LEVEL_INFO).put("Cleared all Opaque LogicalSwitches during TN delete");
    }
    SetHostId("uninitialized");
    Korvel::DeleteHostConfigFiles(HostConfigPath());
}

int HostConfigTaskUlvo::CheckStatelessUlvoRebootFlags(bool& processStatelessUlvo70NetworkPlugin,
                                                      bool& migrateZvsBraks) {
    processStatelessUlvo70NetworkPlugin = false;
    migrateZvsBraks = false;
    const bool hostProfile = request_.host_profile_enabled();
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put(
            "ZemtOnLorxStatelessUlvoEnabled and UlvonVersionGreaterThanEqual70...checking Ulvo7.0 "
            "NetworkPlugin flags");
    std::string reply;
    InvokeLumoCommand("IsZemInstallStatusSet()", "", reply);
    const bool installSet = reply == "ok";
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("IsZemInstallStatusSet() returned ZEM_INSTALL_STATUS flag = %s, reply = %s",
             installSet ? "true" : "false", reply.c_str());
    if (installSet) {
        static const char* mpError =
            "Manager TransportNodeProfile configuration does not match Host Profile applied to Moravi "
            "cluster this "
            "host is part of. Host Profile applied is not correct. Please update Manager "
            "TransportNodeProfile, "
            "Moravi Cluster Host Profile and reboot host.";
        ULVO_ERROR("42009").put(
            "%s, mpError = %s",
            "Found Network plugin flags ZEM_INSTALL_STATUS. MIROX host-switch is no longer supported.",
            mpError);
        RecordError(hostcfg::kGeneralFailure, mpError);
        return -1;
    }
    InvokeLumoCommand("IsZemInstallStatusOpaqueSwitchSet()", "", reply);
    const bool opaqueSet = reply == "ok";
    ULVO_LOG(LOG_LEVEL_INFO)
        .put(
            "IsZemInstallStatusOpaqueSwitchSet() returned ZEM_INSTALL_OPAQUE_SWITCH_STATUS flag = %s, reply "
            "= %s",
            opaqueSet ? "true" : "false", reply.c_str());
    InvokeLumoCommand("IsZemDvsConfigRequiredSet()", "", reply);
    const bool dvsConfigRequired = reply == "ok";
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("IsZemDvsConfigRequiredSet() = %s, reply = %s", dvsConfigRequired ? "true" : "false",
             reply.c_str());
    if (!opaqueSet) {
        migrateZvsBraks = !hostProfile;
        processStatelessUlvo70NetworkPlugin = dvsConfigRequired;
    } else {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put(
                "IsZemInstallStatusOpaqueSwitchSet() call indicated trevd has set "
                "ZEM_INSTALL_OPAQUE_SWITCH_STATUS "
                "flag for Stateless host and isMpHostProfileEnabled = false...Skip migration.");
        processStatelessUlvo70NetworkPlugin = true;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] migrateZvsBraks = %d, processStatelessUlvo70NetworkPlugin = %d,",
             "CheckStatelessUlvoRebootFlags", migrateZvsBraks ? 1 : 0,
             processStatelessUlvo70NetworkPlugin ? 1 : 0);
    return 0;
}

void HostConfigTaskUlvo::applyOpaqueDataOnPort(sw::HostConfigMsg& msg) {
    static const char* self = "applyOpaqueDataOnPort";
    if (!msg.has_ulvo_if_migration() || msg.ulvo_if_migration().to_logical_switch_size() == 0) return;
    PortOpsManager* ports = PortOpsManager::Instance();
    bool ok = true;
    for (const auto& e : msg.ulvo_if_migration().to_logical_switch()) {
        if (e.init_state() != "SECURITY_ONLY") {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] port connected to {} does not require security-only opaque data", self);
            continue;
        }
        if (!e.has_host_switch_id()) {
            ok = false;
            ULVO_ERROR("44423").put(
                "[%s] Unable to find DVS ID associated with port. Cannot set port opaque data.", self);
            continue;
        }
        if (!e.has_logical_port_id()) {
            ok = false;
            ULVO_LOG(LOG_LEVEL_ERROR)
                .put("[%s] Unable to find DVPort ID associated with port. Cannot set port opaque data.",
                     self);
            continue;
        }
        // The logical port id is also the switch port's key.
        if (e.vif_id().empty() || e.logical_port_id().empty()) {
            ULVO_LOG(LOG_LEVEL_ERROR)
                .put("[%s] vifId or logicalPortId is missing for [%s:%s]. Skip setting port opaque data",
                     self, e.host_switch_id().c_str(), e.logical_port_id().c_str());
            continue;
        }
        if (ports == nullptr) {
            ok = false;
            continue;
        }
        std::string currentVif;
        std::string error;
        const int rc = ports->GetPortConnectionId(e.host_switch_id(), e.logical_port_id(), currentVif, error);
        if (rc == 1) {
            ULVO_LOG(LOG_LEVEL_ERROR)
                .put("[%s] dvport or connectionId is missing for [%s:%s]. Skip setting port opaque data",
                     self, e.host_switch_id().c_str(), e.logical_port_id().c_str());
            continue;
        }
        if (rc == 0 && !currentVif.empty() && currentVif != e.vif_id()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] dvport [%s:%s] has stale vifId [%s], clearing all existing extra config", self,
                     e.host_switch_id().c_str(), e.logical_port_id().c_str(), currentVif.c_str());
            ports->ClearSecurityExtraConfigs(e.host_switch_id(), e.logical_port_id());
        }
        int failures = 0;
        std::string last;
        auto set = [&](const char* name, const std::string& value) {
            std::string err;
            if (ports->SetPortExtraConfig(e.host_switch_id(), e.logical_port_id(), name, value, err) != 0) {
                ++failures;
                last = err;
            }
        };
        set(kPropSecurityEnable, "true");
        set(kPropVnicExternalId, e.vif_id());
        if (e.has_logical_switch_id()) set(kPropOpaqueNetworkId, e.logical_switch_id());
        set(kPropLogicalPortId, e.logical_port_id());
        if (failures > 0) {
            ok = false;
            ULVO_ERROR("44423").put("[PortOp] Failed [%d] times to set port [%s] extra-configs, error [%s]",
                                    3, e.logical_port_id().c_str(), last.c_str());
        }
    }
    if (!ok) {
        ULVO_LOG(LOG_LEVEL_ERROR)
            .put("[%s] Failed to set port opaque data for port belonging to transport node [%s]", self,
                 msg.transport_node_id().c_str());
        RecordError(hostcfg::kGeneralFailure, "Failed to set port opaque data.");
    }
}

void HostConfigTaskUlvo::UpdateTnIdToTrevd(const std::string& tnId) {
    ULVO_LOG(LOG_LEVEL_INFO).put("Updating Transport Node id to Trevd...");
    std::string reply;
    if (InvokeLumoRpc(kLumoTransportNodeId, tnId, reply) != 0) {
        ULVO_ERROR("44086").put("[%s] Failed to set tnID into trevd.", "UpdateTnIdToTrevd");
        RecordError(hostcfg::kTnIdToTrevdFailed, "Failed to update transport node id to trevd.");
    }
}

}  // namespace zem::zema
