#include "app/zema/core/zem_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_app.h"
#include "framework/logger.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/rix/trace_level.h"
#include "platform/rix/workflow_util.h"

namespace zem::Korvel {

namespace sw = tarvex::zem::switching;
using rix::WorkflowUtil;

namespace {

constexpr const char* kComp = "zema";

std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
}
ZemManager*& Instance() {
    static ZemManager* instance = nullptr;
    return instance;
}
// Advanced under the manager's lock; process-wide, so ids stay unique across instances.
uint32_t& MessageIdCounter() {
    static uint32_t counter = 0;
    return counter;
}

// The texts of one kind of synchronous call.
struct CallTexts {
    const char* name;
    // "SmartNIC" or "ZEM".
    const char* plane;
    // The time-out line's last word ("timeout", or the VIF calls' "timout").
    const char* timeoutWord;
    // What follows "reply" in the waiting line.
    const char* waitingTail;
};

// The waiters whose waits are stopped (StopWaitsOf); process-wide, as the waiters outlive a
// manager instance. A leaf lock, taken under an entry's lock by the waiting caller.
struct StoppedWaiters {
    std::mutex mutex;
    std::set<const zema::Thread*> waiters;
};
StoppedWaiters& Stopped() {
    static StoppedWaiters stopped;
    return stopped;
}
bool WaitsStopped(const zema::Thread* waiter) {
    if (waiter == nullptr) return false;
    StoppedWaiters& stopped = Stopped();
    std::lock_guard<std::mutex> lock(stopped.mutex);
    return stopped.waiters.count(waiter) != 0;
}

// A wait looks at the shutdown flag this often.
constexpr std::chrono::seconds kWaitSlice{1};

void SpanError(const std::string& text) {
    WorkflowUtil::SetCurSpanTag(zema::kSpanTagErrorMsg, text);
    WorkflowUtil::SetCurSpanTag(zema::kSpanTagError, "true");
}

}  // namespace

// One pending call: its waiter (not owned, only compared), and the answer once it came. The
// entry's own lock guards the answer; the caller holds it only to look and while it sleeps on
// `changed` (which releases it), so a hand-over never waits for a caller's send.
struct ZemManager::PendingEntry {
    explicit PendingEntry(zema::Thread* w) : waiter(w) {}
    zema::Thread* const waiter;
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<MpRpcObj> result;
};

ZemManagerSlots& ManagerSlots() {
    static ZemManagerSlots slots;
    return slots;
}

void ZemManager::CreateInstance() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (Instance() == nullptr) Instance() = new ZemManager();
}

ZemManager* ZemManager::GetInstance() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return Instance();
}

void ZemManager::DeleteInstance() {
    ZemManager* instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(InstanceMutex());
        std::swap(instance, Instance());
    }
    delete instance;
}

void ZemManager::ResetMessageIdCounter() {
    ZemManager* manager = GetInstance();
    if (manager == nullptr) {
        MessageIdCounter() = 0;
        return;
    }
    ZEMA_SYNCHRONIZE(*manager);
    MessageIdCounter() = 0;
}

ZemManager::ZemManager() = default;
ZemManager::~ZemManager() = default;

int64_t ZemManager::Now() const {
    return clock_ ? clock_() : static_cast<int64_t>(time(nullptr));
}

std::string ZemManager::GenerateMsgId(const std::string& prefix, zema::Thread* waiter, bool addPending) {
    ZEMA_SYNCHRONIZE(*this);
    const uint32_t value = ++MessageIdCounter();
    std::string id = prefix + "-" + std::to_string(value);
    if (addPending) pendingRpcs[id] = std::make_shared<PendingEntry>(waiter);
    return id;
}

