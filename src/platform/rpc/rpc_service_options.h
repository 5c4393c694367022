// zem::rpc::RpcServiceOptions: options of one registered service. Plain value.
#pragma once

#include <cstdint>

namespace zem::rpc {

struct RpcServiceOptions {
    // Scheduling priority; only 1 (normal) is defined.
    uint32_t priority = 1;
    // Most calls of this service open at once on one channel; 0 = no limit. A call over
    // the limit ends at once with RESOURCE_EXHAUSTED.
    uint32_t max_concurrent_calls = 0;
};

}  // namespace zem::rpc
