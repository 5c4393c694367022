// zem::SNProxyClientCommon: the process-wide client of the local SmartNIC proxy, on a host with
// SmartNICs (persona 1) and on a SmartNIC (persona 2); never built on a regular host. It keeps
// a subscription connection to the proxy's SmartNIC information service (the uuids of the
// SmartNIC-side peers, this node's uuid, a product version) and a gateway forwarding
// connection through which the SmartNIC relay clients reach those peers, and tells the
// registered relay clients, each under its application type, when the forwarding connection
// comes up (CONNECT_SNPROXY), when a peer list has arrived (UPDATE_STUB) and when the
// forwarding connection goes down. The connection handling is ProxyClientCore's.
//
// Threads: the two owned providers each run one worker thread from construction to
// destruction. Every client callback runs on the forwarding provider's thread: CONNECT_SNPROXY
// and down callbacks inside the forwarding connection's handlers, UPDATE_STUB as work posted to
// its dispatcher; a callback must not call back into the registrations on that thread. Start,
// Stop, the registrations and the getters may be called from any other thread. Locks:
// stateMutex_ before callbackMutex_; the map lock alone (it also guards the local uuid and the
// version). Always held by boost::shared_ptr.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "proto/messaging.pb.h"
#include "proto/messaging.zem.pb.h"
#include "vekclient/proxycore/proxy_client_core.h"

namespace zem {

class SNProxyClientCommon : public ProxyClientCore {
  public:
    // Where the local SmartNIC proxy serves its SmartNIC information service.
    static constexpr const char* kEndPoint = "tcp://127.0.0.1:5001";
    // Where the local SmartNIC proxy accepts gateway (forwarding) connections.
    static constexpr const char* kStubsEndPoint = "tcp://127.0.0.1:4999";

    using SnUuidMap = UuidMap;
    using InfoStub = tarvex::zem::messaging::SNProxyInfoService::Stub;
    using SNProxyInfoObserver = InfoObserver<SNProxyClientCommon, tarvex::zem::messaging::SNProxyInfoRspMsg>;

    // What one instance is built with. stubsEndPoint is fixed for the process-wide client;
    // tests point it at their simulated proxy. providerConfig goes to both providers
    // ("provider.manual_clock" steps every timer).
    struct Options : ProxyClientCore::Options {
        Options() {
            endPoint = kEndPoint;
            stubsEndPoint = kStubsEndPoint;
        }
    };

    // Creates the process-wide client when there is none yet; a later call changes nothing.
    static void Init(const std::string& clientId, const std::string& endPoint);
    // The same with every option given (tests point both endpoints at their simulated proxy).
    static void Init(const Options& options);
    // The process-wide client; empty before Init.
    static boost::shared_ptr<SNProxyClientCommon> getInstance();
    // For tests: drops the process-wide client (stopped first), so that the next Init makes a
    // new one. Holders of the old one keep it alive.
    static void ResetInstanceForTest();

    // Reads the node persona: numRemoteProxies_ is the number of SmartNICs on persona 1, 1 on
    // persona 2, 0 otherwise. Both providers run from here on; nothing connects until Start.
    explicit SNProxyClientCommon(const Options& options);
    ~SNProxyClientCommon() override;

    // Requests both connections (again, when called twice).
    void Start();
    // Tears both connections down and cancels pending retries; the providers keep running.
    // A forwarding connection completing after Stop is ignored.
    void Stop();

    // Register or replace the callbacks of one application type. A client registered while
    // forwarding is up gets CONNECT_SNPROXY and, once a list has arrived, UPDATE_STUB (see
    // ProxyClientCore).
    void SetSNProxyConnectionUp(const std::string& appType, const UpCallback& callback) {
        SetConnectionUp(appType, callback, "SetSNProxyConnectionUp");
    }
    using ProxyClientCore::SetUpdateStubs;
    void SetSNProxyConnectionDown(const std::string& appType, const DownCallback& callback) {
        SetConnectionDown(appType, callback, "SetSNProxyConnectionDown");
    }

    // This node's uuid text as the proxy last reported it; empty until then.
    std::string getSNUuidStr() { return LocalUuid(); }
    // A copy of the current peer list: uuid text -> true, ordered by uuid.
    SnUuidMap getSnUuidMap() { return List(); }
    // Written only by the constructor.
    uint32_t numRemoteProxies() const { return numRemoteProxies_; }

    // Applies one streamed response (the observer's Next, once the client is known to live).
    void HandleResponse(const tarvex::zem::messaging::SNProxyInfoRspMsg& response);

  private:
    void GetStub() override;
    void StubCreateDone(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status);

    uint32_t numRemoteProxies_ = 0;
};

}  // namespace zem
