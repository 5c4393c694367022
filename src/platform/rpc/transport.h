// zem::rpc::Transport: the socket transport of the RPC library (TCP and Unix stream
// sockets, see docs/rpc-wire.md). All I/O runs on the threads that run the io_context
// (the provider's threads); each connection's work is serialised on its own strand.
// Thread-safe. Shutdown closes every listener and connection, and with them every open
// call (each gets its final status once, then its consumer is released). Destroy the
// transport after Shutdown or after the io_context has stopped running its handlers;
// the destructor closes what is still open on the calling thread in the latter case.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/connection_info.h"
#include "platform/rpc/net/connection_options.h"
#include "platform/rpc/rpc_connection_options.h"
#include "platform/rpc/rpc_service_options.h"
#include "platform/rpc/scheduler.h"
#include "platform/rpc/service_base.h"
#include "platform/rpc/transport_interface.h"

namespace zem::rpc {

namespace impl {
class TransportCore;
}

class Transport : public TransportInterface {
  public:
    // The scheduler (not owned, may be null: timers then run on the io_context) drives
    // connect time-outs.
    Transport(boost::asio::io_context& io, Scheduler* scheduler = nullptr);
    ~Transport() override;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    void GetConnection(const net::Endpoint& endpoint, ConnectHandler handler) override;
    bool IsShutdown() const override;
    void AddLocalEndpointIds(const std::vector<std::string>& ids) override;
    int RegisterConnectionUpHandler(ConnectionEventHandler handler) override;
    int RegisterConnectionDownHandler(ConnectionEventHandler handler) override;
    void UnregisterConnectionHandler(int id) override;

    // Closes every listener and connection (CLOSE_REASON_SHUTDOWN); later requests fail.
    // Called from outside the provider's threads while they run, it returns once every
    // connection has closed (at most 5 s): every call open on them has had CallStatus
    // UNAVAILABLE and every pending channel open its answer, so the caller may stop the
    // loop next. On a provider thread the closes run later on their strands. When no
    // thread runs the io_context any more they run here, on the calling thread. May be
    // called again; a later call closes what an earlier one could not.
    void Shutdown();
    std::vector<std::string> local_endpoint_ids() const;

    // Dials a dedicated connection with the options (used by ConnectionManager). The
    // handler runs once, later: the connection after the peer's announcement, or an error.
    void Dial(const net::Endpoint& endpoint, const net::ConnectionOptions& options,
              const RpcConnectionOptions& rpc_options, ConnectHandler handler);

    impl::TransportCore& core() { return *core_; }
    Scheduler& scheduler();
    boost::asio::io_context& io_context();

  private:
    std::shared_ptr<impl::TransportCore> core_;
};

}  // namespace zem::rpc