void ZemManager::SetResultToPendingRPC(const std::string& msgId, MpRpcObj* result) {
    const char* self = "SetResultToPendingRPC";
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] got reply for pending RPC [%s]\n", self, msgId.c_str());
    std::unique_ptr<MpRpcObj> owned(result);
    std::shared_ptr<PendingEntry> entry;
    {
        ZEMA_SYNCHRONIZE(*this);
        auto it = pendingRpcs.find(msgId);
        if (it == pendingRpcs.end()) {
            ZEM_LOG(LOG_LEVEL_WARNING, kComp)
                .put("[%s] pending RPC for [%s] not found\n", self, msgId.c_str());
            return;
        }
        entry = it->second;
    }
    // The entry's lock is never held across a send or a wait: the answer is stored at once,
    // and a caller still sending finds it when its wait begins.
    std::unique_ptr<MpRpcObj> replaced;
    {
        std::lock_guard<std::mutex> lock(entry->mutex);
        replaced = std::move(entry->result);
        entry->result = std::move(owned);
    }
    entry->changed.notify_all();
    if (entry->waiter != nullptr) {
        ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
            .put("[%s] notify the thread waiting for RPC [%s]\n", self, msgId.c_str());
    }
}

MpRpcObj* ZemManager::GetResultOfPendingRPC(const std::string& msgId) {
    ZEMA_SYNCHRONIZE(*this);
    auto it = pendingRpcs.find(msgId);
    if (it == pendingRpcs.end()) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41540")
            .put("[%s] pending RPC for [%s] not found\n", "GetResultOfPendingRPC", msgId.c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(it->second->mutex);
    return it->second->result.get();
}

std::unique_ptr<MpRpcObj> ZemManager::TakeResult(const std::string& msgId) {
    std::shared_ptr<PendingEntry> entry;
    {
        ZEMA_SYNCHRONIZE(*this);
        auto it = pendingRpcs.find(msgId);
        if (it == pendingRpcs.end()) return nullptr;
        entry = it->second;
    }
    std::lock_guard<std::mutex> lock(entry->mutex);
    return std::move(entry->result);
}

int ZemManager::WaitForResult(const std::string& msgId, int seconds) {
    std::shared_ptr<PendingEntry> entry;
    {
        ZEMA_SYNCHRONIZE(*this);
        auto it = pendingRpcs.find(msgId);
        if (it == pendingRpcs.end()) return 0;
        entry = it->second;
    }
    using Steady = std::chrono::steady_clock;
    const Steady::time_point until = Steady::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(entry->mutex);
    for (;;) {
        if (entry->result) return 1;
        if (WaitsStopped(entry->waiter) || Util::IsShuttingDown()) return -1;
        const Steady::time_point now = Steady::now();
        if (now >= until) return 0;
        entry->changed.wait_until(lock, std::min(until, now + kWaitSlice));
    }
}

void ZemManager::StopWaitsOf(const zema::Thread* waiter) {
    if (waiter == nullptr) return;
    {
        StoppedWaiters& stopped = Stopped();
        std::lock_guard<std::mutex> lock(stopped.mutex);
        stopped.waiters.insert(waiter);
    }
    ZemManager* manager = GetInstance();
    if (manager == nullptr) return;
    std::vector<std::shared_ptr<PendingEntry>> entries;
    {
        ZEMA_SYNCHRONIZE(*manager);
        for (const auto& [id, entry] : manager->pendingRpcs) {
            if (entry->waiter == waiter) entries.push_back(entry);
        }
    }
    // Under each entry's lock, so that a caller between its look and its sleep cannot miss it.
    for (const auto& entry : entries) {
        { std::lock_guard<std::mutex> lock(entry->mutex); }
        entry->changed.notify_all();
    }
}

void ZemManager::AllowWaitsOf(const zema::Thread* waiter) {
    StoppedWaiters& stopped = Stopped();
    std::lock_guard<std::mutex> lock(stopped.mutex);
    stopped.waiters.erase(waiter);
}

void ZemManager::RemovePendingRPC(const std::string& msgId) {
    std::shared_ptr<PendingEntry> entry;
    {
        ZEMA_SYNCHRONIZE(*this);
        auto it = pendingRpcs.find(msgId);
        if (it == pendingRpcs.end()) return;
        entry = std::move(it->second);
        pendingRpcs.erase(it);
    }
    // A hand-over that found the entry before holds its own reference and never touches the
    // waiter, so nothing is left to wait for.
    std::lock_guard<std::mutex> lock(entry->mutex);
    entry->result.reset();
}

size_t ZemManager::PendingCount() {
    ZEMA_SYNCHRONIZE(*this);
    return pendingRpcs.size();
}

void ZemManager::SetMaintenanceMode(bool on) {
    ZEMA_SYNCHRONIZE(*this);
    inMaintenanceMode = on;
}

bool ZemManager::IsInMaintenanceMode() {
    ZEMA_SYNCHRONIZE(*this);
    return inMaintenanceMode;
}

namespace {

// The outcome of a synchronous call. kStopped: the wait was ended by the stop of the caller or
// of the agent before an answer came (no time-out).
enum class CallOutcome { kAnswered, kSendFailed, kTimedOut, kNotWaited, kStopped };

// Waits up to the seconds given for the entry's answer: 1 there, 0 time-out, -1 the wait was
// stopped (ZemManager::StopWaitsOf) or the agent is shutting down.
using WaitFn = std::function<int(int)>;

// Runs one call whose entry is pending under `id`: sends, checks the time the send took, and (when
// `wait`) sleeps until a result that `accept` takes arrives, the time runs out or the wait is
// stopped. A result of another kind is not an answer: the wait goes on for the time left. The
// entry stays; the caller removes it.
CallOutcome Exchange(const CallTexts& t, const std::string& id, zema::Thread* waiter, bool wait,
                     const std::function<bool(std::string&)>& send,
                     const std::function<int32_t()>& timeoutOption,
                     const std::function<bool(MpRpcObj&)>& accept, const std::function<int64_t()>& now,
                     const std::function<std::unique_ptr<MpRpcObj>()>& take, const WaitFn& waitFor,
                     std::string& messageId) {
    const int64_t start = now();
    const bool sent = send(messageId);
    const int64_t elapsed = now() - start;
    const int32_t timeout = timeoutOption();
    if (!sent || elapsed >= timeout) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41541")
            .put("[%s] RPC call [%s] to %s management plane failed in sending.\n", t.name, id.c_str(),
                 t.plane);
        return CallOutcome::kSendFailed;
    }
    if (!wait || waiter == nullptr) return CallOutcome::kNotWaited;
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s] waiting for ZEM RPC call [%s] (msgId=%s) reply%s", t.name, id.c_str(), messageId.c_str(),
             t.waitingTail);
    const int64_t deadline = start + timeout;
    bool answered = false;
    bool stopped = false;
    for (;;) {
        if (std::unique_ptr<MpRpcObj> result = take()) {
            if (accept(*result)) {
                answered = true;
                break;
            }
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .put("[%s] RPC call [%s]: the answer is of another kind, ignored\n", t.name, id.c_str());
        }
        const int64_t left = deadline - now();
        if (left < 1) break;
        const int end = waitFor(static_cast<int>(left));
        if (end < 0) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] RPC call [%s]: the wait for the reply ends, the caller is stopping\n", t.name,
                     id.c_str());
            stopped = true;
            break;
        }
        if (end == 0) {
            // The time is up; an answer stored at the last moment still counts.
            if (std::unique_ptr<MpRpcObj> result = take(); result && accept(*result)) answered = true;
            break;
        }
    }
    if (!answered && stopped) return CallOutcome::kStopped;
    if (!answered) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41542")
            .put("[%s] RPC call [%s] to %s management plane %s\n", t.name, id.c_str(), t.plane,
                 t.timeoutWord);
        return CallOutcome::kTimedOut;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] RPC call [%s] to %s management plane completed in [%ld] sec\n", t.name, id.c_str(),
             t.plane, static_cast<long>(now() - start));
    return CallOutcome::kAnswered;
}

}  // namespace

