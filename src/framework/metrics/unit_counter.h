// The unit counter: a running value with the count, minimum and maximum it took.
#pragma once

#include <cstdint>

#include "framework/metrics/base_counter.h"

namespace zem::metrics {

// A counter whose value goes up and down (queue lengths, pending requests);
// type code 0x180000000. A collection carries the value into the next period.
template <typename T = uint64_t>
class UnitCounterT : public BaseCounter<T, aggregation::value_last, unit_aggregators> {
  public:
    using BaseCounter<T, aggregation::value_last, unit_aggregators>::BaseCounter;
};

using UnitCounter = UnitCounterT<uint64_t>;

}  // namespace zem::metrics
