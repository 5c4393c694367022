// Before the switches are realised: unplumb the router ports of switches that leave, clear what
// only they used, have the helper remove or reset switches ("applyDvsList"), and stop router-port
// tracking where the router MAC changes. After: plumb them again and publish the MAC map.
#include <set>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/tarndb/tarndb_handler.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_config_apply_slots.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "platform/snutil/sn_util.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;
using Korvel::CallSlot;

namespace {

constexpr const char* kSpfProperty = "com.tarvex.zem.spf.enabled";
constexpr const char* kLorxSecurityProperty = "com.tarvex.zem.lorxSecurity.enabled";

std::string JoinIds(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) text += (text.empty() ? "" : ",") + id;
    return text;
}

template <typename Map>
std::string JoinKeys(const Map& map) {
    std::string text;
    for (const auto& entry : map) text += (text.empty() ? "" : ",") + entry.first;
    return text;
}

}  // namespace

bool DisconnectKavoPortsAndResetHostSwitches(HostConfigTaskUlvo& task, bool reset, const KavoPortMap& prevMap,
                                             std::map<std::string, std::string>& routerMacs,
                                             std::vector<std::string>& macChanging, bool upgrade) {
    static const char* self = "DisconnectKavoPortsAndResetHostSwitches";
    sw::HostConfigMsg& msg = task.Message();
    std::string dvsList;
    KavoPortMap newMap;
    std::set<std::string> checked;
    for (const auto& hs : msg.host_switches()) {
        dvsList += hs.uuid() + "=" + std::to_string(hs.pnics_size()) + ",";
        routerMacs[hs.uuid()] = hs.router_mac();
        if (hs.has_router_mac_check() && hs.router_mac_check()) checked.insert(hs.uuid());
        newMap[hs.uuid()] = KavoPortInfo{hs.uuid(), "", 0, 1};
    }
    if (!dvsList.empty()) dvsList.pop_back();
    const std::string prevDvsList = JoinKeys(prevMap);
    ULVO_LOG(LOG_LEVEL_INFO).put("preDvsList: %s", prevDvsList.c_str());
    dvsList += std::string(";reset=") + (reset ? "True" : "False");
    dvsList += ";" + GetZemaOptions().brakTypesToCheckOnRemovingPnic;
    const bool smartNicHost = SNUtil::GetNodePersona() == hostcfg::kPersonaSmartNicHost;

    std::vector<std::string> disabled;
    if (smartNicHost &&
        !CallSlot(ApplySlots().disconnectKavoPortsOnSmartNic,
                  "DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC", true, task, msg, disabled)) {
        ULVO_ERROR("44433").put("[%s] DisconnectKavoPortsAndResetHostSwitchesOnSmartNIC failed", self);
        task.RaiseResult(hostcfg::kGeneralFailure);
        for (const std::string& id : disabled)
            CallSlot(ApplySlots().clearHostSwitchSmartNicInfo,
                     "SmartNICManager::UpdateHostSwitchSmartNICInfo", id);
        return true;
    }

    if (DisconnectKavoPorts(prevMap, newMap, task.Errors()) != 0) task.RaiseResult(hostcfg::kKavoPortError);
    UnsetDvsSpfProperty(task, prevMap, prevDvsList, newMap);

    for (const std::string& id : GetSecurityEnabledDvsIds(task)) {
        if (prevMap.count(id) == 0 || newMap.count(id) != 0) continue;
        if (PortOpsManager* ports = PortOpsManager::Instance()) ports->ClearSecurityExtraConfigsOnDvs(id);
        if (ConfigOpsManager* config = ConfigOpsManager::Instance())
            config->ClearHostProperty(id, kLorxSecurityProperty);
    }

    dvsList += std::string(";deleteTn=") + (task.IsTnDelete() || reset ? "True" : "False");
    ApplyDvsList(task, dvsList, prevDvsList);

    if (smartNicHost) {
        for (const std::string& id : disabled)
            CallSlot(ApplySlots().clearHostSwitchSmartNicInfo,
                     "SmartNICManager::UpdateHostSwitchSmartNICInfo", id);
    }
    if (upgrade) return false;

    std::map<std::string, std::string> checkedMacs;
    for (const auto& [id, mac] : routerMacs) {
        if (checked.count(id) != 0) checkedMacs[id] = mac;
    }
    KavoPortMap checkedMap;
    for (const std::string& id : checked) checkedMap[id] = newMap[id];
    if (GetDvsIdsChangingKavoMac(prevMap, checkedMacs, checkedMap, macChanging, task.Errors())) {
        task.RaiseResult(hostcfg::kGeneralFailure);
        return true;
    }
    if (macChanging.empty()) return false;
    const std::string ids = JoinIds(macChanging);
    ULVO_LOG(LOG_LEVEL_INFO).put("DVS that will change KAVO MAC: [%s]", ids.c_str());
    std::string reply;
    if (InvokeLumoCommand("unsetKavoDvptrackingInDvses(" + ids + ")", "ok", reply) != 0) {
        ULVO_ERROR("42009").put("[%s] UnsetKavoDvptrackingInDvses(%s) failed: %s", self, ids.c_str(),
                                reply.c_str());
        task.RecordError(hostcfg::kGeneralFailure, "UnsetKavoDvptrackingInDvses failed: [" + reply + "]");
        return true;
    }
    // The chain's one clock (host_config_slots.h) paces the wait for the router connections.
    const std::string unload = WaitTillKavoUnloadDone(30, HostConfigRealisationSlots().clock);
    if (!unload.empty()) {
        task.RecordError(hostcfg::kGeneralFailure, unload);
        return true;
    }
    return false;
}

