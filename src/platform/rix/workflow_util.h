#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/shared_ptr.hpp>

#include "platform/rix/trace_info.h"
#include "platform/rix/trace_level.h"
#include "platform/rix/workflow_stats.h"

namespace zem::tarndb {
class TarnDbClientInterface;
}

namespace zem::rix {

struct SpanData;

// A workflow-tracing span: opened by construction, ended by destruction. While it lives it
// is the current span of the thread that opened it, so SetCurSpanTag and GetCurTraceInfo
// on that thread refer to it. Spans nest per thread; each thread has its own stack. A span
// whose level is above the configured trace level is opened but not recorded.
// The static members may be called from any thread.
class WorkflowUtil {
  public:
    // Opens a span named `name`. It continues the thread's current span when there is one,
    // else it starts a new trace (a root span).
    explicit WorkflowUtil(const std::string& name, uint8_t level = TRACE_LEVEL_INFO);

    // Opens a span that continues the trace `parent`, typically carried in a message. An
    // inactive `parent` is counted as an error and the span starts a new trace instead.
    WorkflowUtil(const std::string& name, const TraceInfo& parent, uint8_t level = TRACE_LEVEL_INFO);

    // Ends the span and hands it to the recorder (when it was recorded at all).
    ~WorkflowUtil();

    WorkflowUtil(const WorkflowUtil&) = delete;
    WorkflowUtil& operator=(const WorkflowUtil&) = delete;

    // The trace identity of this span (empty when the span is not recorded and has no parent).
    TraceInfo GetTraceInfo() const;

    // Names the process's service and keeps the configuration-database client through which
    // tracing is configured. May be called again; the last call wins.
    static void Init(const boost::shared_ptr<zem::tarndb::TarnDbClientInterface>& db,
                     const std::string& serviceName);

    // The configured trace level (initially TRACE_LEVEL_INFO).
    static TraceLevel GetTraceLevel();
    // Sets the trace level; any byte is stored, values above TRACE_LEVEL_TRACE record every span.
    static void SetTraceLevel(uint8_t level);

    // Zeroes both records, then fills them: `child` with the counters of spans that continue
    // a trace, `root` with those of spans that start one.
    static void GetStats(WorkflowStats& child, WorkflowStats& root);

    // The trace identity of the calling thread's current span; empty (inactive) without one.
    static TraceInfo GetCurTraceInfo();

    // Tags the calling thread's current span. Without a current span, or when that span is
    // not recorded, nothing happens. A later tag with the same key replaces the earlier one.
    static void SetCurSpanTag(std::string_view key, std::string_view value);
    static void SetCurSpanTag(std::string_view key, const char* value) {
        SetCurSpanTag(key, std::string_view(value ? value : ""));
    }
    static void SetCurSpanTag(std::string_view key, const std::string& value) {
        SetCurSpanTag(key, std::string_view(value));
    }
    static void SetCurSpanTag(std::string_view key, bool value) {
        SetCurSpanTag(key, std::string_view(value ? "true" : "false"));
    }
    template <typename T>
    requires(std::is_integral_v<T> &&
             !std::is_same_v<T, bool>) static void SetCurSpanTag(std::string_view key, T value) {
        SetCurSpanTag(key, std::string_view(std::to_string(value)));
    }

  private:
    void Open(const std::string& name, const TraceInfo* parent, uint8_t level);

    std::shared_ptr<SpanData> span_;
};

}  // namespace zem::rix
