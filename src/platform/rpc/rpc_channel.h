// zem::rpc::RpcChannel: one service on one connection, carrying many calls. Made by
// the ChannelFactory; shared by the stubs that use it. Every operation may be called
// from any thread and returns at once; callbacks run later on the connection's
// provider thread. Dropping the last reference to an open channel closes it
// (CLOSE_REASON_LOCAL_CLOSE) once its calls have ended.
#pragma once

#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/rpc_call.h"
#include "platform/rpc/rpc_method.h"

namespace zem::rpc {

class RpcChannel {
  public:
    using OpenCallback =
        std::function<void(const boost::system::error_code&, const std::shared_ptr<RpcChannel>&)>;
    using CloseCallback = std::function<void(CloseReason)>;

    virtual ~RpcChannel() = default;

    // Asks the peer to open the service. The callback runs once, later: success with
    // this channel, or an error (connection_refused: no such service or endpoint id;
    // not_connected: the connection is gone; connection_aborted: the channel or its
    // connection closed first; already_started: Open called twice). While the answer is
    // pending the channel keeps itself alive, so the caller need not hold it.
    virtual void Open(OpenCallback callback) = 0;
    // Closes the channel: every call on it ends with UNAVAILABLE, the peer is told,
    // and the close callback runs with the reason. No effect once closed.
    virtual void Close(CloseReason reason) = 0;
    // A new call of the method, not yet started (see RpcCall::Start).
    virtual RpcCallPtr NewCall(const RpcMethod& method) = 0;
    // Registers (replaces) the callback that runs once when the channel closes for any
    // reason: peer, connection loss, or Close. Runs later, never inside Close.
    virtual void SetOnClose(CloseCallback callback) = 0;
    virtual bool IsOpen() const = 0;
    // The service's full name ("tarvex.zem.tarndb.TarnDb").
    virtual const std::string& service_name() const = 0;
    virtual const net::Endpoint& endpoint() const = 0;
};

}  // namespace zem::rpc
