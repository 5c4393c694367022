// The agent's two-slot counter on top of the platform's metric value.
#pragma once

#include <concepts>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "framework/metrics/aggregators.h"
#include "framework/metrics/spin_lock.h"
#include "platform/metrics/metric_value.h"

namespace zem::metrics {

// A metric value with two slots of Aggregators (current and collected) guarded
// by a SpinLock. With aggregation::value_last it is a running value (++, --,
// +=, -=); with aggregation::sample_last it takes samples (add_sample). Every
// method is safe from any thread; updates take only the spin lock, touch only
// the current slot and allocate nothing. The value wraps around at the limits
// of T: nothing checks for overflow.
template <typename T, typename Aggregation, typename Aggregators>
class BaseCounter : public MetricValue {
  public:
    using value_type = T;
    using slot_type = Aggregators;
    static constexpr uint64_t kTypeCode = Aggregators::kTypeCode;
    static constexpr bool kIsValue = std::is_same_v<Aggregation, aggregation::value_last>;

    BaseCounter() : MetricValue(kTypeCode) {}
    explicit BaseCounter(std::string units) : MetricValue(kTypeCode), units_(std::move(units)) {}

    BaseCounter& operator++() requires kIsValue {
        return Apply([](uint64_t& v) { ++v; });
    }
    BaseCounter& operator--() requires kIsValue {
        return Apply([](uint64_t& v) { --v; });
    }
    BaseCounter& operator+=(T n) requires kIsValue {
        return Apply([n](uint64_t& v) { v += static_cast<uint64_t>(n); });
    }
    BaseCounter& operator-=(T n) requires kIsValue {
        return Apply([n](uint64_t& v) { v -= static_cast<uint64_t>(n); });
    }

    // Adds one sample to the current slot.
    void add_sample(T sample) requires(!kIsValue) {
        std::lock_guard<SpinLock> lock(lock_);
        slots_[current_].record_sample(static_cast<uint64_t>(sample));
    }

    // A copy of the current (true) or collected (false) slot; a copy of the
    // current slot carries its average computed.
    Aggregators snapshot(bool current) const {
        Aggregators s;
        {
            std::lock_guard<SpinLock> lock(lock_);
            s = slots_[current ? current_ : collected_];
        }
        if (current) s.finish();
        return s;
    }

    const std::string& units() const { return units_; }

    std::string string(bool current) const override { return Text(snapshot(current)); }

    void reset_impl() override {
        std::lock_guard<SpinLock> lock(lock_);
        reset_base();
        slots_[current_].reset();
    }

    void collect_impl() override {
        std::lock_guard<SpinLock> lock(lock_);
        slots_[current_].finish();
        reset_base();
        slots_[collected_].clear_for_next(slots_[current_]);
        std::swap(current_, collected_);
    }

    void serialize_impl(Serializer& serializer, bool current) const override {
        Aggregators s = snapshot(current);
        serializer.units(units_);
        serializer.text(Text(s));
        s.serialize(serializer);
    }

  private:
    template <typename F>
    BaseCounter& Apply(F change) {
        std::lock_guard<SpinLock> lock(lock_);
        Aggregators& slot = slots_[current_];
        change(slot.value);
        slot.record_value();
        return *this;
    }

    std::string Text(const Aggregators& s) const {
        std::ostringstream out;
        if (!units_.empty()) out << "units: " << units_ << ", ";
        s.write_text(out);
        return out.str();
    }

    mutable SpinLock lock_;
    const std::string units_;
    Aggregators slots_[2];
    int current_ = 0;
    int collected_ = 1;
};

}  // namespace zem::metrics
