#pragma once

#include <cstdint>

namespace zem::rix {

// How much the workflow tracer records: a span is recorded only when its own level
// is at most the configured level. Values outside 0-4 may be stored but have no name.
enum TraceLevel : uint8_t {
    TRACE_LEVEL_OFF = 0,
    TRACE_LEVEL_WARN = 1,
    TRACE_LEVEL_INFO = 2,
    TRACE_LEVEL_DEBUG = 3,
    TRACE_LEVEL_TRACE = 4,
};

}  // namespace zem::rix
