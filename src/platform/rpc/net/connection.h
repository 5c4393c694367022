// zem::net::Connection: one connected byte stream (TCP or Unix) and its socket
// settings. Owned by the RPC connection that rides on it; used only on that
// connection's strand.
//
// A connection made by NetTransport::NewConnection (net_provider.h) is not yet
// connected: Connect opens it to the endpoint it was made for, and Write,
// ReadUntil and Close work on it asynchronously. Their handlers run on the threads
// that run the provider's io_context (the caller's dispatcher); a handler holds
// the connection alive until it ran. One Write and one ReadUntil may be in flight
// at a time; Close makes every pending handler complete with operation_aborted.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/rpc/net/connection_options.h"
#include "platform/rpc/net/endpoint.h"

namespace zem::net {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using Socket = boost::asio::generic::stream_protocol::socket;
    using ConnectHandler = std::function<void(const boost::system::error_code&)>;
    using IoHandler = std::function<void(const boost::system::error_code&, size_t)>;

    explicit Connection(Socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}
    // An unconnected socket for `target`; Connect opens it.
    Connection(Socket socket, Endpoint target, ConnectionOptions options)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          target_(std::move(target)),
          options_(std::move(options)) {}

    // Applies the options to the open socket. Failures of single settings are
    // returned; the socket stays usable.
    boost::system::error_code Apply(const ConnectionOptions& options, bool is_tcp);

    // Local and remote address as text ("127.0.0.1:4242", "unix:/path" or "unix:" when unnamed).
    std::string LocalText() const;
    std::string RemoteText() const;

    Socket& socket() { return socket_; }
    void Close();
    // Close with the reason the caller gives (kept for its log; the socket closes the same way).
    void Close(int closeReason);

    // Connects to the endpoint the connection was made for, giving up after the options'
    // connect time-out when one is set (timed_out). The handler gets no error once connected.
    void Connect(ConnectHandler handler);
    // Writes all bytes of `data`; the handler gets the error, if any, and the count written.
    void Write(std::shared_ptr<const std::string> data, IoHandler handler);
    // Reads into `buffer` until it holds `delimiter`; the handler gets the count of bytes up to
    // and including the delimiter. A buffer that fills up (its max_size) without the delimiter
    // completes with not_found; the end of the stream with eof.
    void ReadUntil(std::shared_ptr<boost::asio::streambuf> buffer, std::string delimiter, IoHandler handler);
    // The reason given to the last Close(int), -1 before.
    int closeReason() const { return closeReason_; }

    // Resolves and builds the asio endpoint for a TCP or Unix endpoint (blocking
    // name lookup for TCP host names). Routed endpoints fail with invalid_argument.
    static boost::system::error_code ToSocketEndpoint(const Endpoint& ep,
                                                      boost::asio::generic::stream_protocol::endpoint* out);

  private:
    Socket socket_;
    boost::asio::steady_timer timer_;
    Endpoint target_;
    ConnectionOptions options_;
    int closeReason_ = -1;
};

}  // namespace zem::net
