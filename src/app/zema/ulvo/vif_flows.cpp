// The VIF flows of HandlerThread: attach with the manager and the local port, site
// configuration, detach, manager detach, restore and the pre-creation of a migrating VM's ports.
#include <array>

#include "app/zema/common/util.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/ulvo/handler_thread.h"
#include "app/zema/ulvo/host_config_validate.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "app/zema/ulvo/vif_span.h"

namespace zem::zema {

namespace {

// The four keys below are written together on a dvport that only needs security: by
// DoMpVifAttachRpc after the manager accepts the attach, and by the security-only branch of
// DoVifRestore. Their values are "true", the VIF, the logical switch and the logical port.
constexpr const char* kSecurityEnableKey = "com.tarvex.port.extraConfig.security.enable";
constexpr const char* kVnicExternalIdKey = "com.tarvex.port.extraConfig.vnic.external.id";
constexpr const char* kOpaqueNetworkIdKey = "com.tarvex.port.extraConfig.opaqueNetwork.id";
constexpr const char* kLogicalPortIdKey = "com.tarvex.port.extraConfig.logicalPort.id";
// IsSecurityOnly compares exactly 12 characters, the length of this text, so the two must change
// together.
constexpr const char* kSecurityOnlyPrefix = "dvportgroup-";
// Rounds of writing the four security keys during an attach, with a one-second pause after a
// failed round except the last, so at most two pauses.
constexpr int kSecurityWriteRounds = 3;

// The eleven port properties that make up a VM's site configuration: the tagset key, tagset1 to
// tagset9, and the global id. The list is built once, on first use, and CollectSiteConfiguration
// reads the keys in this order.
const std::array<std::string, 11>& SiteConfigKeys() {
    static const std::array<std::string, 11> keys = [] {
        std::array<std::string, 11> k;
        k[0] = "com.tarvex.port.extraConfig.vm.tagset";
        // k[0] has to be set first because it is the stem of these names; i = 3, for example,
        // gives "com.tarvex.port.extraConfig.vm.tagset3".
        for (int i = 1; i <= 9; ++i) k[static_cast<size_t>(i)] = k[0] + std::to_string(i);
        k[10] = "com.tarvex.port.extraConfig.global.id";
        return k;
    }();
    return keys;
}

// A logical switch id such as "dvportgroup-7:abc" marks a port that gets security settings but no
// dvport of its own; callers then take "abc" as the dvs id and the request's lp as the port key.
// An id shorter than the prefix simply compares unequal.
bool IsSecurityOnly(const std::string& ls) {
    return ls.compare(0, 12, kSecurityOnlyPrefix) == 0;
}

// Sends an attach to the manager and leaves the outcome in reply, where an empty error means
// success. The rollback calls pass wait as false because they run with PortOperationLock held and
// do not use the answer.
void AddVnic(const std::string& opId, const std::string& vif, const std::string& ls, const std::string& lp,
             const std::string& pendo, Thread& waiter, bool wait, PortAttached& reply) {
    reply.opId = opId;
    // With no slot set, the reply carries the same error as a failed send. DoMpVifAttachRpc
    // therefore handles it as an unreachable manager and can still fall back on the VIF's existing
    // local port.
    if (!Slots().mpAddVnicAttachment) {
        CallSlot(Slots().mpAddVnicAttachment, "ZemManager::MP_AddVnicAttachment", opId, vif, ls, lp, pendo,
                 waiter, wait, reply);
        reply.error = kMpSendError;
        return;
    }
    Slots().mpAddVnicAttachment(opId, vif, ls, lp, pendo, waiter, wait, reply);
}

// The counterpart of AddVnic for a detach. A kMpSendError set here makes DoVifDetach mark the
// local port's detach as not done and fail the request.
void RemoveVnic(const std::string& opId, const std::string& vif, const std::string& ls, const std::string& lp,
                const std::string& pendo, Thread& waiter, bool wait, PortAttached& reply) {
    reply.opId = opId;
    if (!Slots().mpRemoveVnicAttachment) {
        CallSlot(Slots().mpRemoveVnicAttachment, "ZemManager::MP_RemoveVnicAttachment", opId, vif, ls, lp,
                 pendo, waiter, wait, reply);
        reply.error = kMpSendError;
        return;
    }
    Slots().mpRemoveVnicAttachment(opId, vif, ls, lp, pendo, waiter, wait, reply);
}

// Sends site configuration for a VIF to the manager. The outcome comes back through error alone,
// so callers pass in an empty string and take it as success if it is still empty.
void UpdateVnic(const std::string& opId, const std::string& vif, const std::string& ls, const std::string& lp,
                Thread& waiter, const std::map<std::string, std::string>& siteConfig, std::string& error) {
    if (!Slots().mpUpdateVnicAttachment) {
        CallSlot(Slots().mpUpdateVnicAttachment, "ZemManager::MP_UpdateVnicAttachment", opId, vif, ls, lp,
                 waiter, siteConfig, error);
        error = "Failed to send VIF RPC request";
        return;
    }
    Slots().mpUpdateVnicAttachment(opId, vif, ls, lp, waiter, siteConfig, error);
}

// Clears a VIF from local ports. Callers name the port to clear in lp, or pass an empty lp and
// name in leave the port that must keep the VIF, as ClearVifFromPortOtherThan does. A result of -1
// means failure, with the reason in error.
int ClearVif(const std::string& tz, std::string& dvsId, const std::string& lp, const std::string& leave,
             const std::string& vif, bool searchAll, const std::string& ls, std::string& error) {
    // Set before the call so that a missing slot, which has no code of its own to fill in error,
    // still gives the caller a reason to log or return.
    if (!Slots().clearVifFromPort) error = kPortOpsMissing;
    return CallSlot(Slots().clearVifFromPort, "PortOpsManager::ClearVifFromPort", -1, tz, dvsId, lp, leave,
                    vif, searchAll, ls, error);
}

// Writes one property on a dvport. DoMpVifAttachRpc adds up the results of several calls and takes
// a sum of 0 as all of them having worked.
int SetExtraConfig(const std::string& dvsId, const std::string& port, const std::string& key,
                   const std::string& value, std::string& error) {
    if (!Slots().setPortExtraConfig) error = kPortOpsMissing;
    return CallSlot(Slots().setPortExtraConfig, "PortOpsManager::SetPortExtraConfig", -1, dvsId, port, key,
                    value, error);
}

// Clears the port's security settings when another VIF is connected to it.
void ClearStaleSecurity(const char* name, const std::string& dvsId, const std::string& port,
                        const std::string& vif) {
    std::string connected;
    CallSlot(Slots().getPortConnectionId, "PortOpsManager::GetPortConnectionId", -1, dvsId, port, connected);
    // The settings stay when no VIF is found on the port or when the same VIF comes back to it.
    // They go only when a different VIF is named, so that the new VIF does not inherit the old
    // one's settings.
    if (!connected.empty() && connected != vif) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] dvport [%s] has stale vifId [%s], clearing all existing extra config", name,
                 port.c_str(), connected.c_str());
        CallSlot(Slots().clearSecurityExtraConfigs, "PortOpsManager::ClearSecurityExtraConfigs", -1, dvsId,
                 port);
    }
}

