// "get/lib-rix/stats": the workflow tracer's span counters.
#pragma once

#include <string>

#include "framework/cli/cli_command.h"
#include "platform/rix/workflow_stats.h"

namespace zem::Korvel {

// The reply text for the two records: a compact JSON array of fourteen
// {"StatsName": name, "Num": value} objects, the child-span counters first.
std::string TraceStatsJsonText(const rix::WorkflowStats& child, const rix::WorkflowStats& root);

// Reads the tracer's counters and replies TraceStatsJsonText of them. No log line.
void HandleGetTraceStats(CliServer& server, unixctl_conn* conn, int argc, const char* argv[],
                         const void* data);

}  // namespace zem::Korvel
