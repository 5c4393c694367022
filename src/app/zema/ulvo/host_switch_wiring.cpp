#include "app/zema/ulvo/host_switch_wiring.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "app/zema/common/options.h"
#include "app/zema/common/thread.h"
#include "app/zema/common/util.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_daemon_link.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ops_helper.h"
#include "app/zema/ulvo/ops_manager.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"

namespace zem::zema {

namespace {

using Korvel::ZemaApp;

// The helper link and the handler pool as the port operations see them.
class LumoOpsHelper : public IOpsHelper {
  public:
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
        return lumo->InvokeRPC(functionId, data, length, reply) == 0 ? 0 : -1;
    }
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

LumoOpsHelper& OpsHelperOfAgent() {
    static LumoOpsHelper helper;
    return helper;
}

// The VIF requests waiting for the management plane's answer, by operation id. The map's mutex
// is a leaf; an answer is written under the waiting handler's own lock.
struct PendingAnswer {
    Thread* waiter = nullptr;
    PortAttached reply;
    bool done = false;
};

std::mutex& PendingMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::shared_ptr<PendingAnswer>>& Pending() {
    static std::map<std::string, std::shared_ptr<PendingAnswer>> pending;
    return pending;
}

void DropPending(const std::string& opId, const std::shared_ptr<PendingAnswer>& entry) {
    std::lock_guard<std::mutex> lock(PendingMutex());
    auto it = Pending().find(opId);
    if (it != Pending().end() && it->second == entry) Pending().erase(it);
}

// Sends an attach or detach and, when asked to, waits for its answer within the VIF operation
// time-out. `reply` keeps what it held when nothing is waited for.
void VnicCall(bool attach, const std::string& opId, const std::string& vif, const std::string& ls,
              const std::string& lp, const std::string& pendo, Thread& waiter, bool wait,
              PortAttached& reply) {
    reply.opId = opId;
    ZemaApp* app = ZemaApp::GetInstance();
    std::string hostId;
    GetHostId(hostId);
    std::shared_ptr<PendingAnswer> entry;
    if (wait) {
        entry = std::make_shared<PendingAnswer>();
        entry->waiter = &waiter;
        std::lock_guard<std::mutex> lock(PendingMutex());
        Pending()[opId] = entry;
    }
    const auto start = std::chrono::steady_clock::now();
    std::string messageId;
    if (app == nullptr || !app->SendVIFAttachmentInfo(attach, opId, vif, ls, lp, hostId, pendo, &messageId)) {
        if (entry) DropPending(opId, entry);
        reply.error = kMpSendError;
        return;
    }
    if (!entry) return;
    const auto deadline = start + std::chrono::seconds(std::max(1, GetZemaOptions().vifOperationTimeout));
    // A handler thread holds its own lock while it carries out a request; its Wait releases it
    // for the receive path's hand-over.
    const bool held = waiter.HeldByCaller();
    if (!held) waiter.Lock();
    while (!entry->done) {
        const auto left =
            std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        waiter.Wait(static_cast<int>(left.count()));
    }
    const bool answered = entry->done;
    if (answered) reply = entry->reply;
    if (!held) waiter.Unlock();
    DropPending(opId, entry);
    if (!answered) {
        ULVO_ERROR("42003").put("[%s] no answer from MP for opId [%s] vif [%s]",
                                attach ? "AddVnic" : "RemoveVnic", opId.c_str(), vif.c_str());
        reply.opId = opId;
        reply.error = kMpTimeoutError;
    }
}

int NoPortOps(std::string* error) {
    if (error != nullptr) *error = kPortOpsMissing;
    return -1;
}

void FillPortOperationSlots(UlvoSlots& s) {
    s.clearSecurityExtraConfigs = [](const std::string& dvsId, const std::string& portKey) {
        PortOpsManager* p = PortOpsManager::Instance();
        if (p == nullptr) return NoPortOps(nullptr);
        p->ClearSecurityExtraConfigs(dvsId, portKey);
        return 0;
    };
    s.getPortConnectionId = [](const std::string& dvsId, const std::string& portKey, std::string& vifId) {
        PortOpsManager* p = PortOpsManager::Instance();
        if (p == nullptr) return NoPortOps(nullptr);
        std::string error;
        return p->GetPortConnectionId(dvsId, portKey, vifId, error);
    };
    s.setPortExtraConfig = [](const std::string& dvsId, const std::string& portKey, const std::string& key,
                              const std::string& value, std::string& error) {
        PortOpsManager* p = PortOpsManager::Instance();
        return p != nullptr ? p->SetPortExtraConfig(dvsId, portKey, key, value, error) : NoPortOps(&error);
    };
    s.getPortExtraConfig = [](const std::string& portKey, const std::string& dvsId, const std::string& key,
                              std::string& value, std::string& error) {
        PortOpsManager* p = PortOpsManager::Instance();
        if (p == nullptr) return NoPortOps(&error);
        p->GetPortExtraConfig(portKey, dvsId, key, value, error);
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
        std::vector<std::pair<int32_t, int32_t>> ranges;
        for (const VlanRange& r : attached.vlanRanges)
            ranges.emplace_back(static_cast<int32_t>(r.first), static_cast<int32_t>(r.last));
        std::string dvsType;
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
    s.addVifToSiteConfigFetchList = [](const std::string& vif, const std::shared_ptr<VifRequest>& request) {
        if (PortOpsManager* p = PortOpsManager::Instance()) p->AddVifToSiteConfigFetchList(vif, request);
    };
    s.removeVifFromSiteConfigFetchList = [](const std::string& vif) {
        if (PortOpsManager* p = PortOpsManager::Instance()) p->RemoveVifFromSiteConfigFetchList(vif);
    };
    s.deleteHostSwitchAttribute = [](const std::string& dvsId) {
        if (ConfigOpsManager* c = ConfigOpsManager::Instance()) c->DeleteHostSwitchAttribute(dvsId);
    };
}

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
    s.mpUpdateVnicAttachment = [](const std::string& opId, const std::string& vif, const std::string& ls,
                                  const std::string& lp, Thread&,
                                  const std::map<std::string, std::string>& siteConfig, std::string& error) {
        ZemaApp* app = ZemaApp::GetInstance();
        std::string hostId;
        GetHostId(hostId);
        std::string messageId;
        if (app == nullptr ||
            !app->SendVIFAttachmentUpdate(opId, vif, ls, lp, hostId, siteConfig, &messageId))
            error = kMpSendError;
    };
    s.sendVifRestoreResponse = [](const std::string& opId, const std::string& vif, const std::string& ls,
                                  const std::string& lp, const std::string& pendo, const std::string& hostId,
                                  const std::string& replyRef) {
        if (ZemaApp* app = ZemaApp::GetInstance())
            app->SendVIFRestoreResponse(opId, vif, ls, lp, pendo, hostId, replyRef);
    };
}

// Step 4 of the start: the operation managers and the switch library (-1 fails the attempt).
int OpenSwitchLibrary() {
    OpsManager::Init();
    return OpsManager::OpenSwitchLibrary() == -1 ? -1 : 0;
}

// The helper's start, then the two fills that ask it.
int StartHelperLink(const std::string&, const std::string&) {
    if (SetUpLumoHandler() != 0) return -1;
    if (PortOpsManager* p = PortOpsManager::Instance()) {
        p->InitTzToDvsCache();
        p->InitSiteConfigFetchList();
    }
    return 0;
}

void ReleaseAttempt() {
    if (OpsManager::Instance() == nullptr) return;
    OpsManager::CloseSwitchLibrary();
    OpsManager::DeleteInstances();
}

void TerminateHelper() {
    TerminateLumoHandler();
    CleanUpLumoHandler();
}

}  // namespace

PortAttached ToUlvoPortAttached(const Korvel::PortAttached& answer) {
    PortAttached out;
    out.attachmentId = answer.dvPortInfo;
    out.extraConfig = answer.extraConfigs;
    out.initState = answer.initState;
    out.vlanId = answer.vlanId;
    for (const auto& [first, last] : answer.vlanRanges) {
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

VifRequestPtr ToVifRequest(const Korvel::VifRequestInfo& info) {
    auto request = std::make_shared<VifRequest>();
    request->op = info.kind == Korvel::VifRequestInfo::kRestore ? kVifMpRestore : kVifMpDetachPort;
    request->opId = info.opId;
    request->vif = info.vifId;
    request->ls = info.lsId;
    request->pendo = info.vmConfigPath;
    request->lp = info.lpId;
    request->tz = info.tzId;
    request->replyRef = info.restoreText;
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

bool DeliverVifAnswer(const std::string& opId, Korvel::MpRpcObj* result) {
    std::unique_ptr<Korvel::MpRpcObj> owned(result);
    auto* answer = dynamic_cast<Korvel::PortAttached*>(owned.get());
    std::shared_ptr<PendingAnswer> entry;
    {
        std::lock_guard<std::mutex> lock(PendingMutex());
        auto it = Pending().find(opId);
        if (answer != nullptr && it != Pending().end()) {
            entry = it->second;
            Pending().erase(it);
        }
    }
    if (!entry) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] no VIF request waits for opId [%s]", "DeliverVifAnswer", opId.c_str());
        return false;
    }
    Thread::ScopedLock lock(*entry->waiter);
    entry->reply = ToUlvoPortAttached(*answer);
    entry->done = true;
    entry->waiter->Signal();
    return true;
}

void InstallHostSwitchWiring() {
    Korvel::ZemaAppSlots& app = Korvel::AppSlots();
    app.openSwitchLibrary = OpenSwitchLibrary;
    app.releaseAttempt = ReleaseAttempt;
    app.startHelperLink = StartHelperLink;
    app.invokeHelperCommand = [](const std::string& command, std::string& reply) {
        return OpsHelperOfAgent().InvokeCommand(command, std::string(), reply);
    };
    app.addVifRequest = [](const Korvel::VifRequestInfo& info) {
        TrevdHandler::GetInstance().AddVifRequest(ToVifRequest(info));
    };
    app.setResultToPendingRpc = [](const std::string& id, Korvel::MpRpcObj* result) {
        DeliverVifAnswer(id, result);
    };
    FillHostDaemonLinkSlots(app);
    app.terminateLumoPy = TerminateHelper;
    SetOpsHelper(&OpsHelperOfAgent());
    FillPortOperationSlots(Slots());
    FillManagerSlots(Slots());
}

}  // namespace zem::zema