void ZemManager::SN_RelayHostConfigMsg(zema::Thread* waiter, sw::HostConfigMsg& msg,
                                       const std::string& smartNic) {
    static const CallTexts t{"SN_RelayHostConfigMsg", "SmartNIC", "timeout", " ...\n"};
    const std::string id = GenerateMsgId(msg.msg_id(), waiter, true);
    msg.set_msg_id(id);
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] RPC call [%s] to SmartNIC management plane ...\n", t.name, id.c_str());
    std::string messageId;
    const CallOutcome outcome = Exchange(
        t, id, waiter, true,
        [&](std::string& mid) {
            return CallSlot(ManagerSlots().sendHostConfigMsgToSN, "ZemaApp::SendHostConfigMsgToSN", false,
                            msg, smartNic, mid);
        },
        [] { return zema::GetZemaOptions().snicHostConfigReplyTimeout; },
        [&](MpRpcObj& result) {
            auto* reply = dynamic_cast<HostConfigMsgRpcObj*>(&result);
            if (reply == nullptr) return false;
            msg = reply->msg;
            return true;
        },
        [this] { return Now(); }, [&] { return TakeResult(id); },
        [&](int seconds) { return WaitForResult(id, seconds); }, messageId);
    if (outcome == CallOutcome::kSendFailed) msg.set_error_message(kSnHostConfigSendFailed);
    // Without a thread to wait on there is no answer either; nor when the stop ended the wait.
    if (outcome == CallOutcome::kTimedOut || outcome == CallOutcome::kNotWaited ||
        outcome == CallOutcome::kStopped)
        msg.set_error_message(kRpcTimeoutText);
    RemovePendingRPC(id);
}