void UnsetDvsSpfProperty(HostConfigTaskUlvo& task, const KavoPortMap& prevMap, const std::string& prevDvsList,
                         const KavoPortMap& newMap) {
    std::vector<std::string> leaving;
    GetDvsIdsNotInMap(prevMap, newMap, leaving);
    if (leaving.empty()) return;
    const bool smartNicHost = SNUtil::GetNodePersona() == hostcfg::kPersonaSmartNicHost;
    const bool haveNames = static_cast<bool>(ApplySlots().queryDvsNames);
    const std::map<std::string, std::string> names =
        haveNames ? ApplySlots().queryDvsNames(prevDvsList) : std::map<std::string, std::string>();
    ConfigOpsManager* config = ConfigOpsManager::Instance();
    for (const std::string& id : leaving) {
        if (smartNicHost && CallSlot(ApplySlots().isSwitchKnownToSmartNicManager,
                                     "SmartNICManager::GetHostSwitchSmartNICInfo", false, id)) {
            continue;
        }
        // Without the name query every previous switch counts as still on the host.
        if (haveNames && names.count(id) == 0) continue;
        ULVO_LOG(LOG_LEVEL_INFO).put("Unset switch [%s] Port setting %s", id.c_str(), kSpfProperty);
        const int rc = config != nullptr ? config->ClearHostProperty(id, kSpfProperty) : -1;
        if (rc < 0) {
            ULVO_ERROR("42009").put("[%s] Failed to unset spf property on switch [%s], ret = %d",
                                    "UnsetDvsSpfProperty", id.c_str(), rc);
        }
    }
    (void)task;
}

std::vector<std::string> GetSecurityEnabledDvsIds(HostConfigTaskUlvo&) {
    ULVO_LOG(LOG_LEVEL_INFO).put("Invoking GetSecurityEnabledDvsIds() command");
    std::string reply;
    InvokeLumoCommand("GetSecurityEnabledDvsIds()", "", reply);
    if (reply.rfind("ok|", 0) != 0) {
        ULVO_ERROR("42009").put("GetSecurityEnabledDvsIds() reply %s", reply.c_str());
        return {};
    }
    std::vector<std::string> ids;
    SplitString(reply.substr(3), ',', ids);
    ULVO_LOG(LOG_LEVEL_INFO).put("GetSecurityEnabledDvsIds completed [%s]", reply.substr(3).c_str());
    return ids;
}

void ApplyDvsList(HostConfigTaskUlvo& task, const std::string& dvsListText, const std::string& prevDvsList) {
    static const char* self = "ApplyDvsList";
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Invoking ApplyDvsList(%s|%s)", self, dvsListText.c_str(), prevDvsList.c_str());
    std::string reply;
    InvokeLumoCommand("applyDvsList(" + dvsListText + "|" + prevDvsList + ")", "", reply);
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] ApplyDvsList returned %s", self, reply.c_str());
    std::string failure = reply;
    if (reply.size() > 2) {
        if (reply[0] == '1') task.SetHotSwapUnusedDaxo(true);
        if (reply[1] == '|' && reply.compare(2, 2, "ok") == 0) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] ApplyDvsList(%s|%s) completed", self, dvsListText.c_str(), prevDvsList.c_str());
            if (task.IsTnDelete()) {
                ULVO_LOG(LOG_LEVEL_INFO).put("%s  FlushTransportNodeConfigDeleteMsg", self);
                if (auto handler = GetTarnDbHandler()) handler->FlushTransportNodeConfigDeleteMsg();
            }
            return;
        }
        failure = reply.substr(2);
    }
    ULVO_ERROR("42009").put("[%s] ApplyDvsList(%s|%s) failed: %s", self, dvsListText.c_str(),
                            prevDvsList.c_str(), reply.c_str());
    task.RecordError(hostcfg::kGeneralFailure, "host switch remove operation failed: [" + failure + "]");
}

void ReconnectKavoPorts(HostConfigTaskUlvo& task, const KavoPortMap& prevMap, const KavoPortMap& secondMap,
                        const std::map<std::string, std::string>& routerMacs,
                        std::vector<std::string>& macChanging, bool upgrade) {
    std::string error;
    const std::vector<std::string> present = task.GetHostSwitchList(error, false);
    if (!error.empty()) task.RecordError(hostcfg::kGeneralFailure, error);
    KavoPortMap current;
    error = task.GetDvsConfigInfo(current, present);
    if (!error.empty()) task.RecordError(hostcfg::kGeneralFailure, error);
    if (ConnectKavoPorts(prevMap, current, routerMacs, macChanging, task.Errors(), upgrade) != 0)
        task.RaiseResult(hostcfg::kGeneralFailure);
    if (!upgrade && ConnectKavoPorts(secondMap, current, routerMacs, macChanging, task.Errors(), false) != 0)
        task.RaiseResult(hostcfg::kGeneralFailure);
    Korvel::ZemaHealth* health = Korvel::ZemaHealth::GetInstance();
    if (health != nullptr &&
        health->setDvsNameKavoMacs(routerMacs, task.IsPhase(hostcfg::kPhase2Combined)) != 0) {
        task.RecordError(hostcfg::kGeneralFailure, "Failed to publish the router MACs of the host switches.");
    }
}

}  // namespace zem::zema
