#include "framework/cli/lumo_command.h"

#include "framework/cli/cli_json.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"
#include "framework/lumo/lumo_client.h"
#include "openvswitch/json.h"

namespace zem::Korvel {

std::string LumoLinksJsonText(const std::vector<std::pair<std::string, int>>& links) {
    struct json* array = json_array_create_empty();
    for (const auto& [name, state] : links) {
        struct json* object = json_object_create();
        json_object_put_string(object, "Channel", name.c_str());
        json_object_put_string(object, "Status", state == 0 ? "UP" : state == 1 ? "DOWN" : "UNKNOWN");
        json_array_add(array, object);
    }
    return TakeJsonText(array);
}

void HandleGetLumo(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data) {
    LumoClient::LinkStatusList links;
    if (boost::intrusive_ptr<LumoClient> client = LumoClient::GetInstance()) client->GetLinkStatus(links);
    std::string reply = LumoLinksJsonText(links);
    ZEM_LOG(LOG_LEVEL_INFO, "framework").put("CliServer: getting lumo connection %s", reply.c_str());
    server.Reply(conn, reply);
}

}  // namespace zem::Korvel
