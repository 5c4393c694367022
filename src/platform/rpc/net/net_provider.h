// zem::net::NetProvider: the network library of a component that runs on its own dispatcher.
// make_NetProvider builds one over the dispatcher's io_context; its transport makes
// connections (Connection, connection.h) whose handlers then run on that dispatcher.
//
// Threads: NewConnection and Stop may be called from any thread. Stop closes every connection
// the transport made that is still alive; their pending handlers complete with
// operation_aborted on the dispatcher. The provider must not outlive the io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rpc/net/connection.h"
#include "platform/rpc/net/connection_options.h"
#include "platform/rpc/net/endpoint.h"

namespace zem {
class AsioDispatcher;
class TimerFactory;
}  // namespace zem

namespace zem::net {

class NetTransport {
  public:
    explicit NetTransport(boost::asio::io_context& ioc) : ioc_(ioc) {}

    // A new, unconnected connection to `endpoint` with `options`. Fails with invalid_argument
    // for an invalid or routed endpoint, or after Stop (operation_aborted); *out is then empty.
    boost::system::error_code NewConnection(const Endpoint& endpoint, const ConnectionOptions& options,
                                            std::shared_ptr<Connection>* out);
    void Stop();

  private:
    boost::asio::io_context& ioc_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::weak_ptr<Connection>> made_;
};

class NetProvider {
  public:
    explicit NetProvider(boost::asio::io_context& ioc) : transport_(ioc) {}
    NetTransport& GetTransport() { return transport_; }
    // Closes the connections still alive; NewConnection fails afterwards.
    void Stop() { transport_.Stop(); }

  private:
    NetTransport transport_;
};

// A provider over the dispatcher's io_context; the timer factory is the dispatcher's own (its
// timers and the connections' handlers share the dispatcher thread).
std::shared_ptr<NetProvider> make_NetProvider(AsioDispatcher& dispatcher, TimerFactory& timers);
std::shared_ptr<NetProvider> make_NetProvider(boost::asio::io_context& ioc);

}  // namespace zem::net
