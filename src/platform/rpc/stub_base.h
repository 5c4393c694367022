// zem::rpc::StubBase: the common base of generated <Service>::Stub classes. It holds
// the channel (shared by copies of the stub). A generated method starts a call so:
//   RpcCallPtr call = channel()->NewCall(kMethod);          // static RpcMethod
//   call->Start(context, consumer);                          // deliveries come later
//   call->SendLast(request, AppStatus());                    // unary / server stream
// or Send(...) per request and End(AppStatus()) for a client stream.
// Copyable; thread-safe as far as the channel is.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/rpc/close_reason.h"
#include "platform/rpc/rpc_channel.h"

namespace zem::rpc {

class StubBase {
  public:
    StubBase(std::string requester, std::string endpoint_text, std::shared_ptr<RpcChannel> channel)
        : requester_(std::move(requester)),
          endpoint_text_(std::move(endpoint_text)),
          channel_(std::move(channel)) {}
    virtual ~StubBase() = default;
    StubBase(const StubBase&) = default;
    StubBase& operator=(const StubBase&) = default;

    const std::shared_ptr<RpcChannel>& channel() const { return channel_; }
    const std::string& requester() const { return requester_; }
    const std::string& endpoint_text() const { return endpoint_text_; }

    // Registers (replaces, for every copy of this stub) the callback that runs once when
    // the stub's channel closes, with the reason; on a provider thread.
    void SetOnStreamDown(std::function<void(CloseReason)> callback) {
        if (channel_) channel_->SetOnClose(std::move(callback));
    }

  private:
    std::string requester_;
    std::string endpoint_text_;
    std::shared_ptr<RpcChannel> channel_;
};

}  // namespace zem::rpc
