// zem::rpc::ConnectionParams: how a ConnectionManager makes and keeps one connection.
// Plain value; the handlers run on a provider thread.
#pragma once

#include <functional>

#include "platform/rpc/backoff_policy.h"
#include "platform/rpc/close_reason.h"
#include "platform/rpc/connection_info.h"
#include "platform/rpc/net/connection_options.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/reconnect_policy.h"
#include "platform/rpc/rpc_connection_options.h"

namespace zem::rpc {

struct ConnectionParams {
    // Delays between failed attempts of the first connection (negative: give up).
    BackoffPolicy retry;
    // What happens after an established connection drops.
    ReconnectPolicy reconnect;
    net::ConnectionOptions connection_options;
    RpcConnectionOptions rpc_options;
    // Runs each time the connection is up (also after every reconnection).
    std::function<void(const ConnectionInfo&)> connect_handler;
    // Runs each time an established connection drops, and once on teardown.
    std::function<void(const net::Endpoint&, CloseReason)> close_handler;
};

}  // namespace zem::rpc