// Pendo paths already learned, keyed by VM id, so that pre-creating several ports of one VM asks
// the helper once and reuses the answer. The lock guards paths, since handler threads share the
// cache.
struct PendoPathCache {
    Synchronizable lock;
    std::map<std::string, std::string> paths;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
PendoPathCache& PendoCache() {
    static PendoPathCache cache;
    return cache;
}

}  // namespace

// Forgets all learned paths, so the next PreCreateDvPort that needs a VM's path asks the helper
// again.
void ClearPendoPathCache() {
    auto& cache = PendoCache();
    ZEMA_SYNCHRONIZE(cache.lock);
    cache.paths.clear();
}

// Fills a PortAttached from the request's own ids. It serves where no manager answer is waited
// for, so that the later port steps have ids to work with.
void CopyVifRequestToPortAttached(const VifRequest& request, PortAttached& target) {
    target.opId = request.opId;
    target.vifUuid = request.vif;
    target.lpUuid = request.lp;
    target.lsUuid = request.ls;
    target.tzUuid = request.tz;
    target.pendoPath = request.pendo;
    // The cast to the base class makes this assignment replace just the PortConfigSpec part of
    // target. Without a portConfig that part keeps what it held.
    if (request.portConfig) static_cast<PortConfigSpec&>(target) = *request.portConfig;
}

