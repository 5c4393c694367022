// zem::rpc::ServerContext: what a server handler knows of the call: the calling
// client's endpoint id, the service and method, and the connection. The client id is
// never taken from the request: it is an id the calling connection announced (direct
// peer) or the source id a gateway stamped on the routed channel; empty when the
// peer announced none. Immutable; valid as long as the call.
#pragma once

#include <string>

#include "platform/rpc/connection_info.h"

namespace zem::rpc {

struct ServerContext {
    std::string client_id;
    std::string service;
    std::string method;
    bool routed = false;  // arrived over a gateway connection
    ConnectionInfo connection;

    // The calling client's id (same as client_id).
    const std::string& name() const { return client_id; }
};

}  // namespace zem::rpc
