// zem::TnProxyClientCommon: the process-wide client of the local transport-node proxy. It
// keeps a subscription connection to the proxy's application-proxy information service (the
// zira list, this node's uuid, the management plane's version) and a gateway forwarding
// connection through which the per-service clients reach the zira, and tells the registered
// messaging clients, each under its application type, when the forwarding connection comes up
// (CONNECT_TNPROXY), when a complete zira list has arrived (UPDATE_STUB) and when the
// forwarding connection goes down.
//
// Threads: each of the two owned providers runs one worker thread. Every client callback runs
// on the forwarding provider's thread: CONNECT_TNPROXY and down callbacks inside the forwarding
// connection's handlers, UPDATE_STUB as work posted to its dispatcher. A callback must not call
// back into this client on that thread (down callbacks run under the state lock held
// exclusively). Start, Stop, the registrations and the getters may be called from any other
// thread. Always held by boost::shared_ptr; Stop must not be called from either provider's
// threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/connection_info.h"
#include "platform/rpc/connection_manager.h"
#include "platform/rpc/connection_params.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "proto/common.pb.h"
#include "proto/messaging.pb.h"
#include "proto/messaging.zem.pb.h"
#include "rpc/call_observer.h"
#include "rpc/stub_creation_status.h"

namespace zem {

class TnProxyClientCommon : public boost::enable_shared_from_this<TnProxyClientCommon> {
  public:
    // Where the local proxy serves its application-proxy information service.
    static constexpr const char* kEndPoint = "tcp://127.0.0.1:9004";
    // Where the local proxy accepts gateway (forwarding) connections.
    static constexpr const char* kStubsEndPoint = "tcp://127.0.0.1:4096";
    // Failed information-stub creations allowed before the subscription connection is made anew.
    static constexpr int32_t kStubRetryCountdown = 100;
    // Delay between two information-stub creations (ns).
    static constexpr int64_t kStubRetryDelayNs = 1000000000;
    // Pause between the teardown after a run of failures and the new connection request (ms).
    static constexpr int64_t kReconnectPauseMs = 5000;

    using UpCallback = boost::function<void()>;
    using DownCallback = boost::function<void(rpc::CloseReason)>;
    using ZiraMap = std::map<std::string, bool>;
    using InfoStub = tarvex::zem::messaging::ApplProxyInfoService::Stub;

    // What one client instance is built with. providerConfig goes to both providers (the
    // process passes an empty tree; tests set "provider.manual_clock" to step every timer).
    struct Options {
        std::string clientId;
        std::string endPoint = kEndPoint;
        std::string stubsEndPoint = kStubsEndPoint;
        boost::property_tree::ptree providerConfig;
    };

    // Creates the process-wide client when there is none yet; a later call changes nothing
    // (its arguments are ignored).
    static void Init(const std::string& clientId, const std::string& endPoint,
                     const std::string& stubsEndPoint);
    // The process-wide client; empty before Init.
    static boost::shared_ptr<TnProxyClientCommon> getInstance();
    // For tests: drops the process-wide client (stopped first when it was started), so that
    // the next Init makes a new one. Holders of the old one keep it alive.
    static void ResetInstanceForTest();

    // A client of its own, apart from the process-wide one (tests, tools). Nothing runs
    // until Start.
    explicit TnProxyClientCommon(const Options& options);
    ~TnProxyClientCommon();
    TnProxyClientCommon(const TnProxyClientCommon&) = delete;
    TnProxyClientCommon& operator=(const TnProxyClientCommon&) = delete;

    // Runs both providers and requests both connections. A second Start only logs.
    void Start();
    // Tears both connections down, cancels pending retries and joins both providers' threads.
    // Stop before Start, or a second Stop, only logs. Start may run again afterwards.
    void Stop();

    // Register or replace the callbacks of one application type. Registering fires nothing:
    // a client hears of the current state at the next event only.
    void SetTnProxyConnectionUp(const std::string& appType, const UpCallback& callback);
    void SetUpdateStubs(const std::string& appType, const UpCallback& callback);
    void SetTnProxyConnectionDown(const std::string& appType, const DownCallback& callback);
    // Removes the type's three callbacks; an unknown type changes nothing. Once it returns,
    // the type's up and down callbacks are not called again (UPDATE_STUB work already posted
    // still runs).
    void RemoveClient(const std::string& appType);

    // This node's uuid text as last received; empty until then.
    std::string getTnUuidStr();
    // A copy of the current zira list: uuid text -> master flag, ordered by uuid.
    ZiraMap getZiraUuidMasterMap();
    // Whether the forwarding connection is up.
    bool isConnectedForForwarding();
    // Whether a complete, non-empty list has arrived since the subscription connection last
    // closed.
    bool isStubCreationEnabled();
    // The provider that holds the forwarding connection; per-service clients build on it.
    AsioZemProvider& getForwardingProvider();
    // The provider of the subscription connection (tests step its manual clock).
    AsioZemProvider& getSubscriptionProvider();
    // The management plane's version as last received (empty message until then).
    tarvex::zem::ProductVersionMsg getMpVersion();

    class ApplProxyInfoObserver;

  private:
    void connectAndSubscribeForZiraInfo();
    void connectForForwarding();
    void GetStub();
    void StubCreateDone(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status);
    void StubCreateDone_(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status);
    void subscribeForZiraInfo();
    void OnConnectionUp(const rpc::ConnectionInfo& info);
    void OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
    void OnForwardingConnectionUp(const rpc::ConnectionInfo& info);
    void OnForwardingConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
    // Arms the pause after a run of failed stub creations; the request follows on the timer.
    void ReconnectAfterPause();
    void OnReconnectPauseEnd();
    // Runs with stateMutex_ held (shared or exclusive).
    void NotifyClients(bool update_stubs, bool connect);
    static RetryPolicy MakeConnectionRetryPolicy();
    rpc::ConnectionParams MakeConnectionParams(bool forwarding);
    // Applies one streamed response (the observer's Next, once the client is known to live).
    void HandleResponse(const tarvex::zem::messaging::ApplProxyInfoRspMsg& response);

    std::unordered_map<std::string, DownCallback> connectionDownCallbacks_;
    std::unordered_map<std::string, UpCallback> connectionUpCallbacks_;
    std::unordered_map<std::string, UpCallback> updateStubsCallbacks_;
    AsioZemProvider provider_;
    std::unique_ptr<rpc::ConnectionManager> connectionManager_;
    std::string endPoint_;
    std::string stubsEndPoint_;
    std::string clientId_;
    bool stubCreationEnabled_ = false;
    bool stopped_ = true;
    bool started_ = false;
    boost::optional<InfoStub> applProxyInfoStub_;
    boost::shared_ptr<Timer> retryTimer_;
    boost::shared_ptr<Timer> reconnectTimer_;
    bool connectedForForwarding_ = false;
    AsioZemProvider forwardingProvider_;
    std::unique_ptr<rpc::ConnectionManager> forwardingConnectionManager_;
    boost::shared_mutex ziraMapMutex_;
    ZiraMap ziraUuidMasterMap_;
    std::string tnUuid_;
    tarvex::zem::ProductVersionMsg mpVersion_;
    boost::shared_mutex callbackMutex_;
    boost::shared_mutex stateMutex_;
    int32_t stubRetryCountdown_ = kStubRetryCountdown;
};

}  // namespace zem