// Attaches at the manager first and then brings the local ports into line under PortOperationLock.
// Failures are left in req->error; with returnVif set, the VIF is left in req->result. If the
// manager cannot be reached, an existing local port of the VIF is marked pending and the attach
// still counts as successful.
void HandlerThread::DoMpVifAttachRpc(const VifRequestPtr& req, bool returnVif) {
    const char* name = "DoMpVifAttachRpc";
    VifSpan span(name, *req);
    if (CallSlot(Slots().isInMaintenanceMode, "ZemManager::IsInMaintenanceMode", false)) {
        ULVO_ERROR("41544").put("[%s] Cannot operate in maintenance mode\n", name);
        req->error = kMaintenanceModeError;
        return;
    }
    PortAttached reply;
    // A request with a portConfig is sent without waiting, as the !req->portConfig argument below
    // shows, so the reply is filled from the request beforehand.
    if (req->portConfig) CopyVifRequestToPortAttached(*req, reply);
    std::string offered;
    if (!req->vif.empty()) {
        // Looks for a port this VIF left earlier in the same operation, stored by
        // HandlePriorAttachedPort under the same key form. If VIF v moved from switch A, port p1,
        // to switch B, the key "v:A:" plus the stripped operation id leads to p1, so an attach
        // back to A offers the manager p1 again. Stripping the suffix lets ids that differ only
        // there match.
        offered = trevdHandler.TakePriorLpForPendo(
            req->pendo, req->vif + ":" + req->ls + ":" + StripOpIdSuffix(req->opId));
    }
    if (offered.empty()) offered = req->lp;
    AddVnic(req->opId, req->vif, req->ls, offered, req->pendo, *this, !req->portConfig, reply);
    // Cut short by the stop: the attach goes no further, as the requests still queued do not.
    // The manager was not reached, so the VIF's local port records the attach as pending, as
    // after a send error.
    if (reply.error == Korvel::kVifCallStopped) {
        req->error = reply.error;
        if (!req->vif.empty()) MarkAttachPendingAtTheStop(*req);
        return;
    }

    // The local port of such a request was made ahead of the attach, so the manager's answer is
    // all that is left to report. The branch returns before the lock is taken and changes no local
    // port.
    if (req->preCreated) {
        if (reply.error.empty()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Skip dvport creation because port [%s] has already been created\n", name,
                     reply.lpUuid.c_str());
            if (returnVif) req->result = reply.vifUuid;
        } else {
            req->error = reply.error;
            ULVO_ERROR("42003").put("[%s] MP_AddVnicAttachment() failed: %s\n", name, reply.error.c_str());
        }
        return;
    }
    const bool securityOnly = IsSecurityOnly(req->ls);
    // Taken before the lock, so the creation time logged by CreateLocalDvPort includes the wait
    // for the lock and the clearing of older ports.
    const uint64_t start = GetTimeOfDayUsec();
    // Taken only now because the manager call above may wait for an answer, and holding the lock
    // through that would stall other port operations. The clearing, creating and marking below
    // must not interleave with theirs.
    ZEMA_SYNCHRONIZE(PortOperationLock());
    if (reply.error.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] Port created on mp for ATTACH request: opId [%s], vifUuid [%s],           lpUuid [%s], "
                "lsUuid "
                "[%s], tzUuid [%s], oldLpUuid [%s], oldLsUuid [%s], oldTzUuid [%s],           pendoPath "
                "[%s], "
                "initState [%s], vlanId %d, error [%s]",
                name, reply.opId.c_str(), reply.vifUuid.c_str(), reply.lpUuid.c_str(), reply.lsUuid.c_str(),
                reply.tzUuid.c_str(), reply.oldLpUuid.c_str(), reply.oldLsUuid.c_str(),
                reply.oldTzUuid.c_str(), reply.pendoPath.c_str(), reply.initState.c_str(), reply.vlanId,
                reply.error.c_str());
        if (returnVif) req->result = reply.vifUuid;
        // Without a port id and a zone there is nothing to create locally. The manager accepted
        // the attach, so req->error stays empty and the request succeeds.
        if (reply.lpUuid.empty() || reply.tzUuid.empty()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] empty portUuid [%s] or tzUuid [%s], skip dvport creation\n", name,
                     reply.lpUuid.c_str(), reply.tzUuid.c_str());
            return;
        }
        // The manager named no earlier port, yet the VIF may still sit on one locally, so it is
        // cleared from ports other than the new one. When the manager does name one,
        // HandlePriorAttachedPort clears that port instead.
        if (reply.oldLpUuid.empty() && !req->vif.empty()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] Prior logical port uuid is not returned from MP for port [%s], attempting to clear "
                    "vif",
                    name, reply.lpUuid.c_str());
            // A true result means failure here, and the reason is already in req->error.
            if (ClearVifFromPortOtherThan(reply.lpUuid, reply.tzUuid, req->vif, req->pendo, req->error))
                return;
        }
        // Has to finish before the new port is created, so that the VIF is off its old port by
        // then. It does nothing when the manager named no earlier port.
        HandlePriorAttachedPort(req->opId, req->vif, reply, req->ls, req->pendo, req->error);
        if (!req->error.empty()) return;
        const bool fetched = FetchVmTagsFromPriorPort(reply.initState, req->vif, req->ls, req->pendo,
                                                      reply.tzUuid, reply.lpUuid);
        // The tags have been handled, so the state is emptied before reply goes to
        // CreateLocalDvPort, and the site configuration is not fetched a second time at the end.
        if (fetched) reply.initState.clear();
        if (securityOnly) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Setting extra-configs of logical-port %s to enable security on dvport %s", name,
                     reply.lpUuid.c_str(), req->lp.c_str());
            // The part after the colon is the dvs id: "dvportgroup-7:abc" gives "abc". Without a
            // colon the settings are skipped and the flow goes on to UpdateDvPortRpcOp, which
            // finds the same lack and returns it as an error that is logged as a warning.
            const auto colon = req->ls.find(':');
            if (colon == std::string::npos) {
                ULVO_ERROR("44423").put(
                    "[%s] Unable to find dvs and port ids for security from logical switch origin "
                    "ID [%s]. Cannot set port opaque data",
                    name, req->ls.c_str());
            } else {
                const std::string dvsId = req->ls.substr(colon + 1);
                // Must come before the writes below: run after them, it could wipe the settings
                // just made for this VIF.
                ClearStaleSecurity(name, dvsId, req->lp, req->vif);
                // Each round writes all four keys again, including those that worked the round
                // before, and ends the loop once the sum of results is 0. If the third round fails
                // too, that is logged and the attach carries on.
                for (int round = 1; round <= kSecurityWriteRounds; ++round) {
                    std::string error;
                    int sum = SetExtraConfig(dvsId, req->lp, kSecurityEnableKey, "true", error);
                    sum += SetExtraConfig(dvsId, req->lp, kVnicExternalIdKey, req->vif, error);
                    sum += SetExtraConfig(dvsId, req->lp, kOpaqueNetworkIdKey, reply.lsUuid, error);
                    sum += SetExtraConfig(dvsId, req->lp, kLogicalPortIdKey, reply.lpUuid, error);
                    if (sum == 0) break;
                    if (round < kSecurityWriteRounds) {
                        ULVO_ERROR("44205").put(
                            "[PortOp] Failed to set port [%s] extra-configs, error [%s]. Retrying",
                            req->lp.c_str(), error.c_str());
                        // Waits one second through the handler's clock before the next round.
                        trevdHandler.clock().SleepUsec(1000000);
                    } else {
                        ULVO_ERROR("44205").put(
                            "[PortOp] Failed [%d] times to set port [%s] extra-configs, error [%s]",
                            kSecurityWriteRounds, req->lp.c_str(), error.c_str());
                    }
                }
            }
        } else if (CreateLocalDvPort(start, reply, req->pendo, req->error)) {
            // CreateLocalDvPort has put the reason in req->error, and without a port there is
            // nothing to mark below.
            return;
        }
        std::string dvsId;
        std::string portKey;
        std::string error;
        // Marks the attach as done with "true". A security-only port is named by the request's lp,
        // any other by the port the manager returned; zone and port are both known, so no search
        // by VIF takes place. The dvsId filled in here is needed for the site configuration
        // request below.
        UpdateDvPortRpcOp(req->vif, req->ls, reply.tzUuid, securityOnly ? req->lp : reply.lpUuid,
                          kPortOpPendingKey, "attach_port", "true", "", securityOnly, dvsId, portKey, error);
        if (!error.empty()) ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] %s", name, error.c_str());
        // If the prior port's tags were already used, the new port does not have to wait for its
        // own.
        if (!fetched) {
            ProcessLogicalPortInitState(reply.lpUuid, reply.initState, req->ls, reply.vifUuid, reply.tzUuid,
                                        dvsId);
        }
        return;
    }
    ULVO_ERROR("42003").put("[%s] MP_AddVnicAttachment() failed: %s\n", name, reply.error.c_str());
    // The VIF is cleared from the port named in the reply, searching beyond it as well. The
    // request still fails with kMpAlreadyAttached whether or not that clearing worked.
    if (reply.error == kMpAlreadyAttached) {
        std::string dvsId;
        std::string error;
        if (ClearVif(reply.tzUuid, dvsId, reply.lpUuid, "", req->vif, true, req->ls, error) == -1) {
            ULVO_ERROR("42068").put(
                "[%s] clearVif(lpid=%s, lsid=%s, zoneUuid= %s, vifUuid=%s, pendoPath=%s) failed: %s\n", name,
                reply.lpUuid.c_str(), req->ls.c_str(), reply.tzUuid.c_str(), req->vif.c_str(),
                req->pendo.c_str(), error.c_str());
        }
        req->error = kMpAlreadyAttached;
    } else if (req->vif.empty()) {
        // Without a VIF there is nothing to search a local port by, so the manager's error is
        // final.
        req->error = reply.error;
        ULVO_ERROR("42003").put("[%s] VIF not provided. Returning error\n", name);
    } else if (reply.error != kMpTimeoutError && reply.error != kMpSendError) {
        // An answer from the manager that refuses the attach is passed on. Only a time-out or a
        // send error, where the manager's decision is unknown, leads to the local fallback below.
        ULVO_ERROR("42003").put("[%s] Not RPC Send error. Returning", name);
        req->error = reply.error;
    } else {
        std::string dvsId;
        std::string portKey;
        std::string error;
        // Marks the attach as pending with "false" on the port the VIF already has. The empty zone
        // makes UpdateDvPortRpcOp search by VIF and pendo path, unless the port is security-only.
        // If a port is found, req->error stays empty and the VM keeps its NIC although the manager
        // did not answer.
        UpdateDvPortRpcOp(req->vif, req->ls, "", securityOnly ? req->lp : "", kPortOpPendingKey,
                          "attach_port", "false", req->pendo, securityOnly, dvsId, portKey, error);
        if (error.empty()) {
            if (returnVif) req->result = req->vif;
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put(
                    "Suceeded in restoring dvport [%s] for VIF [%s] and returning success with %s VIF in the "
                    "result",
                    portKey.c_str(), req->vif.c_str(), returnVif ? req->result.c_str() : "NO");
        } else {
            // The caller gets the manager's error, which is the cause; the failed search for a
            // local port is only logged.
            req->error = reply.error;
            ULVO_ERROR("42003").put("[%s] %s", name, error.c_str());
        }
    }
}

