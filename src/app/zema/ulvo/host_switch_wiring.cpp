/*
 * Fills tables of callbacks through which the agent's core, its manager and the host-daemon side
 * reach one another's singletons. Nearly every callback looks its singleton up when it is called,
 * so the tables can be filled before those objects exist and still serve after an attempt has been
 * released and started again. Where the singleton is absent, a callback gives an error code or
 * text, an empty or false value, or does nothing. A start attempt passes through OpenSwitchLibrary
 * and StartHelperLink, and ReleaseAttempt deletes what it created. ToUlvoPortAttached and
 * ToVifRequest translate the core's structs into those of the host-daemon side.
 */
#include "app/zema/ulvo/host_switch_wiring.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "app/zema/common/options.h"
#include "app/zema/common/thread.h"
#include "app/zema/common/util.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_config_wiring.h"
#include "app/zema/ulvo/host_daemon_link.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ops_helper.h"
#include "app/zema/ulvo/ops_manager.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "app/zema/ulvo/profile_migration_wiring.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"

namespace zem::zema {

namespace {

using Korvel::ZemaApp;

// The helper link and the handler pool as the port operations see them.
class LumoOpsHelper : public IOpsHelper {
  public:
    // The handler's return code is passed on unchanged. With no handler the reply text carries the
    // reason, so a caller can report it just like an answer from the helper.
    int InvokeCommand(const std::string& command, const std::string& expected, std::string& reply) override {
        LumoHandler* lumo = LumoHandler::GetInstance();
        if (lumo == nullptr) {
            reply = "zemaLumo.py is not started";
            return -1;
        }
        return lumo->InvokeCommand(command, expected, reply);
    }
    int InvokeRPC(uint32_t functionId, const char* data, uint32_t length, std::string& reply) override {
        LumoHandler* lumo = LumoHandler::GetInstance();
        if (lumo == nullptr) {
            reply = "zemaLumo.py is not started";
            return -1;
        }
        // Folds each non-zero result into -1: a 5 from the handler becomes -1 here, whereas
        // InvokeCommand would hand the 5 on.
        return lumo->InvokeRPC(functionId, data, length, reply) == 0 ? 0 : -1;
    }
    // Builds the request without queueing it; nothing is handled until the caller passes it to
    // AddVifRequest.
    std::shared_ptr<VifRequest> MakeSiteConfigFetchRequest(const std::string& logicalPortId,
                                                           const std::string& tzId,
                                                           const std::string& logicalSwitchId,
                                                           const std::string& vifId,
                                                           const std::string& dvsId) override {
        return std::make_shared<VifRequest>(logicalPortId, tzId, logicalSwitchId, vifId, dvsId);
    }
    void AddVifRequest(const std::shared_ptr<VifRequest>& request) override {
        TrevdHandler::GetInstance().AddVifRequest(request);
    }
};

// The static is built on the first call, which the language makes thread-safe, and lives until the
// process exits. That lifetime is what lets InstallHostSwitchWiring hand out its bare address. The
// object has no fields, so sharing it between threads needs no lock here.
LumoOpsHelper& OpsHelperOfAgent() {
    static LumoOpsHelper helper;
    return helper;
}

// An attach or detach through the manager; `reply` takes the whole answer when one came, else
// only the operation id and the failure text.
void VnicCall(bool attach, const std::string& opId, const std::string& vif, const std::string& ls,
              const std::string& lp, const std::string& pendo, Thread& waiter, bool wait,
              PortAttached& reply) {
    Korvel::ZemManager* manager = Korvel::ZemManager::GetInstance();
    // Without a manager the caller's own operation id is echoed, so that the failure can still be
    // matched to its request.
    if (manager == nullptr) {
        reply.opId = opId;
        reply.error = kMpSendError;
        return;
    }
    Korvel::PortAttached result;
    // The two manager calls take the same arguments, so attach and detach differ in nothing but
    // the method chosen. `waiter` goes in by address and must outlive the call.
    const bool answered =
        attach ? manager->MP_AddVnicAttachment(opId, vif, ls, lp, pendo, &waiter, wait, result)
               : manager->MP_RemoveVnicAttachment(opId, vif, ls, lp, pendo, &waiter, wait, result);
    if (answered) {
        // Replaces the whole reply, including anything the caller had put in it beforehand.
        reply = ToUlvoPortAttached(result);
        return;
    }
    // Without an answer the id is the one the manager left in `result`, not the argument. An error
    // text already in `reply` is kept unless the manager supplied its own.
    reply.opId = result.opId;
    if (!result.error.empty()) reply.error = result.error;
}

// Shared fallback for the port slots that return an int. Callers pass null where the slot's
// signature has no error text to fill. Returning -1 lets it stand directly in a return statement
// or a conditional.
int NoPortOps(std::string* error) {
    if (error != nullptr) *error = kPortOpsMissing;
    return -1;
}

// Each slot asks for the PortOpsManager anew and keeps no pointer between calls, because
// ReleaseAttempt may delete the managers. A new slot should do the same instead of capturing the
// pointer.
void FillPortOperationSlots(UlvoSlots& s) {
    s.clearSecurityExtraConfigs = [](const std::string& dvsId, const std::string& portKey) {
        PortOpsManager* p = PortOpsManager::Instance();
        if (p == nullptr) return NoPortOps(nullptr);
        p->ClearSecurityExtraConfigs(dvsId, portKey);
        // A 0 here says that a manager took the call; the slot passes on no result of the clearing
        // itself.
        return 0;
    };
    s.getPortConnectionId = [](const std::string& dvsId, const std::string& portKey, std::string& vifId) {
        PortOpsManager* p = PortOpsManager::Instance();
        if (p == nullptr) return NoPortOps(nullptr);
        // The slot has no error parameter, so the text ends here and the caller sees just the
        // return code.
        std::string error;
        return p->GetPortConnectionId(dvsId, portKey, vifId, error);
    };
    s.setPortExtraConfig = [](const std::string& dvsId, const std::string& portKey, const std::string& key,
                              const std::string& value, std::string& error) {
        PortOpsManager* p = PortOpsManager::Instance();
        return p != nullptr ? p->SetPortExtraConfig(dvsId, portKey, key, value, error) : NoPortOps(&error);
    };
    // Takes the port key before the switch id, the reverse of the set and clear slots. All of them
    // are strings, so swapped arguments would still compile.
    s.getPortExtraConfig = [](const std::string& portKey, const std::string& dvsId, const std::string& key,
                              std::string& value, std::string& error) {
        PortOpsManager* p = PortOpsManager::Instance();
        if (p == nullptr) return NoPortOps(&error);
        p->GetPortExtraConfig(portKey, dvsId, key, value, error);
        // Success is judged by the error text alone. Text that is already in `error` on entry
        // counts as a failure unless the manager call clears it, so pass it in empty.
        return error.empty() ? 0 : -1;
    };
    s.clearPortExtraConfig = [](const std::string& dvsId, const std::string& portKey,
                                const std::string& key) {
        PortOpsManager* p = PortOpsManager::Instance();
        if (p == nullptr) return NoPortOps(nullptr);
        std::string error;
        return p->ClearPortExtraConfig(dvsId, portKey, key, error);
    };
    s.findPortByVifUuid = [](const std::string& vif, const std::string& ls, const std::string& flag,
                             std::string& pendo, std::string& dvsId, std::string& portKey) {
        PortOpsManager* p = PortOpsManager::Instance();
        return p != nullptr ? p->FindPortByVifUuid(vif, ls, flag, pendo, dvsId, portKey) : NoPortOps(nullptr);
    };
    // The result is the id itself, so a missing manager shows as an empty string and not as -1.
    s.getDvsIdForTz = [](const std::string& tz) {
        PortOpsManager* p = PortOpsManager::Instance();
        return p != nullptr ? p->GetDvsIdForTz(tz) : std::string();
    };
    s.updateDvportRpcOp = [](const std::string& dvsId, const std::string& portKey, const std::string& key,
                             const std::string& rpcOp, const std::string& rpcDone) {
        PortOpsManager* p = PortOpsManager::Instance();
        return p != nullptr ? p->UpdateDvportRpcOp(dvsId, portKey, key, rpcOp, rpcDone) : NoPortOps(nullptr);
    };
    s.clearVifFromPort = [](const std::string& tz, std::string& dvsId, const std::string& lp,
                            const std::string& portToLeave, const std::string& vif, bool searchAll,
                            const std::string& ls, std::string& error) {
        PortOpsManager* p = PortOpsManager::Instance();
        if (p == nullptr) return NoPortOps(&error);
        // The manager takes the search flag as an int: true goes in as 1, false as 0.
        return p->ClearVifFromPort(tz, dvsId, lp, portToLeave, vif, searchAll ? 1 : 0, ls, error);
    };
    s.updatePendoPath = [](const std::string& tz, const std::string& lp, const std::string& pendo,
                           std::string& error) {
        PortOpsManager* p = PortOpsManager::Instance();
        return p != nullptr ? p->UpdatePendoPath(tz, lp, pendo, error) : NoPortOps(&error);
    };
    s.createPort = [](const PortAttached& attached, const std::string& pendo, int block, std::string& error) {
        PortOpsManager* p = PortOpsManager::Instance();
        if (p == nullptr) return NoPortOps(&error);
        // The manager wants signed pairs, so a range of 100 to 200 is passed as (100, 200). Ranges
        // that came through ToUlvoPortAttached were non-negative int32 values before, so they fit
        // back without change.
        std::vector<std::pair<int32_t, int32_t>> ranges;
        for (const VlanRange& r : attached.vlanRanges)
            ranges.emplace_back(static_cast<int32_t>(r.first), static_cast<int32_t>(r.last));
        std::string dvsType;
        // The cast to int is needed because both returns of the lambda must have the same type,
        // and NoPortOps returns int. `dvsType` is a local that is not handed back to the caller.
        return static_cast<int>(p->CreatePort(
            attached.lpUuid, attached.lsUuid, attached.tzUuid, std::string(), dvsType, attached.vifUuid,
            pendo, static_cast<uint32_t>(block), attached.initState, attached.vlanId, attached.teamingName,
            ranges, attached.extraConfig, attached.org, attached.project, attached.vpc, error));
    };
    s.findPortToFetchVmTags = [](const std::string& vif, const std::string& ls, const std::string& pendo,
                                 const std::string& tz, std::string& dvsId, std::string& priorPortKey) {
        PortOpsManager* p = PortOpsManager::Instance();
        return p != nullptr ? p->FindPortToFetchVMTags(vif, ls, pendo, tz, dvsId, priorPortKey)
                            : NoPortOps(nullptr);
    };
    s.deletePort = [](const std::string& tz, const std::string& portKey, std::string& error) {
        PortOpsManager* p = PortOpsManager::Instance();
        return p != nullptr ? p->DeletePort(tz, portKey, error) : NoPortOps(&error);
    };
    // These last three slots return nothing: with no manager the call is dropped and the caller
    // isn't told.
    s.addVifToSiteConfigFetchList = [](const std::string& vif, const std::shared_ptr<VifRequest>& request) {
        if (PortOpsManager* p = PortOpsManager::Instance()) p->AddVifToSiteConfigFetchList(vif, request);
    };
    s.removeVifFromSiteConfigFetchList = [](const std::string& vif) {
        if (PortOpsManager* p = PortOpsManager::Instance()) p->RemoveVifFromSiteConfigFetchList(vif);
    };
    // Goes to the ConfigOpsManager, unlike the other slots of this function. DisconnectKavoPorts
    // calls it for each switch that left the configuration.
    s.deleteHostSwitchAttribute = [](const std::string& dvsId) {
        if (ConfigOpsManager* c = ConfigOpsManager::Instance()) c->DeleteHostSwitchAttribute(dvsId);
    };
}

// The attach and detach slots share VnicCall and differ in its first argument. Their outcome comes
// back through `reply`, since the slots themselves return nothing.
void FillManagerSlots(UlvoSlots& s) {
    s.mpAddVnicAttachment = [](const std::string& opId, const std::string& vif, const std::string& ls,
                               const std::string& lp, const std::string& pendo, Thread& waiter, bool wait,
                               PortAttached& reply) {
        VnicCall(true, opId, vif, ls, lp, pendo, waiter, wait, reply);
    };
    s.mpRemoveVnicAttachment = [](const std::string& opId, const std::string& vif, const std::string& ls,
                                  const std::string& lp, const std::string& pendo, Thread& waiter, bool wait,
                                  PortAttached& reply) {
        VnicCall(false, opId, vif, ls, lp, pendo, waiter, wait, reply);
    };
    // The thread parameter is unnamed because the update hands no waiter to the manager; it stays
    // in the signature to match the slot. Success leaves no other sign than what the manager does
    // with `error`.
    s.mpUpdateVnicAttachment = [](const std::string& opId, const std::string& vif, const std::string& ls,
                                  const std::string& lp, Thread&,
                                  const std::map<std::string, std::string>& siteConfig, std::string& error) {
        Korvel::ZemManager* manager = Korvel::ZemManager::GetInstance();
        if (manager == nullptr) {
            error = kMpSendError;
            return;
        }
        manager->MP_UpdateVnicAttachment(opId, vif, ls, lp, siteConfig, error);
    };
    s.isInMaintenanceMode = [] {
        Korvel::ZemManager* manager = Korvel::ZemManager::GetInstance();
        // A missing manager reads as not being in maintenance mode, so callers go on as in normal
        // operation.
        return manager != nullptr && manager->IsInMaintenanceMode();
    };
    s.sendVifRestoreResponse = [](const std::string& opId, const std::string& vif, const std::string& ls,
                                  const std::string& lp, const std::string& pendo, const std::string& hostId,
                                  const std::string& replyRef) {
        // This one goes through the application object, not the manager. If there is no
        // application the response is dropped without a trace.
        if (ZemaApp* app = ZemaApp::GetInstance())
            app->SendVIFRestoreResponse(opId, vif, ls, lp, pendo, hostId, replyRef);
    };
}

// Step 4 of the start: the operation managers and the switch library (-1 fails the attempt).
int OpenSwitchLibrary() {
    // Init has to come first, as the library is opened through the managers' class. If opening
    // then fails, what Init set up stays until ReleaseAttempt runs.
    OpsManager::Init();
    // Nothing but -1 counts as failure; a return of 1, for example, is reported as 0.
    return OpsManager::OpenSwitchLibrary() == -1 ? -1 : 0;
}

// The helper's start, then the two fills that ask it.
int StartHelperLink(const std::string&, const std::string&) {
    // A failed helper start returns before the two fills below, which need answers from the
    // helper.
    if (SetUpLumoHandler() != 0) return -1;
    // A missing PortOpsManager is no failure: the fills are skipped and the start still reports 0.
    if (PortOpsManager* p = PortOpsManager::Instance()) {
        p->InitTzToDvsCache();
        p->InitSiteConfigFetchList();
    }
    return 0;
}

// Can run after an attempt that stopped half way. The health record and the manager go first; if
// the OpsManager was never created there is no library to close and the function ends. Otherwise
// the library is closed before the instances are deleted, while they can still be used for closing
// it.
void ReleaseAttempt() {
    Korvel::ZemaHealth::DeleteInstance();
    Korvel::ZemManager::DeleteInstance();
    if (OpsManager::Instance() == nullptr) return;
    OpsManager::CloseSwitchLibrary();
    OpsManager::DeleteInstances();
}

// The start's reading of the persisted host configuration, before the first one arrives: its
// transport-node id is the host id. (Its switch map for the health record and its down mark come
// with the host switches of HostConfigMsg.)
// Calls `event` on the health record when there is one.
template <typename Event>
void Health(Event event) {
    // `event` is a pointer to a member function of the record. Without a record the event is lost,
    // not kept for later, so the record must exist before an event that matters.
    if (Korvel::ZemaHealth* health = Korvel::ZemaHealth::GetInstance()) (health->*event)();
}

// The manager (its calls and answers) and the health record (created at the start, told of the
// manager connection, the helper, the host daemon and the shutdown).
void FillManagerAndHealthSlots(Korvel::ZemaAppSlots& app, UlvoSlots& s) {
    using Korvel::ZemaHealth;
    app.createManagers = [] { Korvel::ZemManager::CreateInstance(); };
    app.setResultToPendingRpc = [](const std::string& id, Korvel::MpRpcObj* result) {
        Korvel::ZemManager* manager = Korvel::ZemManager::GetInstance();
        if (manager == nullptr) {
            // The slot receives a bare pointer that it has to dispose of. With no manager to pass
            // it to, it is deleted here, as it would leak otherwise; callers must not touch
            // `result` after the call.
            delete result;
            return;
        }
        manager->SetResultToPendingRPC(id, result);
    };
    app.relayVtepIpSyncMsg = [](const tarvex::zem::switching::VtepIPSyncMsg& msg,
                                const std::string& smartNic) {
        if (Korvel::ZemManager* manager = Korvel::ZemManager::GetInstance())
            manager->SN_RelayVtepIpSyncMsg(msg, smartNic);
    };
    // The manager's SmartNIC sends are the application's relays.
    namespace sw = tarvex::zem::switching;
    // A third table, beside AppSlots and Slots. Through it the manager's sends reach ZemaApp; each
    // relay returns false when there is no application, just as when the send itself reports
    // false.
    Korvel::ZemManagerSlots& relays = Korvel::ManagerSlots();
    relays.sendHostConfigMsgToSN = [](const sw::HostConfigMsg& msg, const std::string& smartNic,
                                      std::string& messageId) {
        // Set before the application is looked up, so the caller gets the message id even when the
        // relay returns false.
        messageId = msg.msg_id();
        Korvel::ZemaApp* zema = Korvel::ZemaApp::GetInstance();
        return zema != nullptr && zema->SendHostConfigMsgToSN(msg, smartNic);
    };
    relays.sendVTEPRecoveryRequestMsgToSN = [](const sw::VTEPRecoveryRequestMsg& msg,
                                               const std::string& smartNic) {
        Korvel::ZemaApp* zema = Korvel::ZemaApp::GetInstance();
        return zema != nullptr && zema->SendVTEPRecoveryRequestMsgToSN(msg, smartNic);
    };
    relays.sendVTEPAdminStateMgmtRequestMsgToSN = [](const sw::VTEPAdminStateMgmtRequestMsg& msg,
                                                     const std::string& smartNic) {
        Korvel::ZemaApp* zema = Korvel::ZemaApp::GetInstance();
        return zema != nullptr && zema->SendVTEPAdminStateMgmtRequestMsgToSN(msg, smartNic);
    };
    relays.sendVtepIpSyncMsgToSN = [](const sw::VtepIPSyncMsg& msg, const std::string& smartNic) {
        Korvel::ZemaApp* zema = Korvel::ZemaApp::GetInstance();
        return zema != nullptr && zema->SendVtepIpSyncMsgToSN(msg, smartNic);
    };
    // The start reports the manager as not connected once the record exists (nothing is
    // published before the first "up" event).
    app.createHealthRecord = [](int32_t retryCount) {
        // The record must be created before the event is sent: Health drops events while there is
        // no record, and the disconnected mark would be lost.
        ZemaHealth::CreateInstance(retryCount);
        Health(&ZemaHealth::vekDisconnected);
    };
    app.markZemaShuttingDown = [] { Health(&ZemaHealth::setZemaShuttingDown); };
    app.markManagerConnection = [](bool connected) {
        // Both choices are member functions of the same type, which lets one Health call serve
        // either event.
        Health(connected ? &ZemaHealth::vekConnected : &ZemaHealth::vekDisconnected);
    };
    // The event slots from here on do nothing while no health record exists, so the host-daemon
    // side may call them before the start or after a release.
    s.opaqueSocketConnected = [] { Health(&ZemaHealth::opaqueSocketConnected); };
    s.opaqueSocketDisconnected = [] { Health(&ZemaHealth::opaqueSocketDisconnected); };
    s.setZemaLumoReady = [] { Health(&ZemaHealth::setZemaLumoReady); };
    s.setZemaLumoNotReady = [] { Health(&ZemaHealth::setZemaLumoNotReady); };
    s.setZemaStatusDown = [] { Health(&ZemaHealth::setZemaStatusDown); };
    // Having no record counts as not ready, and likewise as not connected in the next slot.
    s.isZemaLumoReady = [] {
        ZemaHealth* health = ZemaHealth::GetInstance();
        return health != nullptr && health->isZemaLumoReady();
    };
    s.isVekConnected = [] {
        ZemaHealth* health = ZemaHealth::GetInstance();
        return health != nullptr && health->isVekConnected();
    };
    s.getDvsNameKavoMacs = [] {
        ZemaHealth* health = ZemaHealth::GetInstance();
        // With no record the map is empty, and KavoPortReconnection then plumbs each switch with
        // the default MAC.
        return health != nullptr ? health->getDvsNameKavoMacs() : std::map<std::string, std::string>();
    };
}

// Termination comes before the clean-up, so the handler is told to end before its remains are
// removed.
void TerminateHelper() {
    TerminateLumoHandler();
    CleanUpLumoHandler();
}

}  // namespace

// The two structs are separate types with some different names, such as dvPortInfo and
// attachmentId, so the copy goes field by field. A field added to both must be added here by hand.
PortAttached ToUlvoPortAttached(const Korvel::PortAttached& answer) {
    PortAttached out;
    out.attachmentId = answer.dvPortInfo;
    out.extraConfig = answer.extraConfigs;
    out.initState = answer.initState;
    out.vlanId = answer.vlanId;
    for (const auto& [first, last] : answer.vlanRanges) {
        // Skips a range with a negative end, because the cast to unsigned would turn -1 into
        // 4294967295. The pair (10, 20) is kept, while (-1, 20) is dropped and the loop goes on.
        if (first < 0 || last < 0) continue;
        out.vlanRanges.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
    }
    out.opId = answer.opId;
    out.error = answer.error;
    out.vifUuid = answer.vifUuid;
    out.lpUuid = answer.lpUuid;
    out.lsUuid = answer.lsUuid;
    out.tzUuid = answer.tzUuid;
    out.oldLsUuid = answer.oldLsUuid;
    out.oldLpUuid = answer.oldLpUuid;
    out.oldTzUuid = answer.oldTzUuid;
    out.pendoPath = answer.pendoPath;
    return out;
}

// Builds a request that shares nothing with `info`, so the caller may discard `info` as soon as
// this returns, while a handler thread still works on the request.
VifRequestPtr ToVifRequest(const Korvel::VifRequestInfo& info) {
    auto request = std::make_shared<VifRequest>();
    // Each kind other than kRestore becomes a detach. A kind added to VifRequestInfo would be
    // handled as a detach until it gets its own case here.
    request->op = info.kind == Korvel::VifRequestInfo::kRestore ? kVifMpRestore : kVifMpDetachPort;
    request->opId = info.opId;
    request->vif = info.vifId;
    request->ls = info.lsId;
    request->pendo = info.vmConfigPath;
    request->lp = info.lpId;
    request->tz = info.tzId;
    request->replyRef = info.restoreText;
    // The port configuration is optional. Without it request->portConfig stays null and the switch
    // to search is not copied either, since dvsId is set in this block alone.
    if (info.portConfig) {
        auto config = std::make_shared<PortConfigSpec>();
        config->attachmentId = info.portConfig->dvPortInfo;
        config->extraConfig = info.portConfig->extraConfigs;
        config->initState = info.portConfig->initState;
        config->vlanId = info.portConfig->vlanId;
        request->portConfig = config;
        request->dvsId = info.searchSwitch;
    }
    return request;
}

void InstallHostSwitchWiring() {
    // Nothing in this function locks the tables, so it must finish before other threads start
    // calling the slots.
    Korvel::ZemaAppSlots& app = Korvel::AppSlots();
    app.openSwitchLibrary = OpenSwitchLibrary;
    app.releaseAttempt = ReleaseAttempt;
    app.startHelperLink = StartHelperLink;
    // Uses the same helper object as the port operations, so a helper that isn't started gives the
    // same -1 and reply text on both routes.
    app.invokeHelperCommand = [](const std::string& command, std::string& reply) {
        return OpsHelperOfAgent().InvokeCommand(command, std::string(), reply);
    };
    app.addVifRequest = [](const Korvel::VifRequestInfo& info) {
        // The conversion runs on the caller's thread; what reaches the handler pool is a separate
        // request, not a reference to `info`.
        TrevdHandler::GetInstance().AddVifRequest(ToVifRequest(info));
    };
    FillManagerAndHealthSlots(app, Slots());
    FillHostDaemonLinkSlots(app);
    app.terminateLumoPy = TerminateHelper;
    InstallHostConfigWiring(app, Slots());
    InstallProfileAndMigrationWiring(app);
    // Registers the address of a static object, so there is nothing to free and nothing to
    // unregister at shutdown.
    SetOpsHelper(&OpsHelperOfAgent());
    // A fill assigns its slots and so replaces what they held. The order of the fills matters just
    // where two of them set the same slot.
    FillPortOperationSlots(Slots());
    FillManagerSlots(Slots());
}

}  // namespace zem::zema
