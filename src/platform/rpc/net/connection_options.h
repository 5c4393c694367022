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
    // SO_SNDBUF of a Unix stream socket, in bytes (the kernel doubles it and caps it at
    // net.core.wmem_max). With the system default (~208 KiB) a frame of a megabyte leaves
    // in five or more rounds of write, wait for room and wake the peer; with this it
    // leaves in one write while the peer reads it. A cap on the bytes queued for a slow
    // reader, not memory taken up front. 0: the system default. TCP sockets keep the
    // kernel's own sizing (setting it would turn that off).
    static constexpr int kUnixSendBuffer = 1 << 20;
    int unix_send_buffer = kUnixSendBuffer;
};

}  // namespace zem::net
