// zem::hostsim::snproxy::SnProxySim: the local SmartNIC proxy played on the RPC layer, with the
// SmartNIC-side peers behind it. It serves the SmartNIC information stream (Subscribe of
// SNProxyInfoService, default "tcp://127.0.0.1:5001") from a scripted state (the peer uuids,
// this node's uuid, a product version), routes gateway connections on the stubs endpoint
// (default "tcp://127.0.0.1:4999") with the hostsim router, and runs one simulated peer per
// listed uuid (the management-plane simulator's zira), connected to that gateway under its
// uuid and serving the five services of the side it plays. Each peer records what it gets,
// answers as scripted, calls the agent on command, and fails, holds, vanishes or loses its
// streams (see hostsim::mp::Zira). It runs its own I/O threads; every public operation may be
// called from any thread.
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

#include "hostsim/mp/zira.h"
#include "hostsim/router/router.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_call_handle.h"
#include "platform/rpc/transport.h"
#include "proto/messaging.pb.h"

namespace zem::hostsim::snproxy {

// Which side the simulated peers play.
enum class PeerSide {
    kSmartNIC,  // the agent is the SmartNICs' host: peers serve the SmartNIC's host services
    kHost,      // the agent runs on a SmartNIC: the one peer serves the host's services
};

struct SnProxySimOptions {
    std::string info_endpoint = "tcp://127.0.0.1:5001";     // "tcp://127.0.0.1:0" picks a port
    std::string gateway_endpoint = "tcp://127.0.0.1:4999";  // same
    std::string local_uuid;                                 // empty: not sent
    bool has_version = false;
    uint32_t version_major = 0;
    uint32_t version_minor = 0;
    std::vector<std::string> peers;  // uuid texts, in list order
    PeerSide side = PeerSide::kSmartNIC;
    // A new stream first gets the current state.
    bool send_on_subscribe = true;
    int io_threads = 2;
};

class SnProxySim {
  public:
    static constexpr const char* kInfoService = "tarvex.zem.messaging.SNProxyInfoService";

    // The services a peer of that side serves.
    static const std::vector<std::string>& PeerServices(PeerSide side);

    // Fails (logged, and every later Start fails) when a scripted uuid does not parse.
    explicit SnProxySim(SnProxySimOptions options);
    ~SnProxySim();
    SnProxySim(const SnProxySim&) = delete;
    SnProxySim& operator=(const SnProxySim&) = delete;

    // Both sides and the peers; false (logged) when either side cannot listen.
    bool Start();
    void Stop();

    bool StartInfo();
    void StopInfo();
    // While refused, channel opens to the information service are turned away and open
    // streams are lost; the listener stays.
    bool RefuseInfoService(bool refuse);
    // Ends every open stream with the code (0: in order); returns how many ended.
    size_t EndStreams(int32_t code = 0);

    // The gateway and the peers: StopGateway drops every forwarding connection and the peers;
    // StartGateway routes again on the same endpoint and starts the listed peers.
    bool StartGateway();
    void StopGateway();

    // Scripted state; nothing is sent until Push. A peer list starts the new peers (while the
    // gateway runs) and drops the ones no longer listed. False for text that is not a uuid.
    bool SetPeers(const std::vector<std::string>& peers);
    bool SetLocalUuid(const std::string& uuid);
    void SetVersion(uint32_t major, uint32_t minor);
    // Sends the current state to every open stream; returns how many got it.
    size_t Push();
    // Sends a response as given (malformed ones included) to every open stream.
    size_t PushRaw(const tarvex::zem::messaging::SNProxyInfoRspMsg& response);
    tarvex::zem::messaging::SNProxyInfoRspMsg Current() const;

    // The simulated peer of a uuid; empty when it is not listed.
    std::shared_ptr<mp::Zira> Peer(const std::string& uuid) const;
    // Waits until every listed peer is connected to the gateway.
    bool WaitPeersConnected(std::chrono::milliseconds timeout) const;

    net::Endpoint info_endpoint() const;
    net::Endpoint gateway_endpoint() const;
    size_t SubscribeCount() const;
    size_t OpenStreams() const;
    bool WaitForSubscribes(size_t n, std::chrono::milliseconds timeout) const;
    bool WaitForStreams(size_t n, std::chrono::milliseconds timeout) const;
    // Endpoint ids announced by the gateway's peers (the agent's and the simulated peers').
    std::vector<std::string> GatewayIds() const;
    std::string Describe() const;

  private:
    class InfoService;
    using Handle = rpc::ServerCallHandle<tarvex::zem::messaging::SNProxyInfoRspMsg>;

    void OnSubscribe(const std::string& client, Handle handle);
    void OnFinished(uint64_t id);
    std::vector<Handle> StreamHandles() const;
    bool StartServiceLocked();  // ctl_mu_ held
    void StopInfoLocked();      // ctl_mu_ held
    void SyncPeersLocked();     // ctl_mu_ held

    SnProxySimOptions options_;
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
    std::map<std::string, std::shared_ptr<mp::Zira>> peers_;

    // Scripted state and streams, under mu_.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    tarvex::zem::messaging::SNProxyInfoRspMsg current_;
    std::vector<std::string> peer_list_;
    std::map<uint64_t, Handle> streams_;
    uint64_t next_stream_ = 1;
    size_t subscribes_ = 0;
};

}  // namespace zem::hostsim::snproxy
