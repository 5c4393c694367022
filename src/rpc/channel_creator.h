// zem::rpc::StubFactory::ChannelCreator: one channel request: a connection from the
// transport, the flow-control check, then a channel for one service opened on it.
// The completion callback runs once, later, on a provider thread: with the open
// channel, or with an error and an empty channel. Kept alive only by the handler it
// registers with the transport; the channel then keeps itself alive until it is answered.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

// Part of rpc/stub_factory.h, which includes this file; include that one.

namespace zem::rpc {

class StubFactory::ChannelCreator : public std::enable_shared_from_this<StubFactory::ChannelCreator> {
  public:
    using Completion =
        std::function<void(const boost::system::error_code&, const std::shared_ptr<RpcChannel>&)>;

    ChannelCreator(ChannelFactory& channel_factory, const net::Endpoint& endpoint,
                   std::string service_full_name, const RpcChannelOptions& options, Completion completion)
        : channel_factory_(channel_factory),
          endpoint_(endpoint),
          service_full_name_(std::move(service_full_name)),
          options_(options),
          completion_(std::move(completion)) {}

    // Asks the transport for a connection; ConnectHandler runs later with the answer.
    void Create(TransportInterface& transport);

    // A failed connection, or one that cannot carry the channel's window (error 95 of
    // the generic category), completes with the error; otherwise the channel is made
    // and opened, and its opening completes.
    void ConnectHandler(const boost::system::error_code& error,
                        const std::shared_ptr<Connection>& connection);

  private:
    ChannelFactory& channel_factory_;
    net::Endpoint endpoint_;
    std::string service_full_name_;
    RpcChannelOptions options_;
    Completion completion_;
};

}  // namespace zem::rpc
