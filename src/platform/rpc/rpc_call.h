// zem::rpc::RpcCall: one client call in progress, reference-counted (boost::intrusive_ptr).
// Every operation may be called from any thread and returns at once; the work runs
// later on the connection's provider thread, in the order the operations were made.
// The library keeps the call alive until its final status has been delivered, so a
// caller may drop its reference right after Start.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/rpc/app_status.h"
#include "platform/rpc/array_view.h"
#include "platform/rpc/message_consumer.h"
#include "platform/rpc/rpc_method.h"
#include "platform/rpc/status.h"
#include "platform/rpc/wire/out_frame.h"

namespace google::protobuf {
class MessageLite;
}

namespace zem {
class Dispatcher;
}

namespace zem::rpc {

class BaseContext;

class RpcCall {
  public:
    RpcCall(const RpcCall&) = delete;
    RpcCall& operator=(const RpcCall&) = delete;

    // Starts the call: a copy of the context is kept for the consumer's Prepare. Context
    // is any type derived from zem::rpc::BaseContext (normally ClientContext). Call once;
    // a second Start is logged and ignored. Every delivery happens later (see
    // MessageConsumer). A call on a closed channel still gets Prepare, then CallStatus
    // UNAVAILABLE.
    template <class Context>
    void Start(const Context& context, std::shared_ptr<MessageConsumer> consumer) {
        std::shared_ptr<const BaseContext> copy = std::make_shared<Context>(context);
        StartWithContext(std::move(copy), std::move(consumer));
    }
    virtual void StartWithContext(std::shared_ptr<const BaseContext> context,
                                  std::shared_ptr<MessageConsumer> consumer) = 0;
    // Delivers this call's Prepare, Next, RemoteStatus and CallStatus through `dispatcher`
    // instead of on the connection's thread: in the same order, one at a time, each Next with
    // its own copy of the payload. Set before Start (later it is ignored); the dispatcher must
    // run or drop its work until the call's CallStatus has run. Null: the connection's thread.
    virtual void SetDispatcher(Dispatcher* dispatcher) = 0;

    // Sends one request payload. False (nothing sent) when the request stream has
    // ended, the call is final, the message does not serialise, or the payload is
    // over the frame size cap; in the last case the call ends with RESOURCE_EXHAUSTED.
    // The payload is copied once, into the outgoing frame; a message is serialised
    // straight into it.
    virtual bool Send(const array_view& payload) = 0;
    bool Send(const google::protobuf::MessageLite& message);
    // Sends a last request and ends the request stream with the application status.
    virtual bool SendLast(const array_view& payload, const AppStatus& status) = 0;
    bool SendLast(const google::protobuf::MessageLite& message, const AppStatus& status);
    // Ends the request stream with the application status (the server reads it).
    virtual void End(const AppStatus& status) = 0;
    // Cancels the call: the server is told, the consumer gets CallStatus CANCELLED
    // (unless a final status was already on its way). No effect on a final call.
    virtual void Cancel() = 0;
    // The final status, or code -1 while there is none.
    virtual Status status() const = 0;
    // Waits on the calling thread until the call's CallStatus has run and returns the final
    // status; a pending one (code -1) once `timeout` has passed, the call going on. For a
    // thread outside the connection's loop that waits for its call anyway: while the
    // connection has nothing else to read, this thread reads the call's answer from the
    // socket itself and delivers the consumer's Prepare (when still owed), Next,
    // RemoteStatus and CallStatus here, inside AwaitEnd, so that no loop thread is woken on
    // the answer's way. Whatever else arrives (frames of other calls, the peer's close) goes
    // back to the loop, which then delivers the rest of the call as usual. A call with a
    // dispatcher is only waited for. On a thread of the loop nothing is waited for (that
    // thread would deliver the answer): it is logged and the current status returned.
    virtual Status AwaitEnd(std::chrono::milliseconds timeout) = 0;
    virtual const RpcMethod& method() const = 0;

    friend void intrusive_ptr_add_ref(const RpcCall* call) {
        call->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(const RpcCall* call) {
        if (call->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete call;
    }

  protected:
    RpcCall() = default;
    virtual ~RpcCall() = default;
    // Sends a request already in its frame (the payload written, the header not yet);
    // with `last`, also ends the request stream with that status. As Send otherwise.
    virtual bool SendFrame(wire::OutFrame frame, const AppStatus* last) = 0;
    // An unwritten frame for a request of payload_size bytes (see OutFrame).
    virtual wire::OutFrame NewFrame(size_t payload_size) { return wire::OutFrame(payload_size); }

  private:
    mutable std::atomic<int> refs_{0};
};

using RpcCallPtr = boost::intrusive_ptr<RpcCall>;

}  // namespace zem::rpc