// Does the same pending mark as the time-out branch of DoMpVifAttachRpc, but the request keeps its
// stop error. The caller does not hold PortOperationLock at that point, so it is taken here. A
// failed mark is only logged, as the request has already failed.
void HandlerThread::MarkAttachPendingAtTheStop(const VifRequest& req) {
    const bool securityOnly = IsSecurityOnly(req.ls);
    ZEMA_SYNCHRONIZE(PortOperationLock());
    std::string dvsId;
    std::string portKey;
    std::string error;
    UpdateDvPortRpcOp(req.vif, req.ls, "", securityOnly ? req.lp : "", kPortOpPendingKey, "attach_port",
                      "false", req.pendo, securityOnly, dvsId, portKey, error);
    if (!error.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] attach of VIF [%s] cut short by the stop, not marked pending: %s", "DoMpVifAttachRpc",
                 req.vif.c_str(), error.c_str());
    }
}

// Handles a VIF that was attached elsewhere: remembers the old place, then clears the VIF from the
// old local port. If the clearing fails, it asks the manager to attach the VIF to the old port
// again and sets error, which stops the attach. Runs with PortOperationLock held by
// DoMpVifAttachRpc.
void HandlerThread::HandlePriorAttachedPort(const std::string& opId, const std::string& vif,
                                            const PortAttached& reply, const std::string& ls,
                                            const std::string& pendo, std::string& error) {
    const char* name = "HandlePriorAttachedPort";
    VifSpan span(name,
                 {{kSpanTagOpId, opId},
                  {kSpanTagVif, vif},
                  {kSpanTagLsId, ls},
                  {kSpanTagLspId, reply.lpUuid},
                  {kSpanTagTzId, reply.tzUuid},
                  {kSpanTagPendoPath, pendo}},
                 &error);
    if (reply.oldLpUuid.empty()) return;
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] handling prior attachment for vif: ls:[%s] lp:[%s] tz:[%s]\n", name,
             reply.oldLsUuid.c_str(), reply.oldLpUuid.c_str(), reply.oldTzUuid.c_str());
    // Kept for the later detach. When VIF v with path p moves from switch A to B, "v:p" holds A,
    // B, and A's zone and port. CleanUpPriorAttachedPort compares the detached switch with B to
    // tell an undone move from a completed one.
    trevdHandler.SetPriorAttachedPort(reply.vifUuid + ":" + pendo, reply.oldLsUuid, ls, reply.oldTzUuid,
                                      reply.oldLpUuid);
    // A second record, read by TakePriorLpForPendo when the same operation attaches the VIF to the
    // old switch again. The key therefore holds the old switch, not the new one.
    trevdHandler.SetPriorLpForPendo(
        pendo, reply.vifUuid + ":" + reply.oldLsUuid + ":" + StripOpIdSuffix(opId), reply.oldLpUuid);
    std::string dvsId;
    std::string clearError;
    if (ClearVif(reply.oldTzUuid, dvsId, reply.oldLpUuid, "", vif, true, reply.oldLsUuid, clearError) == -1) {
        ULVO_ERROR("42068").put(
            "[%s] clearVif(lpid=%s, lsid=%s, zoneUuid= %s, vifUuid=%s, pendoPath=%s) failed: %s\n", name,
            reply.oldLpUuid.c_str(), reply.oldLsUuid.c_str(), reply.oldTzUuid.c_str(), vif.c_str(),
            pendo.c_str(), clearError.c_str());
        error = clearError;
        // The answer is not used: waiting for it would hold portOperationLock for up to the whole
        // manager time-out and stall every other port operation.
        PortAttached rollback;
        AddVnic(opId, vif, reply.oldLsUuid, reply.oldLpUuid, pendo, *this, false, rollback);
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] rollback vif [%s] to prior attached dvport [%s]\n", name, reply.vifUuid.c_str(),
                 reply.oldLpUuid.c_str());
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] cleared vif [%s] on prior attached dvport [%s] on ls [%s] in zone [%s]\n", name,
             vif.c_str(), reply.oldLpUuid.c_str(), reply.oldLsUuid.c_str(), reply.oldTzUuid.c_str());
}

// Lets a new port that awaits configuration take the VM's tags from the port the VIF had before,
// sending them to the manager at once. A false result leaves the new port to the slower way
// through ProcessLogicalPortInitState.
bool HandlerThread::FetchVmTagsFromPriorPort(const std::string& initState, const std::string& vif,
                                             const std::string& ls, const std::string& pendo,
                                             const std::string& tz, const std::string& lp) {
    if (initState != kInitStatePendingConf) return false;
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("MP set initState to [%s] for port [%s]. Fetching VM tags from prior port", initState.c_str(),
             lp.c_str());
    std::string dvsId;
    std::string priorPort;
    if (CallSlot(Slots().findPortToFetchVmTags, "PortOpsManager::FindPortToFetchVMTags", -1, vif, ls, pendo,
                 tz, dvsId, priorPort) < 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Failed to lookup prior port for VIF [%s]", vif.c_str());
        return false;
    }
    // Never queued: it carries the prior port and dvs id into CollectSiteConfiguration and brings
    // a read error back.
    auto fetch = std::make_shared<VifRequest>(priorPort, tz, ls, vif, dvsId);
    std::map<std::string, std::string> siteConfig;
    CollectSiteConfiguration(fetch, siteConfig);
    bool fetched = false;
    // Tags read only in part are not sent: the new port then waits for its own site configuration.
    if (!siteConfig.empty() && fetch->error.empty()) {
        std::string error;
        UpdateVnic(fetch->opId, vif, ls, lp, *this, siteConfig, error);
        if (!error.empty())
            ULVO_ERROR("42075").put("MP_UpdateVnicAttachment() call failed: %s\n", error.c_str());
        fetched = true;
    }
    std::string error;
    // Comes last because the tags were read from this very port.
    CallSlot(Slots().deletePort, "PortOpsManager::DeletePort", -1, tz, priorPort, error);
    return fetched;
}

