/*
 * Makes connections on one io_context and remembers them weakly, so that Stop can close those
 * still alive without the list prolonging their lives. mutex_ guards both the list and stopped_.
 */
#include "platform/rpc/net/net_provider.h"

#include <boost/asio/error.hpp>

#include "platform/runtime/asio_dispatcher.h"

namespace zem::net {

boost::system::error_code NetTransport::NewConnection(const Endpoint& endpoint,
                                                      const ConnectionOptions& options,
                                                      std::shared_ptr<Connection>* out) {
    out->reset();
    if (!endpoint.valid() || endpoint.kind() == Endpoint::Kind::kRouted)
        return boost::asio::error::invalid_argument;
    // Held from the stopped_ check to the push_back, so a connection is either in the list that
    // Stop takes or refused.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return boost::asio::error::operation_aborted;
    auto conn = std::make_shared<Connection>(Connection::Socket(ioc_), endpoint, options);
    // Forget connections that are gone, so a long-lived transport keeps a short list.
    std::erase_if(made_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    made_.push_back(conn);
    *out = std::move(conn);
    return {};
}

void NetTransport::Stop() {
    std::vector<std::weak_ptr<Connection>> made;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        // Taking the list out lets the closes be posted without the lock; a second Stop finds it
        // empty.
        made.swap(made_);
    }
    for (auto& w : made) {
        // The posted lambda owns the connection until Close has run.
        if (auto conn = w.lock()) {
            // The socket belongs to the dispatcher's thread: close it there.
            boost::asio::post(conn->socket().get_executor(), [conn] { conn->Close(); });
        }
    }
}

std::shared_ptr<NetProvider> make_NetProvider(AsioDispatcher& dispatcher, TimerFactory&) {
    return std::make_shared<NetProvider>(dispatcher.io_context());
}

std::shared_ptr<NetProvider> make_NetProvider(boost::asio::io_context& ioc) {
    return std::make_shared<NetProvider>(ioc);
}

}  // namespace zem::net
