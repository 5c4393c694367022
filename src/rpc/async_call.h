// The call starters of the client side: AsyncStreamingCall (the caller writes the
// requests through the handle's writer), AsyncBatchCall (a list of requests, then
// the end of the stream) and AsyncUnaryCall (one request; unary and server-stream
// methods). Each returns at once; the results reach the observer later on the RPC
// library's threads, never inside the starter. The handle may be dropped at once:
// the library keeps the call until its final status.
#pragma once

#include <memory>

#include "platform/rpc/rpc_channel.h"
#include "platform/rpc/rpc_method.h"
#include "rpc/call_handle.h"
#include "rpc/call_observer.h"
#include "rpc/client_context.h"
#include "rpc/stream_consumer.h"

namespace zem::rpc::client {

namespace detail {
// Logs a call that cannot start because the stub holds no channel.
void LogNoChannel(const RpcMethod& method);
}  // namespace detail

// Starts a call of `method` on the channel. An empty channel starts nothing: it is
// logged and the result is an empty handle (the observer is never called).
template <class Q, class R>
CallHandlePtr<Q> AsyncStreamingCall(const std::shared_ptr<RpcChannel>& channel, const RpcMethod& method,
                                    const ClientContext& context, CallObserver<R>* observer) {
    if (!channel) {
        detail::LogNoChannel(method);
        return {};
    }
    RpcCallPtr call = channel->NewCall(method);
    // The call keeps its own copy of the method, alive for every delivery.
    auto consumer = std::make_shared<detail::StreamConsumer<R>>(observer, &call->method());
    call->Start(context, consumer);
    boost::intrusive_ptr<StreamWriterImpl<Q>> writer(new StreamWriterImpl<Q>(call));
    return CallHandlePtr<Q>(new CallHandleImpl<Q>(call, writer.get()));
}

// Starts a call, writes the requests in list order while the call has no final
// status, then ends the request stream (also when the list is empty or the call
// ended early).
template <class Q, class R, class List>
CallHandlePtr<Q> AsyncBatchCall(const std::shared_ptr<RpcChannel>& channel, const RpcMethod& method,
                                const ClientContext& context, const List& requests,
                                CallObserver<R>* observer) {
    CallHandlePtr<Q> handle = AsyncStreamingCall<Q, R>(channel, method, context, observer);
    if (!handle) return handle;
    for (const Q& request : requests) {
        if (handle->status().code() != Status::PENDING) break;
        handle->writer()->Next(request);
    }
    handle->writer()->Done();
    return handle;
}

// Starts a call with its single request and ends the request stream.
template <class Q, class R>
CallHandlePtr<Q> AsyncUnaryCall(const std::shared_ptr<RpcChannel>& channel, const RpcMethod& method,
                                const ClientContext& context, const Q& request, CallObserver<R>* observer) {
    CallHandlePtr<Q> handle = AsyncStreamingCall<Q, R>(channel, method, context, observer);
    if (handle) handle->writer()->Last(request);
    return handle;
}

}  // namespace zem::rpc::client