// Puts a port that awaits configuration on the fetch list. UpdateSiteConfigurationOnPort later
// works on the same request object, and SendReplyToMp takes the VIF off the list once the manager
// has the configuration.
void HandlerThread::ProcessLogicalPortInitState(const std::string& lp, const std::string& initState,
                                                const std::string& ls, const std::string& vif,
                                                const std::string& tz, const std::string& dvsId) {
    VifSpan span("ProcessLogicalPortInitState",
                 {{kSpanTagLspId, lp}, {kSpanTagLsId, ls}, {kSpanTagVif, vif}, {kSpanTagTzId, tz}});
    if (initState != kInitStatePendingConf) return;
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("MP set initState to [%s] for port [%s]. Fetching site config from trevd", initState.c_str(),
             lp.c_str());
    // lp and dvsId matter most here, since they are what CollectSiteConfiguration reads the
    // properties from.
    auto fetch = std::make_shared<VifRequest>(lp, tz, ls, vif, dvsId);
    CallSlot(Slots().addVifToSiteConfigFetchList, "PortOpsManager::AddVifToSiteConfigFetchList", vif, fetch);
    ULVO_LOG(LOG_LEVEL_INFO).put("Enqueued VIF [%s] to the list of VIFs", vif.c_str());
}

// Reads the port's site configuration and sends it to the manager. Success takes the VIF off the
// fetch list; a failure leaves it there for another attempt.
void HandlerThread::UpdateSiteConfigurationOnPort(const VifRequestPtr& req) {
    VifSpan span("UpdateSiteConfigurationOnPort", *req);
    std::map<std::string, std::string> siteConfig;
    CollectSiteConfiguration(req, siteConfig);
    ULVO_LOG(LOG_LEVEL_INFO).put("Finished collecting site config for port [%s]", req->lp.c_str());
    if (SendReplyToMp(req, siteConfig)) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Successfully replied to MP for port [%s]", req->lp.c_str());
    } else {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("Failed to reply to MP for port [%s]: %s", req->lp.c_str(), req->error.c_str());
        // The request stays in the fetch list, which queues this same object again at the next
        // state message of its VIF: an error left on it would make that attempt be skipped.
        req->error.clear();
    }
}

// Fills siteConfig from the port's properties. A failed read does not end the loop, so the map can
// be partial while req->error holds the last failure; callers must look at the error before using
// the map. The error is not reset here, so a request has to arrive with it empty.
void HandlerThread::CollectSiteConfiguration(const VifRequestPtr& req,
                                             std::map<std::string, std::string>& siteConfig) {
    siteConfig.clear();
    for (const std::string& key : SiteConfigKeys()) {
        std::string value;
        std::string error;
        if (!Slots().getPortExtraConfig) error = kPortOpsMissing;
        CallSlot(Slots().getPortExtraConfig, "PortOpsManager::GetPortExtraConfig", -1, req->lp, req->dvsId,
                 key, value, error);
        if (!error.empty()) {
            req->error = error;
            ULVO_ERROR("42075").put("Failed to retrieve site config for prop [%s]: %s\n", key.c_str(),
                                    error.c_str());
            continue;
        }
        // Unset properties are left out: with just tagset and tagset1 set the map has two entries,
        // and with none set it is empty, which FetchVmTagsFromPriorPort takes as nothing to send.
        if (!value.empty()) siteConfig[key] = value;
    }
}

// Sends the collected configuration, then settles the local state, in that order. An empty map is
// sent as well, since a VM without tags still owes the manager a reply. Returns false with
// req->error set when the manager did not get it.
bool HandlerThread::SendReplyToMp(const VifRequestPtr& req,
                                  const std::map<std::string, std::string>& siteConfig) {
    VifSpan span("SendReplyToMp", *req);
    // A read that failed part-way would send an incomplete set of tags, which the manager would
    // take as the VM's whole site configuration: keep the request for the next state message.
    if (!req->error.empty()) return false;
    std::string error;
    UpdateVnic(req->opId, req->vif, req->ls, req->lp, *this, siteConfig, error);
    if (!error.empty()) {
        req->error = error;
        ULVO_ERROR("42075").put("MP_UpdateVnicAttachment() call failed: %s\n", error.c_str());
        return false;
    }
    // Only after the manager accepted the update; removing the VIF earlier would lose the retry
    // that the list provides.
    CallSlot(Slots().removeVifFromSiteConfigFetchList, "PortOpsManager::RemoveVifFromSiteConfigFetchList",
             req->vif);
    std::string dvsId;
    std::string portKey;
    std::string stateError;
    // Marks the pending configuration as done on the port. A failure here only gives a warning and
    // the result stays true, because the manager already has the configuration.
    UpdateDvPortRpcOp(req->vif, req->ls, req->tz, req->lp, kAttachmentStateKey, "pending_conf", "true", "",
                      false, dvsId, portKey, stateError);
    if (!stateError.empty()) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("Failed to clear attachment state on port [%s]: %s", req->lp.c_str(), stateError.c_str());
    }
    return true;
}

