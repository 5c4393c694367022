// zem::rpc::RpcConnectionOptions: the RPC settings of one connection. Plain value.
#pragma once

#include <cstdint>

namespace zem::rpc {

struct RpcConnectionOptions {
    // Default and hard upper bound of a frame's payload (bytes).
    static constexpr uint32_t kDefaultMaxPayload = 16u << 20;
    static constexpr uint32_t kHardMaxPayload = 64u << 20;

    // Channels to "zem://<id>" may travel over this connection (the peer is a proxy
    // that routes by endpoint id).
    bool gateway = false;
    // Calls addressed to this process's local endpoint ids are accepted over it.
    bool accept_routed = false;
    // Largest payload sent or accepted; a larger incoming frame closes the connection.
    uint32_t max_payload = kDefaultMaxPayload;

    // Options of a connection to a routing proxy.
    static RpcConnectionOptions Gateway(bool gateway, bool accept_routed) {
        RpcConnectionOptions o;
        o.gateway = gateway;
        o.accept_routed = accept_routed;
        return o;
    }
};

}  // namespace zem::rpc
