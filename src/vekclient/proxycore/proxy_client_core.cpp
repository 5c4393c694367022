#include "vekclient/proxycore/proxy_client_core.h"

#include <thread>
#include <utility>

#include <boost/thread/locks.hpp>

#include "platform/rpc/reconnect_policy.h"
#include "platform/runtime/retry_policy.h"

#define PXC_LOG(level) ZEM_PROXY_LOG(*this, level)
#define PXC_VEK_LOG(level) ZEM_PROXY_VEK_LOG(*this, level)

namespace zem {

namespace {

using ExclusiveLock = boost::unique_lock<boost::shared_mutex>;
using SharedLock = boost::shared_lock<boost::shared_mutex>;
using Self = ProxyClientCore;

}  // namespace

ProxyClientCore::ProxyClientCore(const Options& options, const ProxyClientNames& names)
    : names_(names),
      provider_(options.providerConfig, ""),
      forwardingProvider_(options.providerConfig, ""),
      endPoint_(options.endPoint),
      stubsEndPoint_(options.stubsEndPoint),
      clientId_(options.clientId) {
    connectionManager_ = std::make_unique<rpc::ConnectionManager>(provider_.rpc());
    forwardingConnectionManager_ = std::make_unique<rpc::ConnectionManager>(forwardingProvider_.rpc());
}

ProxyClientCore::~ProxyClientCore() {
    PXC_LOG(LOG_LEVEL_DEBUG).put("%s Dtor ... Begin", names_.className);
    connectionManager_.reset();
    forwardingConnectionManager_.reset();
    {
        ExclusiveLock lock(stateMutex_);
        stopped_ = true;
        connectedForForwarding_ = false;
        stubCreationEnabled_ = false;
        retryTimer_.reset();
        reconnectTimer_.reset();
    }
    {
        ExclusiveLock lock(mapMutex_);
        uuidMap_.clear();
    }
    if (stopProvidersOnDestruction_) StopProviders();
    PXC_LOG(LOG_LEVEL_DEBUG).put("%s Dtor ... End", names_.className);
}

void ProxyClientCore::StopProviders() {
    AsioZemProvider subscription = provider_;
    AsioZemProvider forwarding = forwardingProvider_;
    if (subscription.RunningInThisThread() || forwarding.RunningInThisThread()) {
        std::thread([subscription, forwarding]() mutable {
            forwarding.StopAndWait(true);
            subscription.StopAndWait(true);
        }).detach();
    } else {
        subscription.StopAndWait(true);
        forwarding.StopAndWait(true);
    }
}

rpc::ConnectionParams ProxyClientCore::MakeConnectionParams(bool forwarding) {
    const RetryPolicy policy(1000, 5000, 2.0, RetryPolicy::kUnlimited);
    rpc::ConnectionParams params;
    params.retry = policy;
    params.reconnect = rpc::ReconnectPolicy(rpc::ReconnectPolicy::kAlways, policy);
    params.connection_options.connect_timeout_ms = 2000;
    boost::weak_ptr<Self> weak = weak_from_this();
    if (forwarding) {
        params.rpc_options = rpc::RpcConnectionOptions::Gateway(true, true);
        params.connect_handler =
            WeakCallback1<Self, const rpc::ConnectionInfo&>(weak, &Self::OnForwardingConnectionUp);
        params.close_handler = WeakCallback2<Self, const net::Endpoint&, rpc::CloseReason>(
            weak, &Self::OnForwardingConnectionClosed);
    } else {
        params.connect_handler = WeakCallback1<Self, const rpc::ConnectionInfo&>(weak, &Self::OnConnectionUp);
        params.close_handler =
            WeakCallback2<Self, const net::Endpoint&, rpc::CloseReason>(weak, &Self::OnConnectionClosed);
    }
    return params;
}

void ProxyClientCore::RequestConnections() {
    {
        // Cleared before the connections are requested: a stub failure that arrives early
        // must still be retried, and the forwarding connection must not read as stopped.
        ExclusiveLock lock(stateMutex_);
        stopped_ = false;
    }
    connectAndSubscribe();
    connectForForwarding();
}

void ProxyClientCore::TeardownConnections() {
    {
        ExclusiveLock lock(stateMutex_);
        stopped_ = true;
        connectedForForwarding_ = false;
    }
    int status = connectionManager_->TeardownConnection(net::Endpoint(endPoint_));
    PXC_LOG(LOG_LEVEL_INFO).put("TeardownConnection %s status:%d ", endPoint_.c_str(), status);
    status = forwardingConnectionManager_->TeardownConnection(net::Endpoint(stubsEndPoint_));
    PXC_LOG(LOG_LEVEL_INFO)
        .put("Teardown Forwarding Connection %s status:%d ", stubsEndPoint_.c_str(), status);
    boost::shared_ptr<Timer> retry, reconnect;
    {
        ExclusiveLock lock(stateMutex_);
        retry.swap(retryTimer_);
        reconnect.swap(reconnectTimer_);
    }
    if (retry) retry->Cancel();
    if (reconnect) reconnect->Cancel();
}

void ProxyClientCore::connectAndSubscribe() {
    PXC_LOG(LOG_LEVEL_INFO).put("Requesting connection for %s", names_.infoService);
    if (!connectionManager_->RequestConnection(net::Endpoint(endPoint_), MakeConnectionParams(false))) {
        // No connect handler will run for a connection that is already kept.
        PXC_LOG(LOG_LEVEL_INFO).put("Already a CK for connection to %s.", names_.proxy);
        GetStub();
    } else {
        PXC_LOG(LOG_LEVEL_INFO).put("Request for a connection with %s.", names_.proxy);
    }
}

void ProxyClientCore::connectForForwarding() {
    PXC_LOG(LOG_LEVEL_INFO).put("Requesting connection for forwarding on %s", stubsEndPoint_.c_str());
    if (forwardingConnectionManager_->RequestConnection(net::Endpoint(stubsEndPoint_),
                                                        MakeConnectionParams(true))) {
        PXC_LOG(LOG_LEVEL_INFO).put("Connecting to %s for forwarding.", names_.proxy);
    } else {
        PXC_LOG(LOG_LEVEL_INFO).put("Already a CK for connection to %s for forwarding.", names_.proxy);
    }
}

void ProxyClientCore::OnConnectionUp(const rpc::ConnectionInfo& info) {
    PXC_LOG(LOG_LEVEL_INFO).put("Connected with %s", names_.proxy);
    PXC_LOG(LOG_LEVEL_DEBUG).put("%s connected with (%s)", names_.className, info.to_string().c_str());
    {
        ExclusiveLock lock(stateMutex_);
        stubRetryCountdown_ = kStubRetryCountdown;
    }
    GetStub();
}

bool ProxyClientCore::StubCreated(bool made) {
    if (made) {
        PXC_LOG(LOG_LEVEL_INFO).put("%s::StubCreateDone_: Stub creation successful", names_.className);
        return true;
    }
    PXC_LOG(LOG_LEVEL_INFO).put("%s::StubCreateDone_: Stub creation failed", names_.className);
    ExclusiveLock lock(stateMutex_);
    if (stopped_) return false;
    if (--stubRetryCountdown_ > 0) {
        PXC_LOG(LOG_LEVEL_INFO).put("%s::StubCreateDone_: Starting timer for retry.", names_.className);
        retryTimer_ = provider_.timers().Schedule(kStubRetryDelayNs,
                                                  WeakCallback0<Self>(weak_from_this(), &Self::RetryStub));
        return false;
    }
    stubRetryCountdown_ = kStubRetryCountdown;
    lock.unlock();
    int status = connectionManager_->TeardownConnection(net::Endpoint(endPoint_));
    PXC_LOG(LOG_LEVEL_INFO).put("TeardownConnection status:%d ", status);
    ReconnectAfterPause();
    return false;
}

void ProxyClientCore::ReconnectAfterPause() {
    // The pause runs on a timer: no lock is held while waiting, so the forwarding handlers, the
    // registrations and the getters go on meanwhile.
    ExclusiveLock lock(stateMutex_);
    if (stopped_) return;
    reconnectTimer_ = provider_.timers().ScheduleMs(
        kReconnectPauseMs, WeakCallback0<Self>(weak_from_this(), &Self::OnReconnectPauseEnd));
}

void ProxyClientCore::OnReconnectPauseEnd() {
    {
        SharedLock lock(stateMutex_);
        if (stopped_) return;
    }
    connectAndSubscribe();
}

void ProxyClientCore::StoreUuid(const std::string& uuid) {
    ExclusiveLock lock(mapMutex_);
    localUuid_ = uuid;
}

void ProxyClientCore::StoreVersion(const tarvex::zem::ProductVersionMsg& version) {
    ExclusiveLock lock(mapMutex_);
    mpVersion_.Clear();
    mpVersion_.CopyFrom(version);
}

void ProxyClientCore::StoreList(UuidMap fresh) {
    ExclusiveLock lock(mapMutex_);
    uuidMap_.swap(fresh);
}

void ProxyClientCore::ListArrived() {
    ExclusiveLock lock(stateMutex_);
    bool forwarding = connectedForForwarding_;
    stubCreationEnabled_ = true;
    PXC_VEK_LOG(LOG_LEVEL_INFO)
        .put("%s::Next Invoking NotifyClients update_stubs(%d)", names_.observer, forwarding ? 1 : 0);
    SharedLock shared(std::move(lock));
    NotifyClients(forwarding, false);
}

std::string ProxyClientCore::LocalUuid() {
    SharedLock lock(mapMutex_);
    return localUuid_;
}

ProxyClientCore::UuidMap ProxyClientCore::List() {
    SharedLock lock(mapMutex_);
    return uuidMap_;
}

void ProxyClientCore::NotifyClients(bool update_stubs, bool connect) {
    SharedLock lock(callbackMutex_);
    PXC_LOG(LOG_LEVEL_INFO)
        .put("NotifyClients: %s %s", connect ? (std::string("(") + names_.connectEvent + ")").c_str() : "",
             update_stubs ? "(UPDATE_STUB)" : "");
    if (connect) {
        for (const auto& [appType, callback] : connectionUpCallbacks_) {
            PXC_LOG(LOG_LEVEL_DEBUG)
                .put("NotifyClients: [%s] Invoking %s", appType.c_str(), names_.connectEvent);
            if (callback) callback();
        }
    }
    if (update_stubs) {
        for (const auto& [appType, callback] : updateStubsCallbacks_) {
            PXC_LOG(LOG_LEVEL_DEBUG).put("NotifyClients: [%s] Invoking UPDATE_STUB", appType.c_str());
            if (callback) forwardingProvider_.dispatcher().Post(UpCallback(callback));
        }
    }
}

void ProxyClientCore::OnForwardingConnectionUp(const rpc::ConnectionInfo& info) {
    PXC_LOG(LOG_LEVEL_INFO).put("Connected with %s for forwarding", names_.proxy);
    PXC_LOG(LOG_LEVEL_DEBUG).put("%s connected with (%s)", names_.className, info.to_string().c_str());
    ExclusiveLock lock(stateMutex_);
    // A connection that completes while a stop runs must not mark the stopped client connected
    // nor tell its clients.
    if (stopped_) {
        PXC_LOG(LOG_LEVEL_INFO).put("Forwarding connection up after Stop; ignored");
        return;
    }
    connectedForForwarding_ = true;
    ++forwardingGeneration_;
    bool enabled = stubCreationEnabled_;
    PXC_VEK_LOG(LOG_LEVEL_INFO).put("OnForwardingConnectionUp Invoking NotifyClients");
    SharedLock shared(std::move(lock));
    NotifyClients(enabled, true);
}

void ProxyClientCore::OnForwardingConnectionClosed(const net::Endpoint& /*endpoint*/,
                                                   rpc::CloseReason reason) {
    PXC_LOG(LOG_LEVEL_INFO)
        .put("Forwarding Connection closed with %s, reason: %s", names_.proxy,
             rpc::CloseReasonToCStr(reason));
    ExclusiveLock state(stateMutex_);
    connectedForForwarding_ = false;
    SharedLock callbacks(callbackMutex_);
    for (const auto& [appType, callback] : connectionDownCallbacks_) {
        if (callback) callback(reason);
    }
}

void ProxyClientCore::OnConnectionClosed(const net::Endpoint& /*endpoint*/, rpc::CloseReason reason) {
    PXC_LOG(LOG_LEVEL_INFO)
        .put("Connection closed with %s, reason: %s", names_.proxy, rpc::CloseReasonToCStr(reason));
    ExclusiveLock lock(stateMutex_);
    stubCreationEnabled_ = false;
}

void ProxyClientCore::SetConnectionUp(const std::string& appType, const UpCallback& callback,
                                      const char* what) {
    PXC_LOG(LOG_LEVEL_INFO).put("[%s] %s %s", appType.c_str(), names_.className, what);
    ExclusiveLock state(stateMutex_);
    {
        ExclusiveLock callbacks(callbackMutex_);
        connectionUpCallbacks_[appType] = callback;
    }
    if (connectedForForwarding_ && !stopped_) PostLateNotice(appType, true);
}

void ProxyClientCore::SetUpdateStubs(const std::string& appType, const UpCallback& callback) {
    PXC_LOG(LOG_LEVEL_INFO).put("[%s] %s SetUpdateStubs", appType.c_str(), names_.className);
    ExclusiveLock state(stateMutex_);
    {
        ExclusiveLock callbacks(callbackMutex_);
        updateStubsCallbacks_[appType] = callback;
    }
    if (connectedForForwarding_ && stubCreationEnabled_ && !stopped_) PostLateNotice(appType, false);
}

void ProxyClientCore::PostLateNotice(const std::string& appType, bool connect) {
    // The events that went out before this registration are not sent again: the notice is
    // posted to the forwarding provider, where every client callback runs, and is sent there
    // only while the forwarding connection that was up here still is (a later one told every
    // client itself).
    const uint64_t generation = forwardingGeneration_;
    boost::weak_ptr<Self> weak = weak_from_this();
    forwardingProvider_.dispatcher().Post([weak, appType, connect, generation] {
        if (boost::shared_ptr<Self> self = weak.lock()) self->DeliverLateNotice(appType, connect, generation);
    });
}

void ProxyClientCore::DeliverLateNotice(const std::string& appType, bool connect, uint64_t generation) {
    SharedLock state(stateMutex_);
    if (stopped_ || !connectedForForwarding_ || generation != forwardingGeneration_) return;
    if (!connect && !stubCreationEnabled_) return;
    SharedLock callbacks(callbackMutex_);
    const auto& map = connect ? connectionUpCallbacks_ : updateStubsCallbacks_;
    auto it = map.find(appType);
    if (it == map.end() || !it->second) return;
    PXC_LOG(LOG_LEVEL_INFO)
        .put("[%s] registered while forwarding is up: Invoking %s", appType.c_str(),
             connect ? names_.connectEvent : "UPDATE_STUB");
    it->second();
}

void ProxyClientCore::SetConnectionDown(const std::string& appType, const DownCallback& callback,
                                        const char* what) {
    PXC_LOG(LOG_LEVEL_INFO).put("[%s] %s %s", appType.c_str(), names_.className, what);
    ExclusiveLock callbacks(callbackMutex_);
    connectionDownCallbacks_[appType] = callback;
}

void ProxyClientCore::RemoveClient(const std::string& appType) {
    {
        // The state lock first: a down callback running under it finishes before removal.
        ExclusiveLock state(stateMutex_);
        ExclusiveLock callbacks(callbackMutex_);
        connectionDownCallbacks_.erase(appType);
        connectionUpCallbacks_.erase(appType);
        updateStubsCallbacks_.erase(appType);
    }
    PXC_LOG(LOG_LEVEL_DEBUG).put("%s Client %s removed.", names_.className, appType.c_str());
}

bool ProxyClientCore::isConnectedForForwarding() {
    SharedLock lock(stateMutex_);
    return connectedForForwarding_;
}

bool ProxyClientCore::isStubCreationEnabled() {
    SharedLock lock(stateMutex_);
    return stubCreationEnabled_;
}

tarvex::zem::ProductVersionMsg ProxyClientCore::getMpVersion() {
    SharedLock lock(mapMutex_);
    return mpVersion_;
}

}  // namespace zem
