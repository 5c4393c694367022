// zem::rpc::MessageConsumer: what a client call delivers to, in this order for one call:
// Prepare once, then any mix of Next (one per response payload) and RemoteStatus,
// then CallStatus exactly once; nothing after CallStatus. Deliveries of one call never
// overlap, run on a provider thread, and never inside the operation that started
// the call. The call holds the consumer (shared) until CallStatus has returned.
// The returned status is informational: the call goes on whatever it says.
#pragma once

#include "platform/rpc/array_view.h"
#include "platform/rpc/status.h"

namespace zem::rpc {

class BaseContext;

class MessageConsumer {
  public:
    // The client context handed to RpcCall::Start (a copy the call keeps).
    virtual Status Prepare(const BaseContext& context) = 0;
    // One response payload; the bytes are valid only during the call.
    virtual Status Next(const array_view& payload) = 0;
    // A status the server sent before the end.
    virtual Status RemoteStatus(const Status& status) = 0;
    // The final status of the call: the server's, CANCELLED after Cancel, or
    // UNAVAILABLE when the channel or connection went away.
    virtual Status CallStatus(const Status& status) = 0;
    virtual ~MessageConsumer() = default;
};

}  // namespace zem::rpc
