// zem::ProxyClientCore: what the clients of the two local proxies (the transport-node proxy,
// TnProxyClientCommon, and the SmartNIC proxy, SNProxyClientCommon) share. It keeps a
// subscription connection to the proxy's information service and a gateway forwarding
// connection, each managed (1 s doubling to 5 s, without limit) on a provider of its own; it
// retries the information-service stub every second and after 100 failures makes the
// subscription connection anew after a 5 s pause (on a timer, no lock held); it keeps the last
// complete peer list with this node's uuid and the version; and it tells the registered
// clients, each under its application type, when forwarding comes up (the connect event), when
// a complete list has arrived (UPDATE_STUB, posted to the forwarding provider) and when
// forwarding goes down; a client registered while forwarding is up is told the current state. A subclass
// names the proxy, makes the information-service stub and subscribes (CreateInfoStub, StubCreated,
// SubscribeInfo), turns each streamed response into a list (StoreUuid, StoreVersion, ListArrived), and
// decides when the providers run.
//
// Threads: every client callback runs on the forwarding provider's thread: the connect event
// and down callbacks inside the forwarding connection's handlers, UPDATE_STUB as posted work; a
// callback must not call back into the registrations on that thread. Registrations and getters
// may be called from any other thread. Locks: stateMutex_ before callbackMutex_; mapMutex_
// alone (it guards the list, the uuid and the version). Always held by boost::shared_ptr.
#pragma once

#include <chrono>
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

#include "framework/logger.h"
#include "platform/rpc/close_reason.h"
#include "platform/rpc/connection_info.h"
#include "platform/rpc/connection_manager.h"
#include "platform/rpc/connection_params.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/timer.h"
#include "proto/common.pb.h"
#include "rpc/call_observer.h"
#include "rpc/client_context.h"
#include "rpc/stub_creation_status.h"
#include "rpc/stub_factory.h"
#include "vekclient/proxycore/weak_callback.h"

// A line of a proxy client `c`, under its sub-component; ZEM_PROXY_VEK_LOG is for the lines that
// report client notifications ("vek-client").
#define ZEM_PROXY_LOG(c, level) ZEM_LOG(::zem::level, (c).names_.component).subcomp((c).names_.component)
#define ZEM_PROXY_VEK_LOG(c, level) ZEM_LOG(::zem::level, (c).names_.component).subcomp("vek-client")

namespace zem {

// The texts that tell the two proxies' clients apart in their log lines.
struct ProxyClientNames {
    const char* component;     // log sub-component: "tnproxy-client"
    const char* className;     // "TnProxyClientCommon"
    const char* proxy;         // "TnProxy"
    const char* infoService;   // "appl-proxy-info-service"
    const char* infoStubName;  // "ApplProxyInfoService"
    const char* observer;      // "ApplProxyInfoObserver"
    const char* connectEvent;  // "CONNECT_TNPROXY"
};

class ProxyClientCore : public boost::enable_shared_from_this<ProxyClientCore> {
  public:
    static constexpr int32_t kStubRetryCountdown = 100;
    static constexpr int64_t kStubRetryDelayNs = 1000000000;
    static constexpr int64_t kReconnectPauseMs = 5000;

    using UpCallback = boost::function<void()>;
    using DownCallback = boost::function<void(rpc::CloseReason)>;
    // uuid text -> flag (the transport-node proxy's master flag; true for SmartNIC peers).
    using UuidMap = std::map<std::string, bool>;

    // What one client is built with. providerConfig goes to both providers (tests set
    // "provider.manual_clock" to step every timer).
    struct Options {
        std::string clientId;
        std::string endPoint;
        std::string stubsEndPoint;
        boost::property_tree::ptree providerConfig;
    };

    virtual ~ProxyClientCore();
    ProxyClientCore(const ProxyClientCore&) = delete;
    ProxyClientCore& operator=(const ProxyClientCore&) = delete;

    // Removes the type's three callbacks; an unknown type changes nothing. Once it returns, the
    // type's up and down callbacks are not called again (UPDATE_STUB work already posted still
    // runs).
    void RemoveClient(const std::string& appType);

