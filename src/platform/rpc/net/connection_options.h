// zem::net::ConnectionOptions: socket settings of one connection. Plain value.
#pragma once

#include <cstdint>
#include <optional>

namespace zem::net {

struct ConnectionOptions {
    // How long a connect attempt may take before it fails (ms). Unset: the system default.
    std::optional<int64_t> connect_timeout_ms;
    // TCP keep-alive idle time (ms, rounded up to seconds). Unset: no keep-alive.
    std::optional<int64_t> keepalive_idle_ms;
    // SO_LINGER on close (ms, rounded up to seconds). Unset: the system default.
    std::optional<int64_t> linger_ms;
    // TCP_NODELAY; on by default (RPC frames are small and latency-bound).
    bool no_delay = true;
};

}  // namespace zem::net
