// zem::rpc::RpcChannelOptions: options of one channel. Plain value; callers pass the
// default.
#pragma once

#include <cstdint>

namespace zem::rpc {

struct RpcChannelOptions {
    // Scheduling priority of the channel's frames; only 1 (normal) is defined.
    uint32_t priority = 1;
    // Flow-control window in bytes the channel asks of the connection; 0 means the
    // connection's default. See flowcontrol::IsConnectionAcceptStreamWithWindow.
    uint32_t window = 0;
    // Reserved flags; must be 0.
    uint64_t flags = 0;
};

}  // namespace zem::rpc
