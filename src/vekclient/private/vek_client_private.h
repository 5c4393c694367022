// zem::VekClientPrivate<Stub>: the messaging client of an application type whose traffic to the
// management plane runs over one generated RPC service (`Stub` is its nested Stub class). It
// keeps one stub per zira that the transport-node proxy announces, creates and retries them on
// timers, sends through the Master zira's stub (or a named zira's), rebuilds the stub map when
// the zira list changes and when a stream goes down, and builds the application's vertical,
// host service and RPC server at registration.
//
// Ownership: made only with boost::make_shared and held as boost::shared_ptr<VekClient>. Timer,
// stub-creation, stream-down and proxy callbacks hold weak pointers only; once the client is
// gone they log "... VekClientPrivate has been destroyed already" and do nothing.
//
// App-init: the base's handshake (AppInitMachine) is driven from here: the Master zira's stub
// stored, or the mastership moved to a zira that has one -> AppInitHandshake; a new Master in
// the zira list -> AppInitNewMaster; the Master's stream lost -> AppInitMasterStreamLost. This
// class gives the handshake its I/O: the request goes out through the vertical
// (SendAppInitRequest -> RpcMsgHandler with the sequence number, the call kept in the
// vertical), the acknowledgement and the close notice go to the application through the
// vertical. The answer comes back from the vertical's observer as CompleteAppInitHanshake.
//
// Threads: every member may be called from any thread. Timers, stub completions and stream-down
// callbacks run on the forwarding provider's threads. Lock order, outermost first:
// update_mutex_, the base's app-init lock, stub_mutex_, zira_map_mutex_; the vertical's
// seq_map_mutex_ after the app-init lock and never together with stub_mutex_ or
// zira_map_mutex_; app_mutex_ is a leaf. The handshake is entered with no lock of this class
// held but update_mutex_ (the refresh restarts it after its pass).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/unordered_set.hpp>
#include <boost/weak_ptr.hpp>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/rpc_channel_options.h"
#include "platform/rpc/server.h"
#include "platform/rpc/service_base.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/timer_options.h"
#include "rpc/client_context.h"
#include "rpc/stub_creation_status.h"
#include "rpc/stub_factory.h"
#include "vekclient/appbase/vek_client_app_specific.h"
#include "vekclient/core/stream_down.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/message/vek_log.h"
#include "vekclient/private/vek_private_app_parts.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem {

// Delays that differ between hosts but stay fixed on one: the string hash of the transport-node
// uuid text followed by the client name, modulo a range, plus 1,000 ms.
inline int64_t VekSpreadDelayMs(const std::string& tnUuid, const std::string& clientName, uint64_t range) {
    const uint64_t h = std::hash<std::string>{}(tnUuid + clientName);
    return static_cast<int64_t>(h % range) + 1000;
}
inline constexpr uint64_t kVekLongSpreadRange = 10000;
inline constexpr uint64_t kVekShortSpreadRange = 4000;
inline constexpr int32_t kVekStubFailureCountdown = 100;
inline constexpr int64_t kVekUpdateRescheduleMs = 500;
inline constexpr int64_t kVekStubCreateTimeoutMs = 60000;

template <class Stub>
class VekClientPrivate : public VekClient, public boost::enable_shared_from_this<VekClientPrivate<Stub>> {
  public:
    using Self = VekClientPrivate<Stub>;
    using GenericUnifiedMsg = tarvex::zem::messaging::GenericUnifiedMsg;
    using VoidMsg = tarvex::zem::VoidMsg;

    // The base's arguments with the transport-node proxy client's forwarding provider second
    // (not owned; must outlive the client). `tnProxy` defaults to the process-wide proxy client.
    VekClientPrivate(
        AsioZemProvider provider, AsioZemProvider* tnProxyProvider, MessageCallback messageCallback,
        const std::string& appType, const std::string& clientName, int32_t netClientFlag, uint16_t agentPort,
        ErrorCallback errorCallback,
        const boost::shared_ptr<TnProxyClientCommon>& tnProxy = TnProxyClientCommon::getInstance())
        : VekClient(std::move(provider), std::move(messageCallback), appType, clientName, netClientFlag,
                    agentPort, std::move(errorCallback)),
          forwarding_provider_(tnProxyProvider) {
        SetTnProxyClient(tnProxy);
    }

    // Stops the app-init timers (no timer reaches this client any more), cancels every pending
    // stub-creation timer; the server stops before the service and the vertical go.
    ~VekClientPrivate() override {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("VekClientPrivate [%s] Dtor", appType_.c_str());
        StopAppInit();
        ClearTimerMap();
        if (purge_timer_) purge_timer_->Cancel();
        if (update_timer_) update_timer_->Cancel();
        if (rpc_server_) rpc_server_->Stop();
    }

