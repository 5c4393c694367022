// zem::rpc::TransportInterface: where connections come from. One per RPC provider;
// every operation may be called from any thread. Handlers run later on a provider
// thread, never inside the registering call.
#pragma once

#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/connection.h"
#include "platform/rpc/connection_info.h"
#include "platform/rpc/net/endpoint.h"

namespace zem::rpc {

class TransportInterface {
  public:
    using ConnectHandler =
        std::function<void(const boost::system::error_code&, const std::shared_ptr<Connection>&)>;
    using ConnectionEventHandler = std::function<void(const ConnectionInfo&)>;

    virtual ~TransportInterface() = default;

    // Reports a connection for the endpoint: an open one to the same TCP or Unix
    // endpoint is reused, otherwise one is dialled. For "zem://<id>": the connection
    // whose peer announced the id, else the gateway connection, else the error
    // host_unreachable. Invalid endpoints give invalid_argument; a shut-down
    // transport gives shut_down.
    virtual void GetConnection(const net::Endpoint& endpoint, ConnectHandler handler) = 0;
    // True once Shutdown has been called.
    virtual bool IsShutdown() const = 0;
    // Adds ids under which this process serves calls; announced to every peer (now and
    // on every later connection). Duplicates are ignored.
    virtual void AddLocalEndpointIds(const std::vector<std::string>& ids) = 0;
    // Runs the handler each time a connection is up (after the peer's announcement) /
    // down. Returns an id for UnregisterConnectionHandler.
    virtual int RegisterConnectionUpHandler(ConnectionEventHandler handler) = 0;
    virtual int RegisterConnectionDownHandler(ConnectionEventHandler handler) = 0;
    // Removes a handler; it may still run once if an event was already on its way.
    virtual void UnregisterConnectionHandler(int id) = 0;
};

}  // namespace zem::rpc
