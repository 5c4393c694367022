/*
 * Turns one channel request into a single completion: connection, window check, channel open.
 * Create passes the transport a handler owning this object; ConnectHandler reports a failure or
 * passes a copied completion to the opening channel.
 */
#include "platform/rpc/flow_control.h"
#include "rpc/stub_factory.h"

namespace zem::rpc {

void StubFactory::ChannelCreator::Create(TransportInterface& transport) {
    // The captured pointer keeps this object alive after the caller drops its own, as StubCreator
    // does once Create returns.
    auto self = shared_from_this();
    transport.GetConnection(endpoint_, [self](const boost::system::error_code& error,
                                              const std::shared_ptr<Connection>& connection) {
        self->ConnectHandler(error, connection);
    });
}

void StubFactory::ChannelCreator::ConnectHandler(const boost::system::error_code& error,
                                                 const std::shared_ptr<Connection>& connection) {
    if (error) {
        completion_(error, nullptr);
        return;
    }
    // Checked before a channel is made, so a refused connection leaves nothing to close.
    // StubCreator treats this error like a failed connection and may retry.
    if (!flowcontrol::IsConnectionAcceptStreamWithWindow(connection, options_.window)) {
        completion_(boost::system::error_code(95, boost::system::generic_category()), nullptr);
        return;
    }
    std::shared_ptr<RpcChannel> channel =
        channel_factory_.CreateChannel(endpoint_, service_full_name_, connection, options_);
    // The channel keeps itself alive while the open is pending, and the callback always runs.
    channel->Open(
        [completion = completion_](const boost::system::error_code& ec,
                                   const std::shared_ptr<RpcChannel>& opened) { completion(ec, opened); });
}

}  // namespace zem::rpc
