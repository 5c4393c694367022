/*
 * Carries one call on the server from its first request to its final status. Requests come in on
 * the connection's strand and go to the service, or wait in buffered_ until stream handlers are
 * set. Answers are checked on the caller's thread and then posted to the strand, where
 * FinishOnStrand makes the final status, tells the peer, removes the call and runs the finish
 * handler. mu_ guards the final status and the handlers; the buffer and the dispatched_ and
 * removed_ flags have no lock and must be touched on the strand only.
 */
#include "platform/rpc/impl/server_call_impl.h"

#include <boost/asio/post.hpp>

#include "platform/rpc/impl/log.h"

namespace zem::rpc::impl {

using wire::FrameType;

// The connection is kept as a weak reference, locked at each use, so an open call does not keep
// its connection alive.
ServerCallImpl::ServerCallImpl(std::shared_ptr<ConnImpl> conn, std::shared_ptr<ServiceEntry> entry,
                               size_t method_index, uint32_t channel, uint32_t call, ServerContext context)
    : conn_(std::move(conn)),
      entry_(std::move(entry)),
      index_(method_index),
      channel_(channel),
      call_(call),
      context_(std::move(context)) {}

Status ServerCallImpl::status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return final_;
}

// The first final status wins: test and store happen under one lock, and the result tells
// FinishOnStrand whether it may send kFinal.
bool ServerCallImpl::MakeFinal(const Status& status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!final_.pending()) return false;
    final_ = status;
    return true;
}

void ServerCallImpl::Dispatch(const array_view& request) {
    // Set before the service runs, so that a further request on a single-request call is dropped
    // even if the handler failed.
    dispatched_ = true;
    try {
        entry_->service->Dispatch(index_, shared_from_this(), request);
    } catch (const std::exception& e) {
        ZEM_RPC_LOG(kLogError, "handler of %s/%s threw: %s", context_.service.c_str(),
                    context_.method.c_str(), e.what());
        // The exception's text stays in the log; the client sees only the general message.
        FinishOnStrand(Status(Status::INTERNAL, "handler failed"), true);
    } catch (...) {
        ZEM_RPC_LOG(kLogError, "handler of %s/%s threw", context_.service.c_str(), context_.method.c_str());
        FinishOnStrand(Status(Status::INTERNAL, "handler failed"), true);
    }
}

void ServerCallImpl::OnRequest(const array_view& payload) {
    if (!status().pending()) return;
    const RpcMethod& m = entry_->service->methods()[index_];
    if (!m.client_streams()) {
        if (dispatched_) {
            ZEM_RPC_LOG(kLogWarning, "extra request on single-request call %s dropped",
                        m.full_name().c_str());
            return;
        }
        Dispatch(payload);
        return;
    }
    // Copied, because the item may wait for its handlers longer than the payload view is valid.
    buffered_.emplace_back(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
    Flush();
}

void ServerCallImpl::OnRequestEnd(const AppStatus& status) {
    if (!this->status().pending()) return;
    const RpcMethod& m = entry_->service->methods()[index_];
    if (!m.client_streams()) {
        if (!dispatched_)
            FinishOnStrand(Status(Status::INVALID_ARGUMENT, "request stream ended without a request"), true);
        return;
    }
    // The end goes through the same queue as the requests, so on_end runs after the requests that
    // came before it.
    buffered_.emplace_back(status);
    Flush();
}

void ServerCallImpl::Flush() {
    RequestHandler on_request;
    EndHandler on_end;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // With no handler set yet the items stay buffered; SetRequestHandlers posts another Flush.
        // Once either handler is set, an item whose own handler is empty is taken off and dropped.
        if (!on_request_ && !on_end_) return;
        on_request = on_request_;
        on_end = on_end_;
    }
    // The handlers are called without mu_, since they may call back into this object, whose
    // methods lock it. The status is looked at again before each item, so a handler that finishes
    // the call or throws stops the delivery.
    while (!buffered_.empty() && status().pending()) {
        auto item = std::move(buffered_.front());
        buffered_.pop_front();
        try {
            if (auto* s = std::get_if<std::string>(&item)) {
                if (on_request) on_request(array_view(*s));
            } else if (on_end) {
                on_end(std::get<AppStatus>(item));
            }
        } catch (...) {
            ZEM_RPC_LOG(kLogError, "request handler of %s/%s threw", context_.service.c_str(),
                        context_.method.c_str());
            FinishOnStrand(Status(Status::INTERNAL, "handler failed"), true);
        }
    }
}

