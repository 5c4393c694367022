// zem::hostsim::proxysim::InfoProxySim<Service>: what the simulated transport-node proxy and the
// simulated SmartNIC proxy share. It serves one information stream (the Subscribe call of
// `Service`) from a scripted response, and routes gateway connections with the hostsim router.
// Its control interface changes the scripted response and pushes it, ends or drops streams,
// refuses the service, and takes either side down and up again on the same port. A subclass
// scripts the response (Script), and may act when the gateway starts or stops (the SmartNIC
// proxy starts its simulated peers there). It runs its own I/O threads; every public operation
// may be called from any thread. Locks: ctl_mu_ (serving state) before mu_ (scripted state and
// streams), never the other way round. A subclass's destructor calls Stop, so that its hooks
// run while it still exists.
#pragma once

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "hostsim/router/router.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/server.h"
#include "platform/rpc/server_builder.h"
#include "platform/rpc/server_call_handle.h"
#include "platform/rpc/transport.h"
#include "platform/runtime/log_level.h"
#include "platform/runtime/platform_log.h"
#include "proto/common.pb.h"

namespace zem::hostsim::proxysim {

// Where a simulated proxy listens and how it answers.
struct InfoProxySimEndpoints {
    std::string info_endpoint;     // "tcp://127.0.0.1:0" picks a port
    std::string gateway_endpoint;  // same
    // A new stream first gets the current state (as a real proxy answers a subscriber).
    bool send_on_subscribe = true;
    int io_threads = 2;
};

// The same, with the texts of the simulator's log lines.
struct InfoProxySimSettings : InfoProxySimEndpoints {
    InfoProxySimSettings(const InfoProxySimEndpoints& e, const char* componentIn, const int* logLevelIn,
                         const char* serviceIn, const char* entriesIn)
        : InfoProxySimEndpoints(e),
          component(componentIn),
          log_level(logLevelIn),
          service(serviceIn),
          entries(entriesIn) {}
    const char* component;  // log component
    const int* log_level;   // gate of the log lines
    const char* service;    // full name of the information service
    const char* entries;    // what one list entry is called in the log
};

// Parses "8-4-4-4-12" hexadecimal uuid text (either case) into the two halves of the uuid
// message. False for any other text, *left and *right untouched.
bool ParseUuid(const std::string& text, uint64_t* left, uint64_t* right);
// The canonical lower-case text of two halves.
std::string UuidText(uint64_t left, uint64_t right);

#define ZEM_PROXYSIM_LOG(level, ...)                                                         \
    ZEM_PLATFORM_LOG((settings_.log_level ? *settings_.log_level : LOG_LEVEL_INFO), (level), \
                     settings_.component, __VA_ARGS__)

template <class Service, class Request, class Response>
class InfoProxySim {
  public:
    using Handle = rpc::ServerCallHandle<Response>;

    InfoProxySim(const InfoProxySim&) = delete;
    InfoProxySim& operator=(const InfoProxySim&) = delete;

    // Both sides; false (logged) when either cannot listen (the other is stopped again).
    bool Start() {
        if (!StartInfo()) return false;
        if (!StartGateway()) {
            StopInfo();
            return false;
        }
        return true;
    }
    void Stop() {
        StopGateway();
        StopInfo();
    }

    // The information side. StopInfo closes every connection to it (the subscribers see the
    // connection lost); StartInfo listens again on the same endpoint.
    bool StartInfo();
    void StopInfo() {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        StopInfoLocked();
    }
    bool info_running() const {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        return listener_ != nullptr;
    }
    // While refused, channel opens to the information service are turned away (stub creation
    // fails) and its open streams are lost; the listener stays.
    bool RefuseInfoService(bool refuse);
    // Ends every open stream with the code (0: in order); the connections stay. Returns how
    // many ended.
    size_t EndStreams(int32_t code = 0);

    // The gateway side. StopGateway drops every forwarding connection; StartGateway routes
    // again on the same endpoint.
    bool StartGateway();
    void StopGateway();
    bool gateway_running() const {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        return router_ != nullptr;
    }

