#pragma once

#include <cstdint>

namespace zem::rix {

// Counters of span requests of one kind (root spans or child spans), as read by
// WorkflowUtil::GetStats. A snapshot: the tracer does not keep a reference to it.
struct WorkflowStats {
    uint64_t total_req = 0;              // every span requested
    uint64_t start_span_err = 0;         // span could not be started (for example an empty name)
    uint64_t no_parent_err = 0;          // continuation asked for, but the parent trace is empty
    uint64_t invalid_trace_ctx_err = 0;  // parent trace inconsistent (no trace id, but a span id)
    uint64_t sample_out_span = 0;        // dropped by sampling
    uint64_t batch_span = 0;             // handed over in a batch
    uint64_t low_trace_lvl_span = 0;     // span level above the configured trace level

    bool operator==(const WorkflowStats&) const = default;
};

}  // namespace zem::rix
