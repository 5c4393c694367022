#include "vekclient/tnproxy/tnproxy_client_common.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "framework/uuid.h"
#include "rpc/client_context.h"
#include "rpc/stub_factory.h"
#include "vekclient/tnproxy/tnproxy_log.h"
#include "vekclient/tnproxy/weak_callback.h"

namespace zem {

namespace msg = tarvex::zem::messaging;

namespace {

// The process-wide client and the lock that guards its creation.
std::mutex& InstanceMutex() {
    static std::mutex m;
    return m;
}
boost::shared_ptr<TnProxyClientCommon>& Instance() {
    static boost::shared_ptr<TnProxyClientCommon> instance;
    return instance;
}

std::string UuidText(const tarvex::zem::UuidMsg& id) {
    return UUID(id.left(), id.right()).ToString();
}

using ExclusiveLock = boost::unique_lock<boost::shared_mutex>;
using SharedLock = boost::shared_lock<boost::shared_mutex>;

}  // namespace

// The observer of one subscription. The RPC call keeps a plain pointer to it; it deletes
// itself when the call reports its final status.
class TnProxyClientCommon::ApplProxyInfoObserver : public rpc::CallObserver<msg::ApplProxyInfoRspMsg> {
  public:
    explicit ApplProxyInfoObserver(boost::weak_ptr<TnProxyClientCommon> client)
        : client_(std::move(client)) {}

    void Next(const msg::ApplProxyInfoRspMsg& response) override {
        boost::shared_ptr<TnProxyClientCommon> client = client_.lock();
        if (!client) {
            TNP_LOG(LOG_LEVEL_ERROR)
                .tag(Logger::ErrorCodeTag("VEK00108").c_str())
                .put("VEKClient has been destroyed already");
            return;
        }
        client->HandleResponse(response);
    }

    void RemoteStatus(const rpc::Status& status) override {
        TNP_LOG(LOG_LEVEL_DEBUG)
            .put("TnProxyClientCommon response debug message (%s)", status.ToString().c_str());
    }

    void CallStatus(const rpc::Status& status) override {
        TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon received status (%s)", status.ToString().c_str());
        delete this;
    }