    // Sends the current state to every open stream; returns how many got it.
    size_t Push() { return PushRaw(Current()); }
    // Sends a response as given (malformed ones included) to every open stream.
    size_t PushRaw(const Response& response);
    // The response that Push sends.
    Response Current() const {
        std::lock_guard<std::mutex> lock(mu_);
        return current_;
    }

    // Inspection. Endpoints are invalid while that side is stopped.
    net::Endpoint info_endpoint() const {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        return listener_ ? info_bound_ : net::Endpoint();
    }
    net::Endpoint gateway_endpoint() const {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        return router_ ? gateway_bound_ : net::Endpoint();
    }
    // Subscriptions received since construction, and the streams open now.
    size_t SubscribeCount() const {
        std::lock_guard<std::mutex> lock(mu_);
        return subscribes_;
    }
    size_t OpenStreams() const {
        std::lock_guard<std::mutex> lock(mu_);
        return streams_.size();
    }
    // The caller ids of the subscriptions, in arrival order.
    std::vector<std::string> Subscribers() const {
        std::lock_guard<std::mutex> lock(mu_);
        return subscribers_;
    }
    bool WaitForSubscribes(size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return subscribes_ >= n; });
    }
    bool WaitForStreams(size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return streams_.size() == n; });
    }
    // Endpoint ids announced by the gateway's peers.
    std::vector<std::string> GatewayIds() const {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        return router_ ? router_->AnnouncedIds() : std::vector<std::string>();
    }
    // Waits until the gateway routes to every one of `ids`: a peer's connection is open before
    // the gateway has taken its announcement, and until then a call routed to it fails.
    bool WaitGatewayIds(const std::vector<std::string>& ids, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::vector<std::string> routed = GatewayIds();
            bool all = true;
            for (const std::string& id : ids)
                all = all && std::find(routed.begin(), routed.end(), id) != routed.end();
            if (all) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // A short text of the state: both sides, streams, and the subclass's lines.
    std::string Describe() const;

    // This node's uuid and the version in the scripted state (each subclass names them).
    virtual bool SetNodeUuid(const std::string& uuid) = 0;
    virtual void SetNodeVersion(uint32_t major, uint32_t minor) = 0;

  protected:
    explicit InfoProxySim(InfoProxySimSettings settings);
    virtual ~InfoProxySim();

    // Changes the scripted response under its lock.
    template <class F>
    void Script(F change) {
        std::lock_guard<std::mutex> lock(mu_);
        change(current_);
    }
    // Parses `text` into the uuid message that `field` picks of the response; false (logged as
    // `what`) for text that is not a uuid, the state then unchanged.
    template <class F>
    bool ScriptUuid(const std::string& text, const char* what, F field) {
        uint64_t left = 0, right = 0;
        if (!ParseUuid(text, &left, &right)) {
            ZEM_PROXYSIM_LOG(LOG_LEVEL_ERROR, "%s '%s' is not a uuid", what, text.c_str());
            return false;
        }
        Script([&](Response& r) {
            field(r)->set_left(left);
            field(r)->set_right(right);
        });
        return true;
    }

    // How many list entries a response holds (for the log).
    virtual int EntryCount(const Response& response) const = 0;
    // Run with ctl_mu_ held once the gateway routes, and before it stops.
    virtual void GatewayStartedLocked() {}
    virtual void GatewayStoppingLocked() {}
    // Run after the gateway stopped, without a lock.
    virtual void GatewayStopped() {}
    // More lines of Describe.
    virtual void DescribeMore(std::ostream& /*out*/) const {}

    const InfoProxySimSettings settings_;
    bool valid_ = true;
    boost::asio::io_context io_;
    // Serving state, under ctl_mu_.
    mutable std::mutex ctl_mu_;
    net::Endpoint gateway_bound_;
    bool routing() const { return router_ != nullptr; }  // ctl_mu_ held
    // Scripted state and streams, under mu_.
    mutable std::mutex mu_;

  private:
    class InfoService : public Service {
      public:
        explicit InfoService(InfoProxySim* sim) : sim_(sim) {}
        void Subscribe(const rpc::ServerContext& context, const Request& /*request*/,
                       Handle handle) override {
            sim_->OnSubscribe(context.client_id, std::move(handle));
        }

      private:
        InfoProxySim* sim_;
    };

    void OnSubscribe(const std::string& client, Handle handle);
    void OnFinished(uint64_t id);
    std::vector<Handle> StreamHandles() const {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Handle> out;
        for (const auto& [id, handle] : streams_) out.push_back(handle);
        return out;
    }
    bool StartServiceLocked();  // ctl_mu_ held
    void StopInfoLocked();      // ctl_mu_ held

    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    std::shared_ptr<InfoService> service_;

    std::unique_ptr<rpc::Transport> transport_;
    std::unique_ptr<rpc::Server> listener_;
    std::unique_ptr<rpc::Server> served_;
    bool refused_ = false;
    net::Endpoint info_bound_;
    std::unique_ptr<Router> router_;

    mutable std::condition_variable cv_;
    Response current_;
    std::map<uint64_t, Handle> streams_;
    uint64_t next_stream_ = 1;
    size_t subscribes_ = 0;
    std::vector<std::string> subscribers_;
};

