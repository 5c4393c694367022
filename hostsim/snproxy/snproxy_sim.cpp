/*
 * Keeps the running simulated peers in step with a scripted uuid list. SetPeers stores the list in
 * the information message and in peer_list_, then SyncPeersLocked compares it with the running
 * peers, keeping, starting or removing them; a gateway start runs the same comparison. The list
 * and the DPU agents are guarded by mu_, the running peers by ctl_mu_. Where both are held,
 * ctl_mu_ is taken first, and new code must keep that order.
 */
#include "hostsim/snproxy/snproxy_sim.h"

#include <sstream>

#include "hostsim/snproxy/sim_log.h"
#include "proto/messaging.zem.pb.h"

namespace zem::hostsim::snproxy {

int sim_log_level = LOG_LEVEL_INFO;

namespace msg = tarvex::zem::messaging;

// The lists are function-local statics, built on first use and alive until the program ends, so
// callers may keep the returned reference.
const std::vector<std::string>& SnProxySim::PeerServices(PeerSide side) {
    // A SmartNIC serves its host the host services of the three two-way features, and the two
    // IDS services too: the host's IDS relay clients stub them, and an unserved service would
    // keep them from connecting.
    static const std::vector<std::string> smartnic = {
        "tarvex.zem.messaging.L2HostService",
        "tarvex.zem.healthcheck.HealthCheckHostService",
        "tarvex.zem.velquist.VelquistHostService",
        "tarvex.zem.context.ids.IdsHostService",
        "tarvex.zem.context.ids.IdsPcapSecurityDataService",
    };
    static const std::vector<std::string> host = {
        "tarvex.zem.messaging.L2MpService",
        "tarvex.zem.healthcheck.HealthCheckMpService",
        "tarvex.zem.velquist.VelquistMpService",
        "tarvex.zem.context.ids.IdsMpService",
        "tarvex.zem.context.ids.IdsPcapSecurityDataService",
    };
    return side == PeerSide::kSmartNIC ? smartnic : host;
}

// Malformed uuid text does not throw: it clears valid_ and is logged at the end. The steps do not
// depend on each other, so a bad local uuid still leaves the peer list set.
SnProxySim::SnProxySim(SnProxySimOptions options)
    : InfoProxySim({options, "snproxy-sim", &sim_log_level, kInfoService, "peers"}),
      side_(options.side),
      dpu_agents_(options.dpu_agents) {
    if (!options.local_uuid.empty() && !SetLocalUuid(options.local_uuid)) valid_ = false;
    if (!SetPeers(options.peers)) valid_ = false;
    if (options.has_version) SetVersion(options.version_major, options.version_minor);
    if (!valid_) SNPSIM_LOG(LOG_LEVEL_ERROR, "the scripted state holds text that is not a uuid");
}

// Stop has to run here and not be left to the base destructor: by then peers_ and vanishing_ would
// be gone and virtual calls would no longer reach this class's gateway hooks.
SnProxySim::~SnProxySim() {
    Stop();
}

// Moves the running peers aside while the lock is held; GatewayStopped ends them later. With
// vanishing_ drained by the previous stop, the swap leaves peers_ empty, so the next gateway start
// creates fresh peers.
void SnProxySim::GatewayStoppingLocked() {
    vanishing_.swap(peers_);
}

void SnProxySim::GatewayStopped() {
    std::map<std::string, std::shared_ptr<mp::Zira>> peers;
    {
        // The lock covers just the swap into a local map. Vanish then runs without ctl_mu_, so
        // Peer and PeerIds are not blocked while the peers go down.
        std::lock_guard<std::mutex> lock(ctl_mu_);
        peers.swap(vanishing_);
    }
    for (auto& [uuid, peer] : peers) peer->Vanish();
}

// Moves peers that stay listed from peers_ to next and adds new ones, so what is left in peers_ is
// no longer wanted. With A and B running and B and C listed, B is moved, C is started and A
// vanishes.
void SnProxySim::SyncPeersLocked() {
    // Without a routing gateway nothing starts; the stored list waits until GatewayStartedLocked
    // calls this again.
    if (!routing()) return;
    std::vector<std::string> listed;
    {
        // Copies the list so that mu_ is free again before peers are created; the agent lookup
        // below takes it anew.
        std::lock_guard<std::mutex> l(mu_);
        listed = peer_list_;
    }
    std::map<std::string, std::shared_ptr<mp::Zira>> next;
    for (const std::string& uuid : listed) {
        auto it = peers_.find(uuid);
        if (it != peers_.end()) {
            next[uuid] = it->second;
            peers_.erase(it);
            continue;
        }
        auto peer = std::make_shared<mp::Zira>(io_, uuid, gateway_bound_, PeerServices(side_));
        if (dpu_agents_ && side_ == PeerSide::kSmartNIC) {
            std::shared_ptr<DpuAgent> dpu;
            {
                std::lock_guard<std::mutex> l(mu_);
                // The slot is kept when a peer goes, so a peer coming back under the same uuid
                // meets the same agent with its mode and switches. operator[] inserts the slot
                // before size() is read, so the first agent gets index 1, the second 2; as slots
                // are never erased, no index is given twice.
                std::shared_ptr<DpuAgent>& slot = dpus_[uuid];
                if (!slot) slot = std::make_shared<DpuAgent>(uuid, static_cast<int>(dpus_.size()));
                dpu = slot;
            }
            // Installed before Start, so the peer does not run without its agent.
            peer->SetResponder(DpuAgent::kService, dpu->Responder());
        }
        peer->Start();
        SNPSIM_LOG(LOG_LEVEL_INFO, "peer %s started", uuid.c_str());
        next[uuid] = std::move(peer);
    }
    for (auto& [uuid, peer] : peers_) {
        peer->Vanish();
        SNPSIM_LOG(LOG_LEVEL_INFO, "peer %s removed", uuid.c_str());
    }
    peers_.swap(next);
}

// Parses the whole list before touching any state: one malformed uuid returns false and leaves the
// old list and the running peers as they were.
bool SnProxySim::SetPeers(const std::vector<std::string>& peers) {
    msg::SNProxyInfoRspMsg list;
    for (const std::string& uuid : peers) {
        uint64_t left = 0, right = 0;
        if (!proxysim::ParseUuid(uuid, &left, &right)) {
            SNPSIM_LOG(LOG_LEVEL_ERROR, "peer '%s' is not a uuid", uuid.c_str());
            return false;
        }
        msg::SNProxyInfoMsg* entry = list.add_sn_proxy_info();
        entry->mutable_id()->set_left(left);
        entry->mutable_id()->set_right(right);
    }
    // The uuids are rewritten into the form UuidText gives, and these texts become the keys of
    // peers_ and dpus_. Peer and Dpu compare keys exactly. The parse result needs no check here,
    // since the loop above accepted the same texts.
    std::vector<std::string> canonical;
    for (const std::string& uuid : peers) {
        uint64_t left = 0, right = 0;
        proxysim::ParseUuid(uuid, &left, &right);
        canonical.push_back(proxysim::UuidText(left, right));
    }
    // The message and peer_list_ change in the same Script step, so subscribers and
    // SyncPeersLocked work from the same list.
    Script([&](msg::SNProxyInfoRspMsg& r) {
        r.mutable_sn_proxy_info()->Swap(list.mutable_sn_proxy_info());
        peer_list_.swap(canonical);
    });
    // Taken only after Script has returned, which keeps the lock order. SyncPeersLocked reads
    // peer_list_ again, so when two calls overlap the later sync applies the newest list.
    std::lock_guard<std::mutex> lock(ctl_mu_);
    SyncPeersLocked();
    return true;
}

bool SnProxySim::SetLocalUuid(const std::string& uuid) {
    return ScriptUuid(uuid, "local uuid", [](msg::SNProxyInfoRspMsg& r) { return r.mutable_local_uuid(); });
}

void SnProxySim::SetVersion(uint32_t major, uint32_t minor) {
    Script([&](msg::SNProxyInfoRspMsg& r) {
        r.mutable_version()->set_major(major);
        r.mutable_version()->set_minor(minor);
    });
}

// The shared pointer keeps the peer object alive for the caller even if the list drops it
// meanwhile.
std::shared_ptr<mp::Zira> SnProxySim::Peer(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    auto it = peers_.find(uuid);
    return it == peers_.end() ? nullptr : it->second;
}

std::shared_ptr<DpuAgent> SnProxySim::Dpu(const std::string& uuid) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = dpus_.find(uuid);
    return it == dpus_.end() ? nullptr : it->second;
}

