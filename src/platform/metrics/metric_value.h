// The base of every value held in a metric registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/metrics/ref_counted.h"
#include "platform/metrics/serializer.h"

namespace zem::metrics {

// One metric's data, shared by every handle that names its key and by the
// registry. The type code names the concrete class, so a lookup can refuse a
// handle of another type. Each value keeps two slots: updates go to the
// current one, collect_impl closes the period into the collected one.
// Implementations guard their slots themselves; every method below may be
// called from any thread.
class MetricValue : public RefCounted<MetricValue, IRefCountable> {
  public:
    explicit MetricValue(uint64_t type);
    ~MetricValue() override = default;

    MetricValue(const MetricValue&) = delete;
    MetricValue& operator=(const MetricValue&) = delete;

    // The code of the concrete value type, fixed at construction.
    uint64_t type() const { return type_; }

    // Steady-clock time elapsed since the last reset_base (construction counts).
    std::chrono::nanoseconds since_reset() const;

    // Text form of the current slot (true) or of the collected slot (false).
    virtual std::string string(bool current) const = 0;
    // Starts the current slot afresh and sets the reset time to now.
    virtual void reset_impl() = 0;
    // Closes the period: the current slot becomes the collected slot.
    virtual void collect_impl() = 0;
    // Hands the chosen slot to the serializer.
    virtual void serialize_impl(Serializer& serializer, bool current) const = 0;

  protected:
    // Sets the reset time to now.
    void reset_base();

  private:
    const uint64_t type_;
    std::atomic<int64_t> resetNs_;
};

}  // namespace zem::metrics
