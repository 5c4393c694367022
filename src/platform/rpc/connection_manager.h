// zem::rpc::ConnectionManager: keeps managed connections up: dials, retries failed
// attempts, reconnects after drops (ReconnectPolicy), and tells the owner through the
// handlers of ConnectionParams. The connections it makes are the transport's, so
// GetConnection (and, for gateway connections, "zem://" channels) use them.
// Thread-safe; handlers run on provider threads, never inside its own calls and never
// under its lock. Destroying it tears every connection down without running handlers.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/rpc/connection_params.h"
#include "platform/rpc/net/endpoint.h"

namespace zem::rpc {

class RpcProvider;
class Transport;

class ConnectionManager {
  public:
    explicit ConnectionManager(RpcProvider& provider);
    explicit ConnectionManager(Transport& transport);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Starts keeping a connection to the endpoint. True when a new managed connection
    // is being made (connect_handler runs once it is up); false when this manager
    // already keeps one to the endpoint, or the endpoint is not a TCP or Unix one.
    bool RequestConnection(const net::Endpoint& endpoint, const ConnectionParams& params);
    // Stops keeping the connection and closes it (close_handler runs once with
    // CLOSE_REASON_LOCAL_CLOSE if it was up). 0 on success, -1 when none is kept.
    int TeardownConnection(const net::Endpoint& endpoint);

    struct Entry;

  private:
    Transport& transport_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace zem::rpc
