// The sink into which a metric value writes one of its slots.
#pragma once

#include <cstdint>
#include <string>

namespace zem::metrics {

// Receives one metric value's slot, in this order: its units, its text form,
// then each aggregate by name ("v~last", "s~num", ...). An instance is used by
// one thread at a time; values call it without holding their own lock.
class Serializer {
  public:
    virtual ~Serializer() = default;

    virtual void units(const std::string& units) = 0;
    virtual void text(const std::string& text) = 0;
    virtual void aggregate(const char* name, uint64_t value) = 0;
    virtual void aggregate(const char* name, double value) = 0;
};

}  // namespace zem::metrics
