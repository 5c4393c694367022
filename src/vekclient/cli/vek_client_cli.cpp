/*
 * Answers two CLI commands with the connection states of the messaging clients. Each handler
 * collects rows from its registry, turns them into JSON text, logs that text and sends it as the
 * reply. The rows are copies, so the formatting touches no live client.
 */
#include "vekclient/cli/vek_client_cli.h"

#include "framework/cli/cli_command.h"
#include "framework/cli/cli_json.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"
#include "openvswitch/json.h"
#include "vekclient/cli/sn_vek_client_list.h"
#include "vekclient/core/vek_client.h"

namespace zem {
namespace {

void HandleGetVekClient(Korvel::CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    std::vector<VekClientListEntry> clients;
    GetVekClientList(clients);
    const std::string reply = BuildVekClientStatusJson(clients);
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("CliServer: getting vek connection %s", reply.c_str());
    server.Reply(conn, reply);
}

void HandleGetSNVekClient(Korvel::CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    std::vector<VekClientListEntry> clients;
    GetSNVekClientList(clients);
    const std::string reply = BuildVekClientStatusJson(clients);
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("CliServer: getting sn/snhost vek connection %s", reply.c_str());
    server.Reply(conn, reply);
}

constexpr Korvel::CliCommand kGetVekClient = {
    "get/vekclient", "", 0, 0, Korvel::CliRegistration::kAlways, HandleGetVekClient, nullptr};
constexpr Korvel::CliCommand kGetSNVekClient = {
    "get/snvekclient", "", 0, 0, Korvel::CliRegistration::kAlways, HandleGetSNVekClient, nullptr};

// A state other than the two named ones gives "UNKNOWN", so a new state value needs a case here to
// get its own text.
const char* StatusName(int32_t state) {
    switch (state) {
        case kVekStateNotConnected:
            return "DOWN";
        case kVekStateConnected:
            return "UP";
        default:
            return "UNKNOWN";
    }
}

}  // namespace

bool RegisterVekClientCliCommands(Korvel::CliServer& server) {
    // Both rows are tried before the results are combined; a single && expression over the two
    // calls would skip the relay row after a refused first one.
    const bool main = server.AddCommand(kGetVekClient, "get/lib-rix/stats");
    const bool relay = server.AddCommand(kGetSNVekClient, "set/lib-hvia/loglevel");
    return main && relay;
}

std::string BuildVekClientStatusJson(const std::vector<VekClientListEntry>& clients) {
    struct json* array = json_array_create_empty();
    for (const VekClientListEntry& client : clients) {
        struct json* object = json_object_create();
        json_object_put_string(object, "APP", client.appType.c_str());
        json_object_put_string(object, "STATUS", StatusName(client.connectionState));
        json_object_put(object, "COOKIEID", json_integer_create(client.cookie));
        // The array takes over object here, so releasing the array releases its elements too.
        json_array_add(array, object);
    }
    return Korvel::TakeJsonText(array);
}

}  // namespace zem