  private:
    boost::weak_ptr<TnProxyClientCommon> client_;
    msg::ApplProxyInfoRspMsg response_;
};

void TnProxyClientCommon::Init(const std::string& clientId, const std::string& endPoint,
                               const std::string& stubsEndPoint) {
    TNP_LOG(LOG_LEVEL_INFO)
        .put("TnProxyClientCommon Init - clientId (%s), EndPoint (%s), StubsEndPoint (%s)", clientId.c_str(),
             endPoint.c_str(), stubsEndPoint.c_str());
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (Instance()) return;
    Options options;
    options.clientId = clientId;
    options.endPoint = endPoint;
    options.stubsEndPoint = stubsEndPoint;
    Instance() = boost::make_shared<TnProxyClientCommon>(options);
}

boost::shared_ptr<TnProxyClientCommon> TnProxyClientCommon::getInstance() {
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon getInstance ");
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return Instance();
}

void TnProxyClientCommon::ResetInstanceForTest() {
    boost::shared_ptr<TnProxyClientCommon> old;
    {
        std::lock_guard<std::mutex> lock(InstanceMutex());
        old.swap(Instance());
    }
    if (old) old->Stop();
}

TnProxyClientCommon::TnProxyClientCommon(const Options& options)
    : provider_(options.providerConfig, ""),
      endPoint_(options.endPoint),
      stubsEndPoint_(options.stubsEndPoint),
      clientId_(options.clientId),
      forwardingProvider_(options.providerConfig, "") {
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon Ctor ... Begin");
    connectionManager_ = std::make_unique<rpc::ConnectionManager>(provider_.rpc());
    forwardingConnectionManager_ = std::make_unique<rpc::ConnectionManager>(forwardingProvider_.rpc());
    TNP_LOG(LOG_LEVEL_INFO)
        .put("TnProxyClientCommon endpoints %s %s", endPoint_.c_str(), stubsEndPoint_.c_str());
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon Ctor ... End");
}

TnProxyClientCommon::~TnProxyClientCommon() {
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon Dtor ... Begin");
    connectionManager_.reset();
    forwardingConnectionManager_.reset();
    {
        ExclusiveLock lock(stateMutex_);
        stopped_ = true;
        started_ = false;
        connectedForForwarding_ = false;
        stubCreationEnabled_ = false;
        retryTimer_.reset();
        reconnectTimer_.reset();
    }
    {
        ExclusiveLock lock(ziraMapMutex_);
        ziraUuidMasterMap_.clear();
    }
    stubRetryCountdown_ = kStubRetryCountdown;
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon Dtor ... End");
}

RetryPolicy TnProxyClientCommon::MakeConnectionRetryPolicy() {
    return RetryPolicy(1000, 5000, 2.0, RetryPolicy::kUnlimited);
}

rpc::ConnectionParams TnProxyClientCommon::MakeConnectionParams(bool forwarding) {
    rpc::ConnectionParams params;
    params.retry = MakeConnectionRetryPolicy();
    params.reconnect = rpc::ReconnectPolicy(rpc::ReconnectPolicy::kAlways, MakeConnectionRetryPolicy());
    params.connection_options.connect_timeout_ms = 2000;
    boost::weak_ptr<TnProxyClientCommon> weak = weak_from_this();
    if (forwarding) {
        params.rpc_options = rpc::RpcConnectionOptions::Gateway(true, true);
        params.connect_handler = WeakCallback1<TnProxyClientCommon, const rpc::ConnectionInfo&>(
            weak, &TnProxyClientCommon::OnForwardingConnectionUp);
        params.close_handler = WeakCallback2<TnProxyClientCommon, const net::Endpoint&, rpc::CloseReason>(
            weak, &TnProxyClientCommon::OnForwardingConnectionClosed);
    } else {
        params.connect_handler = WeakCallback1<TnProxyClientCommon, const rpc::ConnectionInfo&>(
            weak, &TnProxyClientCommon::OnConnectionUp);
        params.close_handler = WeakCallback2<TnProxyClientCommon, const net::Endpoint&, rpc::CloseReason>(
            weak, &TnProxyClientCommon::OnConnectionClosed);
    }
    return params;
}

void TnProxyClientCommon::connectAndSubscribeForZiraInfo() {
    TNP_LOG(LOG_LEVEL_DEBUG).put("connectAndSubscribeForZiraInfo Enter");
    TNP_LOG(LOG_LEVEL_INFO).put("Requesting connection for appl-proxy-info-service");
    if (!connectionManager_->RequestConnection(net::Endpoint(endPoint_), MakeConnectionParams(false))) {
        // No connect handler will run for a connection that is already kept.
        TNP_LOG(LOG_LEVEL_INFO).put("Already a CK for connection to TnProxy.");
        GetStub();
    } else {
        TNP_LOG(LOG_LEVEL_INFO).put("Request for a connection with TnProxy.");
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("connectAndSubscribeForZiraInfo Exit");
}

void TnProxyClientCommon::connectForForwarding() {
    TNP_LOG(LOG_LEVEL_DEBUG).put("connectForForwarding Enter");
    TNP_LOG(LOG_LEVEL_INFO).put("Requesting connection for forwarding on %s", stubsEndPoint_.c_str());
    if (forwardingConnectionManager_->RequestConnection(net::Endpoint(stubsEndPoint_),
                                                        MakeConnectionParams(true))) {
        TNP_LOG(LOG_LEVEL_INFO).put("Connecting to TnProxy for forwarding.");
    } else {
        TNP_LOG(LOG_LEVEL_INFO).put("Already a CK for connection to TnProxy for forwarding.");
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("connectForForwarding Exit");
}

void TnProxyClientCommon::OnConnectionUp(const rpc::ConnectionInfo& info) {
    TNP_LOG(LOG_LEVEL_INFO).put("Connected with TnProxy");
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon connected with (%s)", info.to_string().c_str());
    stubRetryCountdown_ = kStubRetryCountdown;
    GetStub();
}

void TnProxyClientCommon::GetStub() {
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon GetStub");
    rpc::StubFactory::ForProvider(provider_).create<InfoStub>(
        clientId_, endPoint_, rpc::ClientContext(),
        WeakCallback2<TnProxyClientCommon, const boost::optional<InfoStub>&, rpc::StubCreationStatus>(
            weak_from_this(), &TnProxyClientCommon::StubCreateDone),
        rpc::StubFactory::NoRetry, rpc::RpcChannelOptions(), std::chrono::milliseconds(-1));
    TNP_LOG(LOG_LEVEL_INFO)
        .put("TnProxyClientCommon GetStub : Stub creation scheduled for appl-proxy-info-service");
}

void TnProxyClientCommon::StubCreateDone(const boost::optional<InfoStub>& stub,
                                         rpc::StubCreationStatus status) {
    TNP_LOG(LOG_LEVEL_DEBUG).put("In StubCreateDone()");
    StubCreateDone_(stub, status);
}

void TnProxyClientCommon::StubCreateDone_(const boost::optional<InfoStub>& stub,
                                          rpc::StubCreationStatus status) {
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon::StubCreateDone_");
    if (status == rpc::STUB_CREATION_SUCCESS && stub) {
        TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon::StubCreateDone_: Stub creation successful");
        TNP_LOG(LOG_LEVEL_DEBUG).put("Stub created for applProxyInfoService.");
        {
            ExclusiveLock lock(stateMutex_);
            applProxyInfoStub_ = stub;
        }
        subscribeForZiraInfo();
        return;
    }
    TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon::StubCreateDone_: Stub creation failed");
    {
        SharedLock lock(stateMutex_);
        if (stopped_) return;
    }
    --stubRetryCountdown_;
    if (stubRetryCountdown_ > 0) {
        TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon::StubCreateDone_: Starting timer for retry.");
        ExclusiveLock lock(stateMutex_);
        // Stop may have run since the check above; it must not be followed by a retry.
        if (stopped_) return;
        retryTimer_ = provider_.timers().Schedule(
            kStubRetryDelayNs,
            WeakCallback0<TnProxyClientCommon>(weak_from_this(), &TnProxyClientCommon::GetStub));
        return;
    }
    stubRetryCountdown_ = kStubRetryCountdown;
    int status_code = connectionManager_->TeardownConnection(net::Endpoint(endPoint_));
    TNP_LOG(LOG_LEVEL_INFO).put("TeardownConnection status:%d ", status_code);
    ReconnectAfterPause();
}

void TnProxyClientCommon::ReconnectAfterPause() {
    // The pause runs on a timer: the state lock is never held while waiting, so the forwarding
    // handlers, the registrations and the getters go on meanwhile.
    ExclusiveLock lock(stateMutex_);
    if (stopped_) return;
    reconnectTimer_ = provider_.timers().ScheduleMs(
        kReconnectPauseMs,
        WeakCallback0<TnProxyClientCommon>(weak_from_this(), &TnProxyClientCommon::OnReconnectPauseEnd));
}

void TnProxyClientCommon::OnReconnectPauseEnd() {
    {
        SharedLock lock(stateMutex_);
        if (stopped_) return;
    }
    connectAndSubscribeForZiraInfo();
}

void TnProxyClientCommon::subscribeForZiraInfo() {
    boost::optional<InfoStub> stub;
    {
        SharedLock lock(stateMutex_);
        stub = applProxyInfoStub_;
    }
    if (!stub) return;
    rpc::ClientContext context;
    context.set_name(clientId_);
    msg::ApplProxyInfoReqMsg request;
    auto* observer = new ApplProxyInfoObserver(weak_from_this());
    // The stream is never cancelled from here; Stop tears the connection down instead.
    stub->Subscribe(context, request, observer).reset();
    TNP_LOG(LOG_LEVEL_INFO).put("ApplProxyInfoService: Subscribed.");
}

void TnProxyClientCommon::HandleResponse(const msg::ApplProxyInfoRspMsg& response) {
    // The uuid and the version are whole values that other threads copy out; they are written
    // under the map lock, as their readers take it.
    if (response.has_tn_uuid()) {
        std::string text = UuidText(response.tn_uuid());
        {
            ExclusiveLock lock(ziraMapMutex_);
            tnUuid_ = text;
        }
        TNP_LOG(LOG_LEVEL_DEBUG).put("The TN uuid received in ApplProxyInfoRspMsg is: %s", text.c_str());
    }
    if (response.has_mp_version()) {
        ExclusiveLock lock(ziraMapMutex_);
        mpVersion_.Clear();
        mpVersion_.CopyFrom(response.mp_version());
    }
    if (response.appl_proxy_info_size() == 0) {
        TNP_LOG(LOG_LEVEL_INFO).put("ApplProxyInfoObserver: Empty Response.");
        return;
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("Receiving message: %s ", response.ShortDebugString().c_str());

    // The list is checked whole before it replaces the current one, so a malformed response
    // never costs the clients the last good list.
    ZiraMap fresh;
    for (int i = 0; i < response.appl_proxy_info_size(); ++i) {
        const msg::ApplProxyInfoMsg& entry = response.appl_proxy_info(i);
        if (!entry.has_id()) {
            TNP_LOG(LOG_LEVEL_ERROR)
                .tag(Logger::ErrorCodeTag("VEK00104").c_str())
                .put("applProxyInfoMsg does not have id field");
            return;
        }
        std::string uuid = UuidText(entry.id());
        TNP_LOG(LOG_LEVEL_DEBUG).put("uuid string (%d):%s ", i, uuid.c_str());
        if (!entry.has_master()) {
            TNP_LOG(LOG_LEVEL_ERROR)
                .tag(Logger::ErrorCodeTag("VEK00104").c_str())
                .put("applProxyInfoMsg does not have master field");
            return;
        }
        TNP_LOG(LOG_LEVEL_DEBUG).put("flag (%d):%d ", i, entry.master() ? 1 : 0);
        fresh[uuid] = entry.master();
    }
    {
        ExclusiveLock lock(ziraMapMutex_);
        if (!ziraUuidMasterMap_.empty()) {
            TNP_LOG(LOG_LEVEL_DEBUG).put("ApplProxyInfoObserver: Clearing ziraUuidMasterMap_");
        }
        ziraUuidMasterMap_.swap(fresh);
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("ApplProxyInfoObserver: Processed applProxyInfo Response.");

    {
        ExclusiveLock lock(stateMutex_);
        bool forwarding = connectedForForwarding_;
        TNP_LOG(LOG_LEVEL_DEBUG)
            .put("ApplProxyInfoObserver::Next TnProxyClientCommon Enabling Stub Creation!");
        stubCreationEnabled_ = true;
        TNP_VEK_LOG(LOG_LEVEL_INFO)
            .put("ApplProxyInfoObserver::Next Invoking NotifyClients update_stubs(%d)", forwarding ? 1 : 0);
        boost::shared_lock<boost::shared_mutex> shared(std::move(lock));
        NotifyClients(forwarding, false);
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("ApplProxyInfoObserver: End.");
}

void TnProxyClientCommon::NotifyClients(bool update_stubs, bool connect) {
    TNP_LOG(LOG_LEVEL_DEBUG).put("NotifyClients: Begin");
    SharedLock lock(callbackMutex_);
    TNP_LOG(LOG_LEVEL_INFO)
        .put("NotifyClients: %s %s", connect ? "(CONNECT_TNPROXY)" : "", update_stubs ? "(UPDATE_STUB)" : "");
    if (connect) {
        for (const auto& [appType, callback] : connectionUpCallbacks_) {
            TNP_LOG(LOG_LEVEL_DEBUG).put("NotifyClients: [%s] Invoking CONNECT_TNPROXY", appType.c_str());
            if (callback) callback();
        }
    }
    if (update_stubs) {
        for (const auto& [appType, callback] : updateStubsCallbacks_) {
            TNP_LOG(LOG_LEVEL_DEBUG).put("NotifyClients: [%s] Invoking UPDATE_STUB", appType.c_str());
            if (callback) forwardingProvider_.dispatcher().Post(UpCallback(callback));
        }
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("NotifyClients: End");
}

void TnProxyClientCommon::OnForwardingConnectionUp(const rpc::ConnectionInfo& info) {
    TNP_LOG(LOG_LEVEL_INFO).put("Connected with TnProxy for forwarding");
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon connected with (%s)", info.to_string().c_str());
    {
        ExclusiveLock lock(stateMutex_);
        // A connection that completes while Stop runs must not mark the stopped client
        // connected nor tell its clients.
        if (!started_) {
            TNP_LOG(LOG_LEVEL_INFO).put("Forwarding connection up after Stop; ignored");
            return;
        }
        TNP_LOG(LOG_LEVEL_DEBUG).put("setting connectedForForwarding_ to true");
        connectedForForwarding_ = true;
        bool enabled = stubCreationEnabled_;
        TNP_VEK_LOG(LOG_LEVEL_INFO).put("OnForwardingConnectionUp Invoking NotifyClients");
        boost::shared_lock<boost::shared_mutex> shared(std::move(lock));
        NotifyClients(enabled, true);
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("OnForwardingConnectionUp: End");
}

void TnProxyClientCommon::OnForwardingConnectionClosed(const net::Endpoint& /*endpoint*/,
                                                       rpc::CloseReason reason) {
    TNP_LOG(LOG_LEVEL_INFO)
        .put("Forwarding Connection closed with TnProxy, reason: %s", rpc::CloseReasonToCStr(reason));
    ExclusiveLock state(stateMutex_);
    connectedForForwarding_ = false;
    SharedLock callbacks(callbackMutex_);
    for (const auto& [appType, callback] : connectionDownCallbacks_) {
        if (callback) callback(reason);
    }
}

void TnProxyClientCommon::OnConnectionClosed(const net::Endpoint& /*endpoint*/, rpc::CloseReason reason) {
    TNP_LOG(LOG_LEVEL_INFO).put("Connection closed with TnProxy, reason: %s", rpc::CloseReasonToCStr(reason));
    ExclusiveLock lock(stateMutex_);
    stubCreationEnabled_ = false;
}

void TnProxyClientCommon::Start() {
    {
        ExclusiveLock lock(stateMutex_);
        if (started_) {
            TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon Start, Already started");
            return;
        }
        started_ = true;
        // Cleared before the connections are requested: a stub failure that arrives early
        // must still be retried.
        stopped_ = false;
    }
    TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon Start");
    provider_.RunAsync(1);
    forwardingProvider_.RunAsync(1);
    connectAndSubscribeForZiraInfo();
    connectForForwarding();
}

void TnProxyClientCommon::Stop() {
    {
        ExclusiveLock lock(stateMutex_);
        if (!started_) {
            TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon Stop, Already stopped");
            return;
        }
        started_ = false;
        connectedForForwarding_ = false;
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon Stop, Begin");
    int status = connectionManager_->TeardownConnection(net::Endpoint(endPoint_));
    TNP_LOG(LOG_LEVEL_INFO).put("TeardownConnection %s status:%d ", endPoint_.c_str(), status);
    status = forwardingConnectionManager_->TeardownConnection(net::Endpoint(stubsEndPoint_));
    TNP_LOG(LOG_LEVEL_INFO)
        .put("Teardown Forwarding Connection %s status:%d ", stubsEndPoint_.c_str(), status);
    boost::shared_ptr<Timer> retry, reconnect;
    {
        ExclusiveLock lock(stateMutex_);
        stopped_ = true;
        retry.swap(retryTimer_);
        reconnect.swap(reconnectTimer_);
    }
    if (retry) retry->Cancel();
    if (reconnect) reconnect->Cancel();
    forwardingProvider_.StopAndWait(false);
    provider_.StopAndWait(false);
    TNP_LOG(LOG_LEVEL_INFO).put("TnProxyClientCommon Stop, End");
}

void TnProxyClientCommon::SetTnProxyConnectionUp(const std::string& appType, const UpCallback& callback) {
    TNP_LOG(LOG_LEVEL_INFO).put("[%s] TnProxyClientCommon SetTnProxyConnectionUp", appType.c_str());
    ExclusiveLock state(stateMutex_);
    ExclusiveLock callbacks(callbackMutex_);
    connectionUpCallbacks_[appType] = callback;
}

void TnProxyClientCommon::SetUpdateStubs(const std::string& appType, const UpCallback& callback) {
    TNP_LOG(LOG_LEVEL_INFO).put("[%s] TnProxyClientCommon SetUpdateStubs", appType.c_str());
    ExclusiveLock state(stateMutex_);
    ExclusiveLock callbacks(callbackMutex_);
    updateStubsCallbacks_[appType] = callback;
}

void TnProxyClientCommon::SetTnProxyConnectionDown(const std::string& appType, const DownCallback& callback) {
    TNP_LOG(LOG_LEVEL_INFO).put("[%s] TnProxyClientCommon SetTnProxyConnectionDown", appType.c_str());
    ExclusiveLock callbacks(callbackMutex_);
    connectionDownCallbacks_[appType] = callback;
}

void TnProxyClientCommon::RemoveClient(const std::string& appType) {
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon %s", appType.c_str());
    {
        ExclusiveLock callbacks(callbackMutex_);
        connectionDownCallbacks_.erase(appType);
        connectionUpCallbacks_.erase(appType);
        updateStubsCallbacks_.erase(appType);
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon Client %s removed.", appType.c_str());
}

std::string TnProxyClientCommon::getTnUuidStr() {
    std::string uuid;
    {
        SharedLock lock(ziraMapMutex_);
        uuid = tnUuid_;
    }
    TNP_LOG(LOG_LEVEL_DEBUG).put("TnProxyClientCommon::getTnUuidStr: %s", uuid.c_str());
    return uuid;
}

TnProxyClientCommon::ZiraMap TnProxyClientCommon::getZiraUuidMasterMap() {
    SharedLock lock(ziraMapMutex_);
    return ziraUuidMasterMap_;
}

bool TnProxyClientCommon::isConnectedForForwarding() {
    SharedLock lock(stateMutex_);
    return connectedForForwarding_;
}

bool TnProxyClientCommon::isStubCreationEnabled() {
    SharedLock lock(stateMutex_);
    return stubCreationEnabled_;
}

AsioZemProvider& TnProxyClientCommon::getForwardingProvider() {
    return forwardingProvider_;
}

AsioZemProvider& TnProxyClientCommon::getSubscriptionProvider() {
    return provider_;
}

tarvex::zem::ProductVersionMsg TnProxyClientCommon::getMpVersion() {
    SharedLock lock(ziraMapMutex_);
    return mpVersion_;
}

}  // namespace zem
