#include "hostsim/snproxy/snproxy_sim.h"

#include <sstream>

#include "hostsim/snproxy/sim_log.h"
#include "hostsim/tnproxy/tnproxy_sim.h"
#include "platform/rpc/server_builder.h"
#include "proto/messaging.zem.pb.h"

namespace zem::hostsim::snproxy {

int sim_log_level = LOG_LEVEL_INFO;

namespace msg = tarvex::zem::messaging;
using tnproxy::TnProxySim;

// The information service: every subscription is handed to the simulator.
class SnProxySim::InfoService : public msg::SNProxyInfoService::Service {
  public:
    explicit InfoService(SnProxySim* sim) : sim_(sim) {}
    void Subscribe(const rpc::ServerContext& context, const msg::SNProxyInfoReqMsg& /*request*/,
                   rpc::ServerCallHandle<msg::SNProxyInfoRspMsg> handle) override {
        sim_->OnSubscribe(context.client_id, std::move(handle));
    }

  private:
    SnProxySim* sim_;
};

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

SnProxySim::SnProxySim(SnProxySimOptions options)
    : options_(std::move(options)),
      guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
    if (!options_.local_uuid.empty() && !SetLocalUuid(options_.local_uuid)) valid_ = false;
    if (!SetPeers(options_.peers)) valid_ = false;
    if (options_.has_version) SetVersion(options_.version_major, options_.version_minor);
    if (!valid_) SNPSIM_LOG(LOG_LEVEL_ERROR, "the scripted state holds text that is not a uuid");
    int n = options_.io_threads < 1 ? 1 : options_.io_threads;
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    service_ = std::make_shared<InfoService>(this);
}

SnProxySim::~SnProxySim() {
    Stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

bool SnProxySim::Start() {
    if (!StartInfo()) return false;
    if (!StartGateway()) {
        StopInfo();
        return false;
    }
    return true;
}

void SnProxySim::Stop() {
    StopGateway();
    StopInfo();
}

bool SnProxySim::StartServiceLocked() {
    rpc::ServerBuilder builder(*transport_);
    builder.RegisterService(service_);
    served_ = builder.BuildStarted();
    if (!served_) {
        SNPSIM_LOG(LOG_LEVEL_ERROR, "cannot serve %s", kInfoService);
        return false;
    }
    return true;
}

bool SnProxySim::StartInfo() {
    if (!valid_) {
        SNPSIM_LOG(LOG_LEVEL_ERROR, "not serving: the scripted state is not valid");
        return false;
    }
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (listener_) {
        SNPSIM_LOG(LOG_LEVEL_WARNING, "already serving on %s", info_bound_.text().c_str());
        return false;
    }
    net::Endpoint ep = info_bound_.valid() ? info_bound_ : net::Endpoint(options_.info_endpoint);
    if (!ep.valid()) {
        SNPSIM_LOG(LOG_LEVEL_ERROR, "cannot serve: endpoint '%s' is not valid",
                   options_.info_endpoint.c_str());
        return false;
    }
    transport_ = std::make_unique<rpc::Transport>(io_);
    if (!refused_ && !StartServiceLocked()) {
        StopInfoLocked();
        return false;
    }
    rpc::ServerBuilder builder(*transport_);
    builder.AddListeningEndpoint(ep);
    listener_ = builder.BuildStarted();
    if (!listener_ || listener_->listening_endpoints().empty()) {
        SNPSIM_LOG(LOG_LEVEL_ERROR, "cannot listen on %s", ep.text().c_str());
        listener_.reset();
        StopInfoLocked();
        return false;
    }
    info_bound_ = listener_->listening_endpoints().front();
    SNPSIM_LOG(LOG_LEVEL_INFO, "serving %s on %s", kInfoService, info_bound_.text().c_str());
    return true;
}

void SnProxySim::StopInfo() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    StopInfoLocked();
}

void SnProxySim::StopInfoLocked() {
    bool was_running = listener_ != nullptr;
    served_.reset();
    listener_.reset();
    if (transport_) transport_->Shutdown();
    transport_.reset();
    std::map<uint64_t, Handle> dropped;
    {
        std::lock_guard<std::mutex> l(mu_);
        dropped.swap(streams_);
    }
    cv_.notify_all();
    dropped.clear();
    if (was_running) SNPSIM_LOG(LOG_LEVEL_INFO, "information service stopped");
}