void ServerCallImpl::SetRequestHandlers(RequestHandler on_request, EndHandler on_end) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        on_request_ = std::move(on_request);
        on_end_ = std::move(on_end);
    }
    auto self = shared_from_this();
    PostToConnection([self] { self->Flush(); });
}

void ServerCallImpl::SetOnFinished(FinishHandler on_finished) {
    Status st;
    {
        std::lock_guard<std::mutex> lock(mu_);
        on_finished_ = std::move(on_finished);
        // Storing the handler and reading the status under one lock leaves no gap: either
        // FinishOnStrand finds the handler later, or the status is seen as final here and the
        // handler is posted below.
        st = final_;
    }
    if (!st.pending()) {
        // Already over: run it later, like every other callback.
        auto self = shared_from_this();
        // FinishOnStrand may take the handler first, when the call ends while this is being set.
        // Both sides move it out and null it under mu_, so it runs once, and the later one finds
        // it empty.
        auto run = [self] {
            FinishHandler f;
            Status s;
            {
                std::lock_guard<std::mutex> lock(self->mu_);
                f = std::move(self->on_finished_);
                self->on_finished_ = nullptr;
                s = self->final_;
            }
            if (f) f(s);
        };
        // Without a connection (it is gone) the handler still runs later, elsewhere.
        if (!PostToConnection(run)) boost::asio::post(std::move(run));
    }
}

// May be reached more than once, for instance by Done() and then Cancel(): the first sends kFinal
// with OK, the second fails in MakeFinal and sends nothing. The removal and the finish handler
// have their own guards against running twice.
void ServerCallImpl::FinishOnStrand(const Status& status, bool send) {
    bool made = MakeFinal(status);
    // Read back rather than taken from the argument, so the finish handler gets the status that
    // won.
    Status st = this->status();
    auto conn = conn_.lock();
    if (made && send && conn)
        conn->Send(FrameType::kFinal, channel_, call_, wire::EncodeStatus(st.code(), st.message()));
    if (!removed_) {
        removed_ = true;
        auto self = shared_from_this();
        if (conn) conn->RemoveServerCall(channel_, call_);
    }
    FinishHandler f;
    {
        std::lock_guard<std::mutex> lock(mu_);
        f = std::move(on_finished_);
        on_finished_ = nullptr;
        // Dropping the stream handlers also frees what they captured, which may be a reference to
        // this very call.
        on_request_ = nullptr;
        on_end_ = nullptr;
    }
    if (f) {
        try {
            f(st);
        } catch (...) {
            ZEM_RPC_LOG(kLogError, "finish handler of %s/%s threw", context_.service.c_str(),
                        context_.method.c_str());
        }
    }
}

// A payload of exactly max_payload() passes. Above it the call is failed by a posted turn, so it
// can still read as pending just after false is returned.
bool ServerCallImpl::CheckSize(const std::shared_ptr<ConnImpl>& conn, uint64_t payload_size) {
    if (payload_size <= conn->max_payload()) return true;
    ZEM_RPC_LOG(kLogError, "response of %s/%s is %llu bytes, over the frame cap; failing the call",
                context_.service.c_str(), context_.method.c_str(),
                static_cast<unsigned long long>(payload_size));
    auto self = shared_from_this();
    conn->Post([self] {
        self->FinishOnStrand(Status(Status::RESOURCE_EXHAUSTED, "response over the frame cap"), true);
    });
    return false;
}

