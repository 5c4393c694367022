// zem::rpc::client::detail::StreamConsumer<R>: the MessageConsumer that a client
// call delivers to; it forwards every delivery to a CallObserver<R> through
// CallObserverInvokerImpl<R>. Held (shared) by the call until its final status;
// called on the RPC library's threads; takes no lock.
#pragma once

#include <memory>

#include "platform/rpc/message_consumer.h"
#include "rpc/call_observer_invoker.h"

namespace zem::rpc::client::detail {

template <class R>
class StreamConsumer : public MessageConsumer, public CallObserverInvokerImpl<R> {
  public:
    // Neither pointer is owned; the method must outlive the call (generated method
    // descriptors and RpcCall::method() do).
    StreamConsumer(CallObserver<R>* observer, const RpcMethod* method)
        : CallObserverInvokerImpl<R>(observer, method) {}

    // Accepts every context and keeps nothing of it.
    Status Prepare(const BaseContext& context) override { return Status(Status::OK); }
    Status Next(const array_view& payload) override { return this->RunNext(payload); }
    Status RemoteStatus(const Status& status) override { return this->RunRemoteStatus(status); }
    Status CallStatus(const Status& status) override { return this->RunCallStatus(status); }
};

}  // namespace zem::rpc::client::detail
