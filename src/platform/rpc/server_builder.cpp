/*
 * Gathers what a server needs and starts it on the transport in one go. The Add and Register
 * methods only record their arguments; nothing reaches the transport core until BuildStarted. That
 * takes one server id, under which it adds services and listeners, and undoes a partial start
 * through StopServer with the same id. On success the id passes to the returned server, whose Stop
 * makes that same call.
 */
#include "platform/rpc/server_builder.h"

#include "platform/rpc/impl/core.h"
#include "platform/rpc/impl/log.h"
#include "platform/rpc/transport.h"

namespace zem::rpc {

namespace {

class ServerImpl : public Server {
  public:
    ServerImpl(std::shared_ptr<impl::TransportCore> core, uint64_t id, std::vector<net::Endpoint> eps,
               std::vector<std::shared_ptr<ServiceBase>> services)
        : core_(std::move(core)), id_(id), endpoints_(std::move(eps)), services_(std::move(services)) {}
    ~ServerImpl() override { Stop(); }

    void Stop() override {
        // Held across StopServer, so a second Stop on another thread returns only after the first
        // has finished its work.
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        core_->StopServer(id_);
    }
    std::vector<net::Endpoint> listening_endpoints() const override { return endpoints_; }

  private:
    // Shared ownership keeps the core valid for Stop, even from the destructor.
    std::shared_ptr<impl::TransportCore> core_;
    const uint64_t id_;
    const std::vector<net::Endpoint> endpoints_;
    std::vector<std::shared_ptr<ServiceBase>> services_;  // keeps shared services alive
    std::mutex mu_;
    bool stopped_ = false;
};

}  // namespace

ServerBuilder& ServerBuilder::AddListeningEndpoint(const net::Endpoint& endpoint,
                                                   const net::ConnectionOptions& options,
                                                   const RpcConnectionOptions& rpc_options) {
    listens_.push_back({endpoint, options, rpc_options});
    return *this;
}

ServerBuilder& ServerBuilder::AddLocalEndpointId(const std::string& id) {
    ids_.push_back(id);
    return *this;
}

ServerBuilder& ServerBuilder::RegisterService(ServiceBase* service, const RpcServiceOptions& options) {
    // Not owned: a shared pointer that deletes nothing.
    services_.push_back({std::shared_ptr<ServiceBase>(service, [](ServiceBase*) {}), options});
    return *this;
}

ServerBuilder& ServerBuilder::RegisterService(std::shared_ptr<ServiceBase> service,
                                              const RpcServiceOptions& options) {
    services_.push_back({std::move(service), options});
    return *this;
}

std::unique_ptr<Server> ServerBuilder::BuildStarted() {
    auto core = transport_.core().shared_from_this();
    if (core->IsShutdown()) {
        ZEM_RPC_LOG(impl::kLogError, "cannot start a server: the transport is shut down");
        return nullptr;
    }
    // All later steps are tied to this id, so one StopServer call covers whatever was added before
    // a failure.
    uint64_t id = core->NewServerId();
    std::vector<std::shared_ptr<ServiceBase>> held;
    // Services go in before any listener starts, so a peer that connects at once already finds
    // them. If the second of two is refused, the first is withdrawn by StopServer.
    for (auto& r : services_) {
        if (!r.service || !core->AddService(id, r.service, r.options)) {
            ZEM_RPC_LOG(impl::kLogError, "cannot register service %s (empty or registered twice)",
                        r.service ? r.service->service().c_str() : "(null)");
            core->StopServer(id);
            return nullptr;
        }
        held.push_back(r.service);
    }
    std::vector<net::Endpoint> bound;
    for (auto& l : listens_) {
        // Filled in by Listen with the endpoint really bound, which differs from the requested one
        // when the port was 0.
        net::Endpoint ep;
        auto ec = core->Listen(id, l.endpoint, l.options, l.rpc_options, &ep);
        if (ec) {
            ZEM_RPC_LOG(impl::kLogError, "cannot listen on '%s': %s", l.endpoint.text().c_str(),
                        ec.message().c_str());
            core->StopServer(id);
            return nullptr;
        }
        bound.push_back(ep);
    }
    // Comes after the last step that can fail, so a failed start announces no ids.
    if (!ids_.empty()) core->AddLocalEndpointIds(ids_);
    return std::make_unique<ServerImpl>(core, id, std::move(bound), std::move(held));
}

}  // namespace zem::rpc
