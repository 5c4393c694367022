// zem::rpc::CallHandle<Q> and CallHandleImpl<Q>: the caller's handle on one call:
// its current status, its request writer and cancellation. Reference-counted
// (boost::intrusive_ptr, CallHandlePtr); dropping the handle does not end the call.
// Every operation may be called from any thread.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "platform/rpc/rpc_call.h"
#include "platform/rpc/status.h"
#include "rpc/stream_writer.h"

namespace zem::rpc {

template <class Q>
class CallHandle : public IRefCountable {
  public:
    CallHandle() = default;
    CallHandle(const CallHandle&) = delete;
    CallHandle& operator=(const CallHandle&) = delete;
    ~CallHandle() override = default;

    // The call's final status, or code -1 while it has none.
    virtual Status status() const = 0;
    // The request writer; valid while the handle lives. No reference is taken.
    virtual StreamWriter<Q>* writer() const = 0;
    // Cancels the call; the observer then receives CallStatus CANCELLED unless a final
    // status was already on its way.
    virtual void Cancel() = 0;
};

template <class Q>
using CallHandlePtr = boost::intrusive_ptr<CallHandle<Q>>;

template <class Q>
class CallHandleImpl : public RefCounted<CallHandleImpl<Q>, CallHandle<Q>> {
  public:
    // Takes one reference on the writer, released by the destructor.
    CallHandleImpl(RpcCallPtr call, StreamWriter<Q>* writer) : call_(std::move(call)), writer_(writer) {
        if (writer_ != nullptr) writer_->AddRef();
    }
    ~CallHandleImpl() override {
        if (writer_ != nullptr) writer_->Release();
        call_.reset();
    }

    Status status() const override { return call_->status(); }
    StreamWriter<Q>* writer() const override { return writer_; }
    void Cancel() override { call_->Cancel(); }

  private:
    RpcCallPtr call_;
    StreamWriter<Q>* writer_;
};

}  // namespace zem::rpc
