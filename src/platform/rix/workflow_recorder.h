#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/rix/trace_info.h"

namespace zem::rix {

// One ended, recorded span as the tracer would have exported it.
struct FinishedSpan {
    std::string name;
    std::string service;  // the name given to WorkflowUtil::Init, empty before it
    TraceInfo trace;      // its own identity; parent_span_id links it to its parent
    uint8_t level = 0;
    std::map<std::string, std::string> tags;
};

// What the tracer has exported, for tests and diagnostics. The tracer keeps the most
// recent kMaxFinishedSpans spans. Every member may be called from any thread.
class WorkflowRecorder {
  public:
    static constexpr size_t kMaxFinishedSpans = 4096;

    // Copies of the recorded spans, oldest first.
    static std::vector<FinishedSpan> FinishedSpans();

    // The service name given to WorkflowUtil::Init, and whether Init was called with a
    // configuration-database client.
    static std::string ServiceName();
    static bool HasDatabase();

    // Forgets the recorded spans, the counters, Init and the trace level (back to
    // TRACE_LEVEL_INFO). Spans still open keep working but are not counted again.
    static void Reset();
};

}  // namespace zem::rix