    // ---- Zira and stub lookups.

    // The Master zira's uuid (the smallest flagged uuid text), empty when none is known.
    std::string getMasterZiraUuid() {
        boost::shared_lock<boost::shared_mutex> lock(zira_map_mutex_);
        std::string master;
        for (const auto& [uuid, flag] : zira_master_map_) {
            if (flag) {
                master = uuid;
                break;
            }
        }
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("MasterZira uuid : %s.", master.c_str());
        return master;
    }
    bool isMasterZira(const std::string& ziraUuid) { return ziraUuid == getMasterZiraUuid(); }

    // A copy of the zira's stored stub; empty when it has none. Never inserts.
    boost::optional<Stub> getZiraStub(const std::string& ziraUuid) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] getZiraStub Zira: (%s)", appType_.c_str(), ziraUuid.c_str());
        boost::optional<Stub> stub;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            auto it = stub_map_.find(ziraUuid);
            if (it != stub_map_.end()) stub = it->second;
        }
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] getZiraStub End, Zira: (%s), exist (%s)", appType_.c_str(), ziraUuid.c_str(),
                 stub ? "true" : "false");
        return stub;
    }

    // The local transport-node uuid text; empty without a proxy client or before it is known.
    std::string getTnUuidStr() {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientPrivate getTnUuidStr", appType_.c_str());
        return tnProxyClient_ ? tnProxyClient_->getTnUuidStr() : std::string();
    }

    // ---- Send path.

    // Routes an outbound record: types 4, 10, 12 to the vertical's SendMsg, 11 to its
    // RespondMsg. -1 for a null message, any other type, or when no vertical exists.
    int SendMsgViaTnProxy(pmqClientMessage* message, const std::string& correlationId,
                          const std::string& ziraUuid) override {
        if (message == nullptr) return -1;
        const int32_t type = message->messageType;
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] SendMsgViaTnProxy: ZIRA (%s) Message (%d), corelationId (%s).", appType_.c_str(),
                 ziraUuid.c_str(), type, correlationId.c_str());
        const bool toSend = (type & ~8) == 4 || type == 10;
        if (!toSend && type != 11) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] VekClientPrivate SendMsgViaTnProxy: Unsupported message (%d), corelationId (%s).",
                     appType_.c_str(), type, correlationId.c_str());
            return -1;
        }
        boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific();
        if (!vertical) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .tag(Logger::ErrorCodeTag("VEK00103").c_str())
                .put("[%s] SendMsgViaTnProxy: no application-specific instance, message (%d) not sent",
                     appType_.c_str(), type);
            return -1;
        }
        if (toSend) {
            std::string id = correlationId;
            return vertical->SendMsg(message, id, ziraUuid);
        }
        return vertical->RespondMsg(message, correlationId);
    }

    // Hands a request to the stub of `ziraUuid` (empty: the Master zira, written back). 0 once
    // the observer belongs to the call; -1 (the observer stays the caller's) without a stub, a
    // vertical or an observer. The vertical's seq_map_mutex_ is held across the stub call; a
    // non-zero `sequence` (an app-init request) has its call kept in the vertical under it
    // before the mutex is released.
    int RpcMsgHandler(const GenericUnifiedMsg& request, std::string& ziraUuid,
                      rpc::CallObserver<GenericUnifiedMsg>* observer, uint32_t sequence) override {
        if (ziraUuid.empty()) ziraUuid = getMasterZiraUuid();
        boost::optional<Stub> stub = getZiraStub(ziraUuid);
        if (!stub) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] RpcMsgHandler for ZIRA (%s) has invalid stub", appType_.c_str(), ziraUuid.c_str());
            return -1;
        }
        boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific();
        if (!vertical || observer == nullptr) {
            VEK_MSG_LOG(LOG_LEVEL_ERROR)
                .tag(Logger::ErrorCodeTag("VEK00103").c_str())
                .put("[%s] RpcMsgHandler for ZIRA (%s): no %s, request not sent", appType_.c_str(),
                     ziraUuid.c_str(), vertical ? "call observer" : "application-specific instance");
            return -1;
        }
        vertical->SetZiraUuidInRpcCallObserver(observer, ziraUuid);
        rpc::ClientContext context;
        context.set_name(getTnUuidStr());
        boost::lock_guard<boost::mutex> seqLock(vertical->SeqMapMutex());
        auto handle = stub->RpcMsgHandler(context, request, observer);
        if (sequence != 0) vertical->AddToSeqToCallHandleMap(sequence, handle);
        return 0;
    }

    // As RpcMsgHandler for a one-way message; the call handle is dropped.
    int MsgHandler(const GenericUnifiedMsg& message, std::string& ziraUuid,
                   rpc::CallObserver<VoidMsg>* observer) override {
        if (ziraUuid.empty()) ziraUuid = getMasterZiraUuid();
        boost::optional<Stub> stub = getZiraStub(ziraUuid);
        if (!stub) {
            if (ziraUuid.empty())
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] MsgHandler : Invalid stub for Master ZIRA ", appType_.c_str());
            else
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] MsgHandler : Invalid stub for ZIRA (%s)", appType_.c_str(), ziraUuid.c_str());
            return -1;
        }
        boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific();
        if (!vertical || observer == nullptr) {
            VEK_MSG_LOG(LOG_LEVEL_ERROR)
                .tag(Logger::ErrorCodeTag("VEK00103").c_str())
                .put("[%s] MsgHandler for ZIRA (%s): no %s, message not sent", appType_.c_str(),
                     ziraUuid.c_str(), vertical ? "call observer" : "application-specific instance");
            return -1;
        }
        vertical->SetZiraUuidInVoidCallObserver(observer, ziraUuid);
        rpc::ClientContext context;
        context.set_name(getTnUuidStr());
        stub->MsgHandler(context, message, observer);
        return 0;
    }

    // ---- Registration.

    // Registers the up, down and (except for "SupportBundle" and "UPGRADE") update-stub
    // callbacks under the app type. Each holds a weak pointer to this client. A client of those
    // two types never holds a stub: the management plane reaches it through its host service
    // over the proxy's forwarding connection, so its connection state follows that connection
    // (connected while it is up), where the others' follows their Master zira's stub.
    void RegisterWithTnProxyClient() override {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] VekClientPrivate::RegisterWithTnProxyClient", appType_.c_str());
        if (!tnProxyClient_) return;
        boost::weak_ptr<Self> weak = this->weak_from_this();
        const bool servesOnly = !RefreshesStubs();
        tnProxyClient_->SetTnProxyConnectionUp(appType_, [weak, servesOnly] {
            if (auto self = LockOrWarn(weak, "OnTnProxyConnected")) {
                self->OnTnProxyConnected();
                if (servesOnly) self->SetConnectionState(kVekStateConnected);
            }
        });
        tnProxyClient_->SetTnProxyConnectionDown(appType_, [weak](rpc::CloseReason reason) {
            if (auto self = LockOrWarn(weak, "OnTnProxyDisconnected")) self->OnTnProxyDisconnected(reason);
        });
        if (RefreshesStubs()) {
            tnProxyClient_->SetUpdateStubs(appType_, [weak] {
                if (auto self = LockOrWarn(weak, "updateStubMap")) self->updateStubMap();
            });
        }
    }

    // Builds the vertical, host service, server and purge timer of the app type.
    void CreateAppSpecificInstance(const boost::shared_ptr<VekClient>& self) override {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] CreateAppSpecificInstance Begin", appType_.c_str());
        VekPrivateAppParts parts = BuildVekPrivateAppParts(appType_, self, *forwarding_provider_);
        {
            boost::lock_guard<boost::mutex> lock(app_mutex_);
            host_service_ = parts.hostService;
            rpc_server_ = parts.server;
            app_specific_ = parts.vertical;
        }
        const int64_t periodMs = VekPrivatePurgePeriodMs(appType_);
        boost::weak_ptr<Self> weak = this->weak_from_this();
        boost::shared_ptr<Timer> timer = forwarding_provider_->timers().ScheduleRepeated(
            std::chrono::nanoseconds(periodMs * 1000000), [weak] { PurgeStaleCallHandles(weak); },
            TimerOptions::Default);
        {
            boost::lock_guard<boost::mutex> lock(app_mutex_);
            if (purge_timer_) purge_timer_->Cancel();
            purge_timer_ = timer;
        }
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] CreateAppSpecificInstance End (VEK_CLIENT_PURGE_TIMER: %d)", appType_.c_str(),
                 static_cast<int>(periodMs));
    }

    // Stops the purge timer, ends the vertical's open calls (UNAVAILABLE), stops and drops the
    // RPC server, then drops the host service and the vertical; the app-init handshake ends
    // with them (as on Close).
    void ReleaseAppSpecificInstance() override {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] ReleaseAppSpecificInstance ", appType_.c_str());
        boost::shared_ptr<Timer> timer;
        boost::shared_ptr<rpc::ServiceBase> service;
        boost::shared_ptr<VekClientAppSpecific> vertical;
        boost::shared_ptr<rpc::Server> server;
        {
            boost::lock_guard<boost::mutex> lock(app_mutex_);
            timer.swap(purge_timer_);
            service.swap(host_service_);
            vertical.swap(app_specific_);
            server.swap(rpc_server_);
        }
        if (timer) timer->Cancel();
        // The management plane's open calls are answered UNAVAILABLE and dropped: each holds the
        // service, the service the vertical, the vertical this client.
        if (vertical) vertical->EndOpenCalls();
        // No call may reach the service once it is released: the server stops. It goes too: it
        // holds the service as well, so a server kept until the destructor would keep the whole
        // client alive for good. A call that arrived before the stop is dropped after it.
        if (server) server->Stop();
        if (vertical) vertical->EndOpenCalls();
        // Without a vertical the handshake has nothing to send through: no timer of it may run.
        HandleClose();
        // A vertical that the feature still holds must not keep this client alive.
        if (vertical) vertical->ReleaseOwner();
    }

    // The purge timer's tick: drops the vertical's stale calls.
    static void PurgeStaleCallHandles(const boost::weak_ptr<Self>& weak) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("PurgeStaleCallHandles Begin");
        boost::shared_ptr<Self> self = weak.lock();
        if (!self) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING).put("VekClientPrivate has been destroyed already");
            return;
        }
        if (auto vertical = self->GetAppSpecific()) vertical->PurgeStaleCallHandles();
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] PurgeStaleCallHandles End", self->appType_.c_str());
    }

    // ---- App-init.

    // One attempt of the handshake (the Master's stub is stored, or the mastership moved to a
    // zira that has one). Must be called with no lock of this client held but update_mutex_.
    void AppInitHandshake() override { AppInitMasterStubReady(); }

    // The vertical's call of app-init request `seq`, when it still keeps one.
    boost::optional<rpc::CallHandlePtr<GenericUnifiedMsg>> GetFromAppSpecificSeqToCallHandleMap(
        int seq) override {
        boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific();
        if (!vertical) return boost::none;
        return vertical->GetFromSeqToCallHandleMap(static_cast<uint32_t>(seq));
    }

    // ---- Stub state queries.

    // True until the Master zira's stub is stored, and again after every clean-up.
    bool IsStubCreationPending() override {
        boost::shared_lock<boost::shared_mutex> lock(stub_mutex_);
        return !master_stub_ready_;
    }

    // ---- Stub-map refresh (update-stub callback) and stream loss.

    // Marks a refresh pending, cancels every scheduled creation and runs the refresh.
    void updateStubMap() override {
        boost::lock_guard<boost::mutex> update(update_mutex_);
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] updateStubMap", appType_.c_str());
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            if (update_pending_) {
                VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] updateStubMap: Already Pending", appType_.c_str());
                return;
            }
        }
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] cleaning up for stubs", appType_.c_str());
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            update_pending_ = true;
            ClearTimerMap();
            stub_failure_countdown_ = kVekStubFailureCountdown;
        }
        // A copy: Open may replace the callback meanwhile on the feature's thread.
        if (TnUuidCallback callback = GetTnUuidCallback()) callback(getTnUuidStr());
        performUpdateStubMap();
    }

    // The refresh; the caller holds update_mutex_. Waits (500 ms timer) while creations run.
    void performUpdateStubMap() {
        if (WaitForInfightStubCreateRequest()) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] performUpdateStubMap: Re-scheduling self on provider thread", appType_.c_str());
            boost::weak_ptr<Self> weak = this->weak_from_this();
            update_timer_ = forwarding_provider_->timers().ScheduleMs(
                kVekUpdateRescheduleMs, [weak] { performUpdateStubMapCb(weak); });
            return;
        }
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            update_pending_ = false;
        }
        TnProxyClientCommon::ZiraMap previous;
        {
            boost::unique_lock<boost::shared_mutex> lock(zira_map_mutex_);
            previous = zira_master_map_;
            zira_master_map_ =
                tnProxyClient_ ? tnProxyClient_->getZiraUuidMasterMap() : TnProxyClientCommon::ZiraMap();
        }
        TnProxyClientCommon::ZiraMap current;
        {
            boost::shared_lock<boost::shared_mutex> lock(zira_map_mutex_);
            current = zira_master_map_;
        }
        for (const auto& entry : previous) {
            if (current.count(entry.first) != 0) continue;
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            if (stub_map_.erase(entry.first) != 0)
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] performUpdateStubMap: Removing stub for ZIRA (%s)", appType_.c_str(),
                         entry.first.c_str());
            retry_policy_map_.erase(entry.first);
        }
        bool restartHandshake = false;
        for (const auto& [zira, master] : current) {
            bool hasStub;
            {
                boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
                hasStub = stub_map_.count(zira) != 0;
            }
            if (!hasStub) {
                if (master) {
                    VEK_MSG_LOG(LOG_LEVEL_INFO)
                        .put("[%s] performUpdateStubMap: New Master ZIRA (%s)", appType_.c_str(),
                             zira.c_str());
                    NewMasterReset();
                }
                const int64_t delay = VekSpreadDelayMs(getTnUuidStr(), clientName_, kVekShortSpreadRange);
                boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
                if (retry_policy_map_.find(zira) == retry_policy_map_.end())
                    retry_policy_map_.emplace(zira, rpc::MakeZiraStubMapRetryPolicy());
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put(
                        "[%s] performUpdateStubMap: scheduling Stub creation for ZIRA (%s) with delay (%lld)",
                        appType_.c_str(), zira.c_str(), static_cast<long long>(delay));
                ScheduleStubCreationWithLock(zira, delay);
            } else if (master) {
                auto was = previous.find(zira);
                if (was != previous.end() && was->second) {
                    VEK_MSG_LOG(LOG_LEVEL_INFO)
                        .put("[%s] performUpdateStubMap: No Mastership change.", appType_.c_str());
                } else {
                    VEK_MSG_LOG(LOG_LEVEL_INFO)
                        .put("[%s] performUpdateStubMap: New Master ZIRA (%s)", appType_.c_str(),
                             zira.c_str());
                    NewMasterReset();
                    restartHandshake = true;
                }
            }
        }
        if (restartHandshake) {
            SetConnectionState(kVekStateConnected);
            AppInitHandshake();
        }
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] performUpdateStubMap End", appType_.c_str());
    }

    // The re-scheduled refresh's timer callback.
    static void performUpdateStubMapCb(const boost::weak_ptr<Self>& weak) {
        boost::shared_ptr<Self> self = weak.lock();
        if (!self) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("performUpdateStubMapCb: VekClientPrivate has been destroyed already");
            return;
        }
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] In performUpdateStubMapCb()", self->appType_.c_str());
        boost::lock_guard<boost::mutex> update(self->update_mutex_);
        self->performUpdateStubMap();
    }

    // A zira's stream closed: drop its stub; for the Master also tell the application (close
    // notice) and reset app-init; then re-create after the long spread delay when allowed.
    void OnStreamDown(const std::string& zira, rpc::CloseReason reason) {
        const char* why = rpc::CloseReasonToCStr(reason);
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] OnStreamDown for ZIRA (%s), reason (%s)", appType_.c_str(), zira.c_str(), why);
        if (isMasterZira(zira)) {
            // The handshake takes a new number, undoes completion, drops its retry pause and
            // delivers the close notice (after its lock is released).
            SetConnectionState(kVekStateNotConnected);
            AppInitMasterStreamLost();
        }
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            timer_map_.erase(zira);
            stub_map_.erase(zira);
            stub_failure_countdown_ = kVekStubFailureCountdown;
            if (isMasterZira(zira)) master_stub_ready_ = false;
            if (update_pending_) {
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] OnStreamDown ZIRA (%s), not re-trying : updateStubMap pending.",
                         appType_.c_str(), zira.c_str());
                return;
            }
        }
        if (reason == 5 || reason == 6) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] OnStreamDown for ZIRA (%s), reason (%s): Nothing to do for stream down",
                     appType_.c_str(), zira.c_str(), why);
            return;
        }
        {
            boost::shared_lock<boost::shared_mutex> lock(zira_map_mutex_);
            if (zira_master_map_.count(zira) == 0 && reason == 4) {
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] OnStreamDown for ZIRA (%s), reason (%s): ZIRA was removed from cluster",
                         appType_.c_str(), zira.c_str(), why);
                return;
            }
        }
        if (IsTnProxyConnected() && tnProxyClient_ && tnProxyClient_->isConnectedForForwarding()) {
            ScheduleStubCreation(zira, VekSpreadDelayMs(getTnUuidStr(), clientName_, kVekLongSpreadRange));
        } else {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] OnStreamDown ZIRA (%s), not connected to tnProxy.", appType_.c_str(),
                     zira.c_str());
        }
    }

    // The stream-down callback bound into every stored stub.
    static void OnStreamDown_(const std::string& zira, const boost::weak_ptr<Self>& weak,
                              rpc::CloseReason reason) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("OnStreamDown_ for ZIRA (%s), reason (%s)", zira.c_str(), rpc::CloseReasonToCStr(reason));
        boost::shared_ptr<Self> self = weak.lock();
        if (!self) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING).put("OnStreamDown_: VekClientPrivate has been destroyed already");
            return;
        }
        self->OnStreamDown(zira, reason);
    }

    // ---- Stub creation and retry.

    // Arms the zira's creation timer; the caller holds stub_mutex_. A zira that already has a
    // timer keeps it (the new one is released).
    void ScheduleStubCreationWithLock(const std::string& zira, int64_t delayMs) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] ScheduleStubCreationWithLock : delay (%lld)", appType_.c_str(),
                 static_cast<long long>(delayMs));
        ArmCreationTimerLocked(zira, delayMs);
    }
    // The same, taking stub_mutex_ itself.
    void ScheduleStubCreation(const std::string& zira, int64_t delayMs) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] ScheduleStubCreation : delay (%lld)", appType_.c_str(),
                 static_cast<long long>(delayMs));
        boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
        ArmCreationTimerLocked(zira, delayMs);
    }

    // The creation timer's callback.
    static void GetStub_(const std::string& zira, const boost::weak_ptr<Self>& weak) {
        boost::shared_ptr<Self> self = weak.lock();
        if (!self) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING).put("VekClientPrivate has been destroyed already");
            return;
        }
        const char* app = self->appType_.c_str();
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] GetStub_ for ZIRA (%s).", app, zira.c_str());
        const bool connected = self->IsTnProxyConnected();
        {
            boost::unique_lock<boost::shared_mutex> lock(self->stub_mutex_);
            if (self->timer_map_.erase(zira) == 0)
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] GetStub_ Timer for (%s) is not present in timer_map_", app, zira.c_str());
            if (!connected) {
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] GetStub_ ZIRA (%s), not connected to tnProxy.", app, zira.c_str());
                self->RemoveZiraUuidFromInflightSet(zira);
                return;
            }
            if (self->update_pending_) {
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] GetStub_ ZIRA (%s), update stub pending.", app, zira.c_str());
                self->RemoveZiraUuidFromInflightSet(zira);
                return;
            }
        }
        self->GetStub(zira);
    }

    // Starts one asynchronous creation of the zira's stub through the forwarding provider.
    void GetStub(const std::string& zira) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] VekClientPrivate GetStub (%s)", appType_.c_str(), zira.c_str());
        const std::string requester = getTnUuidStr();
        boost::weak_ptr<Self> weak = this->weak_from_this();
        boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
        inflight_set_.insert(zira);
        rpc::StubFactory::ForProvider(*forwarding_provider_)
            .create<Stub>(
                requester, "zem://" + zira, rpc::ClientContext(),
                [weak, zira](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
                    StubCreateDone(weak, zira, stub, status);
                },
                RetryPolicy(1000000, 10000000, 2.0, 0), rpc::RpcChannelOptions(),
                std::chrono::milliseconds(kVekStubCreateTimeoutMs));
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] VekClientPrivate GetStub: Stub creation scheduled for ZIRA (%s)", appType_.c_str(),
                 zira.c_str());
    }

    // The stub factory's completion.
    static void StubCreateDone(const boost::weak_ptr<Self>& weak, const std::string& zira,
                               const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
        boost::shared_ptr<Self> self = weak.lock();
        if (!self) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("StubCreateDone: VekClientPrivate has been destroyed already (%s)", zira.c_str());
            return;
        }
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] In StubCreateDone() (%s)", self->appType_.c_str(), zira.c_str());
        self->StubCreateDone_(zira, stub, status);
    }

    // Stores a created stub (and starts app-init for the Master) or schedules a retry.
    void StubCreateDone_(const std::string& zira, const boost::optional<Stub>& stub,
                         rpc::StubCreationStatus status) {
        const char* app = appType_.c_str();
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientPrivate::StubCreateDone_ (%s)", app, zira.c_str());
        if (status != rpc::STUB_CREATION_SUCCESS || !stub) {
            StubCreateFailed(zira);
            return;
        }
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientPrivate::StubCreateDone_: Stub creation successful for zira (%s)", app,
                 zira.c_str());
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            retry_policy_map_[zira].Reset();
        }
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] Stub created for ZIRA (%s).", app, zira.c_str());
        bool master = false;
        std::function<void()> closedEarly;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            if (inflight_set_.count(zira) == 0) {
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] Dropping Stub for ZIRA (%s), uuid not in in-flight set.", app, zira.c_str());
                return;
            }
            if (update_pending_) {
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] Dropping Stub for ZIRA (%s), update stub is pending.", app, zira.c_str());
                RemoveZiraUuidFromInflightSet(zira);
                return;
            }
            RemoveZiraUuidFromInflightSet(zira);
            boost::optional<Stub>& stored = stub_map_[zira];
            stored = stub;
            boost::weak_ptr<Self> weak = this->weak_from_this();
            closedEarly = SetStreamDownOnce(
                *stored, [zira, weak](rpc::CloseReason reason) { OnStreamDown_(zira, weak, reason); });
            if (isMasterZira(zira)) {
                VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Stub created for Master ZIRA (%s).", app, zira.c_str());
                master_stub_ready_ = true;
                master = true;
            }
        }
        if (closedEarly) {
            // Its channel closed before the stream-down callback was set: it is handled as a
            // stream that went down now (no handshake on it).
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] Stream of ZIRA (%s) closed before its stub was kept.", app, zira.c_str());
            closedEarly();
            return;
        }
        if (master) {
            SetConnectionState(kVekStateConnected);
            AppInitHandshake();
        }
    }

    // Erases the zira from the in-flight set; the caller holds stub_mutex_.
    void RemoveZiraUuidFromInflightSet(const std::string& zira) {
        if (inflight_set_.erase(zira) == 0)
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] RemoveZiraUuidFromInflightSet (%s) is not present in inflight set",
                     appType_.c_str(), zira.c_str());
    }

    // True while creations are in flight (logs each); never waits.
    bool WaitForInfightStubCreateRequest() {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] WaitForInfightStubCreateRequest", appType_.c_str());
        boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
        if (inflight_set_.empty()) return false;
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] Waiting for (%lu) stub creation request(s) to finish.", appType_.c_str(),
                 static_cast<unsigned long>(inflight_set_.size()));
        for (const std::string& zira : inflight_set_)
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] stub-creation pending for ZIRA (%s)", appType_.c_str(), zira.c_str());
        return true;
    }

    // Cancels and forgets every creation timer, taking their ziras out of the in-flight set;
    // the caller holds stub_mutex_ (the destructor holds none).
    void ClearTimerMap() {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] ClearTimerMap (%lu)", appType_.c_str(), static_cast<unsigned long>(timer_map_.size()));
        for (auto it = timer_map_.begin(); it != timer_map_.end();) {
            if (it->second) it->second->Cancel();
            const std::string zira = it->first;
            it = timer_map_.erase(it);
            RemoveZiraUuidFromInflightSet(zira);
        }
    }

    // The proxy connection is gone: no stubs, no timers, no open calls.
    void CleanUpForStubs() override {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] CleanUpForStubs", appType_.c_str());
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            master_stub_ready_ = false;
            ClearTimerMap();
            stub_map_.clear();
            stub_failure_countdown_ = kVekStubFailureCountdown;
        }
        if (auto vertical = GetAppSpecific()) vertical->PurgeCallHandleMap();
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] CleanUpForStubs Done", appType_.c_str());
    }

    // ---- Inspection (operations and tests).
    boost::shared_ptr<VekClientAppSpecific> GetAppSpecific() {
        boost::lock_guard<boost::mutex> lock(app_mutex_);
        return app_specific_;
    }
    boost::shared_ptr<rpc::Server> GetRpcServer() {
        boost::lock_guard<boost::mutex> lock(app_mutex_);
        return rpc_server_;
    }
    bool HasHostService() {
        boost::lock_guard<boost::mutex> lock(app_mutex_);
        return static_cast<bool>(host_service_);
    }
    boost::shared_ptr<rpc::ServiceBase> GetHostService() {
        boost::lock_guard<boost::mutex> lock(app_mutex_);
        return host_service_;
    }
    bool HasPurgeTimer() {
        boost::lock_guard<boost::mutex> lock(app_mutex_);
        return static_cast<bool>(purge_timer_);
    }
    size_t StubCount() {
        boost::shared_lock<boost::shared_mutex> lock(stub_mutex_);
        return stub_map_.size();
    }
    bool HasCreationTimer(const std::string& zira) {
        boost::shared_lock<boost::shared_mutex> lock(stub_mutex_);
        return timer_map_.count(zira) != 0;
    }
    bool IsCreationInFlight(const std::string& zira) {
        boost::shared_lock<boost::shared_mutex> lock(stub_mutex_);
        return inflight_set_.count(zira) != 0;
    }
    int32_t StubFailureCountdown() {
        boost::shared_lock<boost::shared_mutex> lock(stub_mutex_);
        return stub_failure_countdown_;
    }
    TnProxyClientCommon::ZiraMap ZiraMasterMap() {
        boost::shared_lock<boost::shared_mutex> lock(zira_map_mutex_);
        return zira_master_map_;
    }

  private:
    // Whether the client keeps stubs to the ziras (every app type but "SupportBundle" and
    // "UPGRADE", which only serve their host service).
    bool RefreshesStubs() const { return appType_ != "SupportBundle" && appType_ != "UPGRADE"; }

    // The weak owner of a proxy callback, or empty with a warning once the client is gone.
    static boost::shared_ptr<Self> LockOrWarn(const boost::weak_ptr<Self>& weak, const char* what) {
        boost::shared_ptr<Self> self = weak.lock();
        if (!self)
            VEK_MSG_LOG(LOG_LEVEL_WARNING).put("%s: VekClientPrivate has been destroyed already", what);
        return self;
    }

    void ArmCreationTimerLocked(const std::string& zira, int64_t delayMs) {
        boost::weak_ptr<Self> weak = this->weak_from_this();
        boost::shared_ptr<Timer> timer =
            forwarding_provider_->timers().ScheduleMs(delayMs, [zira, weak] { GetStub_(zira, weak); });
        // An armed timer stays; dropping the new handle cancels it.
        timer_map_.emplace(zira, timer);
    }

    // A new Master zira: a new app-init number, app-init not completed, Master stub not ready.
    void NewMasterReset() {
        AppInitNewMaster();
        boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
        master_stub_ready_ = false;
    }

    // ---- The handshake's I/O (see the base).
    bool AppInitRequired() override {
        boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific();
        return vertical && vertical->IsAppInitRequired();
    }
    bool SendAppInitRequest(uint32_t seq) override {
        boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific();
        return vertical && vertical->SendAppInitRequest(seq);
    }
    void DeliverRegistrationAck() override {
        if (boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific()) {
            vertical->SendRegistrationAckToVertical(false);
        } else {
            VekClient::DeliverRegistrationAck();
        }
    }
    void DeliverCloseNotice() override {
        if (boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific()) {
            vertical->SendCloseToVertical(false);
        } else {
            VekClient::DeliverCloseNotice();
        }
    }

    void StubCreateFailed(const std::string& zira) {
        const char* app = appType_.c_str();
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] VekClientPrivate::StubCreateDone_: Stub creation failed for zira (%s)", app,
                 zira.c_str());
        const bool forwarding = tnProxyClient_ && tnProxyClient_->isConnectedForForwarding();
        if (!IsTnProxyConnected() || !forwarding) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] Not connected with TnProxy. Not re-trying stub creation for ZIRA (%s).", app,
                     zira.c_str());
            boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
            RemoveZiraUuidFromInflightSet(zira);
            return;
        }
        boost::unique_lock<boost::shared_mutex> lock(stub_mutex_);
        if (--stub_failure_countdown_ < 1) {
            stub_failure_countdown_ = kVekStubFailureCountdown;
            lock.unlock();
            ScheduleStubCreation(zira, VekSpreadDelayMs(getTnUuidStr(), clientName_, kVekLongSpreadRange));
            return;
        }
        if (inflight_set_.count(zira) == 0) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] Not re-trying Stub creation for ZIRA (%s), uuid not in in-flight set.", app,
                     zira.c_str());
            return;
        }
        if (update_pending_) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] Not re-trying Stub creation for ZIRA (%s), update stub is pending.", app,
                     zira.c_str());
            RemoveZiraUuidFromInflightSet(zira);
            return;
        }
        if (timer_map_.count(zira) != 0) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] Timer for (%s) already present in timer_map_", app, zira.c_str());
            return;
        }
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] VekClientPrivate::StubCreateDone_: Starting timer for retry. ZIRA (%s)", app,
                 zira.c_str());
        const int64_t delay = retry_policy_map_[zira].NextDelay();
        ScheduleStubCreationWithLock(zira, delay);
    }

    AsioZemProvider* forwarding_provider_;
    bool master_stub_ready_ = false;
    int32_t stub_failure_countdown_ = kVekStubFailureCountdown;
    boost::unordered_map<std::string, boost::optional<Stub>> stub_map_;
    boost::shared_mutex stub_mutex_;
    boost::unordered_set<std::string> inflight_set_;
    // Guards app_specific_, host_service_, rpc_server_ and purge_timer_ (a leaf).
    boost::mutex app_mutex_;
    boost::shared_ptr<VekClientAppSpecific> app_specific_;
    boost::shared_ptr<rpc::ServiceBase> host_service_;
    boost::shared_ptr<rpc::Server> rpc_server_;
    boost::unordered_map<std::string, boost::shared_ptr<Timer>> timer_map_;
    boost::shared_mutex zira_map_mutex_;
    TnProxyClientCommon::ZiraMap zira_master_map_;
    bool update_pending_ = false;
    boost::shared_ptr<Timer> update_timer_;
    boost::shared_ptr<Timer> purge_timer_;
    boost::unordered_map<std::string, RetryPolicy> retry_policy_map_;
    boost::mutex update_mutex_;
};

}  // namespace zem
