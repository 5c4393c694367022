#include "hostsim/tnproxy/tnproxy_sim.h"

#include <cstdio>
#include <sstream>

#include "hostsim/tnproxy/sim_log.h"
#include "platform/rpc/server_builder.h"
#include "proto/messaging.zem.pb.h"

namespace zem::hostsim::tnproxy {

int sim_log_level = LOG_LEVEL_INFO;

namespace msg = tarvex::zem::messaging;

// The information service: every subscription is handed to the simulator.
class TnProxySim::InfoService : public msg::ApplProxyInfoService::Service {
  public:
    explicit InfoService(TnProxySim* sim) : sim_(sim) {}
    void Subscribe(const rpc::ServerContext& context, const msg::ApplProxyInfoReqMsg& /*request*/,
                   rpc::ServerCallHandle<msg::ApplProxyInfoRspMsg> handle) override {
        sim_->OnSubscribe(context.client_id, std::move(handle));
    }

  private:
    TnProxySim* sim_;
};

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool TnProxySim::ParseUuid(const std::string& text, uint64_t* left, uint64_t* right) {
    if (text.size() != 36) return false;
    uint64_t halves[2] = {0, 0};
    int digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            continue;
        }
        int v = HexValue(text[i]);
        if (v < 0) return false;
        uint64_t& half = halves[digits / 16];
        half = (half << 4) | static_cast<uint64_t>(v);
        ++digits;
    }
    *left = halves[0];
    *right = halves[1];
    return true;
}

std::string TnProxySim::UuidText(uint64_t left, uint64_t right) {
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(left >> 32),
                  static_cast<unsigned>((left >> 16) & 0xffff), static_cast<unsigned>(left & 0xffff),
                  static_cast<unsigned>(right >> 48),
                  static_cast<unsigned long long>(right & 0xffffffffffffULL));
    return buf;
}

TnProxySim::TnProxySim(TnProxySimOptions options)
    : options_(std::move(options)),
      guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
    if (!options_.tn_uuid.empty() && !SetTnUuid(options_.tn_uuid)) valid_ = false;
    if (!SetZiras(options_.ziras)) valid_ = false;
    if (options_.has_mp_version) SetMpVersion(options_.mp_major, options_.mp_minor);
    if (!valid_) TNPSIM_LOG(LOG_LEVEL_ERROR, "the scripted state holds text that is not a uuid");
    int n = options_.io_threads < 1 ? 1 : options_.io_threads;
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    service_ = std::make_shared<InfoService>(this);
}

TnProxySim::~TnProxySim() {
    Stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

bool TnProxySim::Start() {
    if (!StartInfo()) return false;
    if (!StartGateway()) {
        StopInfo();
        return false;
    }
    return true;
}

void TnProxySim::Stop() {
    StopGateway();
    StopInfo();
}

bool TnProxySim::StartServiceLocked() {
    rpc::ServerBuilder builder(*transport_);
    builder.RegisterService(service_);
    served_ = builder.BuildStarted();
    if (!served_) {
        TNPSIM_LOG(LOG_LEVEL_ERROR, "cannot serve %s", kInfoService);
        return false;
    }
    return true;
}

bool TnProxySim::StartInfo() {
    if (!valid_) {
        TNPSIM_LOG(LOG_LEVEL_ERROR, "not serving: the scripted state is not valid");
        return false;
    }
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (listener_) {
        TNPSIM_LOG(LOG_LEVEL_WARNING, "already serving on %s", info_bound_.text().c_str());
        return false;
    }
    net::Endpoint ep = info_bound_.valid() ? info_bound_ : net::Endpoint(options_.info_endpoint);
    if (!ep.valid()) {
        TNPSIM_LOG(LOG_LEVEL_ERROR, "cannot serve: endpoint '%s' is not valid",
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
        TNPSIM_LOG(LOG_LEVEL_ERROR, "cannot listen on %s", ep.text().c_str());
        listener_.reset();
        StopInfoLocked();
        return false;
    }
    info_bound_ = listener_->listening_endpoints().front();
    TNPSIM_LOG(LOG_LEVEL_INFO, "serving %s on %s", kInfoService, info_bound_.text().c_str());
    return true;
}

void TnProxySim::StopInfo() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    StopInfoLocked();
}

void TnProxySim::StopInfoLocked() {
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
    if (was_running) TNPSIM_LOG(LOG_LEVEL_INFO, "information service stopped");
}

bool TnProxySim::info_running() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return listener_ != nullptr;
}

bool TnProxySim::RefuseInfoService(bool refuse) {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    refused_ = refuse;
    TNPSIM_LOG(LOG_LEVEL_INFO, "%s %s", refuse ? "refusing" : "accepting", kInfoService);
    if (refuse) {
        served_.reset();
        return true;
    }
    if (transport_ && !served_) return StartServiceLocked();
    return true;
}

size_t TnProxySim::EndStreams(int32_t code) {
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
    TNPSIM_LOG(LOG_LEVEL_INFO, "ended %zu streams with code %d", ending.size(), code);
    return ending.size();
}

bool TnProxySim::StartGateway() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (router_) {
        TNPSIM_LOG(LOG_LEVEL_WARNING, "already routing on %s", gateway_bound_.text().c_str());
        return false;
    }
    net::Endpoint ep = gateway_bound_.valid() ? gateway_bound_ : net::Endpoint(options_.gateway_endpoint);
    if (!ep.valid()) {
        TNPSIM_LOG(LOG_LEVEL_ERROR, "cannot route: endpoint '%s' is not valid",
                   options_.gateway_endpoint.c_str());
        return false;
    }
    auto router = std::make_unique<Router>(io_);
    net::Endpoint bound;
    if (!router->Listen(ep, &bound)) {
        TNPSIM_LOG(LOG_LEVEL_ERROR, "cannot route on %s", ep.text().c_str());
        return false;
    }
    router_ = std::move(router);
    gateway_bound_ = bound;
    TNPSIM_LOG(LOG_LEVEL_INFO, "routing gateway connections on %s", gateway_bound_.text().c_str());
    return true;
}

