// zem::rpc::Connection: one multiplexed RPC connection (one socket, many channels), as
// handed out by TransportInterface::GetConnection. Shared; every operation may be
// called from any thread.
#pragma once

#include <memory>
#include <vector>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/connection_info.h"
#include "platform/rpc/connection_stats.h"

namespace zem::rpc {

class Connection {
  public:
    virtual ~Connection() = default;
    // True until the connection has been lost or closed.
    virtual bool IsOpen() const = 0;
    // A snapshot of the connection's information.
    virtual ConnectionInfo info() const = 0;
    // Closes the connection: its channels close with the reason, its calls end. The
    // socket is shut down before this returns, so the peer learns of the close even if
    // no provider thread runs afterwards; the channels and calls end on the strand.
    virtual void Close(CloseReason reason) = 0;
    // The largest frame payload this connection carries.
    virtual uint32_t max_payload() const = 0;
    // The connection's socket counters so far (writes, reads, frames, bytes).
    virtual ConnectionStats stats() const = 0;
};

}  // namespace zem::rpc
