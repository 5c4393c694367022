// zem::hostsim::tnproxy::TnProxySim: the host's transport-node proxy played on the RPC layer.
// It serves the application-proxy information stream (Subscribe of ApplProxyInfoService,
// default "tcp://127.0.0.1:9004") from a scripted state (a zira list with master flags, this
// node's uuid, the management plane's version) and routes gateway connections on the stubs
// endpoint (default "tcp://127.0.0.1:4096") with the hostsim router. Its control interface
// changes the state and pushes it, ends or drops streams, refuses the service, and takes
// either side down and up again on the same port. It runs its own I/O threads; every public
// operation may be called from any thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/router/router.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_call_handle.h"
#include "platform/rpc/transport.h"
#include "proto/messaging.pb.h"

namespace zem::hostsim::tnproxy {

// One entry of the scripted zira list.
struct Zira {
    std::string uuid;  // canonical uuid text
    bool master = false;
    bool operator==(const Zira&) const = default;
};

struct TnProxySimOptions {
    std::string info_endpoint = "tcp://127.0.0.1:9004";     // "tcp://127.0.0.1:0" picks a port
    std::string gateway_endpoint = "tcp://127.0.0.1:4096";  // same
    std::string tn_uuid;                                    // empty: not sent
    bool has_mp_version = false;
    uint32_t mp_major = 0;
    uint32_t mp_minor = 0;
    std::vector<Zira> ziras;
    // A new stream first gets the current state (as a real proxy answers a subscriber).
    bool send_on_subscribe = true;
    int io_threads = 2;
};

class TnProxySim {
  public:
    static constexpr const char* kInfoService = "tarvex.zem.messaging.ApplProxyInfoService";

    // Parses "8-4-4-4-12" hexadecimal uuid text (either case) into the two halves of the
    // uuid message. False for any other text, *out untouched.
    static bool ParseUuid(const std::string& text, uint64_t* left, uint64_t* right);
    // The canonical lower-case text of two halves.
    static std::string UuidText(uint64_t left, uint64_t right);

    // Fails (logged, and every later Start fails) when a scripted uuid does not parse.
    explicit TnProxySim(TnProxySimOptions options);
    ~TnProxySim();
    TnProxySim(const TnProxySim&) = delete;
    TnProxySim& operator=(const TnProxySim&) = delete;

    // Both sides; false (logged) when either cannot listen (the other is stopped again).
    bool Start();
    void Stop();

    // The information side. StopInfo closes every connection to it (the subscribers see
    // the connection lost); StartInfo listens again on the same endpoint.
    bool StartInfo();
    void StopInfo();
    bool info_running() const;
    // While refused, channel opens to the information service are turned away (stub
    // creation fails) and its open streams are lost; the listener stays.
    bool RefuseInfoService(bool refuse);
    // Ends every open stream with the code (0: in order); the connections stay. Returns how
    // many ended.
    size_t EndStreams(int32_t code = 0);

    // The gateway side. StopGateway drops every forwarding connection; StartGateway routes
    // again on the same endpoint.
    bool StartGateway();
    void StopGateway();
    bool gateway_running() const;

    // Scripted state; nothing is sent until Push. False for text that is not a uuid (the
    // state is then unchanged).
    bool SetZiras(const std::vector<Zira>& ziras);
    bool SetTnUuid(const std::string& uuid);
    void SetMpVersion(uint32_t major, uint32_t minor);
    // Sends the current state to every open stream; returns how many got it.
    size_t Push();
    // Sends a response as given (malformed ones included) to every open stream.
    size_t PushRaw(const tarvex::zem::messaging::ApplProxyInfoRspMsg& response);
    // The response that Push sends.
    tarvex::zem::messaging::ApplProxyInfoRspMsg Current() const;

    // Inspection. Endpoints are invalid while that side is stopped.
    net::Endpoint info_endpoint() const;
    net::Endpoint gateway_endpoint() const;
    // Subscriptions received since construction, and the streams open now.
    size_t SubscribeCount() const;
    size_t OpenStreams() const;
    // The caller ids of the subscriptions, in arrival order.
    std::vector<std::string> Subscribers() const;
    bool WaitForSubscribes(size_t n, std::chrono::milliseconds timeout) const;
    bool WaitForStreams(size_t n, std::chrono::milliseconds timeout) const;
    // Endpoint ids announced by the gateway's peers.
    std::vector<std::string> GatewayIds() const;
    // A short text of the state: both sides, streams, the scripted list.
    std::string Describe() const;

  private:
    class InfoService;
    using Handle = rpc::ServerCallHandle<tarvex::zem::messaging::ApplProxyInfoRspMsg>;

    void OnSubscribe(const std::string& client, Handle handle);
    void OnFinished(uint64_t id);
    std::vector<Handle> StreamHandles() const;
    bool StartServiceLocked();  // ctl_mu_ held
    void StopInfoLocked();      // ctl_mu_ held

    TnProxySimOptions options_;
    bool valid_ = true;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    std::shared_ptr<InfoService> service_;

    // Serving state, under ctl_mu_ (taken before mu_, never the other way round).
    mutable std::mutex ctl_mu_;
    std::unique_ptr<rpc::Transport> transport_;
    std::unique_ptr<rpc::Server> listener_;
    std::unique_ptr<rpc::Server> served_;
    bool refused_ = false;
    net::Endpoint info_bound_;
    std::unique_ptr<Router> router_;
    net::Endpoint gateway_bound_;

    // Scripted state and streams, under mu_.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    tarvex::zem::messaging::ApplProxyInfoRspMsg current_;
    std::map<uint64_t, Handle> streams_;
    uint64_t next_stream_ = 1;
    size_t subscribes_ = 0;
    std::vector<std::string> subscribers_;
};

}  // namespace zem::hostsim::tnproxy
