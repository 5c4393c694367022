/*
 * Forwards each operation to one TransportCore, which holds the connections' state, so code that
 * includes only the header never needs the core's definition. The core is held by shared_ptr and
 * may outlive this object, which is why destruction closes it explicitly.
 */
#include "platform/rpc/transport.h"

#include "platform/rpc/impl/core.h"

namespace zem::rpc {

Transport::Transport(boost::asio::io_context& io, Scheduler* scheduler)
    : core_(std::make_shared<impl::TransportCore>(io, scheduler)) {}

// Runs even after an explicit Shutdown, which may be repeated; a later pass closes what an earlier
// one could not.
Transport::~Transport() {
    core_->Shutdown();
}

void Transport::GetConnection(const net::Endpoint& endpoint, ConnectHandler handler) {
    core_->GetConnection(endpoint, std::move(handler));
}
bool Transport::IsShutdown() const {
    return core_->IsShutdown();
}
void Transport::AddLocalEndpointIds(const std::vector<std::string>& ids) {
    core_->AddLocalEndpointIds(ids);
}
// The flag picks the event: true for up, false for down. Removal passes only the id, with no flag.
int Transport::RegisterConnectionUpHandler(ConnectionEventHandler handler) {
    return core_->AddHandler(true, std::move(handler));
}
int Transport::RegisterConnectionDownHandler(ConnectionEventHandler handler) {
    return core_->AddHandler(false, std::move(handler));
}
void Transport::UnregisterConnectionHandler(int id) {
    core_->RemoveHandler(id);
}
void Transport::Shutdown() {
    core_->Shutdown();
}
std::vector<std::string> Transport::local_endpoint_ids() const {
    return core_->LocalIds();
}
void Transport::Dial(const net::Endpoint& endpoint, const net::ConnectionOptions& options,
                     const RpcConnectionOptions& rpc_options, ConnectHandler handler) {
    core_->Dial(endpoint, options, rpc_options, std::move(handler));
}
Scheduler& Transport::scheduler() {
    return core_->scheduler();
}
boost::asio::io_context& Transport::io_context() {
    return core_->io();
}

}  // namespace zem::rpc
