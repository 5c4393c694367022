// zem::rpc::ChannelFactory: makes channels on connections of its transport.
// Thread-safe; stateless apart from the transport reference.
#pragma once

#include <memory>
#include <string>

#include "platform/rpc/connection.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/rpc_channel.h"
#include "platform/rpc/rpc_channel_options.h"

namespace zem::rpc {

class ChannelFactory {
  public:
    // A closed channel for the service on the connection, to be opened with Open. For a
    // "zem://<id>" endpoint the channel is addressed to that id. Never empty: a
    // connection of another transport or an empty one gives a channel whose Open fails.
    std::shared_ptr<RpcChannel> CreateChannel(const net::Endpoint& endpoint,
                                              const std::string& service_full_name,
                                              const std::shared_ptr<Connection>& connection,
                                              const RpcChannelOptions& options = {});
};

}  // namespace zem::rpc
