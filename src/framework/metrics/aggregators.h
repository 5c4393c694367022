// The data slots of the agent's counters and how each kind of update changes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "platform/metrics/serializer.h"

namespace zem::metrics {

// How a counter's updates are aggregated: value_last keeps a running value and
// aggregates the values it passes through; sample_last aggregates separate
// samples. Tags only.
namespace aggregation {
struct value_last {};
struct sample_last {};
}  // namespace aggregation

namespace detail {
// Lowers the minimum or raises the maximum; the first update of a slot sets both.
inline void RecordMinMax(uint64_t v, uint64_t count, uint64_t& min, uint64_t& max) {
    if (count == 0) {
        min = max = v;
    } else {
        min = std::min(min, v);
        max = std::max(max, v);
    }
}
}  // namespace detail

// One slot of a unit counter: the running value and the count, minimum and
// maximum of the values it took. Plain data, guarded by its counter's lock.
struct unit_aggregators {
    static constexpr uint64_t kTypeCode = 0x180000000ULL;

    uint64_t value = 0;
    uint64_t count = 0;
    uint64_t min = 0;
    uint64_t max = 0;

    // Aggregates the value just set.
    void record_value() {
        detail::RecordMinMax(value, count, min, max);
        ++count;
    }
    // reset: the value carries on, the aggregates start afresh.
    void reset() { count = min = max = 0; }
    // The slot that will start the next period after a collection.
    void clear_for_next(const unit_aggregators& current) {
        *this = unit_aggregators();
        value = current.value;
    }
    void finish() {}

    void write_text(std::ostream& out) const {
        out << "v~last: " << value << ", "
            << "s~num: " << count << ", "
            << "s~min: " << min << ", s~max: " << max;
    }
    void serialize(Serializer& s) const {
        s.aggregate("v~last", value);
        s.aggregate("s~num", count);
        s.aggregate("s~min", min);
        s.aggregate("s~max", max);
    }
};

// One slot of a latency counter: the last sample and the count, minimum,
// maximum, sum and average of the samples. Plain data, guarded by its
// counter's lock.
struct latency_aggregators {
    static constexpr uint64_t kTypeCode = 0xd80000000ULL;

    uint64_t last = 0;
    uint64_t count = 0;
    uint64_t min = 0;
    uint64_t max = 0;
    double sum = 0;
    double average = 0;

    void record_sample(uint64_t s) {
        last = s;
        detail::RecordMinMax(s, count, min, max);
        ++count;
        sum += static_cast<double>(s);
    }
    void reset() { *this = latency_aggregators(); }
    void clear_for_next(const latency_aggregators&) { *this = latency_aggregators(); }
    // Computes the average: sum / count, 0 when there was no sample.
    void finish() { average = count == 0 ? 0.0 : sum / static_cast<double>(count); }

    void write_text(std::ostream& out) const {
        out << "s~last: " << last << ", "
            << "s~num: " << count << ", "
            << "s~min: " << min << ", s~max: " << max << ", "
            << "s~sum: " << sum << ", "
            << "s~avg: " << average;
    }
    void serialize(Serializer& s) const {
        s.aggregate("s~last", last);
        s.aggregate("s~num", count);
        s.aggregate("s~min", min);
        s.aggregate("s~max", max);
        s.aggregate("s~sum", sum);
        s.aggregate("s~avg", average);
    }
};

}  // namespace zem::metrics
