// The RPC facility of a run-time provider. Linking the RPC library registers
// MakeProviderRpc with AsioZemProvider::SetRpcFactory before main runs, so that
// AsioZemProvider::rpc() hands out an RpcProvider in every program that links it (the
// library's link options keep the registering object in, even when the program refers
// to nothing else in it).
#pragma once

#include <memory>

#include "platform/rpc/rpc_provider.h"
#include "platform/runtime/asio_zem_provider.h"

namespace zem::rpc {

// A new RpcProvider on the provider's io_context, its timers on the provider's timer
// factory (the manual clock when the provider has one). It keeps references only, no
// copy of the provider. Never null.
std::shared_ptr<RpcProvider> MakeProviderRpc(AsioZemProvider& provider);

}  // namespace zem::rpc
