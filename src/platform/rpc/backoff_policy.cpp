/*
 * Computes exponential retry delays: initial 1000, multiplier 2 and cap 5000 give 1000, 2000,
 * 4000, 5000, 5000.
 */
#include "platform/rpc/backoff_policy.h"

namespace zem::rpc {

int64_t BackoffPolicy::Exponential::NextDelay() {
    if (max_attempts != 0 && used >= max_attempts) return -1;
    ++used;
    // Zero marks a fresh or reset schedule.
    next = next == 0 ? static_cast<double>(initial_ms) : next * multiplier;
    if (next > static_cast<double>(max_ms)) next = static_cast<double>(max_ms);
    return static_cast<int64_t>(next);
}

}  // namespace zem::rpc