// ---- Implementation.

template <class S, class Q, class R>
InfoProxySim<S, Q, R>::InfoProxySim(InfoProxySimSettings settings)
    : settings_(std::move(settings)),
      guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())) {
    int n = settings_.io_threads < 1 ? 1 : settings_.io_threads;
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
    service_ = std::make_shared<InfoService>(this);
}

template <class S, class Q, class R>
InfoProxySim<S, Q, R>::~InfoProxySim() {
    Stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

template <class S, class Q, class R>
bool InfoProxySim<S, Q, R>::StartServiceLocked() {
    rpc::ServerBuilder builder(*transport_);
    builder.RegisterService(service_);
    served_ = builder.BuildStarted();
    if (!served_) {
        ZEM_PROXYSIM_LOG(LOG_LEVEL_ERROR, "cannot serve %s", settings_.service);
        return false;
    }
    return true;
}

template <class S, class Q, class R>
bool InfoProxySim<S, Q, R>::StartInfo() {
    if (!valid_) {
        ZEM_PROXYSIM_LOG(LOG_LEVEL_ERROR, "not serving: the scripted state is not valid");
        return false;
    }
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (listener_) {
        ZEM_PROXYSIM_LOG(LOG_LEVEL_WARNING, "already serving on %s", info_bound_.text().c_str());
        return false;
    }
    net::Endpoint ep = info_bound_.valid() ? info_bound_ : net::Endpoint(settings_.info_endpoint);
    if (!ep.valid()) {
        ZEM_PROXYSIM_LOG(LOG_LEVEL_ERROR, "cannot serve: endpoint '%s' is not valid",
                         settings_.info_endpoint.c_str());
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
        ZEM_PROXYSIM_LOG(LOG_LEVEL_ERROR, "cannot listen on %s", ep.text().c_str());
        listener_.reset();
        StopInfoLocked();
        return false;
    }
    info_bound_ = listener_->listening_endpoints().front();
    ZEM_PROXYSIM_LOG(LOG_LEVEL_INFO, "serving %s on %s", settings_.service, info_bound_.text().c_str());
    return true;
}

template <class S, class Q, class R>
void InfoProxySim<S, Q, R>::StopInfoLocked() {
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
    if (was_running) ZEM_PROXYSIM_LOG(LOG_LEVEL_INFO, "information service stopped");
}

template <class S, class Q, class R>
bool InfoProxySim<S, Q, R>::RefuseInfoService(bool refuse) {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    refused_ = refuse;
    ZEM_PROXYSIM_LOG(LOG_LEVEL_INFO, "%s %s", refuse ? "refusing" : "accepting", settings_.service);
    if (refuse) {
        served_.reset();
        return true;
    }
    if (transport_ && !served_) return StartServiceLocked();
    return true;
}

template <class S, class Q, class R>
size_t InfoProxySim<S, Q, R>::EndStreams(int32_t code) {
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
    ZEM_PROXYSIM_LOG(LOG_LEVEL_INFO, "ended %zu streams with code %d", ending.size(), code);
    return ending.size();
}

template <class S, class Q, class R>
bool InfoProxySim<S, Q, R>::StartGateway() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (router_) {
        ZEM_PROXYSIM_LOG(LOG_LEVEL_WARNING, "already routing on %s", gateway_bound_.text().c_str());
        return false;
    }
    net::Endpoint ep = gateway_bound_.valid() ? gateway_bound_ : net::Endpoint(settings_.gateway_endpoint);
    if (!ep.valid()) {
        ZEM_PROXYSIM_LOG(LOG_LEVEL_ERROR, "cannot route: endpoint '%s' is not valid",
                         settings_.gateway_endpoint.c_str());
        return false;
    }
    auto router = std::make_unique<Router>(io_);
    net::Endpoint bound;
    if (!router->Listen(ep, &bound)) {
        ZEM_PROXYSIM_LOG(LOG_LEVEL_ERROR, "cannot route on %s", ep.text().c_str());
        return false;
    }
    router_ = std::move(router);
    gateway_bound_ = bound;
    ZEM_PROXYSIM_LOG(LOG_LEVEL_INFO, "routing gateway connections on %s", gateway_bound_.text().c_str());
    GatewayStartedLocked();
    return true;
}

