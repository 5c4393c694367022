// A metric value that counts events per period.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/metrics/metric_value.h"

namespace zem::metrics {

// Counts events in the current period; collect_impl closes the period, keeping
// its length so a rate can be given. Every method is safe from any thread: each
// takes the counter's own busy-wait lock for a few field updates and allocates
// nothing on the event path.
class FrequencyCounter : public MetricValue {
  public:
    static constexpr uint64_t kTypeCode = 0x2080000000ULL;

    // One period's data. period_ns is 0 for the current slot until collected.
    struct Slot {
        uint64_t count = 0;
        uint64_t period_ns = 0;
    };

    FrequencyCounter();
    explicit FrequencyCounter(std::string units);

    // Counts n events (one by default) in the current period.
    void event(uint64_t n = 1);
    FrequencyCounter& operator++() {
        event();
        return *this;
    }

    // A copy of the current or collected slot; the current slot's period is the
    // time since the last reset.
    Slot snapshot(bool current) const;
    // Events per second of that slot, 0 when its period is 0.
    double rate(bool current) const;

    const std::string& units() const { return units_; }

    std::string string(bool current) const override;
    void reset_impl() override;
    void collect_impl() override;
    void serialize_impl(Serializer& serializer, bool current) const override;

  private:
    void Lock() const;
    void Unlock() const { locked_.clear(std::memory_order_release); }

    mutable std::atomic_flag locked_ = ATOMIC_FLAG_INIT;
    const std::string units_;
    Slot slots_[2];
    int current_ = 0;
    int collected_ = 1;
};

}  // namespace zem::metrics