bool SnProxySim::RefuseInfoService(bool refuse) {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    refused_ = refuse;
    SNPSIM_LOG(LOG_LEVEL_INFO, "%s %s", refuse ? "refusing" : "accepting", kInfoService);
    if (refuse) {
        served_.reset();
        return true;
    }
    if (transport_ && !served_) return StartServiceLocked();
    return true;
}

size_t SnProxySim::EndStreams(int32_t code) {
    std::map<uint64_t, Handle> ending;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ending.swap(streams_);
    }
    cv_.notify_all();
    for (auto& [id, handle] : ending) {
        if (code == 0)
            handle.writer()->Done();
        else
            handle.writer()->Error(rpc::AppStatus(code, "ended by the operator"));
    }
    SNPSIM_LOG(LOG_LEVEL_INFO, "ended %zu streams with code %d", ending.size(), code);
    return ending.size();
}

bool SnProxySim::StartGateway() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (router_) {
        SNPSIM_LOG(LOG_LEVEL_WARNING, "already routing on %s", gateway_bound_.text().c_str());
        return false;
    }
    net::Endpoint ep = gateway_bound_.valid() ? gateway_bound_ : net::Endpoint(options_.gateway_endpoint);
    if (!ep.valid()) {
        SNPSIM_LOG(LOG_LEVEL_ERROR, "cannot route: endpoint '%s' is not valid",
                   options_.gateway_endpoint.c_str());
        return false;
    }
    auto router = std::make_unique<Router>(io_);
    net::Endpoint bound;
    if (!router->Listen(ep, &bound)) {
        SNPSIM_LOG(LOG_LEVEL_ERROR, "cannot route on %s", ep.text().c_str());
        return false;
    }
    router_ = std::move(router);
    gateway_bound_ = bound;
    SNPSIM_LOG(LOG_LEVEL_INFO, "routing gateway connections on %s", gateway_bound_.text().c_str());
    SyncPeersLocked();
    return true;
}

void SnProxySim::StopGateway() {
    std::map<std::string, std::shared_ptr<mp::Zira>> peers;
    {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        if (!router_) return;
        peers.swap(peers_);
        router_->Stop();
        router_.reset();
    }
    for (auto& [uuid, peer] : peers) peer->Vanish();
    SNPSIM_LOG(LOG_LEVEL_INFO, "gateway stopped");
}