namespace {

// The two VTEP relays differ only in their message types, send slot and name.
template <typename Request, typename Result, typename ResultObj>
void RelayVtep(ZemManager& manager, const char* name, zema::Thread* waiter, Request request, Result& result,
               const std::string& smartNic,
               const std::function<bool(const Request&, const std::string&)>& sendSlot, const char* slotName,
               const std::function<int64_t()>& now,
               const std::function<std::unique_ptr<MpRpcObj>(const std::string&)>& take,
               const std::function<int(const std::string&, int)>& waitFor) {
    const CallTexts t{name, "SmartNIC", "timeout", " ...\n"};
    const std::string id = manager.GenerateMsgId(request.msg_id(), waiter, true);
    request.set_msg_id(id);
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] RPC call [%s] to SmartNIC management plane ...\n", name, id.c_str());
    std::string messageId;
    const CallOutcome outcome = Exchange(
        t, id, waiter, true,
        [&](std::string&) { return CallSlot(sendSlot, slotName, false, request, smartNic); },
        [] { return zema::GetZemaOptions().snicVtepOperationsRpcTimeout; },
        [&](MpRpcObj& obj) {
            auto* reply = dynamic_cast<ResultObj*>(&obj);
            if (reply == nullptr) return false;
            result = reply->msg;
            return true;
        },
        now, [&] { return take(id); }, [&](int seconds) { return waitFor(id, seconds); }, messageId);
    if (outcome != CallOutcome::kAnswered) {
        result.set_result_message(outcome == CallOutcome::kSendFailed ? kSnVtepSendFailed : kRpcTimeoutText);
        result.set_result_code(-1);
    }
    manager.RemovePendingRPC(id);
}

}  // namespace

void ZemManager::SN_RelayVTEPRecoveryTask(zema::Thread* waiter, sw::VTEPRecoveryRequestMsg request,
                                          sw::VTEPRecoveryResultMsg& result, const std::string& smartNic) {
    RelayVtep<sw::VTEPRecoveryRequestMsg, sw::VTEPRecoveryResultMsg, VtepRecoveryResultRpcObj>(
        *this, "SN_RelayVTEPRecoveryTask", waiter, std::move(request), result, smartNic,
        ManagerSlots().sendVTEPRecoveryRequestMsgToSN, "ZemaApp::SendVTEPRecoveryRequestMsgToSN",
        [this] { return Now(); }, [this](const std::string& id) { return TakeResult(id); },
        [this](const std::string& id, int seconds) { return WaitForResult(id, seconds); });
}

