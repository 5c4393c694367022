#include "platform/metrics/metric_value.h"

namespace zem::metrics {

namespace {
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

MetricValue::MetricValue(uint64_t type) : type_(type), resetNs_(SteadyNowNs()) {}

std::chrono::nanoseconds MetricValue::since_reset() const {
    return std::chrono::nanoseconds(SteadyNowNs() - resetNs_.load(std::memory_order_acquire));
}

void MetricValue::reset_base() {
    resetNs_.store(SteadyNowNs(), std::memory_order_release);
}

}  // namespace zem::metrics
