// zem::hostsim::snproxy::SnProxySim: the local SmartNIC proxy played on the RPC layer, with the
// SmartNIC-side peers behind it. It serves the SmartNIC information stream (Subscribe of
// SNProxyInfoService, default "tcp://127.0.0.1:5001") from a scripted state (the peer uuids,
// this node's uuid, a product version), routes gateway connections on the stubs endpoint
// (default "tcp://127.0.0.1:4999") with the hostsim router, and runs one simulated peer per
// listed uuid (the management-plane simulator's zira), connected to that gateway under its
// uuid and serving the five services of the side it plays. Each peer records what it gets,
// answers as scripted, calls the agent on command, and fails, holds, vanishes or loses its
// streams (see hostsim::mp::Zira). It runs its own I/O threads; every public operation may be
// called from any thread. The information side and the gateway are proxysim::InfoProxySim's.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/mp/zira.h"
#include "hostsim/proxysim/info_proxy_sim.h"
#include "hostsim/snproxy/dpu_agent.h"
#include "proto/messaging.pb.h"
#include "proto/messaging.zem.pb.h"

namespace zem::hostsim::snproxy {

// Which side the simulated peers play.
enum class PeerSide {
    kSmartNIC,  // the agent is the SmartNICs' host: peers serve the SmartNIC's host services
    kHost,      // the agent runs on a SmartNIC: the one peer serves the host's services
};

// The endpoints default to "tcp://127.0.0.1:5001" and "tcp://127.0.0.1:4999".
struct SnProxySimOptions : proxysim::InfoProxySimEndpoints {
    SnProxySimOptions() {
        info_endpoint = "tcp://127.0.0.1:5001";
        gateway_endpoint = "tcp://127.0.0.1:4999";
    }
    std::string local_uuid;  // empty: not sent
    bool has_version = false;
    uint32_t version_major = 0;
    uint32_t version_minor = 0;
    std::vector<std::string> peers;  // uuid texts, in list order
    PeerSide side = PeerSide::kSmartNIC;
    // SmartNIC side: each peer plays a DPU's switching agent (DpuAgent) on the switching host
    // service, realising the relayed host configurations.
    bool dpu_agents = false;
};

class SnProxySim : public proxysim::InfoProxySim<tarvex::zem::messaging::SNProxyInfoService::Service,
                                                 tarvex::zem::messaging::SNProxyInfoReqMsg,
                                                 tarvex::zem::messaging::SNProxyInfoRspMsg> {
  public:
    static constexpr const char* kInfoService = "tarvex.zem.messaging.SNProxyInfoService";

    // The services a peer of that side serves.
    static const std::vector<std::string>& PeerServices(PeerSide side);

    // Fails (logged, and every later Start fails) when a scripted uuid does not parse.
    explicit SnProxySim(SnProxySimOptions options);
    ~SnProxySim() override;

    // Start and Stop (see InfoProxySim) take the peers with the gateway: StopGateway drops
    // every forwarding connection and the peers; StartGateway routes again on the same
    // endpoint and starts the listed peers.

    // Scripted state; nothing is sent until Push. A peer list starts the new peers (while the
    // gateway runs) and drops the ones no longer listed. False for text that is not a uuid.
    bool SetPeers(const std::vector<std::string>& peers);
    bool SetLocalUuid(const std::string& uuid);
    void SetVersion(uint32_t major, uint32_t minor);

    // The simulated peer of a uuid; empty when it is not listed.
    std::shared_ptr<mp::Zira> Peer(const std::string& uuid) const;
    // The DPU agent of a peer's uuid (with dpu_agents); empty otherwise. It outlives the peer's
    // restarts.
    std::shared_ptr<DpuAgent> Dpu(const std::string& uuid) const;
    // The uuids of the running peers, in order.
    std::vector<std::string> PeerIds() const;
    // Waits until every listed peer is connected to the gateway and the gateway routes to it.
    bool WaitPeersConnected(std::chrono::milliseconds timeout) const;

    bool SetNodeUuid(const std::string& uuid) override { return SetLocalUuid(uuid); }
    void SetNodeVersion(uint32_t major, uint32_t minor) override { SetVersion(major, minor); }

  private:
    int EntryCount(const tarvex::zem::messaging::SNProxyInfoRspMsg& r) const override {
        return r.sn_proxy_info_size();
    }
    void GatewayStartedLocked() override { SyncPeersLocked(); }
    void GatewayStoppingLocked() override;
    void GatewayStopped() override;
    void DescribeMore(std::ostream& out) const override;
    void SyncPeersLocked();  // ctl_mu_ held

    const PeerSide side_;
    const bool dpu_agents_;
    // Under mu_: the DPU agents by uuid, made with their peer.
    std::map<std::string, std::shared_ptr<DpuAgent>> dpus_;
    // Under mu_.
    std::vector<std::string> peer_list_;
    // Under ctl_mu_: the running peers, and those the gateway's stop leaves to vanish.
    std::map<std::string, std::shared_ptr<mp::Zira>> peers_;
    std::map<std::string, std::shared_ptr<mp::Zira>> vanishing_;
};

}  // namespace zem::hostsim::snproxy