void ZemManager::SN_RelayVTEPAdminStateTask(zema::Thread* waiter, sw::VTEPAdminStateMgmtRequestMsg request,
                                            sw::VTEPAdminStateMgmtResultMsg& result,
                                            const std::string& smartNic) {
    RelayVtep<sw::VTEPAdminStateMgmtRequestMsg, sw::VTEPAdminStateMgmtResultMsg,
              VtepAdminStateMgmtResultMsgRpcObj>(
        *this, "SN_RelayVTEPAdminStateTask", waiter, std::move(request), result, smartNic,
        ManagerSlots().sendVTEPAdminStateMgmtRequestMsgToSN, "ZemaApp::SendVTEPAdminStateMgmtRequestMsgToSN",
        [this] { return Now(); }, [this](const std::string& id) { return TakeResult(id); },
        [this](const std::string& id, int seconds) { return WaitForResult(id, seconds); });
}

void ZemManager::SN_RelayVtepIpSyncMsg(const sw::VtepIPSyncMsg& msg, const std::string& smartNic) {
    const char* self = "SN_RelayVtepIpSyncMsg";
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] RPC call [%s] to SmartNIC management plane ...\n", self, msg.report_id().c_str());
    if (!CallSlot(ManagerSlots().sendVtepIpSyncMsgToSN, "ZemaApp::SendVtepIpSyncMsgToSN", false, msg,
                  smartNic)) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41542")
            .put("RPC call [%s] to SmartNIC management plane failed.\n", msg.report_id().c_str());
    }
}

bool ZemManager::MP_AddVnicAttachment(const std::string& opId, const std::string& vifId,
                                      const std::string& lsId, const std::string& portId,
                                      const std::string& pendoPath, zema::Thread* waiter, bool wait,
                                      PortAttached& result) {
    return VnicCall(true, opId, vifId, lsId, portId, pendoPath, waiter, wait, result);
}

bool ZemManager::MP_RemoveVnicAttachment(const std::string& opId, const std::string& vifId,
                                         const std::string& lsId, const std::string& portId,
                                         const std::string& pendoPath, zema::Thread* waiter, bool wait,
                                         PortAttached& result) {
    return VnicCall(false, opId, vifId, lsId, portId, pendoPath, waiter, wait, result);
}

