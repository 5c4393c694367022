// zem::rpc::ClientContext: the context a client passes with each call (see
// BaseContext for what a copy keeps). Stub creation stores a copy in every stub
// creator; the call library keeps its own copy per call.
#pragma once

#include "rpc/base_context.h"

namespace zem::rpc {

class ClientContext : public BaseContext {
  public:
    ClientContext() = default;
    ClientContext(const ClientContext& other) = default;
    ClientContext& operator=(const ClientContext& other) = default;
    ~ClientContext() override;
};

}  // namespace zem::rpc
