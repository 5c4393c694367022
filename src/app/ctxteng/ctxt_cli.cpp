#include "app/ctxteng/ctxt_cli.h"

#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/idfw.h"
#include "app/ctxteng/ids/ids_cli.h"
#include "framework/cli/cli_command.h"
#include "framework/cli/cli_json.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"
#include "openvswitch/json.h"

namespace Ctxt {
namespace {

void HandleGetIdfwStatus(zem::Korvel::CliServer& server, unixctl_conn* conn, int, const char*[],
                         const void*) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, "ctxteng").put("CliServer: Getting IDFW status");
    const bool mp = Idfw::GetInstance().IsEnabled();
    const bool kv = (CtxtClientHandler::GetInstance().ActiveClients() & kClientIdfw) != 0;
    struct json* object = json_object_create();
    json_object_put(object, "idfw_status_mp", json_boolean_create(mp));
    json_object_put(object, "idfw_status_kv", json_boolean_create(kv));
    json_object_put(object, "idfw_status_overall", json_boolean_create(mp && kv));
    server.Reply(conn, zem::Korvel::TakeJsonText(object));
}

constexpr zem::Korvel::CliCommand kGetIdfwStatus = {
    "get/idfwStatus", "", 0, 0, zem::Korvel::CliRegistration::kAlways, HandleGetIdfwStatus, nullptr};

}  // namespace

bool RegisterCtxtCliCommands(zem::Korvel::CliServer& server) {
    const bool idfw = server.AddCommand(kGetIdfwStatus, "get/lumo");
    return RegisterIdsCliCommands(server, "get/idfwStatus") && idfw;
}

}  // namespace Ctxt
