// zem::rpc::Server: a started server (from ServerBuilder::BuildStarted). Stop (or the
// destructor) closes its listeners, withdraws its services and endpoint ids, and ends
// its open calls with UNAVAILABLE; connections stay with the transport.
// Thread-safe.
#pragma once

#include <vector>

#include "platform/rpc/net/endpoint.h"

namespace zem::rpc {

class Server {
  public:
    virtual ~Server() = default;
    // Idempotent; returns once no listener accepts anymore.
    virtual void Stop() = 0;
    // The endpoints actually listened on ("tcp://127.0.0.1:0" becomes the bound port).
    virtual std::vector<net::Endpoint> listening_endpoints() const = 0;
};

}  // namespace zem::rpc
