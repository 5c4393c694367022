// zem::rpc::RpcConnectionOptions: the RPC settings of one connection. Plain value.
#pragma once

#include <atomic>
#include <cstdint>

namespace zem::rpc {

// The bound of every listening endpoint whose options leave max_connections at 0: the most
// connections accepted there that are open at once (kDefaultMaxConnections until the agent
// sets it from its configuration at start-up). Read when a listener starts.
extern std::atomic<uint32_t> library_max_connections;

struct RpcConnectionOptions {
    // Default and hard upper bound of a frame's payload (bytes).
    static constexpr uint32_t kDefaultMaxPayload = 16u << 20;
    static constexpr uint32_t kHardMaxPayload = 64u << 20;
    static constexpr uint32_t kDefaultMaxConnections = 64;

    // Channels to "zem://<id>" may travel over this connection (the peer is a proxy
    // that routes by endpoint id).
    bool gateway = false;
    // Calls addressed to this process's local endpoint ids are accepted over it.
    bool accept_routed = false;
    // Largest payload sent or accepted; a larger incoming frame closes the connection.
    uint32_t max_payload = kDefaultMaxPayload;
    // Listening endpoints only: the most connections accepted there that are open at once;
    // one accepted past it is closed at once (logged, at most a line every 10 s), and none
    // already open is touched. 0: library_max_connections.
    uint32_t max_connections = 0;

    // Options of a connection to a routing proxy.
    static RpcConnectionOptions Gateway(bool gateway, bool accept_routed) {
        RpcConnectionOptions o;
        o.gateway = gateway;
        o.accept_routed = accept_routed;
        return o;
    }
};

}  // namespace zem::rpc
