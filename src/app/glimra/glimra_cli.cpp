#include "app/glimra/glimra_cli.h"

#include <cstdlib>

#include "app/glimra/glimra_app.h"
#include "framework/cli/cli_command.h"
#include "framework/cli/cli_json.h"
#include "framework/cli/cli_server.h"
#include "openvswitch/json.h"

namespace zem::Korvel {

namespace {

constexpr CliCommand kRows[] = {
    {"glimra/session/list", "", 0, 0, CliRegistration::kAlways, GlimraCliSessionList, nullptr},
    {"glimra/session/get", "<session-id>", 1, 1, CliRegistration::kAlways, GlimraCliSessionGet, nullptr},
};

// The rows that stand before the live-trace rows in the agent's table, nearest first.
constexpr const char* kEarlierRows[] = {"zema/migration",
                                        "zema/reload_options",
                                        "zema/reset",
                                        "set/alarm",
                                        "clear/idsRPCFwderStats",
                                        "get/idsRPCFwderStats",
                                        "clear/idsStats",
                                        "get/idsQueueStats",
                                        "get/idsStats",
                                        "get/idsStatus",
                                        "get/idfwStatus",
                                        "set/protocolMask",
                                        "get/protocolMask",
                                        "get/lumo"};

struct json* SessionObject(uint64_t id, const std::string& name) {
    struct json* object = json_object_create();
    json_object_put_string(object, "sessionID", std::to_string(id).c_str());
    json_object_put_string(object, "sessionName", name.c_str());
    return object;
}

}  // namespace

bool RegisterGlimraCliCommands(CliServer& server) {
    return server.AddCommandsAfterNearest(kRows, kEarlierRows);
}

uint64_t GlimraCliSessionId(const char* text) {
    return std::strtoull(text, nullptr, 0);
}

void GlimraCliSessionList(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    GlimraApp* app = GlimraApp::GetInstance();
    if (app == nullptr) return server.ReplyError(conn, "Not running");
    struct json* array = json_array_create_empty();
    for (const auto& [id, name] : app->ListSessions()) json_array_add(array, SessionObject(id, name));
    server.Reply(conn, TakeJsonText(array));
}

void GlimraCliSessionGet(CliServer& server, unixctl_conn* conn, int, const char* argv[], const void*) {
    GlimraApp* app = GlimraApp::GetInstance();
    if (app == nullptr) return server.ReplyError(conn, "Not running");
    const uint64_t id = GlimraCliSessionId(argv[1]);
    std::string name;
    if (app->GetSessionName(id, &name) != 0) return server.ReplyError(conn, "Session not found");
    server.Reply(conn, TakeJsonText(json_array_create_1(SessionObject(id, name))));
}

}  // namespace zem::Korvel
