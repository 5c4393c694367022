#include "app/ctxteng/ids/ids_cli.h"

#include <string>

#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ids/ids_client.h"
#include "app/ctxteng/ids/ids_stats.h"
#include "framework/cli/cli_command.h"
#include "framework/cli/cli_json.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"
#include "openvswitch/json.h"

namespace Ctxt {
namespace {

using zem::Korvel::CliServer;
constexpr const char* kComp = "ctxteng";

std::string Quoted(const std::string& text) {
    return zem::Korvel::TakeJsonText(json_string_create(text.c_str()));
}

void HandleGetIdsStatus(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CliServer: Getting IDS status");
    Ids& ids = Ids::GetInstance();
    const bool enabled = ids.IsRunning();
    const bool kafka = (ids.GetKafkaStatus() & 0xff) != 0;
    server.Reply(conn, std::string("{\"ids_status_kv\":") + (enabled ? "true" : "false") +
                           ",\"kafka_status_kv\":" + (kafka ? "true" : "false") + "}");
}

// The counters in their listed order (the JSON library would reorder the keys).
void HandleGetIdsStats(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CliServer: Getting IDS stats");
    std::string text = "{";
    for (size_t i = 0; i < IdsEvtEng::IdsStats::kCount; ++i) {
        if (i > 0) text += ",";
        text += std::string("\"") + IdsEvtEng::IdsStats::Name(i) +
                "\":" + std::to_string(IdsEvtEng::IdsStats::Get(i));
    }
    server.Reply(conn, text + "}");
}

void HandleClearIdsStats(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CliServer: Clearing IDS stats");
    IdsEvtEng::IdsStats::Clear();
    server.Reply(conn, "Status OK");
}

void HandleGetIdsQueueStats(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CliServer: Getting IDS queue stats");
    static const char* kKeys[14] = {"maxCritQSize",        "maxNonCritQSize",  "maxKafkaQSize",
                                    "maxExtLogQSize",      "maxCritPcapQSize", "maxNonCritPcapQSize",
                                    "maxPcapKafkaQSize",   "curCritQSize",     "curNonCritQSize",
                                    "curKafkaQSize",       "curExtLogQSize",   "curCritPcapQSize",
                                    "curNonCritPcapQSize", "curPcapKafkaQSize"};
    int32_t values[14] = {};
    Ids::GetInstance().GetQueueStats(values);
    std::string text = "{";
    for (int i = 0; i < 14; ++i) {
        if (i > 0) text += ",";
        text += std::string("\"") + kKeys[i] + "\":" + std::to_string(values[i]);
    }
    server.Reply(conn, text + "}");
}

void HandleGetIdsFwderStats(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CliServer: Getting IDS stats for the node %s", CtxtCore::GetInstance().GetDpuId().c_str());
    std::string text = "[";
    bool first = true;
    for (const auto& [node, s] : IdsEvtEng::NodeStatsTable::Instance().Copy()) {
        if (!first) text += ",";
        first = false;
        text += "{\"Node-UUID\":" + Quoted(node) + ",\"send_seq\":" + std::to_string(s.send_seq) +
                ",\"old_seq\":" + std::to_string(s.old_seq) +
                ",\"drop_count\":" + std::to_string(s.drop_count) +
                ",\"rcv_count\":" + std::to_string(s.rcv_count) +
                ",\"oop_count\":" + std::to_string(s.oop_count) + "}";
    }
    server.Reply(conn, text + "]");
}

void HandleClearIdsFwderStats(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CliServer: Clearing IDS stats");
    IdsEvtEng::ClearNodeStats();
    server.Reply(conn, "Status OK");
}

using zem::Korvel::CliRegistration;
constexpr zem::Korvel::CliCommand kCommands[] = {
    {"get/idsStatus", "", 0, 0, CliRegistration::kAlways, HandleGetIdsStatus, nullptr},
    {"get/idsStats", "", 0, 0, CliRegistration::kAlways, HandleGetIdsStats, nullptr},
    {"get/idsQueueStats", "", 0, 0, CliRegistration::kAlways, HandleGetIdsQueueStats, nullptr},
    {"clear/idsStats", "", 0, 0, CliRegistration::kAlways, HandleClearIdsStats, nullptr},
    {"get/idsRPCFwderStats", "", 0, 0, CliRegistration::kAlways, HandleGetIdsFwderStats, nullptr},
    {"clear/idsRPCFwderStats", "", 0, 0, CliRegistration::kAlways, HandleClearIdsFwderStats, nullptr},
};

}  // namespace

bool RegisterIdsCliCommands(CliServer& server, const char* after) {
    bool ok = true;
    const char* previous = after;
    for (const auto& command : kCommands) {
        ok = server.AddCommand(command, previous) && ok;
        previous = command.name;
    }
    return ok;
}

}  // namespace Ctxt
