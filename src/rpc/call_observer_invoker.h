// zem::rpc::CallObserverInvoker and CallObserverInvokerImpl<R>: turn the raw
// deliveries of one call into typed calls of a CallObserver<R>. A payload that does
// not parse is logged (RPC400) and answered with code 14 without reaching the
// observer; an exception from the observer is caught, logged (RPC101) and answered
// with code 15. Stateless between deliveries; takes no lock.
#pragma once

#include <climits>
#include <exception>

#include "platform/rpc/array_view.h"
#include "platform/rpc/rpc_method.h"
#include "platform/rpc/status.h"
#include "rpc/call_observer.h"

namespace zem::rpc {

class CallObserverInvoker {
  public:
    virtual ~CallObserverInvoker() = default;
    // Parses one response payload and hands it to the observer: code 0 when it was
    // delivered, 14 when it did not parse, 15 when the observer threw.
    virtual Status RunNext(const array_view& payload) = 0;
    // Hands a status to the observer: code 0, or 15 when the observer threw.
    virtual Status RunRemoteStatus(const Status& status) = 0;
    virtual Status RunCallStatus(const Status& status) = 0;
};

namespace detail {

// "Failed to parse payload (%zu bytes) for %s" with the tag "errorCode:RPC400".
void LogPayloadParseFailure(size_t size, const RpcMethod* method);
// "Exception occurred in Observer::<operation> for %s[: %s]" with the tag
// "errorCode:RPC101"; `what` is null for an exception that is not a std::exception.
void LogObserverException(const char* operation, const RpcMethod* method, const char* what);

}  // namespace detail

template <class R>
class CallObserverInvokerImpl : public CallObserverInvoker {
  public:
    // Neither pointer is owned. A null observer drops every delivery.
    CallObserverInvokerImpl(CallObserver<R>* observer, const RpcMethod* method)
        : observer_(observer), method_(method) {}

    Status RunNext(const array_view& payload) override {
        R message;
        if (payload.size() > static_cast<uint64_t>(INT_MAX) ||
            !message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
            detail::LogPayloadParseFailure(static_cast<size_t>(payload.size()), method_);
            return Status(Status::MALFORMED_PAYLOAD);
        }
        if (observer_ == nullptr) return Status(Status::OK);
        try {
            observer_->Next(message);
        } catch (const std::exception& e) {
            detail::LogObserverException("Next", method_, e.what());
            return Status(Status::CONSUMER_FAILED);
        } catch (...) {
            detail::LogObserverException("Next", method_, nullptr);
            return Status(Status::CONSUMER_FAILED);
        }
        return Status(Status::OK);
    }

    Status RunRemoteStatus(const Status& status) override {
        if (observer_ == nullptr) return Status(Status::OK);
        try {
            observer_->RemoteStatus(status);
        } catch (const std::exception& e) {
            detail::LogObserverException("RemoteStatus", method_, e.what());
            return Status(Status::CONSUMER_FAILED);
        } catch (...) {
            detail::LogObserverException("RemoteStatus", method_, nullptr);
            return Status(Status::CONSUMER_FAILED);
        }
        return Status(Status::OK);
    }

    Status RunCallStatus(const Status& status) override {
        if (observer_ == nullptr) return Status(Status::OK);
        try {
            observer_->CallStatus(status);
        } catch (const std::exception& e) {
            detail::LogObserverException("CallStatus", method_, e.what());
            return Status(Status::CONSUMER_FAILED);
        } catch (...) {
            detail::LogObserverException("CallStatus", method_, nullptr);
            return Status(Status::CONSUMER_FAILED);
        }
        return Status(Status::OK);
    }

  private:
    CallObserver<R>* observer_;
    const RpcMethod* method_;
};

}  // namespace zem::rpc
