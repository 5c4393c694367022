/*
 * Builds a channel object from a connection, an endpoint and a service name, without opening it.
 */
#include "platform/rpc/channel_factory.h"

#include "platform/rpc/impl/core.h"

namespace zem::rpc {

std::shared_ptr<RpcChannel> ChannelFactory::CreateChannel(const net::Endpoint& endpoint,
                                                          const std::string& service_full_name,
                                                          const std::shared_ptr<Connection>& connection,
                                                          const RpcChannelOptions& /*options*/) {
    // The cast gives null for an empty connection or one of another type; the channel is still
    // built around that null.
    auto conn = std::dynamic_pointer_cast<impl::ConnImpl>(connection);
    std::string target =
        endpoint.kind() == net::Endpoint::Kind::kRouted ? std::string(endpoint.id()) : std::string();
    return std::make_shared<impl::ChannelImpl>(std::move(conn), endpoint, service_full_name,
                                               std::move(target));
}

}  // namespace zem::rpc
