/*
 * On destruction, shuts the transport down while the attached extensions still exist.
 */
#include "platform/rpc/rpc_provider.h"

namespace zem::rpc {

RpcProvider::RpcProvider(boost::asio::io_context& io, Scheduler* scheduler)
    : io_(io), transport_(io, scheduler) {}

RpcProvider::~RpcProvider() {
    transport_.Shutdown();
}

}  // namespace zem::rpc
