#pragma once

#include <cstdint>

namespace zem::rix {

// The identity of a span within a trace, as carried in messages between processes.
// Plain value; copy freely. A trace is active unless its first two values are both zero.
struct TraceInfo {
    uint64_t trace_id_high = 0;
    uint64_t trace_id_low = 0;
    uint64_t span_id = 0;
    uint64_t parent_span_id = 0;

    // True when this names a trace (the trace id is not zero).
    bool IsActive() const { return trace_id_high != 0 || trace_id_low != 0; }

    bool operator==(const TraceInfo&) const = default;
};

}  // namespace zem::rix
