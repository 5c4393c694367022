#include "framework/cli/cli_commands.h"

#include "framework/cli/level_commands.h"
#include "framework/cli/lumo_command.h"
#include "framework/cli/trace_stats_command.h"

namespace zem::Korvel {
namespace {

constexpr CliRegistration kAlways = CliRegistration::kAlways;
constexpr CliRegistration kSmartNICHost = CliRegistration::kSmartNICHost;

// Registration order matters only for presentation; "list-commands" sorts by name. Rows of
// layers above the framework join a server's table through CliServer::AddCommand, each right
// after the built-in row it follows in the agent's command list:
//  - the messaging client layer adds "get/vekclient" after "get/lib-rix/stats" and
//    "get/snvekclient" after "set/lib-hvia/loglevel" (vekclient/cli/vek_client_cli.h).
// Rows still to come, each with the texts and argument ranges of the agent's command list:
//  - after "set/lib-sndemux/loglevel": "simulate-snic-failover" (SmartNIC manager, SmartNIC host
//    only; its handler must refuse arguments that FailoverArgumentError rejects);
//  - then the context-engine, IDS, alarm, host-switch maintenance, live-trace and
//    packet-capture rows.
const CliCommand kCommands[] = {
    {"set/loglevel", "LOG_LEVEL", 1, 1, kAlways, HandleSetLevel, &kAgentLogLevel},
    {"get/loglevel", "", 0, 0, kAlways, HandleGetLevel, &kAgentLogLevel},
    {"set/lib-metrics/loglevel", "LOG_LEVEL", 1, 1, kAlways, HandleSetLevel, &kMetricsLogLevel},
    {"get/lib-metrics/loglevel", "", 0, 0, kAlways, HandleGetLevel, &kMetricsLogLevel},
    {"set/lib-net/loglevel", "LOG_LEVEL", 1, 1, kAlways, HandleSetLevel, &kNetLogLevel},
    {"get/lib-net/loglevel", "", 0, 0, kAlways, HandleGetLevel, &kNetLogLevel},
    {"set/lib-rpc/loglevel", "LOG_LEVEL", 1, 1, kAlways, HandleSetLevel, &kRpcLogLevel},
    {"get/lib-rpc/loglevel", "", 0, 0, kAlways, HandleGetLevel, &kRpcLogLevel},
    {"set/lib-rix/tracelevel", "TRACE_LEVEL", 1, 1, kAlways, HandleSetLevel, &kRixTraceLevel},
    {"get/lib-rix/tracelevel", "", 0, 0, kAlways, HandleGetLevel, &kRixTraceLevel},
    {"set/lib-rix/loglevel", "LOG_LEVEL", 1, 1, kAlways, HandleSetLevel, &kRixLogLevel},
    {"get/lib-rix/loglevel", "", 0, 0, kAlways, HandleGetLevel, &kRixLogLevel},
    {"get/lib-rix/stats", "", 0, 0, kAlways, HandleGetTraceStats, nullptr},
    {"get/lib-hvia/loglevel", "", 0, 0, kAlways, HandleGetLevel, &kHviaLogLevel},
    {"set/lib-hvia/loglevel", "LOG_LEVEL", 1, 1, kAlways, HandleSetLevel, &kHviaLogLevel},
    {"get/lib-sndemux/loglevel", "", 0, 0, kSmartNICHost, HandleGetLevel, &kSmartNICDemuxLogLevel},
    {"set/lib-sndemux/loglevel", "LOG_LEVEL", 1, 1, kSmartNICHost, HandleSetLevel, &kSmartNICDemuxLogLevel},
    {"get/lumo", "", 0, 0, kAlways, HandleGetLumo, nullptr},
};

}  // namespace

std::span<const CliCommand> AgentCliCommands() {
    return kCommands;
}

}  // namespace zem::Korvel