bool ServerCallImpl::Next(const array_view& payload) {
    return Write(payload, false);
}

bool ServerCallImpl::Last(const array_view& payload) {
    return Write(payload, true);
}

// True means the response was handed to the strand, not that it was written.
bool ServerCallImpl::Write(const array_view& payload, bool last) {
    if (!status().pending()) return false;
    auto conn = conn_.lock();
    if (!conn) return false;  // the connection is gone; the call is final
    if (!CheckSize(conn, payload.size())) return false;
    return Enqueue(conn, wire::OutFrame(FrameType::kResponse, channel_, call_, payload, conn->frame_pool()),
                   last);
}

// Without a connection the frame is still made, with no pool; NextFrame then refuses it. The size
// is checked there too, not here.
wire::OutFrame ServerCallImpl::NewFrame(size_t payload_size) {
    auto conn = conn_.lock();
    return wire::OutFrame(payload_size, conn ? conn->frame_pool() : nullptr);
}

bool ServerCallImpl::NextFrame(wire::OutFrame frame, bool last) {
    if (!status().pending()) return false;
    auto conn = conn_.lock();
    if (!conn) return false;
    if (!CheckSize(conn, frame.payload_size())) return false;
    frame.SetHeader(FrameType::kResponse, channel_, call_);
    return Enqueue(conn, std::move(frame), last);
}

bool ServerCallImpl::Enqueue(const std::shared_ptr<ConnImpl>& conn, wire::OutFrame frame, bool last) {
    auto self = shared_from_this();
    // One turn of the strand for the response and, with `last`, the final status.
    conn->Post([self, frame = std::move(frame), last]() mutable {
        // Checked again because the call may have ended between the caller's check and this turn;
        // the frame is then dropped, although the caller was told true.
        if (!self->status().pending()) return;
        if (auto c = self->conn_.lock()) c->Queue(std::move(frame));
        // In the same turn as the response, so that a Cancel() posted meanwhile cannot come
        // between it and its final status.
        if (last) self->FinishOnStrand(Status::Ok(), true);
    });
    return true;
}

// True means the finish was posted; a Cancel() or Error() whose turn comes earlier still decides
// the final status.
bool ServerCallImpl::Done() {
    if (!status().pending()) return false;
    auto self = shared_from_this();
    return PostToConnection([self] { self->FinishOnStrand(Status::Ok(), true); });
}

bool ServerCallImpl::Error(const AppStatus& status) {
    if (!this->status().pending()) return false;
    auto self = shared_from_this();
    // An application error must never read as success on the client.
    Status st(status.code() == 0 ? AppStatus::APPLICATION_ERROR : status.code(), status.message());
    return PostToConnection([self, st] { self->FinishOnStrand(st, true); });
}

// Leaves the call open: a final status must still follow by Done(), Last(), Error() or Cancel(). A
// pending status is refused.
bool ServerCallImpl::SendRemoteStatus(const Status& status) {
    if (!this->status().pending() || status.pending()) return false;
    auto self = shared_from_this();
    return PostToConnection([self, status] {
        // Keeps a kRemoteStatus from following the call's kFinal.
        if (!self->status().pending()) return;
        if (auto c = self->conn_.lock())
            c->Send(FrameType::kRemoteStatus, self->channel_, self->call_,
                    wire::EncodeStatus(status.code(), status.message()));
    });
}

// Needs no check of its own: on a call already final, MakeFinal refuses and no frame is sent.
void ServerCallImpl::Cancel() {
    auto self = shared_from_this();
    PostToConnection(
        [self] { self->FinishOnStrand(Status(Status::CANCELLED, "cancelled by server"), true); });
}

// To be called after the answer was given: the close is posted like the answer and takes its turn
// behind it.
void ServerCallImpl::CloseConnectionAfterAnswer() {
    auto conn = conn_.lock();
    if (conn) conn->Post([c = conn.get()] { c->CloseWhenWritten("closed once its answer was written"); });
}

}  // namespace zem::rpc::impl
