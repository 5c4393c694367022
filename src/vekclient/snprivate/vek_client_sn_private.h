// zem::VekClientSNPrivate<Stub>: the messaging client of one feature across the host/SmartNIC
// boundary, on a host with SmartNICs (its peers are the SmartNICs) or on a SmartNIC (its peer
// is the host). It keeps one RPC stub of the peers' service per peer that the SmartNIC proxy
// client lists, made through the proxy's gateway as "zem://<peer uuid>", and reports itself
// connected (state 2, then its app-init handshake) once the stub count reaches the proxy
// client's expected-peer count. The stub-map state is SNStubMap; this class does its I/O.
//
// Threads: the proxy client's callbacks, stub results, stream-downs and retry timers run on
// the proxy client's forwarding provider; senders call RpcMsgHandler/MsgHandler from any
// thread. Every callback holds the client weakly, so one that arrives after the client is gone
// only logs. Locks: update_mutex_ before stub_lock_; stub_lock_ is never held while a stub is
// requested, a timer is armed or the base is called. Always held by boost::shared_ptr.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>
#include <boost/weak_ptr.hpp>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/rpc_channel_options.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/timer.h"
#include "platform/snutil/sn_util.h"
#include "proto/common.pb.h"
#include "proto/messaging.pb.h"
#include "rpc/call_observer.h"
#include "rpc/client_context.h"
#include "rpc/stub_creation_status.h"
#include "rpc/stub_factory.h"
#include "vekclient/appbase/vek_client_app_specific.h"
#include "vekclient/core/stream_down.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/vek_log.h"
#include "vekclient/private/vek_private_app_parts.h"
#include "vekclient/snprivate/sn_app_parts.h"
#include "vekclient/snprivate/sn_registration.h"
#include "vekclient/snprivate/sn_stub_map.h"
#include "vekclient/snproxy/snproxy_client_common.h"

namespace zem {

template <class Stub>
class VekClientSNPrivate : public VekClient, public boost::enable_shared_from_this<VekClientSNPrivate<Stub>> {
  public:
    using Self = VekClientSNPrivate<Stub>;
    using GenericUnifiedMsg = tarvex::zem::messaging::GenericUnifiedMsg;

    // provider: the registering feature's; the client itself runs on the proxy client's
    // forwarding provider. A relay client has no error callback.
    VekClientSNPrivate(AsioZemProvider provider, const boost::shared_ptr<SNProxyClientCommon>& proxy,
                       MessageCallback messageCallback, const std::string& appType,
                       const std::string& clientName, int32_t flag, uint16_t agentPort)
        : VekClient(std::move(provider), std::move(messageCallback), appType, clientName, flag, agentPort,
                    ErrorCallback(), true),
          proxy_(proxy),
          forwarding_provider_(proxy->getForwardingProvider()),
          map_(proxy->numRemoteProxies(), appType),
          persona_(static_cast<uint32_t>(SNUtil::GetNodePersona())) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("VekClientSNPrivate [%s] Ctor, persona %d", appType_.c_str(), persona_);
        SetSNProxyClient(proxy);
    }

    ~VekClientSNPrivate() override {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("VekClientSNPrivate [%s] Dtor", appType_.c_str());
        ClearTimerMap();
        if (update_timer_) update_timer_->Cancel();
        if (purge_timer_) purge_timer_->Cancel();
        if (rpc_server_) rpc_server_->Stop();
    }