std::vector<std::string> SnProxySim::PeerIds() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    std::vector<std::string> ids;
    for (const auto& [uuid, peer] : peers_) ids.push_back(uuid);
    return ids;
}

// Copies the pointers first, so ctl_mu_ is not held while waiting. The timeout applies to each
// wait, not to the sum: three peers and 1000 ms allow three peer waits and one gateway wait, about
// 4 seconds in all.
bool SnProxySim::WaitPeersConnected(std::chrono::milliseconds timeout) const {
    std::vector<std::shared_ptr<mp::Zira>> peers;
    {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        for (const auto& [uuid, peer] : peers_) peers.push_back(peer);
    }
    std::vector<std::string> ids;
    for (const auto& peer : peers) {
        if (!peer->WaitConnected(timeout)) return false;
        ids.push_back(peer->uuid());
    }
    // Connected means reachable through the gateway.
    return WaitGatewayIds(ids, timeout);
}

void SnProxySim::DescribeMore(std::ostream& out) const {
    {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        for (const auto& [uuid, peer] : peers_) out << "peer " << peer->Describe() << "\n";
    }
    msg::SNProxyInfoRspMsg current = Current();
    if (current.has_local_uuid())
        out << "local-uuid " << proxysim::UuidText(current.local_uuid().left(), current.local_uuid().right())
            << "\n";
}

}  // namespace zem::hostsim::snproxy