    // Whether the forwarding connection is up.
    bool isConnectedForForwarding();
    // Whether a complete list has arrived since the subscription connection last closed.
    bool isStubCreationEnabled();
    // The provider that holds the forwarding connection; the clients build their stubs on it.
    AsioZemProvider& getForwardingProvider() { return forwardingProvider_; }
    // The provider of the subscription connection (tests step its manual clock).
    AsioZemProvider& getSubscriptionProvider() { return provider_; }
    // The version as last received (empty message until then).
    tarvex::zem::ProductVersionMsg getMpVersion();

    // The observer of one subscription. The RPC call keeps a plain pointer to it; it deletes
    // itself when the call reports its final status. Client::HandleResponse takes each message.
    template <class Client, class Response>
    class InfoObserver : public rpc::CallObserver<Response> {
      public:
        explicit InfoObserver(boost::weak_ptr<Client> client) : client_(std::move(client)) {}
        void Next(const Response& response) override;
        void RemoteStatus(const rpc::Status& status) override;
        void CallStatus(const rpc::Status& status) override;

      private:
        boost::weak_ptr<Client> client_;
    };

  protected:
    ProxyClientCore(const Options& options, const ProxyClientNames& names);

    // Clears the stopped state and requests both connections.
    void RequestConnections();
    // Marks the client stopped, tears both connections down and cancels the pending retries.
    void TeardownConnections();
    // Stops both providers; on one of their own threads (the last holder may be a callback
    // there, which cannot join itself) the stop is left to a thread of its own.
    void StopProviders();

    // Registrations: replace the type's callback. `what` names the call in the log line. A
    // client that registers while forwarding is up hears the current state, as the clients
    // registered earlier did: its up callback gets the connect event, and its update-stub
    // callback UPDATE_STUB when a complete list has arrived (both posted to the forwarding
    // provider, and sent only while that forwarding connection is still up).
    void SetConnectionUp(const std::string& appType, const UpCallback& callback, const char* what);
    void SetUpdateStubs(const std::string& appType, const UpCallback& callback);
    void SetConnectionDown(const std::string& appType, const DownCallback& callback, const char* what);

    // The subclass's information-service stub: made on the subscription connection (see
    // CreateInfoStub), its result handed to StubCreated, then SubscribeInfo.
    virtual void GetStub() = 0;

    template <class Stub, class Owner>
    void CreateInfoStub(Owner* owner,
                        void (Owner::*done)(const boost::optional<Stub>&, rpc::StubCreationStatus));
    // True when the stub was made; otherwise the retry (or, after 100 failures, the new
    // connection after the pause) is arranged and false returned.
    bool StubCreated(bool made);
    template <class Request, class Observer, class Stub>
    void SubscribeInfo(Stub& stub, Observer* observer);

    // Parts of one streamed response. StoreList swaps a list checked whole into place;
    // ListArrived then enables stub creation and tells the clients (UPDATE_STUB while
    // forwarding is up).
    void StoreUuid(const std::string& uuid);
    void StoreVersion(const tarvex::zem::ProductVersionMsg& version);
    void StoreList(UuidMap fresh);
    void ListArrived();
    std::string LocalUuid();
    UuidMap List();

    const ProxyClientNames names_;
    AsioZemProvider provider_;
    AsioZemProvider forwardingProvider_;
    std::string endPoint_;
    std::string stubsEndPoint_;
    std::string clientId_;
    boost::shared_mutex stateMutex_;
    bool stopped_ = true;
    // Set by a subclass whose providers run for its whole life.
    bool stopProvidersOnDestruction_ = false;

  private:
    void connectAndSubscribe();
    void connectForForwarding();
    void OnConnectionUp(const rpc::ConnectionInfo& info);
    void OnConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
    void OnForwardingConnectionUp(const rpc::ConnectionInfo& info);
    void OnForwardingConnectionClosed(const net::Endpoint& endpoint, rpc::CloseReason reason);
    void ReconnectAfterPause();
    void OnReconnectPauseEnd();
    void RetryStub() { GetStub(); }
    // Runs with stateMutex_ held (shared or exclusive).
    void NotifyClients(bool update_stubs, bool connect);
    // A registration made while forwarding is up: the connect event (connect) or UPDATE_STUB
    // for that one client. Post runs with stateMutex_ held exclusively; Deliver on the
    // forwarding provider, taking it shared.
    void PostLateNotice(const std::string& appType, bool connect);
    void DeliverLateNotice(const std::string& appType, bool connect, uint64_t generation);
    rpc::ConnectionParams MakeConnectionParams(bool forwarding);

