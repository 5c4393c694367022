// A scoped timer that records its lifetime in a latency counter.
#pragma once

#include <chrono>
#include <cstdint>

#include "framework/metrics/latency_counter.h"

namespace zem::metrics {

// Reads the clock at construction; the destructor adds one sample of the time
// elapsed, in whole microseconds (rounded down), to the counter. A null
// counter records nothing. Use on one thread; the counter may be shared.
template <typename Counter = LatencyCounter, typename Clock = std::chrono::steady_clock>
class LatencyStopwatchT {
  public:
    explicit LatencyStopwatchT(Counter* counter) : counter_(counter), start_(Clock::now()) {}
    explicit LatencyStopwatchT(Counter& counter) : LatencyStopwatchT(&counter) {}
    // Any handle that hands out the counter (a Metric).
    template <typename Handle>
    requires requires(const Handle& h) {
        { h.get() } -> std::convertible_to<Counter*>;
    }
    explicit LatencyStopwatchT(const Handle& handle) : LatencyStopwatchT(handle.get()) {}

    LatencyStopwatchT(const LatencyStopwatchT&) = delete;
    LatencyStopwatchT& operator=(const LatencyStopwatchT&) = delete;

    ~LatencyStopwatchT() {
        if (counter_ == nullptr) return;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
        counter_->add_sample(ns < 0 ? 0 : static_cast<uint64_t>(ns) / 1000);
    }

  private:
    Counter* const counter_;
    const typename Clock::time_point start_;
};

using LatencyStopwatch = LatencyStopwatchT<LatencyCounter>;

}  // namespace zem::metrics
