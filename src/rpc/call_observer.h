// zem::rpc::CallObserver<R>: what a client implements to receive the results of one
// call: Next once per response, RemoteStatus for a status the server sends before
// the end, and CallStatus exactly once as the last delivery. The caller owns the
// observer; the call machinery keeps a plain pointer and never deletes it, so an
// observer may delete itself in CallStatus. Deliveries come on the RPC library's
// threads, never inside the call that started the call, and never overlap for one
// call. An exception thrown by an observer is caught, logged and ends nothing.
#pragma once

#include "platform/rpc/status.h"

namespace zem::rpc {

template <class R>
class CallObserver {
  public:
    // One response; copy what you keep, the message is gone after the return.
    virtual void Next(const R& response) = 0;
    // A status sent by the server before the end; ignored unless overridden.
    virtual void RemoteStatus(const Status& status) {}
    // The final status of the call; nothing follows it.
    virtual void CallStatus(const Status& status) = 0;
    virtual ~CallObserver() = default;
};

}  // namespace zem::rpc
