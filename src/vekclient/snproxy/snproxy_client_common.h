// zem::SNProxyClientCommon: the process-wide client of the local SmartNIC proxy, on a host with
// SmartNICs (persona 1) and on a SmartNIC (persona 2); never built on a regular host. It keeps
// a subscription connection to the proxy's SmartNIC information service (the uuids of the
// SmartNIC-side peers, this node's uuid, a product version) and a gateway forwarding
// connection through which the SmartNIC relay clients reach those peers, and tells the
// registered relay clients, each under its application type, when the forwarding connection
// comes up (CONNECT_SNPROXY), when a peer list has arrived (UPDATE_STUB) and when the
// forwarding connection goes down.
//
// Threads: the two owned providers each run one worker thread from construction to
// destruction. Every client callback runs on the forwarding provider's thread: CONNECT_SNPROXY
// and down callbacks inside the forwarding connection's handlers, UPDATE_STUB as work posted to
// its dispatcher; a callback must not call back into the registrations on that thread. Start,
// Stop, the registrations and the getters may be called from any other thread. Locks:
// stateMutex_ before callbackMutex_; snMapMutex_ alone (it also guards the local uuid and the
// version). Always held by boost::shared_ptr.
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
#include "rpc/stub_creation_status.h"

namespace zem {

class SNProxyClientCommon : public boost::enable_shared_from_this<SNProxyClientCommon> {
  public:
    // Where the local SmartNIC proxy serves its SmartNIC information service.
    static constexpr const char* kEndPoint = "tcp://127.0.0.1:5001";
    // Where the local SmartNIC proxy accepts gateway (forwarding) connections.
    static constexpr const char* kStubsEndPoint = "tcp://127.0.0.1:4999";
    static constexpr int32_t kStubRetryCountdown = 100;
    static constexpr int64_t kStubRetryDelayNs = 1000000000;
    static constexpr int64_t kReconnectPauseMs = 5000;

    using UpCallback = boost::function<void()>;
    using DownCallback = boost::function<void(rpc::CloseReason)>;
    using SnUuidMap = std::map<std::string, bool>;
    using InfoStub = tarvex::zem::messaging::SNProxyInfoService::Stub;

    // What one instance is built with. stubsEndPoint is fixed for the process-wide client;
    // tests point it at their simulated proxy. providerConfig goes to both providers
    // ("provider.manual_clock" steps every timer).
    struct Options {
        std::string clientId;
        std::string endPoint = kEndPoint;
        std::string stubsEndPoint = kStubsEndPoint;
        boost::property_tree::ptree providerConfig;
    };

    // Creates the process-wide client when there is none yet; a later call changes nothing.
    static void Init(const std::string& clientId, const std::string& endPoint);
    // The process-wide client; empty before Init.
    static boost::shared_ptr<SNProxyClientCommon> getInstance();
    // For tests: drops the process-wide client (stopped first), so that the next Init makes a
    // new one. Holders of the old one keep it alive.
    static void ResetInstanceForTest();

    // Reads the node persona: numRemoteProxies_ is the number of SmartNICs on persona 1, 1 on
    // persona 2, 0 otherwise. Both providers run from here on; nothing connects until Start.
    explicit SNProxyClientCommon(const Options& options);
    ~SNProxyClientCommon();
    SNProxyClientCommon(const SNProxyClientCommon&) = delete;
    SNProxyClientCommon& operator=(const SNProxyClientCommon&) = delete;

    // Requests both connections (again, when called twice).
    void Start();
    // Tears both connections down and cancels pending retries; the providers keep running.
    // A forwarding connection completing after Stop is ignored.
    void Stop();

    // Register or replace the callbacks of one application type. Registering fires nothing.
    void SetSNProxyConnectionUp(const std::string& appType, const UpCallback& callback);
    void SetUpdateStubs(const std::string& appType, const UpCallback& callback);
    void SetSNProxyConnectionDown(const std::string& appType, const DownCallback& callback);
    // Removes the type's three callbacks; once it returns, the type's up and down callbacks
    // are not called again (UPDATE_STUB work already posted still runs).
    void RemoveClient(const std::string& appType);

    // This node's uuid text as the proxy last reported it; empty until then.
    std::string getSNUuidStr();
    // A copy of the current peer list: uuid text -> true, ordered by uuid.
    SnUuidMap getSnUuidMap();
    bool isConnectedForForwarding();
    bool isStubCreationEnabled();
    AsioZemProvider& getForwardingProvider();
    AsioZemProvider& getSubscriptionProvider();
    // The product version as last received (empty message until then).
    tarvex::zem::ProductVersionMsg getMpVersion();
    // Written only by the constructor.
    uint32_t numRemoteProxies() const { return numRemoteProxies_; }

    class SNProxyInfoObserver;

  private:
    void connectAndSubscribeForSNInfo();
    void connectForForwarding();
    void GetStub();
    void StubCreateDone(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status);
    void StubCreateDone_(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status);
    void subscribeForSNInfo();
    void OnConnectionUp(const rpc::ConnectionInfo& info);
    void OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
    void OnForwardingConnectionUp(const rpc::ConnectionInfo& info);
    void OnForwardingConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
    void ReconnectAfterPause();
    void OnReconnectPauseEnd();
    // Runs with stateMutex_ held (shared or exclusive).
    void NotifyClients(bool update_stubs, bool connect);
    rpc::ConnectionParams MakeConnectionParams(bool forwarding);
    // Applies one streamed response (the observer's Next, once the client is known to live).
    void HandleResponse(const tarvex::zem::messaging::SNProxyInfoRspMsg& response);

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
    boost::optional<InfoStub> snProxyInfoStub_;
    boost::shared_ptr<Timer> retryTimer_;
    boost::shared_ptr<Timer> reconnectTimer_;
    bool connectedForForwarding_ = false;
    AsioZemProvider forwardingProvider_;
    std::unique_ptr<rpc::ConnectionManager> forwardingConnectionManager_;
    boost::shared_mutex snMapMutex_;
    SnUuidMap snUuidMap_;
    std::string localUuid_;
    uint32_t numRemoteProxies_ = 0;
    tarvex::zem::ProductVersionMsg mpVersion_;
    boost::shared_mutex callbackMutex_;
    boost::shared_mutex stateMutex_;
    int32_t stubRetryCountdown_ = kStubRetryCountdown;
};

}  // namespace zem
