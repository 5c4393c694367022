#include "vekclient/snproxy/snproxy_client_common.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "framework/uuid.h"
#include "platform/snutil/sn_util.h"
#include "rpc/call_observer.h"
#include "rpc/client_context.h"
#include "rpc/stub_factory.h"
#include "vekclient/snproxy/snproxy_log.h"
#include "vekclient/tnproxy/weak_callback.h"

namespace zem {

namespace msg = tarvex::zem::messaging;

namespace {

std::mutex& InstanceMutex() {
    static std::mutex m;
    return m;
}
boost::shared_ptr<SNProxyClientCommon>& Instance() {
    static boost::shared_ptr<SNProxyClientCommon> instance;
    return instance;
}

std::string UuidText(const tarvex::zem::UuidMsg& id) {
    return UUID(id.left(), id.right()).ToString();
}

using ExclusiveLock = boost::unique_lock<boost::shared_mutex>;
using SharedLock = boost::shared_lock<boost::shared_mutex>;
using Self = SNProxyClientCommon;

}  // namespace

// The observer of one subscription. The RPC call keeps a plain pointer to it; it deletes
// itself when the call reports its final status.
class SNProxyClientCommon::SNProxyInfoObserver : public rpc::CallObserver<msg::SNProxyInfoRspMsg> {
  public:
    explicit SNProxyInfoObserver(boost::weak_ptr<SNProxyClientCommon> client) : client_(std::move(client)) {}

    void Next(const msg::SNProxyInfoRspMsg& response) override {
        boost::shared_ptr<SNProxyClientCommon> client = client_.lock();
        if (!client) {
            SNP_LOG(LOG_LEVEL_ERROR)
                .tag(Logger::ErrorCodeTag("VEK00108").c_str())
                .put("VEKClient has been destroyed already");
            return;
        }
        client->HandleResponse(response);
    }

    void RemoteStatus(const rpc::Status& status) override {
        SNP_LOG(LOG_LEVEL_DEBUG)
            .put("SNProxyClientCommon response debug message (%s)", status.ToString().c_str());
    }

    void CallStatus(const rpc::Status& status) override {
        SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon received status (%s)", status.ToString().c_str());
        delete this;
    }

  private:
    boost::weak_ptr<SNProxyClientCommon> client_;
};

void SNProxyClientCommon::Init(const std::string& clientId, const std::string& endPoint) {
    SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon Init - (%s), (%s)", clientId.c_str(), endPoint.c_str());
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (Instance()) return;
    Options options;
    options.clientId = clientId;
    options.endPoint = endPoint;
    Instance() = boost::make_shared<SNProxyClientCommon>(options);
}

boost::shared_ptr<SNProxyClientCommon> SNProxyClientCommon::getInstance() {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon getInstance ");
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return Instance();
}

void SNProxyClientCommon::ResetInstanceForTest() {
    boost::shared_ptr<SNProxyClientCommon> old;
    {
        std::lock_guard<std::mutex> lock(InstanceMutex());
        old.swap(Instance());
    }
    if (old) old->Stop();
}

SNProxyClientCommon::SNProxyClientCommon(const Options& options)
    : provider_(options.providerConfig, ""),
      endPoint_(options.endPoint),
      stubsEndPoint_(options.stubsEndPoint),
      clientId_(options.clientId),
      forwardingProvider_(options.providerConfig, "") {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon Ctor ... Begin");
    provider_.RunAsync(1);
    connectionManager_ = std::make_unique<rpc::ConnectionManager>(provider_.rpc());
    forwardingProvider_.RunAsync(1);
    forwardingConnectionManager_ = std::make_unique<rpc::ConnectionManager>(forwardingProvider_.rpc());
    int persona = SNUtil::GetNodePersona();
    if (persona == SNUtil::kPersonaHostWithSmartNICs)
        numRemoteProxies_ = SNUtil::GetNumSmartNICs();
    else if (persona == SNUtil::kPersonaSmartNIC)
        numRemoteProxies_ = 1;
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon Ctor ... End");
}

SNProxyClientCommon::~SNProxyClientCommon() {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon Dtor ... Begin");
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
        ExclusiveLock lock(snMapMutex_);
        snUuidMap_.clear();
    }
    stubRetryCountdown_ = kStubRetryCountdown;
    // The providers run until here. The last holder may be a callback on one of their own
    // threads, which cannot join itself: the stop is then left to a thread of its own.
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
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon Dtor ... End");
}

