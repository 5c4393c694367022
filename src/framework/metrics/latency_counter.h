// The latency counter: samples with their count, minimum, maximum, sum and average.
#pragma once

#include <cstdint>

#include "framework/metrics/base_counter.h"

namespace zem::metrics {

// A counter of separate samples (durations in microseconds); type code
// 0xd80000000. Each period starts from zero.
template <typename Aggregators = latency_aggregators>
class LatencyCounterT : public BaseCounter<uint64_t, aggregation::sample_last, Aggregators> {
  public:
    using BaseCounter<uint64_t, aggregation::sample_last, Aggregators>::BaseCounter;
};

using LatencyCounter = LatencyCounterT<latency_aggregators>;

}  // namespace zem::metrics
