// The server side of one call: dispatches to the service, buffers client-stream
// requests until the handler reads them, and queues writes on the connection's strand.
// The connection holds its open calls; a call refers to its connection weakly, so a
// handle kept after the end holds no socket (the connection closes every open call
// before it goes).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/rpc/impl/core.h"
#include "platform/rpc/server_call.h"

namespace zem::rpc::impl {

class ServerCallImpl : public ServerCall,
                       public ServerWriter,
                       public std::enable_shared_from_this<ServerCallImpl> {
  public:
    ServerCallImpl(std::shared_ptr<ConnImpl> conn, std::shared_ptr<ServiceEntry> entry, size_t method_index,
                   uint32_t channel, uint32_t call, ServerContext context);

    // ServerCall
    const ServerContext& context() const override { return context_; }
    ServerWriter* writer() override { return this; }
    Status status() const override;
    void Cancel() override;
    void SetRequestHandlers(RequestHandler on_request, EndHandler on_end) override;
    void SetOnFinished(FinishHandler on_finished) override;

    // ServerWriter
    using ServerWriter::Last;
    using ServerWriter::Next;
    bool Next(const array_view& payload) override;
    bool Last(const array_view& payload) override;
    bool Done() override;
    bool Error(const AppStatus& status) override;
    bool SendRemoteStatus(const Status& status) override;
    bool NextFrame(wire::OutFrame frame, bool last) override;
    wire::OutFrame NewFrame(size_t payload_size) override;
    void CloseConnectionAfterAnswer() override;

    // Strand only.
    void Dispatch(const array_view& request);
    void OnRequest(const array_view& payload);
    void OnRequestEnd(const AppStatus& status);
    // Ends the call with status; sends FINAL when send is set.
    void FinishOnStrand(const Status& status, bool send);

  private:
    bool MakeFinal(const Status& status);
    // False (and the call failed) when the payload is over the connection's cap.
    bool CheckSize(const std::shared_ptr<ConnImpl>& conn, uint64_t payload_size);
    bool Write(const array_view& payload, bool last);
    bool Enqueue(const std::shared_ptr<ConnImpl>& conn, wire::OutFrame frame, bool last);
    void Flush();
    // Posts to the connection's strand; false (nothing posted) when it is gone.
    template <class F>
    bool PostToConnection(F&& f) {
        auto conn = conn_.lock();
        if (!conn) return false;
        conn->Post(std::forward<F>(f));
        return true;
    }

    // Weak: a handle that the service keeps after the call (or the connection) has
    // ended must not keep the connection's socket alive.
    std::weak_ptr<ConnImpl> conn_;
    std::shared_ptr<ServiceEntry> entry_;
    const size_t index_;
    const uint32_t channel_;
    const uint32_t call_;
    const ServerContext context_;
    mutable std::mutex mu_;
    Status final_;
    RequestHandler on_request_;
    EndHandler on_end_;
    FinishHandler on_finished_;
    // Strand only.
    bool dispatched_ = false;
    bool removed_ = false;
    std::deque<std::variant<std::string, AppStatus>> buffered_;
};

}  // namespace zem::rpc::impl
