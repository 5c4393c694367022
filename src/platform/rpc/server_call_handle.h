// zem::rpc::ServerCallHandle<R>: the typed view of a server call that generated
// service handlers receive: writer() sends R messages. Copyable (shares the call);
// thread-safe as ServerCall is.
#pragma once

#include <memory>
#include <string>

#include "platform/rpc/server_call.h"

namespace zem::rpc {

template <class R>
class ServerStreamWriter {
  public:
    explicit ServerStreamWriter(ServerWriter* w) : w_(w) {}
    bool Next(const R& message) { return w_->Next(message); }
    bool Last(const R& message) { return w_->Last(message); }
    bool Done() { return w_->Done(); }
    bool Error(const AppStatus& status) { return w_->Error(status); }

  private:
    ServerWriter* w_;
};

template <class R>
class ServerCallHandle {
  public:
    ServerCallHandle() = default;
    explicit ServerCallHandle(std::shared_ptr<ServerCall> call)
        : call_(std::move(call)), writer_(std::make_shared<ServerStreamWriter<R>>(call_->writer())) {}

    // The typed writer; valid while any copy of this handle lives.
    ServerStreamWriter<R>* writer() const { return writer_.get(); }
    Status status() const { return call_->status(); }
    void Cancel() const { call_->Cancel(); }
    const ServerContext& context() const { return call_->context(); }
    const std::shared_ptr<ServerCall>& call() const { return call_; }
    explicit operator bool() const { return static_cast<bool>(call_); }

  private:
    std::shared_ptr<ServerCall> call_;
    std::shared_ptr<ServerStreamWriter<R>> writer_;
};

}  // namespace zem::rpc
