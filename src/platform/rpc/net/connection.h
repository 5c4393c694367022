// zem::net::Connection: one connected byte stream (TCP or Unix) and its socket
// settings. Owned by the RPC connection that rides on it; used only on that
// connection's strand.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "platform/rpc/net/connection_options.h"
#include "platform/rpc/net/endpoint.h"

namespace zem::net {

class Connection {
  public:
    using Socket = boost::asio::generic::stream_protocol::socket;

    explicit Connection(Socket socket) : socket_(std::move(socket)) {}

    // Applies the options to the open socket. Failures of single settings are
    // returned; the socket stays usable.
    boost::system::error_code Apply(const ConnectionOptions& options, bool is_tcp);

    // Local and remote address as text ("127.0.0.1:4242", "unix:/path" or "unix:" when unnamed).
    std::string LocalText() const;
    std::string RemoteText() const;

    Socket& socket() { return socket_; }
    void Close();

    // Resolves and builds the asio endpoint for a TCP or Unix endpoint (blocking
    // name lookup for TCP host names). Routed endpoints fail with invalid_argument.
    static boost::system::error_code ToSocketEndpoint(const Endpoint& ep,
                                                      boost::asio::generic::stream_protocol::endpoint* out);

  private:
    Socket socket_;
};

}  // namespace zem::net
