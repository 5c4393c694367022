// The host-daemon link's calls into components that other parts of the agent build: the health
// record (ZemaHealth), the VIF calls of the manager (ZemManager, ZemaApp), host configuration
// and the port operations (PortOpsManager, ConfigOpsManager). Each is one named slot of
// UlvoSlots(); the owner of that component fills it at start-up. An empty slot logs once that
// its component is missing and answers failure (the value each line names), so a request that
// needs it fails with a clear text instead of pretending to succeed.
//
// Threads: slots are filled before the TrevdHandler thread starts and only read afterwards;
// each is called on the thread of the flow that needs it (handler, resync, reading thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/zema/core/slot_call.h"
#include "app/zema/ulvo/port_attached.h"
#include "app/zema/ulvo/trevd_request.h"

namespace zem::zema {

class Thread;
class VifRequest;

struct UlvoSlots {
    // ZemaHealth. Missing: nothing happens; the readiness and connection reads answer false.
    std::function<void()> opaqueSocketConnected;
    std::function<void()> opaqueSocketDisconnected;
    std::function<void()> setZemaLumoReady;
    std::function<void()> setZemaLumoNotReady;
    std::function<bool()> isZemaLumoReady;
    std::function<void()> setZemaStatusDown;
    std::function<bool()> isVekConnected;
    std::function<std::map<std::string, std::string>()> getDvsNameKavoMacs;

    // Host configuration. Missing: failover and uplink update fail; nothing is deferred and no
    // switch counts as offloaded.
    std::function<bool(const std::string& dvsId, const std::string& failedSnId,
                       const std::string& newActiveSnId, const std::string& extra, const std::string& opId,
                       std::string& error)>
        processFailOverEvent;
    std::function<bool(const std::string& text, const std::string& opId)> processUplinkUpdateEvent;
    std::function<bool(const TrevdRequest& request)> shouldDeferVifOperation;
    std::function<bool(const std::string& dvsId)> isSwitchOffloadedToDpu;

    // ZemManager and ZemaApp. Missing: the calls fill `error` with the send-failure text.
    std::function<bool()> isInMaintenanceMode;
    using VnicCall = std::function<void(
        const std::string& opId, const std::string& vif, const std::string& ls, const std::string& lp,
        const std::string& pendo, Thread& waiter, bool wait, PortAttached& reply)>;
    VnicCall mpAddVnicAttachment;
    VnicCall mpRemoveVnicAttachment;
    std::function<void(const std::string& opId, const std::string& vif, const std::string& ls,
                       const std::string& lp, Thread& waiter,
                       const std::map<std::string, std::string>& siteConfig, std::string& error)>
        mpUpdateVnicAttachment;
    std::function<void(const std::string& opId, const std::string& vif, const std::string& ls,
                       const std::string& lp, const std::string& pendo, const std::string& hostId,
                       const std::string& replyRef)>
        sendVifRestoreResponse;

    // PortOpsManager. Missing: -1 with the error text "port operations are not available".
    std::function<int(const std::string& dvsId, const std::string& portKey)> clearSecurityExtraConfigs;
    std::function<int(const std::string& dvsId, const std::string& portKey, std::string& vifId)>
        getPortConnectionId;
    std::function<int(const std::string& dvsId, const std::string& portKey, const std::string& key,
                      const std::string& value, std::string& error)>
        setPortExtraConfig;
    std::function<int(const std::string& portKey, const std::string& dvsId, const std::string& key,
                      std::string& value, std::string& error)>
        getPortExtraConfig;
    std::function<int(const std::string& dvsId, const std::string& portKey, const std::string& key)>
        clearPortExtraConfig;
    std::function<int(const std::string& vif, const std::string& ls, const std::string& flag,
                      std::string& pendo, std::string& dvsId, std::string& portKey)>
        findPortByVifUuid;
    std::function<std::string(const std::string& tz)> getDvsIdForTz;
    std::function<int(const std::string& dvsId, const std::string& portKey, const std::string& key,
                      const std::string& rpcOp, const std::string& rpcDone)>
        updateDvportRpcOp;
    std::function<int(const std::string& tz, std::string& dvsId, const std::string& lp,
                      const std::string& portToLeave, const std::string& vif, bool searchAll,
                      const std::string& ls, std::string& error)>
        clearVifFromPort;
    std::function<int(const std::string& tz, const std::string& lp, const std::string& pendo,
                      std::string& error)>
        updatePendoPath;
    // Creates the local port of `attached` (lpUuid, lsUuid, tzUuid, vifUuid, the configuration).
    std::function<int(const PortAttached& attached, const std::string& pendo, int block, std::string& error)>
        createPort;
    std::function<int(const std::string& vif, const std::string& ls, const std::string& pendo,
                      const std::string& tz, std::string& dvsId, std::string& priorPortKey)>
        findPortToFetchVmTags;
    std::function<int(const std::string& tz, const std::string& portKey, std::string& error)> deletePort;
    std::function<void(const std::string& vif, const std::shared_ptr<VifRequest>& request)>
        addVifToSiteConfigFetchList;
    std::function<void(const std::string& vif)> removeVifFromSiteConfigFetchList;

    // ConfigOpsManager: drops a switch's ECMP entry. Missing: nothing.
    std::function<void(const std::string& dvsId)> deleteHostSwitchAttribute;
};

UlvoSlots& Slots();

inline constexpr const char* kPortOpsMissing = "port operations are not available";

// Calls a slot, or logs once and answers `missing` when it is empty (core/slot_call.h).
using zem::Korvel::CallSlot;

}  // namespace zem::zema