bool ZemManager::VnicCall(bool attach, const std::string& opId, const std::string& vifId,
                          const std::string& lsId, const std::string& portId, const std::string& pendoPath,
                          zema::Thread* waiter, bool wait, PortAttached& result) {
    const CallTexts t{attach ? "MP_AddVnicAttachment" : "MP_RemoveVnicAttachment", "ZEM", "timout",
                      attach ? " ...\n" : "...\n"};
    WorkflowUtil span(std::string("ZemManager.") + t.name, rix::TRACE_LEVEL_INFO);
    WorkflowUtil::SetCurSpanTag("opId", opId);
    WorkflowUtil::SetCurSpanTag(zema::kSpanTagVif, vifId);
    WorkflowUtil::SetCurSpanTag(zema::kSpanTagLsId, lsId);
    WorkflowUtil::SetCurSpanTag("pendoPath", pendoPath);
    result.opId = opId;
    std::string hostId;
    if (!zema::GetHostId(hostId)) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag(attach ? "errorCode:VEK41529" : "errorCode:VEK41530")
            .put(attach ? "Ignored adding vnic attachment for the host is not setup for zem operation"
                        : "Ignored removing vnic attachment for the host is not setup for zem operation");
        result.error = attach ? kVifAddNoHost : kVifRemoveNoHost;
        SpanError(result.error);
        return false;
    }
    // Only a caller with a thread object can wait.
    wait = wait && waiter != nullptr;
    const std::string id = GenerateMsgId(opId, waiter, wait);
    // An attach names its port only for a port group of the host's switch, or when the periodic
    // port resync replays it; a detach always does.
    std::string sentPort = portId;
    if (attach && lsId.rfind("dvportgroup-", 0) != 0 && opId.rfind("sync-attach-", 0) != 0) sentPort.clear();
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s] RPC call [%s] to ZEM management plane ...\n", t.name, id.c_str());
    std::unique_ptr<PortAttached> answer;
    std::string messageId;
    const CallOutcome outcome = Exchange(
        t, id, waiter, wait,
        [&](std::string& mid) {
            ZemaApp* app = ZemaApp::GetInstance();
            return app != nullptr &&
                   app->SendVIFAttachmentInfo(attach, id, vifId, lsId, sentPort, hostId, pendoPath, &mid);
        },
        [] { return zema::GetZemaOptions().vifOperationTimeout; },
        [&](MpRpcObj& obj) {
            auto* reply = dynamic_cast<PortAttached*>(&obj);
            if (reply == nullptr) return false;
            answer = std::make_unique<PortAttached>(*reply);
            return true;
        },
        [this] { return Now(); }, [&] { return TakeResult(id); },
        [&](int seconds) { return WaitForResult(id, seconds); }, messageId);
    ZemaApp* app = ZemaApp::GetInstance();
    switch (outcome) {
        case CallOutcome::kSendFailed:
            result.error = attach ? kVifAddSendFailed : kVifRemoveSendFailed;
            SpanError(result.error);
            if (wait) RemovePendingRPC(id);
            return false;
        case CallOutcome::kNotWaited:
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] Skip waiting for ZEM RPC reply of [%s]: msgId=%s, VIF=%s, pendo=%s\n", t.name,
                     id.c_str(), messageId.c_str(), vifId.c_str(), pendoPath.c_str());
            if (app != nullptr) app->RemoveMsgRetryContextForOpId(id);
            return false;
        case CallOutcome::kTimedOut:
            result.error = attach ? kRpcTimeoutText : kVifRemoveTimeout;
            SpanError(result.error);
            break;
        case CallOutcome::kStopped:
            result.error = kVifCallStopped;
            break;
        case CallOutcome::kAnswered:
            // The whole answer, under the caller's operation id.
            result = *answer;
            result.opId = opId;
            break;
    }
    if (app != nullptr) app->RemoveMsgRetryContextForOpId(id);
    RemovePendingRPC(id);
    return outcome == CallOutcome::kAnswered;
}

void ZemManager::MP_UpdateVnicAttachment(const std::string& opId, const std::string& vifId,
                                         const std::string& lsId, const std::string& portId,
                                         const std::map<std::string, std::string>& siteConfig,
                                         std::string& errorText) {
    WorkflowUtil span("ZemManager.MP_UpdateVnicAttachment", rix::TRACE_LEVEL_INFO);
    WorkflowUtil::SetCurSpanTag("opId", opId);
    WorkflowUtil::SetCurSpanTag(zema::kSpanTagVif, vifId);
    WorkflowUtil::SetCurSpanTag(zema::kSpanTagLsId, lsId);
    std::string hostId;
    if (!zema::GetHostId(hostId)) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41529")
            .put("Ignored vnic update as host is not setup for zem operation");
        errorText = kVifAddNoHost;
        SpanError(errorText);
        return;
    }
    const std::string id = GenerateMsgId(opId, nullptr, false);
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("Invoking RPC call [%s] to ZEM management plane ...\n", id.c_str());
    ZemaApp* app = ZemaApp::GetInstance();
    std::string messageId;
    if (app != nullptr &&
        app->SendVIFAttachmentUpdate(id, vifId, lsId, portId, hostId, siteConfig, &messageId)) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("Successfully sent VIF update to MP. Skip waiting for RPC reply of [%s]: port=%s, VIF=%s\n",
                 id.c_str(), portId.c_str(), vifId.c_str());
        app->RemoveMsgRetryContextForOpId(id);
        return;
    }
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:VEK41541")
        .put("RPC call [%s] to ZEM management plane failed in sending.\n", id.c_str());
    errorText = kVifRemoveSendFailed;
    SpanError(errorText);
}

}  // namespace zem::Korvel
