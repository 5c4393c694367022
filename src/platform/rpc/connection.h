// zem::rpc::Connection: one multiplexed RPC connection (one socket, many channels), as
// handed out by TransportInterface::GetConnection. Shared; every operation may be
// called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/connection_info.h"

namespace zem::rpc {

class Connection {
  public:
    virtual ~Connection() = default;
    // True until the connection has been lost or closed.
    virtual bool IsOpen() const = 0;
    // A snapshot of the connection's information.
    virtual ConnectionInfo info() const = 0;
    // Closes the connection: its channels close with the reason, its calls end.
    virtual void Close(CloseReason reason) = 0;
    // The largest frame payload this connection carries.
    virtual uint32_t max_payload() const = 0;
};

}  // namespace zem::rpc