// Detaches at the manager first, then marks the local port and clears the VIF from it under
// PortOperationLock. Which port is cleared depends on what the manager returned, with the local
// search and the record of a prior port as substitutes.
void HandlerThread::DoVifDetach(const VifRequestPtr& req) {
    const char* name = "DoVifDetach";
    VifSpan span(name, *req);
    PortAttached reply;
    if (req->portConfig) {
        CopyVifRequestToPortAttached(*req, reply);
        // These two fields are read below as the manager's answer. Left empty, they lead to the
        // branch that clears the request's own VIF from the port, instead of passing off request
        // data as a reply.
        reply.pendoPath.clear();
        reply.vifUuid.clear();
    }
    RemoveVnic(req->opId, req->vif, req->ls, req->lp, req->pendo, *this, !req->portConfig, reply);
    // Nothing local is touched when the stop cuts the call short; unlike an attach, the detach is
    // not marked pending.
    if (reply.error == Korvel::kVifCallStopped) {
        req->error = reply.error;
        return;
    }
    const bool securityOnly = IsSecurityOnly(req->ls);
    ZEMA_SYNCHRONIZE(PortOperationLock());
    std::string dvsId;
    std::string portKey;
    // Runs even if the manager failed: "true" then becomes "false", which records the detach as
    // still pending. With a VIF the search also yields dvsId and portKey, both used further down.
    if (!req->vif.empty()) {
        std::string error;
        UpdateDvPortRpcOp(req->vif, req->ls, "", securityOnly ? req->lp : "", kPortOpPendingKey,
                          "detach_port", reply.error.empty() ? "true" : "false", req->pendo, securityOnly,
                          dvsId, portKey, error);
        if (error.empty()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Successfully retrieved portId:[%s], dvsUuid:[%s] for vif:[%s], LS:[%s]", name,
                     portKey.c_str(), dvsId.c_str(), req->vif.c_str(), req->ls.c_str());
        } else {
            ULVO_ERROR("42004").put("[%s] %s", name, error.c_str());
        }
        // Tests the ids rather than error, because UpdateDvPortRpcOp leaves them set when it found
        // the port but could not write the mark.
        if (!dvsId.empty() && !portKey.empty()) {
            CallSlot(Slots().clearPortExtraConfig, "PortOpsManager::ClearPortExtraConfig", -1, dvsId, portKey,
                     std::string(kVnicYaltKey));
        }
    }
    if (!reply.error.empty()) {
        req->error = reply.error;
        ULVO_ERROR("42004").put("[%s] MP_RemoveVnicAttachment() failed: %s\n", name, reply.error.c_str());
    } else {
        // The manager's port takes precedence; the port found locally only fills the gap, which
        // spares the search without a port below.
        if (!portKey.empty() && reply.lpUuid.empty()) reply.lpUuid = portKey;
        if (securityOnly) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Skipping further processing for security vif detach for port: [%s]", name,
                     portKey.c_str());
            // Leaves before CleanUpPriorAttachedPort, as a successful security-only detach has no
            // VIF to clear from a port here.
            return;
        }
        std::string error;
        std::string noDvs;
        // Neither the manager nor the local search named a port. The record made when the VIF
        // moved, under the same "vif:pendo" key, may still give the old zone and port; without it
        // the VIF is searched for with no zone or port given.
        if (reply.lpUuid.empty()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] MP detach-port reply doesn't specify a port uuid, trying to remove externalId if "
                    "dvPort found\n",
                    name);
            std::string priorLs, movedTo, priorTz, priorLp;
            if (!trevdHandler.GetPriorAttachedPort(req->vif + ":" + req->pendo, priorLs, movedTo, priorTz,
                                                   priorLp)) {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[PortOp] Inside TREVD_DETACH_PORT, DID NOT  found prior port, about to clear vif");
                if (ClearVif("", noDvs, "", "", req->vif, true, req->ls, error) == -1) req->error = error;
            } else {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[PortOp] Inside TREVD_DETACH_PORT, found prior port, about to clear vif");
                if (ClearVif(priorTz, noDvs, priorLp, "", req->vif, true, req->ls, error) == -1)
                    req->error = error;
            }
        } else if (!reply.vifUuid.empty() || reply.pendoPath.empty()) {
            // The VIF named by the manager is preferred, and the request's own is used when the
            // reply has none.
            const std::string& vif = reply.vifUuid.empty() ? req->vif : reply.vifUuid;
            if (!reply.vifUuid.empty()) {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put(
                        "[PortOp] Inside TREVD_DETACH_PORT, port vif uuid not empty returned from MP, about "
                        "to clear vif");
            } else {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[%s] Clearing VIF [%s] from port [%s] even though MP did not return VIF", name,
                         req->vif.c_str(), reply.lpUuid.c_str());
            }
            if (ClearVif(reply.tzUuid, dvsId, reply.lpUuid, "", vif, true, req->ls, error) == -1) {
                req->error = error;
            } else {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[%s] Successfully cleared external id from the port [%s]", name,
                         reply.lpUuid.c_str());
            }
        } else {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] MP returned pendoPath [%s], request pendoPath [%s]", name, reply.pendoPath.c_str(),
                     req->pendo.c_str());
            // A reply with a pendo path but no VIF means the port stays in use, so the VIF is not
            // cleared. If the request came from path A and the manager answers B, the port's path
            // becomes B; when both are equal nothing needs changing.
            if (reply.pendoPath != req->pendo) {
                if (!Slots().updatePendoPath) error = kPortOpsMissing;
                if (CallSlot(Slots().updatePendoPath, "PortOpsManager::UpdatePendoPath", -1, reply.tzUuid,
                             reply.lpUuid, reply.pendoPath, error) == -1) {
                    req->error = error;
                } else {
                    ULVO_LOG(LOG_LEVEL_INFO)
                        .put("[%s] Successfully updated port [%s] pendoPath to [%s]", name,
                             reply.lpUuid.c_str(), reply.pendoPath.c_str());
                }
            }
        }
    }
    // Reached after failures too, with the lock still held, so a moved VIF's record is settled
    // even if the manager or a port operation reported an error.
    CleanUpPriorAttachedPort(req->opId, req->vif, req->ls, req->pendo);
}

// The manager started this detach, so it is not called back and just the local port is cleared.
// VIF is empty and the wider search is off: zone and port from the request decide what is cleared.
void HandlerThread::DoMpDetach(const VifRequestPtr& req) {
    VifSpan span("DoMpDetach", *req);
    ULVO_LOG(LOG_LEVEL_INFO).put("[PortOp] Inside MP_DETACH_PORT, about to clear vif");
    ZEMA_SYNCHRONIZE(PortOperationLock());
    std::string dvsId;
    std::string error;
    ClearVif(req->tz, dvsId, req->lp, "", "", false, req->ls, error);
}