void SnProxySim::SyncPeersLocked() {
    if (!router_) return;
    std::vector<std::string> listed;
    {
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
        auto peer = std::make_shared<mp::Zira>(io_, uuid, gateway_bound_, PeerServices(options_.side));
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

bool SnProxySim::SetPeers(const std::vector<std::string>& peers) {
    msg::SNProxyInfoRspMsg list;
    for (const std::string& uuid : peers) {
        uint64_t left = 0, right = 0;
        if (!TnProxySim::ParseUuid(uuid, &left, &right)) {
            SNPSIM_LOG(LOG_LEVEL_ERROR, "peer '%s' is not a uuid", uuid.c_str());
            return false;
        }
        msg::SNProxyInfoMsg* entry = list.add_sn_proxy_info();
        entry->mutable_id()->set_left(left);
        entry->mutable_id()->set_right(right);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        current_.mutable_sn_proxy_info()->Swap(list.mutable_sn_proxy_info());
        peer_list_.clear();
        for (const std::string& uuid : peers) {
            uint64_t left = 0, right = 0;
            TnProxySim::ParseUuid(uuid, &left, &right);
            peer_list_.push_back(TnProxySim::UuidText(left, right));
        }
    }
    std::lock_guard<std::mutex> lock(ctl_mu_);
    SyncPeersLocked();
    return true;
}

bool SnProxySim::SetLocalUuid(const std::string& uuid) {
    uint64_t left = 0, right = 0;
    if (!TnProxySim::ParseUuid(uuid, &left, &right)) {
        SNPSIM_LOG(LOG_LEVEL_ERROR, "local uuid '%s' is not a uuid", uuid.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    current_.mutable_local_uuid()->set_left(left);
    current_.mutable_local_uuid()->set_right(right);
    return true;
}

void SnProxySim::SetVersion(uint32_t major, uint32_t minor) {
    std::lock_guard<std::mutex> lock(mu_);
    current_.mutable_version()->set_major(major);
    current_.mutable_version()->set_minor(minor);
}

msg::SNProxyInfoRspMsg SnProxySim::Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
}

std::vector<SnProxySim::Handle> SnProxySim::StreamHandles() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Handle> out;
    for (const auto& [id, handle] : streams_) out.push_back(handle);
    return out;
}

size_t SnProxySim::Push() {
    return PushRaw(Current());
}

size_t SnProxySim::PushRaw(const msg::SNProxyInfoRspMsg& response) {
    size_t sent = 0;
    for (Handle& handle : StreamHandles())
        if (handle.writer()->Next(response)) ++sent;
    SNPSIM_LOG(LOG_LEVEL_INFO, "pushed %d peers to %zu streams", response.sn_proxy_info_size(), sent);
    return sent;
}

void SnProxySim::OnSubscribe(const std::string& client, Handle handle) {
    uint64_t id = 0;
    msg::SNProxyInfoRspMsg snapshot;
    {
        std::lock_guard<std::mutex> lock(mu_);
        id = next_stream_++;
        streams_[id] = handle;
        ++subscribes_;
        snapshot = current_;
    }
    cv_.notify_all();
    SNPSIM_LOG(LOG_LEVEL_INFO, "Subscribe from '%s' (stream %llu)", client.c_str(),
               static_cast<unsigned long long>(id));
    handle.call()->SetOnFinished([this, id](const rpc::Status&) { OnFinished(id); });
    if (options_.send_on_subscribe) handle.writer()->Next(snapshot);
}

void SnProxySim::OnFinished(uint64_t id) {
    Handle gone;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        gone = std::move(it->second);
        streams_.erase(it);
    }
    cv_.notify_all();
}

std::shared_ptr<mp::Zira> SnProxySim::Peer(const std::string& uuid) const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    auto it = peers_.find(uuid);
    return it == peers_.end() ? nullptr : it->second;
}

bool SnProxySim::WaitPeersConnected(std::chrono::milliseconds timeout) const {
    std::vector<std::shared_ptr<mp::Zira>> peers;
    {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        for (const auto& [uuid, peer] : peers_) peers.push_back(peer);
    }
    for (const auto& peer : peers)
        if (!peer->WaitConnected(timeout)) return false;
    return true;
}

net::Endpoint SnProxySim::info_endpoint() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return listener_ ? info_bound_ : net::Endpoint();
}

net::Endpoint SnProxySim::gateway_endpoint() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return router_ ? gateway_bound_ : net::Endpoint();
}

size_t SnProxySim::SubscribeCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subscribes_;
}

size_t SnProxySim::OpenStreams() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_.size();
}

bool SnProxySim::WaitForSubscribes(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return subscribes_ >= n; });
}

bool SnProxySim::WaitForStreams(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return streams_.size() == n; });
}

std::vector<std::string> SnProxySim::GatewayIds() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return router_ ? router_->AnnouncedIds() : std::vector<std::string>();
}

std::string SnProxySim::Describe() const {
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        out << "info " << (listener_ ? info_bound_.text() : std::string("stopped"))
            << (refused_ ? " (refused)" : "") << "\n";
        out << "gateway " << (router_ ? gateway_bound_.text() : std::string("stopped")) << "\n";
        for (const auto& [uuid, peer] : peers_) out << "peer " << peer->Describe() << "\n";
    }
    msg::SNProxyInfoRspMsg current = Current();
    out << "streams " << OpenStreams() << " subscribes " << SubscribeCount() << "\n";
    if (current.has_local_uuid())
        out << "local-uuid "
            << TnProxySim::UuidText(current.local_uuid().left(), current.local_uuid().right()) << "\n";
    return out.str();
}

}  // namespace zem::hostsim::snproxy