template <class S, class Q, class R>
void InfoProxySim<S, Q, R>::StopGateway() {
    {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        if (!router_) return;
        GatewayStoppingLocked();
        router_->Stop();
        router_.reset();
    }
    GatewayStopped();
    ZEM_PROXYSIM_LOG(LOG_LEVEL_INFO, "gateway stopped");
}

template <class S, class Q, class R>
size_t InfoProxySim<S, Q, R>::PushRaw(const R& response) {
    size_t sent = 0;
    for (Handle& handle : StreamHandles())
        if (handle.writer()->Next(response)) ++sent;
    ZEM_PROXYSIM_LOG(LOG_LEVEL_INFO, "pushed %d %s to %zu streams", EntryCount(response), settings_.entries,
                     sent);
    return sent;
}

template <class S, class Q, class R>
void InfoProxySim<S, Q, R>::OnSubscribe(const std::string& client, Handle handle) {
    uint64_t id = 0;
    R snapshot;
    {
        std::lock_guard<std::mutex> lock(mu_);
        id = next_stream_++;
        streams_[id] = handle;
        ++subscribes_;
        subscribers_.push_back(client);
        snapshot = current_;
    }
    cv_.notify_all();
    ZEM_PROXYSIM_LOG(LOG_LEVEL_INFO, "Subscribe from '%s' (stream %llu)", client.c_str(),
                     static_cast<unsigned long long>(id));
    handle.call()->SetOnFinished([this, id](const rpc::Status&) { OnFinished(id); });
    if (settings_.send_on_subscribe) handle.writer()->Next(snapshot);
}

template <class S, class Q, class R>
void InfoProxySim<S, Q, R>::OnFinished(uint64_t id) {
    Handle gone;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        gone = std::move(it->second);
        streams_.erase(it);
    }
    cv_.notify_all();
    ZEM_PROXYSIM_LOG(LOG_LEVEL_INFO, "stream %llu ended", static_cast<unsigned long long>(id));
}

template <class S, class Q, class R>
std::string InfoProxySim<S, Q, R>::Describe() const {
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        out << "info " << (listener_ ? info_bound_.text() : std::string("stopped"))
            << (refused_ ? " (refused)" : "") << "\n";
        out << "gateway " << (router_ ? gateway_bound_.text() : std::string("stopped")) << "\n";
    }
    out << "streams " << OpenStreams() << " subscribes " << SubscribeCount() << "\n";
    DescribeMore(out);
    return out.str();
}

#undef ZEM_PROXYSIM_LOG

}  // namespace zem::hostsim::proxysim