    std::unordered_map<std::string, DownCallback> connectionDownCallbacks_;
    std::unordered_map<std::string, UpCallback> connectionUpCallbacks_;
    std::unordered_map<std::string, UpCallback> updateStubsCallbacks_;
    std::unique_ptr<rpc::ConnectionManager> connectionManager_;
    std::unique_ptr<rpc::ConnectionManager> forwardingConnectionManager_;
    // Under stateMutex_.
    bool stubCreationEnabled_ = false;
    bool connectedForForwarding_ = false;
    // Counts the forwarding connections that came up.
    uint64_t forwardingGeneration_ = 0;
    boost::shared_ptr<Timer> retryTimer_;
    boost::shared_ptr<Timer> reconnectTimer_;
    int32_t stubRetryCountdown_ = kStubRetryCountdown;
    boost::shared_mutex callbackMutex_;
    // Under mapMutex_.
    boost::shared_mutex mapMutex_;
    UuidMap uuidMap_;
    std::string localUuid_;
    tarvex::zem::ProductVersionMsg mpVersion_;
};

// ---- Templates.

template <class Client, class Response>
void ProxyClientCore::InfoObserver<Client, Response>::Next(const Response& response) {
    boost::shared_ptr<Client> client = client_.lock();
    if (!client) {
        ZEM_LOG(::zem::LOG_LEVEL_ERROR, "vek-client")
            .tag(Logger::ErrorCodeTag("VEK00108").c_str())
            .put("VEKClient has been destroyed already");
        return;
    }
    client->HandleResponse(response);
}

template <class Client, class Response>
void ProxyClientCore::InfoObserver<Client, Response>::RemoteStatus(const rpc::Status& status) {
    if (boost::shared_ptr<Client> client = client_.lock())
        ZEM_PROXY_LOG(*client, LOG_LEVEL_DEBUG)
            .put("%s response debug message (%s)", client->names_.className, status.ToString().c_str());
}

template <class Client, class Response>
void ProxyClientCore::InfoObserver<Client, Response>::CallStatus(const rpc::Status& status) {
    if (boost::shared_ptr<Client> client = client_.lock())
        ZEM_PROXY_LOG(*client, LOG_LEVEL_INFO)
            .put("%s received status (%s)", client->names_.className, status.ToString().c_str());
    delete this;
}

template <class Stub, class Owner>
void ProxyClientCore::CreateInfoStub(Owner* owner, void (Owner::*done)(const boost::optional<Stub>&,
                                                                       rpc::StubCreationStatus)) {
    ZEM_PROXY_LOG(*this, LOG_LEVEL_DEBUG).put("%s GetStub", names_.className);
    boost::weak_ptr<Owner> weak = boost::static_pointer_cast<Owner>(owner->shared_from_this());
    rpc::StubFactory::ForProvider(provider_).create<Stub>(
        clientId_, endPoint_, rpc::ClientContext(),
        WeakCallback2<Owner, const boost::optional<Stub>&, rpc::StubCreationStatus>(weak, done),
        rpc::StubFactory::NoRetry, rpc::RpcChannelOptions(), std::chrono::milliseconds(-1));
    ZEM_PROXY_LOG(*this, LOG_LEVEL_INFO)
        .put("%s GetStub : Stub creation scheduled for %s", names_.className, names_.infoService);
}

template <class Request, class Observer, class Stub>
void ProxyClientCore::SubscribeInfo(Stub& stub, Observer* observer) {
    rpc::ClientContext context;
    context.set_name(clientId_);
    Request request;
    // The stream is never cancelled from here; a stop tears the connection down instead.
    stub.Subscribe(context, request, observer).reset();
    ZEM_PROXY_LOG(*this, LOG_LEVEL_INFO).put("%s: Subscribed.", names_.infoStubName);
}

}  // namespace zem