    // On a SmartNIC: the feature's SmartNIC-side vertical, with the host service its host calls
    // where the feature has one, and the purge timer.
    void CreateAppSpecificInstance(const boost::shared_ptr<VekClient>& self) override {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] CreateAppSpecificInstance Begin", appType_.c_str());
        BuildAppSide(self, false, "CreateAppSpecificInstance");
    }

    // On a host with SmartNICs: the SmartNIC-host vertical, its MP service and the purge timer.
    void CreateSNHostAppSpecificInstance(const boost::shared_ptr<VekClient>& self) override {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] CreateSNHostAppSpecificInstance Begin", appType_.c_str());
        BuildAppSide(self, true, "CreateSNHostAppSpecificInstance");
    }

    // Stops the purge timer and the server, ends the vertical's open calls (UNAVAILABLE) and
    // drops the feature side; the vertical lets go of this client.
    void ReleaseAppSpecificInstance() override {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] ReleaseAppSpecificInstance ", appType_.c_str());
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
        if (vertical) vertical->EndOpenCalls();
        if (server) server->Stop();
        if (vertical) {
            vertical->EndOpenCalls();
            vertical->ReleaseOwner();
        }
    }

    // A feature's message towards its peer: on a host with SmartNICs requests and publishes
    // (4, 8, 10, 12) go to the vertical's SendRequestToSN and answers (9, 11) to RespondMsgToSN;
    // on a SmartNIC to SendRequestToZira and RespondMsg. Other types and a missing vertical
    // give -1.
    int SendMsgViaSNProxy(pmqClientMessage* msg, const std::string& snUuid) override {
        if (msg == nullptr) return -1;
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] SendMsgViaSNProxy: SN (%s) Message (%d)", appType_.c_str(), snUuid.c_str(),
                 msg->messageType);
        const int32_t type = msg->messageType;
        const bool request = type == 4 || type == 8 || type == 10 || type == 12;
        const bool answer = type == 9 || type == 11;
        if (!request && !answer) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] VekClientSNPrivate SendMsgViaSNProxy: Unsupported message (%d)", appType_.c_str(),
                     type);
            return -1;
        }
        boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific();
        if (!vertical) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] SendMsgViaSNProxy: no application-specific instance", appType_.c_str());
            return -1;
        }
        const bool host = persona_ == static_cast<uint32_t>(SNUtil::kPersonaHostWithSmartNICs);
        if (request)
            return host ? vertical->SendRequestToSN(msg, snUuid) : vertical->SendRequestToZira(msg, snUuid);
        return host ? vertical->RespondMsgToSN(msg) : vertical->RespondMsg(msg);
    }

    boost::shared_ptr<VekClientAppSpecific> GetAppSpecific() {
        boost::lock_guard<boost::mutex> lock(app_mutex_);
        return app_specific_;
    }
    // Tests: whether the feature side has a service, a running server and a purge timer.
    bool HasHostService() {
        boost::lock_guard<boost::mutex> lock(app_mutex_);
        return static_cast<bool>(host_service_);
    }
    bool HasPurgeTimer() {
        boost::lock_guard<boost::mutex> lock(app_mutex_);
        return static_cast<bool>(purge_timer_);
    }

    // Registers the three proxy callbacks, each holding the client weakly (a re-registered
    // type replaces them; none runs the released client).
    void RegisterWithSNProxyClient() override {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientSNPrivate::RegisterWithSNProxyClient", appType_.c_str());
        boost::weak_ptr<Self> weak = this->weak_from_this();
        proxy_->SetSNProxyConnectionUp(appType_, [weak] {
            if (auto self = weak.lock()) self->OnProxyUp();
        });
        proxy_->SetSNProxyConnectionDown(appType_, [weak](rpc::CloseReason reason) {
            if (auto self = weak.lock()) self->OnProxyDown(reason);
        });
        proxy_->SetUpdateStubs(appType_, [weak] {
            if (auto self = weak.lock()) self->updateStubMap();
        });
    }

    // One attempt of the handshake: a relay client sends no app-init request and is
    // acknowledged at once.
    void AppInitHandshake() override { AppInitMasterStubReady(); }

    bool IsStubCreationPending() override {
        boost::shared_lock<boost::shared_mutex> lock(stub_lock_);
        return !map_.AllCreated();
    }

    // The peer-list callback: a rebuild of the stub map from the proxy client's list.
    void updateStubMap() override {
        boost::lock_guard<boost::mutex> update(update_mutex_);
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] updateStubMap", appType_.c_str());
        std::set<std::string> peers = ListedPeers();
        SNStubMap::Update u;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            u = map_.StartUpdate(peers);
        }
        if (u.already_pending) {
            VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] updateStubMap: Already Pending", appType_.c_str());
            return;
        }
        ApplyUpdate(u);
    }

    void CleanUpForStubs() override {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] CleanUpForStubs", appType_.c_str());
        std::map<std::string, boost::shared_ptr<Timer>> timers;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            map_.CleanUp();
            stub_map_.clear();
            timers.swap(timer_map_);
        }
        for (auto& [peer, timer] : timers)
            if (timer) timer->Cancel();
        if (auto vertical = GetAppSpecific()) vertical->PurgeCallHandleMap();
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] CleanUpForStubs Done", appType_.c_str());
    }

    bool GetMpVersionSNVekClient(unsigned* major, unsigned* minor) override {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] GetMpVersionSNVekClient: Entered", appType_.c_str());
        *major = mp_version_.has_major() ? mp_version_.major() : 0;
        *minor = mp_version_.has_minor() ? mp_version_.minor() : 0;
        return true;
    }

    // A request with reply to one peer. -1 without a stub or observer; else 0, the answer
    // reaching the observer.
    int RpcMsgHandler(const GenericUnifiedMsg& request, std::string& peer,
                      rpc::CallObserver<GenericUnifiedMsg>* observer, uint32_t /*sequence*/) override {
        boost::optional<Stub> stub = getSNStub(peer);
        if (!stub || observer == nullptr) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] RpcMsgHandler for SN (%s) has invalid stub", appType_.c_str(), peer.c_str());
            return -1;
        }
        rpc::ClientContext context;
        context.set_name(getLocalUuidStr());
        stub->RpcMsgHandler(context, request, observer);
        return 0;
    }

    // A one-way message to one peer; as RpcMsgHandler.
    int MsgHandler(const GenericUnifiedMsg& message, std::string& peer,
                   rpc::CallObserver<tarvex::zem::VoidMsg>* observer) override {
        boost::optional<Stub> stub = getSNStub(peer);
        if (!stub || observer == nullptr) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] MsgHandler : Invalid stub for SN (%s)", appType_.c_str(), peer.c_str());
            return -1;
        }
        rpc::ClientContext context;
        context.set_name(getLocalUuidStr());
        stub->MsgHandler(context, message, observer);
        return 0;
    }

    // The stub kept for `peer`; empty when it has none (or its creation is still in flight).
    boost::optional<Stub> getSNStub(const std::string& peer) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] getSNStub SN: (%s)", appType_.c_str(), peer.c_str());
        boost::optional<Stub> stub;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            auto it = stub_map_.find(peer);
            if (it != stub_map_.end()) stub = it->second;
        }
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] getSNStub End, SN: (%s), exist (%s)", appType_.c_str(), peer.c_str(),
                 stub ? "true" : "false");
        return stub;
    }

    // This node's own uuid as the SmartNIC proxy reported it: the caller named in every stub
    // request and every call.
    std::string getLocalUuidStr() {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientSNPrivate getLocalUuidStr", appType_.c_str());
        return proxy_->getSNUuidStr();
    }

    // Tests: the stub-map state, read under the stub lock.
    template <class F>
    auto InspectStubMap(F f) {
        boost::shared_lock<boost::shared_mutex> lock(stub_lock_);
        return f(static_cast<const SNStubMap&>(map_));
    }

    // Tests: a creation's result for `peer`, handed over as the stub factory's completion hands it.
    void StubCreatedForTest(const std::string& peer, const boost::optional<Stub>& stub,
                            rpc::StubCreationStatus status) {
        StubCreateDone_(peer, stub, status);
    }

  protected:
    bool AppInitRequired() override { return false; }

    // The acknowledgement and the close notice of a relay client reach the feature through the
    // relay registry.
    void DeliverRegistrationAck() override {
        if (boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific())
            vertical->SendRegistrationAckToVertical(true);
        else
            VekClient::DeliverRegistrationAck();
    }
    void DeliverCloseNotice() override {
        if (boost::shared_ptr<VekClientAppSpecific> vertical = GetAppSpecific())
            vertical->SendCloseToVertical(true);
        else
            VekClient::DeliverCloseNotice();
    }

  private:
    void BuildAppSide(const boost::shared_ptr<VekClient>& self, bool hostSide, const char* from) {
        VekPrivateAppParts parts = BuildSNAppParts(appType_, self, forwarding_provider_, hostSide);
        const int64_t periodMs = VekPrivatePurgePeriodMs(appType_);
        boost::weak_ptr<Self> weak = this->weak_from_this();
        boost::shared_ptr<Timer> timer = forwarding_provider_.timers().ScheduleRepeated(
            std::chrono::nanoseconds(periodMs * 1000000), [weak] { PurgeStaleCallHandles(weak); },
            TimerOptions::Default);
        boost::shared_ptr<Timer> old;
        {
            boost::lock_guard<boost::mutex> lock(app_mutex_);
            host_service_ = parts.hostService;
            rpc_server_ = parts.server;
            app_specific_ = parts.vertical;
            old.swap(purge_timer_);
            purge_timer_ = timer;
        }
        if (old) old->Cancel();
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] %s End (VEK_CLIENT_PURGE_TIMER: %d)", appType_.c_str(), from,
                 static_cast<int>(periodMs));
    }

    static void PurgeStaleCallHandles(const boost::weak_ptr<Self>& weak) {
        boost::shared_ptr<Self> self = weak.lock();
        if (!self) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING).put("VekClientSNPrivate has been destroyed already");
            return;
        }
        if (auto vertical = self->GetAppSpecific()) vertical->PurgeStaleCallHandles();
    }

    std::set<std::string> ListedPeers() {
        std::set<std::string> peers;
        for (const auto& [peer, listed] : proxy_->getSnUuidMap())
            if (listed) peers.insert(peer);
        return peers;
    }

    bool Usable() { return IsSNProxyConnected() && proxy_->isConnectedForForwarding(); }

    void OnProxyUp() {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] SNProxy Connected.", appType_.c_str());
        HandleSNProxyConnected();
    }

    void OnProxyDown(rpc::CloseReason reason) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] SNProxy Disconnected (%s)", appType_.c_str(), rpc::CloseReasonToCStr(reason));
        HandleSNProxyDisconnected();
    }

    void ApplyUpdate(const SNStubMap::Update& u) {
        std::map<std::string, boost::shared_ptr<Timer>> cancelled;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            for (const std::string& peer : u.cancel_timers) {
                auto it = timer_map_.find(peer);
                if (it == timer_map_.end()) continue;
                cancelled.insert(*it);
                timer_map_.erase(it);
            }
            for (const std::string& peer : u.removed) {
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] performUpdateStubMap: Removing stub for SN (%s)", appType_.c_str(),
                         peer.c_str());
                stub_map_.erase(peer);
            }
        }
        for (auto& [peer, timer] : cancelled)
            if (timer) timer->Cancel();
        if (u.deferred) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] performUpdateStubMap: Re-scheduling self on provider thread", appType_.c_str());
            boost::weak_ptr<Self> weak = this->weak_from_this();
            update_timer_ = forwarding_provider_.timers().ScheduleMs(SNStubMap::kUpdateRetryMs, [weak] {
                if (auto self = weak.lock()) self->performUpdateStubMap();
            });
            return;
        }
        // A new peer undoes the completed start (the connection state stays): the client is
        // acknowledged again once the stub count is reached with it.
        if (!u.request.empty()) AppInitNewMaster();
        for (const std::string& peer : u.request) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] performUpdateStubMap: New SN/SNHost (%s)", appType_.c_str(), peer.c_str());
            GetStub(peer);
        }
    }

    void performUpdateStubMap() {
        boost::lock_guard<boost::mutex> update(update_mutex_);
        std::set<std::string> peers = ListedPeers();
        SNStubMap::Update u;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            u = map_.Rebuild(peers);
        }
        ApplyUpdate(u);
    }

    void GetStub(const std::string& peer) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] VekClientSNPrivate GetStub (%s)", appType_.c_str(), peer.c_str());
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            map_.Requested(peer);
        }
        boost::weak_ptr<Self> weak = this->weak_from_this();
        rpc::StubFactory::ForProvider(forwarding_provider_)
            .template create<Stub>(
                getLocalUuidStr(), "zem://" + peer, rpc::ClientContext(),
                [weak, peer](const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
                    StubCreateDone(weak, peer, stub, status);
                },
                rpc::StubFactory::NoRetry, rpc::RpcChannelOptions(), std::chrono::milliseconds(-1));
    }

    static void StubCreateDone(const boost::weak_ptr<Self>& weak, const std::string& peer,
                               const boost::optional<Stub>& stub, rpc::StubCreationStatus status) {
        boost::shared_ptr<Self> self = weak.lock();
        if (!self) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("StubCreateDone: VekClientSNPrivate has been destroyed already (%s)", peer.c_str());
            return;
        }
        self->StubCreateDone_(peer, stub, status);
    }

    void StubCreateDone_(const std::string& peer, const boost::optional<Stub>& stub,
                         rpc::StubCreationStatus status) {
        const bool ok = status == rpc::STUB_CREATION_SUCCESS && stub;
        const bool usable = Usable();
        SNStubMap::Result r;
        std::function<void()> closedEarly;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            r = map_.OnCreated(peer, ok, usable);
            if (r.outcome == SNStubMap::Outcome::kStored || r.outcome == SNStubMap::Outcome::kAllCreated) {
                stub_map_[peer] = stub;
                boost::weak_ptr<Self> weak = this->weak_from_this();
                closedEarly = SetStreamDownOnce(*stub_map_[peer], [weak, peer](rpc::CloseReason reason) {
                    if (auto self = weak.lock()) self->OnStreamDown(peer, reason);
                });
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] Stub saved for SN (%s).", appType_.c_str(), peer.c_str());
            }
        }
        if (closedEarly) {
            // Its channel closed before the stream-down callback was set: it is handled as a
            // stream that went down now (the client is not reported connected on it).
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] Stream of SN (%s) closed before its stub was kept.", appType_.c_str(),
                     peer.c_str());
            closedEarly();
            return;
        }
        switch (r.outcome) {
            case SNStubMap::Outcome::kAllCreated:
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] StubCreateDone_: All SN stubs created", appType_.c_str());
                {
                    // The last relay client to connect starts the transport-node proxy client.
                    boost::unique_lock<boost::shared_mutex> init(this->snAppInitLock_);
                    SetConnectionState(2);
                    AppInitHandshake();
                    if (GetVekClientAllSNAppsConnected()) StartTNProxy();
                }
                break;
            case SNStubMap::Outcome::kRequestNow:
                GetStub(peer);
                break;
            case SNStubMap::Outcome::kRetryArmed: {
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put("[%s] VekClientSNPrivate::StubCreateDone_: Starting timer for retry. SN (%s)",
                         appType_.c_str(), peer.c_str());
                boost::weak_ptr<Self> weak = this->weak_from_this();
                auto timer = forwarding_provider_.timers().ScheduleMs(r.retry_delay_ms, [weak, peer] {
                    if (auto self = weak.lock()) self->OnRetryDue(peer);
                });
                boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
                timer_map_[peer] = timer;
                break;
            }
            default:
                break;
        }
    }

    void OnRetryDue(const std::string& peer) {
        const bool usable = Usable();
        bool request = false;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            timer_map_.erase(peer);
            request = map_.OnRetryDue(peer, usable);
        }
        if (request) GetStub(peer);
    }

    void OnStreamDown(const std::string& peer, rpc::CloseReason reason) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] OnStreamDown for SN (%s), reason (%s)", appType_.c_str(), peer.c_str(),
                 rpc::CloseReasonToCStr(reason));
        const bool usable = Usable();
        SNStubMap::StreamDown d;
        boost::shared_ptr<Timer> timer;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            d = map_.OnStreamDown(peer, reason, usable);
            stub_map_.erase(peer);
            auto it = timer_map_.find(peer);
            if (it != timer_map_.end()) {
                timer = it->second;
                timer_map_.erase(it);
            }
        }
        if (timer) timer->Cancel();
        if (d.last_stub_gone) {
            SetConnectionState(1);
            AppInitMasterStreamLost();
        }
        if (d.request_now) GetStub(peer);
    }

    void ClearTimerMap() {
        std::map<std::string, boost::shared_ptr<Timer>> timers;
        {
            boost::unique_lock<boost::shared_mutex> lock(stub_lock_);
            timers.swap(timer_map_);
        }
        for (auto& [peer, timer] : timers)
            if (timer) timer->Cancel();
    }

    boost::shared_ptr<SNProxyClientCommon> proxy_;
    AsioZemProvider forwarding_provider_;
    boost::mutex update_mutex_;
    boost::shared_mutex stub_lock_;
    SNStubMap map_;
    boost::unordered_map<std::string, boost::optional<Stub>> stub_map_;
    std::map<std::string, boost::shared_ptr<Timer>> timer_map_;
    boost::shared_ptr<Timer> update_timer_;
    tarvex::zem::ProductVersionMsg mp_version_;
    uint32_t persona_;
    // Guards the feature side (a leaf).
    boost::mutex app_mutex_;
    boost::shared_ptr<VekClientAppSpecific> app_specific_;
    boost::shared_ptr<rpc::ServiceBase> host_service_;
    boost::shared_ptr<rpc::Server> rpc_server_;
    boost::shared_ptr<Timer> purge_timer_;
};

}  // namespace zem
