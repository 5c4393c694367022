// zem::hostsim::Router: plays the proxy's part of gateway routing. Peers connect to it
// and announce endpoint ids (HELLO); a channel opened towards an id is forwarded to the
// peer that announced it, with the caller's first announced id stamped as source, and
// every later frame of that channel is relayed with its channel id rewritten. When a
// peer goes away, the other side of each of its channels gets CLOSE with PEER_REMOVED.
// Each read takes as much as the socket has and relays every complete frame in it; the
// frames it produced for one peer leave in one gathered write, as in the RPC library.
// All work runs on the io_context's threads under one lock; thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/net/endpoint.h"

namespace zem::hostsim {

class Router {
  public:
    explicit Router(boost::asio::io_context& io);
    ~Router();

    // Listens on a TCP or Unix endpoint; false (logged) when it cannot. bound gets the
    // actual endpoint (port 0 resolved).
    bool Listen(const net::Endpoint& endpoint, net::Endpoint* bound = nullptr);
    // Closes listeners and connections.
    void Stop();
    // The ids announced by connected peers, for tests and logs.
    std::vector<std::string> AnnouncedIds() const;
    // Number of channels currently routed.
    size_t RoutedChannels() const;
    // Socket traffic since the start, over every peer.
    struct Counters {
        uint64_t reads = 0, frames_read = 0;
        uint64_t writes = 0, frames_written = 0, bytes_written = 0;
    };
    Counters counters() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zem::hostsim
