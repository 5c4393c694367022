// zem::rpc::StreamWriter<Q> and StreamWriterImpl<Q>: the request side of a call:
// requests in order, then the end of the request stream. Reference-counted
// (boost::intrusive_ptr); every operation may be called from any thread and
// returns at once, the sending runs later on the library's threads.
#pragma once

#include "framework/refcounted.h"
#include "platform/rpc/app_status.h"
#include "platform/rpc/rpc_call.h"

namespace zem::rpc {

template <class Q>
class StreamWriter : public IRefCountable {
  public:
    ~StreamWriter() override = default;
    // Sends one request. False when nothing was sent: the request stream has ended,
    // the call is final, or the request is over the frame size cap.
    virtual bool Next(const Q& request) = 0;
    // Sends a last request and ends the request stream with status 0.
    virtual bool Last(const Q& request) = 0;
    // Ends the request stream with status 0.
    virtual void Done() = 0;
    // Ends the request stream with the given application status.
    virtual void Error(const AppStatus& status) = 0;
};

template <class Q>
class StreamWriterImpl : public RefCounted<StreamWriterImpl<Q>, StreamWriter<Q>> {
  public:
    explicit StreamWriterImpl(RpcCallPtr call) : call_(std::move(call)) {}

    bool Next(const Q& request) override { return call_->Send(request); }
    bool Last(const Q& request) override { return call_->SendLast(request, AppStatus(AppStatus::OK)); }
    void Done() override { call_->End(AppStatus(AppStatus::OK)); }
    void Error(const AppStatus& status) override { call_->End(status); }

  private:
    RpcCallPtr call_;
};

}  // namespace zem::rpc