// Answers a restore request with the VIF's port and pendo path, or for a security-only port writes
// its settings again. Unless the host id is missing, a response is sent even when the lookups
// failed.
void HandlerThread::DoVifRestore(const VifRequestPtr& req) {
    const char* name = "DoVifRestore";
    VifSpan span(name, *req);
    std::string hostId;
    // The response carries the host id, so without one the restore is dropped and no response is
    // sent.
    if (!GetHostId(hostId)) {
        ULVO_ERROR("42076").put("Ignored vif restore for the host is not setup for zem operation");
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("VifRestore operation initiated for vif: %s", req->vif.c_str());
    if (!req->portConfig || req->portConfig->initState != kInitStateSecurityOnly) {
        // The lookup cuts the request's pendo path to the VM's directory (or names the port's
        // directory for an empty one); the path query asks about that directory.
        std::string dvsId;
        // Fills req->lp with the port found, which the response at the end reports.
        CallSlot(Slots().findPortByVifUuid, "PortOpsManager::FindPortByVifUuid", -1, req->vif, req->ls,
                 std::string(), req->pendo, dvsId, req->lp);
        std::string reply;
        LumoHandler* lumo = LumoHandler::GetInstance();
        // Without a LumoHandler rc becomes 2, which takes the failure branch: the request keeps
        // the pendo path it has after the lookup and the response still goes out.
        const uint32_t rc = lumo != nullptr ? lumo->InvokeRPC(17, req->pendo.data(),
                                                              static_cast<uint32_t>(req->pendo.size()), reply)
                                            : 2;
        if (rc == 0) {
            req->pendo = reply;
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] PENDO Path found: [%s]\n", name, reply.c_str());
        } else {
            ULVO_ERROR("42076").put("Failed to process PENDO path query Data : %s, Return Data : %s",
                                    req->pendo.c_str(), reply.c_str());
        }
    } else {
        // The port is named by the attachment id and the dvs by the request, whereas an attach
        // derives both from the switch id and lp. As there, stale settings are cleared before the
        // new ones are written.
        const std::string& port = req->portConfig->attachmentId;
        ClearStaleSecurity(name, req->dvsId, port, req->vif);
        std::string error;
        SetExtraConfig(req->dvsId, port, kSecurityEnableKey, "true", error);
        SetExtraConfig(req->dvsId, port, kVnicExternalIdKey, req->vif, error);
        SetExtraConfig(req->dvsId, port, kOpaqueNetworkIdKey, req->ls, error);
        SetExtraConfig(req->dvsId, port, kLogicalPortIdKey, req->lp, error);
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Applied extra-config on security-only dvport [%s-%s]", name, req->ls.c_str(),
                 req->lp.c_str());
    }
    CallSlot(Slots().sendVifRestoreResponse, "ZemaApp::SendVIFRestoreResponse", req->opId, req->vif, req->ls,
             req->lp, req->pendo, hostId, req->replyRef);
}

// Writes rpcOp=rpcDone under key on a port and tells the caller which port it was. The port comes
// from the switch id for security-only, from zone and port if both are given, and otherwise from a
// search by VIF. pendo is taken by value because the search may shorten it, and the caller's copy
// must stay whole.
void HandlerThread::UpdateDvPortRpcOp(const std::string& vif, const std::string& ls, const std::string& tz,
                                      const std::string& lp, const std::string& key, const std::string& rpcOp,
                                      const std::string& rpcDone, std::string pendo, bool securityOnly,
                                      std::string& dvsId, std::string& portKey, std::string& error) {
    VifSpan span("UpdateDvPortRpcOp",
                 {{kSpanTagVif, vif},
                  {kSpanTagLsId, ls},
                  {kSpanTagTzId, tz},
                  {kSpanTagLspId, lp},
                  {kSpanTagRpcOp, rpcOp},
                  {kSpanTagPendoPath, pendo}},
                 &error);
    // Emptied first so that a caller never mistakes values from an earlier call for this one's
    // result.
    dvsId.clear();
    portKey.clear();
    error.clear();
    if (securityOnly) {
        const auto colon = ls.find(':');
        if (colon == std::string::npos) {
            error = "Unable to find dvs and port ids for security";
            return;
        }
        // For switch "dvportgroup-7:abc" and lp "12" this gives dvs "abc" and port "12", with no
        // lookup at all.
        dvsId = ls.substr(colon + 1);
        portKey = lp;
    } else if (!tz.empty() && !lp.empty()) {
        dvsId = CallSlot(Slots().getDvsIdForTz, "PortOpsManager::GetDvsIdForTz", std::string(), tz);
        portKey = lp;
    } else if (CallSlot(Slots().findPortByVifUuid, "PortOpsManager::FindPortByVifUuid", -1, vif, ls, rpcDone,
                        pendo, dvsId, portKey) < 0) {
        error = "Failed to find port with vif [" + vif + "]" + " pendoPath [" + pendo + "]";
        return;
    }
    // On failure dvsId and portKey stay set on purpose for DoVifDetach, which still clears another
    // property on that port.
    if (CallSlot(Slots().updateDvportRpcOp, "PortOpsManager::UpdateDvportRpcOp", -1, dvsId, portKey, key,
                 rpcOp, rpcDone) < 0) {
        error = "Failed to set Port Pending " + rpcOp + "=" + rpcDone + " for vif [" + vif + "] port-key [" +
                portKey + "]";
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Successfully set Port Pending %s=%s for vif [%s] port-key [%s]", "UpdateDvportRpcOp",
             rpcOp.c_str(), rpcDone.c_str(), vif.c_str(), portKey.c_str());
}

// Removes the VIF from wherever else it is attached locally, with lp passed as the port to leave
// alone. Note the sense of the result: true means failure, with the reason in error.
bool HandlerThread::ClearVifFromPortOtherThan(const std::string& lp, const std::string& tz,
                                              const std::string& vif, const std::string& pendo,
                                              std::string& error) {
    VifSpan span("ClearVifFromPortOtherThan",
                 {{kSpanTagLspId, lp}, {kSpanTagTzId, tz}, {kSpanTagVif, vif}, {kSpanTagPendoPath, pendo}},
                 &error);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put(
            "[PortOp] HandlerThread::DoMpVifAttachRpc about to clear vif [%s] from prior attached "
            "port",
            vif.c_str());
    std::string dvsId;
    std::string clearError;
    if (ClearVif(tz, dvsId, "", lp, vif, true, "", clearError) == -1) {
        error = clearError;
        return true;
    }
    return false;
}

