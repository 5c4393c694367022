// zem::rpc::ServerBuilder: collects listening endpoints, local endpoint ids and
// services, then starts a Server on the transport. Used from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/net/connection_options.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/rpc/rpc_service_options.h"
#include "platform/rpc/server.h"
#include "platform/rpc/service_base.h"

namespace zem::rpc {

class Transport;

class ServerBuilder {
  public:
    explicit ServerBuilder(Transport& transport) : transport_(transport) {}

    ServerBuilder& AddListeningEndpoint(const net::Endpoint& endpoint,
                                        const net::ConnectionOptions& options = {},
                                        const RpcConnectionOptions& rpc_options = {});
    // The id is announced to every peer of the transport (see AddLocalEndpointIds).
    ServerBuilder& AddLocalEndpointId(const std::string& id);
    // The caller keeps the service alive until the server has stopped.
    ServerBuilder& RegisterService(ServiceBase* service, const RpcServiceOptions& options = {});
    ServerBuilder& RegisterService(std::shared_ptr<ServiceBase> service,
                                   const RpcServiceOptions& options = {});

    // Listens and serves. Empty when an endpoint cannot be listened on, a service name
    // is registered twice, or the transport is shut down (each logged); nothing is left
    // listening then.
    std::unique_ptr<Server> BuildStarted();

    struct Listen {
        net::Endpoint endpoint;
        net::ConnectionOptions options;
        RpcConnectionOptions rpc_options;
    };
    struct Registered {
        std::shared_ptr<ServiceBase> service;
        RpcServiceOptions options;
    };

  private:
    Transport& transport_;
    std::vector<Listen> listens_;
    std::vector<std::string> ids_;
    std::vector<Registered> services_;
};

}  // namespace zem::rpc
