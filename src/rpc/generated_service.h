// zem::rpc::GeneratedService: the base of every generated <Service>::Service. It
// keeps the method table and turns the raw calls that the server dispatches into
// typed handler calls: a request that does not parse fails the call with
// INVALID_ARGUMENT (logged) and never reaches the handler; the requests of a
// client-streaming call are collected and handed over together once the client
// has ended its stream. Handlers run on the server's threads and must not block.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/server_call_handle.h"
#include "platform/rpc/service_base.h"

namespace zem::rpc {

class GeneratedService : public ServiceBase {
  public:
    // Most requests one client-streaming call may carry; more fail the call with
    // RESOURCE_EXHAUSTED, so that one client cannot make the server buffer without end.
    static constexpr size_t kMaxStreamedRequests = 65536;

    explicit GeneratedService(std::string service_full_name);
    ~GeneratedService() override;

    const std::string& service() const override { return service_; }
    const std::vector<RpcMethod>& methods() const override { return methods_; }
    // Unknown indexes fail the call with UNIMPLEMENTED (logged).
    void Dispatch(size_t index, const std::shared_ptr<ServerCall>& call, const array_view& request) override;

  protected:
    template <class Q, class R>
    using UnaryHandler = std::function<void(const ServerContext&, const Q&, ServerCallHandle<R>)>;
    template <class Q, class R>
    using StreamHandler =
        std::function<void(const ServerContext&, const std::vector<Q>&, ServerCallHandle<R>)>;

    // Adds a unary or server-streaming method.
    template <class Q, class R>
    void AddMethod(const RpcMethod& method, UnaryHandler<Q, R> handler) {
        AddRaw(method, [handler = std::move(handler)](const std::shared_ptr<ServerCall>& call,
                                                      const array_view& payload, const RpcMethod& m) {
            Q request;
            if (!Parse(request, payload, m, *call)) return;
            handler(call->context(), request, ServerCallHandle<R>(call));
        });
    }

    // Adds a client-streaming (or bidirectional) method.
    template <class Q, class R>
    void AddStreamingMethod(const RpcMethod& method, StreamHandler<Q, R> handler) {
        AddRaw(method, [handler = std::move(handler)](const std::shared_ptr<ServerCall>& call,
                                                      const array_view&, const RpcMethod& m) {
            auto requests = std::make_shared<std::vector<Q>>();
            std::weak_ptr<ServerCall> weak = call;
            call->SetRequestHandlers(
                [weak, requests, m](const array_view& payload) {
                    auto c = weak.lock();
                    if (!c || c->status().code() != Status::PENDING) return;
                    if (requests->size() >= kMaxStreamedRequests) {
                        RejectOverflow(*c, m);
                        return;
                    }
                    Q request;
                    if (Parse(request, payload, m, *c)) requests->push_back(std::move(request));
                },
                [weak, requests, handler](const AppStatus& end) {
                    auto c = weak.lock();
                    if (!c || c->status().code() != Status::PENDING) return;
                    if (!end.ok()) {
                        c->writer()->Error(end);
                        return;
                    }
                    handler(c->context(), *requests, ServerCallHandle<R>(c));
                });
        });
    }

  private:
    using RawHandler =
        std::function<void(const std::shared_ptr<ServerCall>&, const array_view&, const RpcMethod&)>;

    void AddRaw(const RpcMethod& method, RawHandler handler);
    // Parses one request; on failure logs it, fails the call and returns false.
    static bool Parse(google::protobuf::MessageLite& request, const array_view& payload,
                      const RpcMethod& method, ServerCall& call);
    static void RejectOverflow(ServerCall& call, const RpcMethod& method);

    std::string service_;
    std::vector<RpcMethod> methods_;
    std::vector<RawHandler> handlers_;
};

// Fails the call with UNIMPLEMENTED: the default answer of every generated handler.
template <class R>
void FinishNotImplemented(const ServerCallHandle<R>& handle, const RpcMethod& method) {
    handle.writer()->Error(
        AppStatus(Status::UNIMPLEMENTED, "Method " + method.full_name() + " is not implemented"));
}

}  // namespace zem::rpc
