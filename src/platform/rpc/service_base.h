// zem::rpc::ServiceBase: a service a Server offers. Generated <Service>::Service
// classes implement it: service() names it, methods() lists its methods, Dispatch
// starts one call. Dispatch runs on the connection's provider thread; it must not
// block (hand long work elsewhere and answer through the call later).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/array_view.h"
#include "platform/rpc/rpc_method.h"
#include "platform/rpc/server_call.h"

namespace zem::rpc {

class ServiceBase {
  public:
    virtual ~ServiceBase() = default;
    // The full name ("tarvex.zem.tarndb.TarnDb") that clients open channels by.
    virtual const std::string& service() const = 0;
    // The method table; looked up by RpcMethod::name().
    virtual const std::vector<RpcMethod>& methods() const = 0;
    // Starts a call of methods()[index]. Unary and server-stream methods: request is
    // the single request payload. Client-stream and bidi methods: request is empty;
    // the handler reads the requests through call->SetRequestHandlers.
    // A handler that throws fails the call with INTERNAL (logged).
    virtual void Dispatch(size_t index, const std::shared_ptr<ServerCall>& call,
                          const array_view& request) = 0;
};

}  // namespace zem::rpc