// Creates the dvport for an attached or pre-created port. As in ClearVifFromPortOtherThan, true
// means failure. Callers clear the VIF from other ports first and hold PortOperationLock.
bool HandlerThread::CreateLocalDvPort(uint64_t startUsec, const PortAttached& attached,
                                      const std::string& pendo, std::string& error) {
    VifSpan span("CreateLocalDvPort", {{kSpanTagPendoPath, pendo}}, &error);
    std::string createError;
    // 0 for a kernel NIC, recognised by its fixed pendo path, and 1 for any other.
    const int block = pendo == kKernelNicPendo ? 0 : 1;
    if (!Slots().createPort) createError = kPortOpsMissing;
    if (CallSlot(Slots().createPort, "PortOpsManager::CreatePort", -1, attached, pendo, block, createError) <
        0) {
        ULVO_ERROR("42001").put("[%s] createPort(uuid=%s, zone=%s) failed: %s\n", "CreateLocalDvPort",
                                attached.lpUuid.c_str(), attached.tzUuid.c_str(), createError.c_str());
        error = createError;
        return true;
    }
    // The time is in milliseconds: 2500000 microseconds since startUsec are logged as 2500.
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] created dvport [%s] on zone [%s] attached to vif [%s] in time :%llu\n",
             "CreateLocalDvPort", attached.lpUuid.c_str(), attached.tzUuid.c_str(), attached.vifUuid.c_str(),
             static_cast<unsigned long long>((GetTimeOfDayUsec() - startUsec) / 1000));
    // The span was opened with the pendo path alone; the ids are added once the port exists.
    VifSpan::Tag(
        {{kSpanTagLspId, attached.lpUuid}, {kSpanTagTzId, attached.tzUuid}, {kSpanTagVif, attached.vifUuid}});
    return false;
}

// Settles the record HandlePriorAttachedPort left for this VIF and path. Called at the end of
// DoVifDetach with PortOperationLock held; without a record there is nothing to do.
void HandlerThread::CleanUpPriorAttachedPort(const std::string& opId, const std::string& vif,
                                             const std::string& ls, const std::string& pendo) {
    VifSpan span("CleanUpPriorAttachedPort",
                 {{kSpanTagOpId, opId}, {kSpanTagVif, vif}, {kSpanTagLsId, ls}, {kSpanTagPendoPath, pendo}});
    const std::string key = vif + ":" + pendo;
    std::string priorLs, movedTo, priorTz, priorLp;
    if (!trevdHandler.GetPriorAttachedPort(key, priorLs, movedTo, priorTz, priorLp)) return;
    // Detaching from the switch the VIF moved to means the move is being undone, so the manager is
    // asked to attach the prior port again. After a move from A to B, a detach from B does this,
    // while a detach from A merely drops the record.
    if (ls == movedTo) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] prior vm operation rollack, reset attach the prior port to the vnic...\n",
                 "CleanUpPriorAttachedPort");
        // Not awaited, as in HandlePriorAttachedPort: the lock is held here.
        PortAttached reply;
        AddVnic(opId, vif, priorLs, priorLp, pendo, *this, false, reply);
        ULVO_LOG(LOG_LEVEL_INFO).put("[PortOp] Inside cleanup prior port, about to clear vif");
        std::string dvsId;
        std::string error;
        ClearVif(priorTz, dvsId, priorLp, "", vif, false, priorLs, error);
    }
    // Erased in both cases, so a record serves one detach and cannot affect a later move of the
    // same VIF.
    trevdHandler.ErasePriorAttachedPort(key);
}

// Creates a migrating VM's dvport ahead of the attach, without calling the manager. An empty pendo
// path is first looked up by VM id, through the cache or the helper. Returns true on failure, with
// the reason in req->error.
bool HandlerThread::PreCreateDvPort(TrevdHandler& owner, const VifRequestPtr& req) {
    (void)owner;
    const uint64_t start = GetTimeOfDayUsec();
    PortAttached attached;
    CopyVifRequestToPortAttached(*req, attached);
    std::string pendo = req->pendo;
    // The VM id is the part of the attachment id before the colon: "vm1:4000" gives "vm1". Without
    // a colon the path stays empty and the port is created without it.
    if (pendo.empty() && req->portConfig) {
        const std::string& attachment = req->portConfig->attachmentId;
        const auto colon = attachment.find(':');
        // The VM's id is written into "getPendoPathOfVm(...)": one holding a helper separator
        // would change the command, so its path is not asked for.
        if (colon != std::string::npos && HasHelperSeparator(attachment.substr(0, colon))) {
            ULVO_LOG(LOG_LEVEL_ERROR)
                .put(
                    "[%s] Invalid character in the VM id of attachment [%s]; its pendo path is not asked for",
                    "PreCreateDvPort", attachment.c_str());
        } else if (colon != std::string::npos) {
            const std::string vmId = attachment.substr(0, colon);
            auto& cache = PendoCache();
            bool cached = false;
            {
                // Held just for the lookup and released before the helper is asked, so a slow
                // answer does not block other threads. Two threads may then both ask about one VM,
                // and the later answer is the one kept.
                ZEMA_SYNCHRONIZE(cache.lock);
                auto it = cache.paths.find(vmId);
                if (it != cache.paths.end()) {
                    pendo = it->second;
                    cached = true;
                }
            }
            if (!cached) {
                std::string reply;
                LumoHandler* lumo = LumoHandler::GetInstance();
                // With no LumoHandler the reply stays empty, fails the prefix test below, and
                // nothing is cached, so the next port of this VM asks again.
                if (lumo != nullptr) lumo->InvokeCommand("getPendoPathOfVm(" + vmId + ")", "ok", reply);
                ULVO_LOG(LOG_LEVEL_DEBUG)
                    .put("getPendoPathOfVm(%s) reply: [%s]", vmId.c_str(), reply.c_str());
                // A reply of "ok|/a/b" gives the path "/a/b". Any other reply, including one
                // shorter than the prefix, leaves the path empty.
                if (reply.compare(0, 3, "ok|") == 0) {
                    pendo = reply.substr(3);
                    ZEMA_SYNCHRONIZE(cache.lock);
                    cache.paths[vmId] = pendo;
                    ULVO_LOG(LOG_LEVEL_INFO).put("getPendoPathOfVm(%s): [%s]", vmId.c_str(), pendo.c_str());
                }
            }
            // Both copies need the path: attached was filled from the request before the path was
            // known.
            req->pendo = pendo;
            attached.pendoPath = pendo;
        }
    }
    // Taken after the path query, so that other port operations do not wait for the helper.
    ZEMA_SYNCHRONIZE(PortOperationLock());
    // The VIF has to be off its other ports before the new one is created with it; a failure here
    // ends the pre-creation.
    if (ClearVifFromPortOtherThan(req->lp, req->tz, req->vif, pendo, req->error)) return true;
    return CreateLocalDvPort(start, attached, pendo, req->error);
}

}  // namespace zem::zema