void TnProxySim::StopGateway() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (!router_) return;
    router_->Stop();
    router_.reset();
    TNPSIM_LOG(LOG_LEVEL_INFO, "gateway stopped");
}

bool TnProxySim::gateway_running() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return router_ != nullptr;
}

bool TnProxySim::SetZiras(const std::vector<Zira>& ziras) {
    msg::ApplProxyInfoRspMsg list;
    for (const Zira& z : ziras) {
        uint64_t left = 0, right = 0;
        if (!ParseUuid(z.uuid, &left, &right)) {
            TNPSIM_LOG(LOG_LEVEL_ERROR, "zira '%s' is not a uuid", z.uuid.c_str());
            return false;
        }
        msg::ApplProxyInfoMsg* entry = list.add_appl_proxy_info();
        entry->mutable_id()->set_left(left);
        entry->mutable_id()->set_right(right);
        entry->set_master(z.master);
    }
    std::lock_guard<std::mutex> lock(mu_);
    current_.mutable_appl_proxy_info()->Swap(list.mutable_appl_proxy_info());
    return true;
}

bool TnProxySim::SetTnUuid(const std::string& uuid) {
    uint64_t left = 0, right = 0;
    if (!ParseUuid(uuid, &left, &right)) {
        TNPSIM_LOG(LOG_LEVEL_ERROR, "transport-node uuid '%s' is not a uuid", uuid.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    current_.mutable_tn_uuid()->set_left(left);
    current_.mutable_tn_uuid()->set_right(right);
    return true;
}

void TnProxySim::SetMpVersion(uint32_t major, uint32_t minor) {
    std::lock_guard<std::mutex> lock(mu_);
    current_.mutable_mp_version()->set_major(major);
    current_.mutable_mp_version()->set_minor(minor);
}

msg::ApplProxyInfoRspMsg TnProxySim::Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
}

std::vector<TnProxySim::Handle> TnProxySim::StreamHandles() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Handle> out;
    for (const auto& [id, handle] : streams_) out.push_back(handle);
    return out;
}

size_t TnProxySim::Push() {
    return PushRaw(Current());
}

size_t TnProxySim::PushRaw(const msg::ApplProxyInfoRspMsg& response) {
    size_t sent = 0;
    for (Handle& handle : StreamHandles())
        if (handle.writer()->Next(response)) ++sent;
    TNPSIM_LOG(LOG_LEVEL_INFO, "pushed %d ziras to %zu streams", response.appl_proxy_info_size(), sent);
    return sent;
}

void TnProxySim::OnSubscribe(const std::string& client, Handle handle) {
    uint64_t id = 0;
    msg::ApplProxyInfoRspMsg snapshot;
    {
        std::lock_guard<std::mutex> lock(mu_);
        id = next_stream_++;
        streams_[id] = handle;
        ++subscribes_;
        subscribers_.push_back(client);
        snapshot = current_;
    }
    cv_.notify_all();
    TNPSIM_LOG(LOG_LEVEL_INFO, "Subscribe from '%s' (stream %llu)", client.c_str(),
               static_cast<unsigned long long>(id));
    handle.call()->SetOnFinished([this, id](const rpc::Status&) { OnFinished(id); });
    if (options_.send_on_subscribe) handle.writer()->Next(snapshot);
}

void TnProxySim::OnFinished(uint64_t id) {
    Handle gone;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        gone = std::move(it->second);
        streams_.erase(it);
    }
    cv_.notify_all();
    TNPSIM_LOG(LOG_LEVEL_INFO, "stream %llu ended", static_cast<unsigned long long>(id));
}

net::Endpoint TnProxySim::info_endpoint() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return listener_ ? info_bound_ : net::Endpoint();
}

net::Endpoint TnProxySim::gateway_endpoint() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return router_ ? gateway_bound_ : net::Endpoint();
}

size_t TnProxySim::SubscribeCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subscribes_;
}

size_t TnProxySim::OpenStreams() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streams_.size();
}

std::vector<std::string> TnProxySim::Subscribers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return subscribers_;
}

bool TnProxySim::WaitForSubscribes(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return subscribes_ >= n; });
}

bool TnProxySim::WaitForStreams(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return streams_.size() == n; });
}

std::vector<std::string> TnProxySim::GatewayIds() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return router_ ? router_->AnnouncedIds() : std::vector<std::string>();
}

std::string TnProxySim::Describe() const {
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        out << "info " << (listener_ ? info_bound_.text() : std::string("stopped"))
            << (refused_ ? " (refused)" : "") << "\n";
        out << "gateway " << (router_ ? gateway_bound_.text() : std::string("stopped")) << "\n";
    }
    msg::ApplProxyInfoRspMsg current = Current();
    out << "streams " << OpenStreams() << " subscribes " << SubscribeCount() << "\n";
    if (current.has_tn_uuid())
        out << "tn-uuid " << UuidText(current.tn_uuid().left(), current.tn_uuid().right()) << "\n";
    if (current.has_mp_version())
        out << "mp-version " << current.mp_version().major() << "." << current.mp_version().minor() << "\n";
    for (const auto& entry : current.appl_proxy_info())
        out << "zira " << UuidText(entry.id().left(), entry.id().right()) << (entry.master() ? " master" : "")
            << "\n";
    return out.str();
}

}  // namespace zem::hostsim::tnproxy
