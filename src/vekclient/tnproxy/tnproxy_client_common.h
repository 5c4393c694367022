// zem::TnProxyClientCommon: the process-wide client of the local transport-node proxy. It
// keeps a subscription connection to the proxy's application-proxy information service (the
// zira list, this node's uuid, the management plane's version) and a gateway forwarding
// connection through which the per-service clients reach the zira, and tells the registered
// messaging clients, each under its application type, when the forwarding connection comes up
// (CONNECT_TNPROXY), when a complete zira list has arrived (UPDATE_STUB) and when the
// forwarding connection goes down. The connection handling is ProxyClientCore's.
//
// Threads: each of the two owned providers runs one worker thread between Start and Stop.
// Every client callback runs on the forwarding provider's thread: CONNECT_TNPROXY and down
// callbacks inside the forwarding connection's handlers, UPDATE_STUB as work posted to its
// dispatcher. A callback must not call back into this client on that thread (down callbacks
// run under the state lock held exclusively). Start, Stop, the registrations and the getters
// may be called from any other thread. Always held by boost::shared_ptr; Stop must not be
// called from either provider's threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "proto/messaging.pb.h"
#include "proto/messaging.zem.pb.h"
#include "vekclient/proxycore/proxy_client_core.h"

namespace zem {

class TnProxyClientCommon : public ProxyClientCore {
  public:
    // Where the local proxy serves its application-proxy information service.
    static constexpr const char* kEndPoint = "tcp://127.0.0.1:9004";
    // Where the local proxy accepts gateway (forwarding) connections.
    static constexpr const char* kStubsEndPoint = "tcp://127.0.0.1:4096";

    using ZiraMap = UuidMap;
    using InfoStub = tarvex::zem::messaging::ApplProxyInfoService::Stub;
    using ApplProxyInfoObserver =
        InfoObserver<TnProxyClientCommon, tarvex::zem::messaging::ApplProxyInfoRspMsg>;

    // What one client instance is built with (see ProxyClientCore::Options); the endpoints
    // default to the proxy's.
    struct Options : ProxyClientCore::Options {
        Options() {
            endPoint = kEndPoint;
            stubsEndPoint = kStubsEndPoint;
        }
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
    ~TnProxyClientCommon() override;

    // Runs both providers and requests both connections. A second Start only logs, and so
    // does a Start while a Start or Stop is under way on another thread (the relay clients
    // start this client from their own threads, also while the take-down stops it).
    void Start();
    // Tears both connections down, cancels pending retries and joins both providers' threads.
    // Stop before Start, or a second Stop, only logs. Start may run again afterwards. A Start
    // under way on another thread ends first, so that nothing runs the providers afterwards.
    void Stop();

    // Register or replace the callbacks of one application type. A client registered while
    // forwarding is up gets the connect event and, once a list has arrived, UPDATE_STUB (see
    // ProxyClientCore).
    void SetTnProxyConnectionUp(const std::string& appType, const UpCallback& callback) {
        SetConnectionUp(appType, callback, "SetTnProxyConnectionUp");
    }
    using ProxyClientCore::SetUpdateStubs;
    void SetTnProxyConnectionDown(const std::string& appType, const DownCallback& callback) {
        SetConnectionDown(appType, callback, "SetTnProxyConnectionDown");
    }

    // This node's uuid text as last received; empty until then.
    std::string getTnUuidStr() { return LocalUuid(); }
    // A copy of the current zira list: uuid text -> master flag, ordered by uuid.
    ZiraMap getZiraUuidMasterMap() { return List(); }

    // Applies one streamed response (the observer's Next, once the client is known to live).
    void HandleResponse(const tarvex::zem::messaging::ApplProxyInfoRspMsg& response);

  private:
    void GetStub() override;
    void StubCreateDone(const boost::optional<InfoStub>& stub, rpc::StubCreationStatus status);

    bool started_ = false;
    // Held through the whole of Start and Stop: a provider started halfway through a Stop
    // would run on, and the Stop would wait for its thread for ever.
    std::mutex lifecycleMutex_;
};

}  // namespace zem
