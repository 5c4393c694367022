#include "framework/cli/trace_stats_command.h"

#include <cstdint>
#include <string>

#include "framework/cli/cli_json.h"
#include "framework/cli/cli_server.h"
#include "openvswitch/json.h"
#include "platform/rix/workflow_util.h"

namespace zem::Korvel {
namespace {

void AddCounters(struct json* array, const char* prefix, const rix::WorkflowStats& stats) {
    const struct {
        const char* name;
        uint64_t value;
    } counters[] = {
        {"Total_Req", stats.total_req},
        {"Start_Span_Err", stats.start_span_err},
        {"No_Parent_Err", stats.no_parent_err},
        {"Invalid_Trace_Ctx_Err", stats.invalid_trace_ctx_err},
        {"Sample_Out_Span", stats.sample_out_span},
        {"Batch_Span", stats.batch_span},
        {"Low_Trace_Lvl_Span", stats.low_trace_lvl_span},
    };
    for (const auto& counter : counters) {
        struct json* object = json_object_create();
        json_object_put_string(object, "StatsName", (std::string(prefix) + counter.name).c_str());
        // The library's integers are signed 64-bit; the counters never come near 2^63.
        json_object_put(object, "Num", json_integer_create(static_cast<long long>(counter.value)));
        json_array_add(array, object);
    }
}

}  // namespace

std::string TraceStatsJsonText(const rix::WorkflowStats& child, const rix::WorkflowStats& root) {
    struct json* array = json_array_create_empty();
    AddCounters(array, "ChildSpan_", child);
    AddCounters(array, "RootSpan_", root);
    return TakeJsonText(array);
}

void HandleGetTraceStats(CliServer& server, unixctl_conn* conn, int argc, const char* argv[],
                         const void* data) {
    rix::WorkflowStats child;
    rix::WorkflowStats root;
    rix::WorkflowUtil::GetStats(child, root);
    server.Reply(conn, TraceStatsJsonText(child, root));
}

}  // namespace zem::Korvel