rpc::ConnectionParams SNProxyClientCommon::MakeConnectionParams(bool forwarding) {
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

void SNProxyClientCommon::connectAndSubscribeForSNInfo() {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon: connectAndSubscribeForSNInfo Enter");
    SNP_LOG(LOG_LEVEL_INFO).put("Requesting connection for sn-proxy-info-service");
    if (!connectionManager_->RequestConnection(net::Endpoint(endPoint_), MakeConnectionParams(false))) {
        // No connect handler will run for a connection that is already kept.
        SNP_LOG(LOG_LEVEL_INFO).put("Already a CK for connection to SNProxy.");
        GetStub();
    } else {
        SNP_LOG(LOG_LEVEL_INFO).put("Request for a connection with SNProxy.");
    }
    SNP_LOG(LOG_LEVEL_DEBUG).put("connectAndSubscribeForSNInfo Exit");
}

void SNProxyClientCommon::connectForForwarding() {
    SNP_LOG(LOG_LEVEL_DEBUG).put("connectForForwarding Enter");
    SNP_LOG(LOG_LEVEL_INFO).put("Requesting connection for forwarding");
    if (forwardingConnectionManager_->RequestConnection(net::Endpoint(stubsEndPoint_),
                                                        MakeConnectionParams(true))) {
        SNP_LOG(LOG_LEVEL_INFO).put("Connecting to SNProxy for forwarding.");
    } else {
        SNP_LOG(LOG_LEVEL_INFO).put("Already a CK for connection to SNProxy for forwarding.");
    }
    SNP_LOG(LOG_LEVEL_DEBUG).put("connectForForwarding Exit");
}

void SNProxyClientCommon::OnConnectionUp(const rpc::ConnectionInfo& info) {
    SNP_LOG(LOG_LEVEL_INFO).put("Connected with SNProxy");
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon connected with (%s)", info.to_string().c_str());
    stubRetryCountdown_ = kStubRetryCountdown;
    GetStub();
}

void SNProxyClientCommon::GetStub() {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon GetStub");
    rpc::StubFactory::ForProvider(provider_).create<InfoStub>(
        clientId_, endPoint_, rpc::ClientContext(),
        WeakCallback2<Self, const boost::optional<InfoStub>&, rpc::StubCreationStatus>(weak_from_this(),
                                                                                       &Self::StubCreateDone),
        rpc::StubFactory::NoRetry, rpc::RpcChannelOptions(), std::chrono::milliseconds(-1));
    SNP_LOG(LOG_LEVEL_INFO)
        .put("SNProxyClientCommon GetStub : Stub creation scheduled for sn-proxy-info-service");
}

void SNProxyClientCommon::StubCreateDone(const boost::optional<InfoStub>& stub,
                                         rpc::StubCreationStatus status) {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon: In StubCreateDone()");
    StubCreateDone_(stub, status);
}

void SNProxyClientCommon::StubCreateDone_(const boost::optional<InfoStub>& stub,
                                          rpc::StubCreationStatus status) {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon::StubCreateDone_");
    if (status == rpc::STUB_CREATION_SUCCESS && stub) {
        SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon::StubCreateDone_: Stub creation successful");
        SNP_LOG(LOG_LEVEL_DEBUG).put("Stub created for snProxyInfoService.");
        {
            ExclusiveLock lock(stateMutex_);
            snProxyInfoStub_ = stub;
        }
        subscribeForSNInfo();
        return;
    }
    SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon::StubCreateDone_: Stub creation failed");
    ExclusiveLock lock(stateMutex_);
    if (stopped_) return;
    if (--stubRetryCountdown_ > 0) {
        SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon::StubCreateDone_: Starting timer for retry.");
        retryTimer_ = provider_.timers().Schedule(kStubRetryDelayNs,
                                                  WeakCallback0<Self>(weak_from_this(), &Self::GetStub));
        return;
    }
    stubRetryCountdown_ = kStubRetryCountdown;
    lock.unlock();
    int status_code = connectionManager_->TeardownConnection(net::Endpoint(endPoint_));
    SNP_LOG(LOG_LEVEL_INFO).put("TeardownConnection status:%d ", status_code);
    ReconnectAfterPause();
}

void SNProxyClientCommon::ReconnectAfterPause() {
    // The pause runs on a timer: no lock is held while waiting.
    ExclusiveLock lock(stateMutex_);
    if (stopped_) return;
    reconnectTimer_ = provider_.timers().ScheduleMs(
        kReconnectPauseMs, WeakCallback0<Self>(weak_from_this(), &Self::OnReconnectPauseEnd));
}

void SNProxyClientCommon::OnReconnectPauseEnd() {
    {
        SharedLock lock(stateMutex_);
        if (stopped_) return;
    }
    connectAndSubscribeForSNInfo();
}

void SNProxyClientCommon::subscribeForSNInfo() {
    boost::optional<InfoStub> stub;
    {
        SharedLock lock(stateMutex_);
        stub = snProxyInfoStub_;
    }
    if (!stub) return;
    rpc::ClientContext context;
    context.set_name(clientId_);
    msg::SNProxyInfoReqMsg request;
    auto* observer = new SNProxyInfoObserver(weak_from_this());
    // The stream is never cancelled from here; Stop tears the connection down instead.
    stub->Subscribe(context, request, observer).reset();
    SNP_LOG(LOG_LEVEL_INFO).put("SNProxyInfoService: Subscribed.");
}

void SNProxyClientCommon::HandleResponse(const msg::SNProxyInfoRspMsg& response) {
    // The uuid and the version are whole values that other threads copy out; they are written
    // under the map lock, as their readers take it.
    if (response.has_local_uuid()) {
        std::string text = UuidText(response.local_uuid());
        {
            ExclusiveLock lock(snMapMutex_);
            localUuid_ = text;
        }
        SNP_LOG(LOG_LEVEL_DEBUG).put("The local uuid received in SNProxyInfoRspMsg is: %s", text.c_str());
    }
    if (response.has_version()) {
        {
            ExclusiveLock lock(snMapMutex_);
            mpVersion_.Clear();
            mpVersion_.CopyFrom(response.version());
        }
        SNP_LOG(LOG_LEVEL_INFO)
            .put("The prod version received in SNProxyInfoRspMsg is %s",
                 response.version().ShortDebugString().c_str());
    }
    SNP_LOG(LOG_LEVEL_INFO)
        .put("SNProxyInfoObserver::Receiving message: %s ", response.ShortDebugString().c_str());

    // The list is checked whole before it replaces the current one, so a malformed response
    // never leaves the clients a partial list. An empty list is a complete answer.
    SnUuidMap fresh;
    for (int i = 0; i < response.sn_proxy_info_size(); ++i) {
        const msg::SNProxyInfoMsg& entry = response.sn_proxy_info(i);
        if (!entry.has_id()) {
            SNP_LOG(LOG_LEVEL_ERROR)
                .tag(Logger::ErrorCodeTag("VEK00104").c_str())
                .put("snProxyInfoMsg does not have id field");
            return;
        }
        std::string uuid = UuidText(entry.id());
        SNP_LOG(LOG_LEVEL_DEBUG).put("uuid string (%d):%s ", i, uuid.c_str());
        fresh[uuid] = true;
    }
    {
        ExclusiveLock lock(snMapMutex_);
        if (!snUuidMap_.empty()) SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyInfoObserver: Clearing snUuidMap_");
        snUuidMap_.swap(fresh);
    }
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyInfoObserver: Processed snProxyInfo Response.");
    {
        ExclusiveLock lock(stateMutex_);
        bool forwarding = connectedForForwarding_;
        SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyInfoObserver::Next SNProxyClientCommon Enabling Stub Creation!");
        stubCreationEnabled_ = true;
        SNP_VEK_LOG(LOG_LEVEL_INFO)
            .put("SNProxyInfoObserver::Next Invoking NotifyClients update_stubs(%d)", forwarding ? 1 : 0);
        SharedLock shared(std::move(lock));
        NotifyClients(forwarding, false);
    }
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyInfoObserver: End.");
}

void SNProxyClientCommon::NotifyClients(bool update_stubs, bool connect) {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon::NotifyClients: Begin");
    SharedLock lock(callbackMutex_);
    SNP_LOG(LOG_LEVEL_INFO)
        .put("SNProxyClientCommon::NotifyClients: %s %s", connect ? "(CONNECT_SNPROXY)" : "",
             update_stubs ? "(UPDATE_STUB)" : "");
    if (connect) {
        for (const auto& [appType, callback] : connectionUpCallbacks_) {
            SNP_LOG(LOG_LEVEL_INFO)
                .put("SNProxyClientCommon::NotifyClients: [%s] Invoking CONNECT_SNPROXY", appType.c_str());
            if (callback) callback();
        }
    }
    if (update_stubs) {
        for (const auto& [appType, callback] : updateStubsCallbacks_) {
            SNP_LOG(LOG_LEVEL_INFO)
                .put("SNProxyClientCommon::NotifyClients: [%s] Invoking UPDATE_STUB", appType.c_str());
            if (callback) forwardingProvider_.dispatcher().Post(UpCallback(callback));
        }
    }
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon::NotifyClients: End");
}

void SNProxyClientCommon::OnForwardingConnectionUp(const rpc::ConnectionInfo& info) {
    SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon: Connected with SNProxy for forwarding");
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon connected with (%s)", info.to_string().c_str());
    {
        ExclusiveLock lock(stateMutex_);
        // A connection that completes while Stop runs must not mark the stopped client
        // connected nor tell its clients.
        if (stopped_) {
            SNP_LOG(LOG_LEVEL_INFO).put("Forwarding connection up after Stop; ignored");
            return;
        }
        SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon: setting connectedForForwarding_ to true");
        connectedForForwarding_ = true;
        bool enabled = stubCreationEnabled_;
        SNP_VEK_LOG(LOG_LEVEL_INFO)
            .put("SNProxyClientCommon: OnForwardingConnectionUp Invoking NotifyClients");
        SharedLock shared(std::move(lock));
        NotifyClients(enabled, true);
    }
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon: OnForwardingConnectionUp: End");
}

void SNProxyClientCommon::OnForwardingConnectionClosed(const net::Endpoint& /*endpoint*/,
                                                       rpc::CloseReason reason) {
    SNP_LOG(LOG_LEVEL_INFO)
        .put("SNProxyClientCommon: Forwarding Connection closed with SNProxy, reason: %s",
             rpc::CloseReasonToCStr(reason));
    ExclusiveLock state(stateMutex_);
    connectedForForwarding_ = false;
    SharedLock callbacks(callbackMutex_);
    for (const auto& [appType, callback] : connectionDownCallbacks_) {
        if (callback) callback(reason);
    }
}

void SNProxyClientCommon::OnConnectionClosed(const net::Endpoint& /*endpoint*/, rpc::CloseReason reason) {
    SNP_LOG(LOG_LEVEL_INFO).put("Connection closed with SNProxy, reason: %s", rpc::CloseReasonToCStr(reason));
    ExclusiveLock lock(stateMutex_);
    stubCreationEnabled_ = false;
}

void SNProxyClientCommon::Start() {
    SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon Start");
    {
        // Cleared before the connections are requested: a stub failure that arrives early
        // must still be retried, and the forwarding connection must not read as stopped.
        ExclusiveLock lock(stateMutex_);
        stopped_ = false;
    }
    connectAndSubscribeForSNInfo();
    connectForForwarding();
}

void SNProxyClientCommon::Stop() {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon Stop, Begin");
    {
        ExclusiveLock lock(stateMutex_);
        stopped_ = true;
    }
    int status = connectionManager_->TeardownConnection(net::Endpoint(endPoint_));
    SNP_LOG(LOG_LEVEL_INFO).put("TeardownConnection status:%d ", status);
    status = forwardingConnectionManager_->TeardownConnection(net::Endpoint(stubsEndPoint_));
    SNP_LOG(LOG_LEVEL_INFO).put("Teardown Forwarding Connection status:%d ", status);
    boost::shared_ptr<Timer> retry, reconnect;
    {
        ExclusiveLock lock(stateMutex_);
        retry.swap(retryTimer_);
        reconnect.swap(reconnectTimer_);
    }
    if (retry) retry->Cancel();
    if (reconnect) reconnect->Cancel();
    SNP_LOG(LOG_LEVEL_INFO).put("SNProxyClientCommon Stop, End");
}

void SNProxyClientCommon::SetSNProxyConnectionUp(const std::string& appType, const UpCallback& callback) {
    SNP_LOG(LOG_LEVEL_INFO).put("[%s] SNProxyClientCommon SetSNProxyConnectionUp", appType.c_str());
    ExclusiveLock state(stateMutex_);
    ExclusiveLock callbacks(callbackMutex_);
    connectionUpCallbacks_[appType] = callback;
}

void SNProxyClientCommon::SetUpdateStubs(const std::string& appType, const UpCallback& callback) {
    SNP_LOG(LOG_LEVEL_INFO).put("[%s] SNProxyClientCommon SetUpdateStubs", appType.c_str());
    ExclusiveLock state(stateMutex_);
    ExclusiveLock callbacks(callbackMutex_);
    updateStubsCallbacks_[appType] = callback;
}

void SNProxyClientCommon::SetSNProxyConnectionDown(const std::string& appType, const DownCallback& callback) {
    SNP_LOG(LOG_LEVEL_INFO).put("[%s] SNProxyClientCommon SetSNProxyConnectionDown", appType.c_str());
    ExclusiveLock callbacks(callbackMutex_);
    connectionDownCallbacks_[appType] = callback;
}

void SNProxyClientCommon::RemoveClient(const std::string& appType) {
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon %s", appType.c_str());
    {
        // The state lock first: a down callback running under it finishes before removal.
        ExclusiveLock state(stateMutex_);
        ExclusiveLock callbacks(callbackMutex_);
        connectionDownCallbacks_.erase(appType);
        connectionUpCallbacks_.erase(appType);
        updateStubsCallbacks_.erase(appType);
    }
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon Client %s removed.", appType.c_str());
}

std::string SNProxyClientCommon::getSNUuidStr() {
    std::string uuid;
    {
        SharedLock lock(snMapMutex_);
        uuid = localUuid_;
    }
    SNP_LOG(LOG_LEVEL_DEBUG).put("SNProxyClientCommon::getSNUuidStr: %s", uuid.c_str());
    return uuid;
}

SNProxyClientCommon::SnUuidMap SNProxyClientCommon::getSnUuidMap() {
    SharedLock lock(snMapMutex_);
    return snUuidMap_;
}

bool SNProxyClientCommon::isConnectedForForwarding() {
    SharedLock lock(stateMutex_);
    return connectedForForwarding_;
}

bool SNProxyClientCommon::isStubCreationEnabled() {
    SharedLock lock(stateMutex_);
    return stubCreationEnabled_;
}

AsioZemProvider& SNProxyClientCommon::getForwardingProvider() {
    return forwardingProvider_;
}

AsioZemProvider& SNProxyClientCommon::getSubscriptionProvider() {
    return provider_;
}

tarvex::zem::ProductVersionMsg SNProxyClientCommon::getMpVersion() {
    SharedLock lock(snMapMutex_);
    return mpVersion_;
}

}  // namespace zem
