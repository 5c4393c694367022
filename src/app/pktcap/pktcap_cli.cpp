#include "app/pktcap/pktcap_cli.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/pktcap/pktcap_app.h"
#include "app/pktcap/pktcap_lookups.h"
#include "framework/cli/cli_command.h"
#include "framework/cli/cli_json.h"
#include "framework/cli/cli_server.h"
#include "framework/platform_info.h"
#include "openvswitch/json.h"

namespace zem::Korvel {

namespace pc = tarvex::zem::packetcapture;

namespace {

constexpr CliCommand kRows[] = {
    {"packet-capture/status", "", 0, 0, CliRegistration::kAlways, PktcapCliStatus, nullptr},
    {"packet-capture/query", "[interface type]", 0, 1, CliRegistration::kAlways, PktcapCliQuery, nullptr},
    {"packet-capture/list", "", 0, 0, CliRegistration::kAlways, PktcapCliList, nullptr},
    {"packet-capture/get", "<session-id>", 1, 1, CliRegistration::kAlways, PktcapCliGet, nullptr},
    {"packet-capture/start",
     "<session-id> <interface-type> <interface-name> dir <direction> file <file-name> [-- expression]", 7,
     INT_MAX, CliRegistration::kAlways, PktcapCliStart, nullptr},
    {"packet-capture/stop", "<session-id>", 1, 1, CliRegistration::kAlways, PktcapCliStop, nullptr},
};

// The rows that stand before the packet-capture rows in the agent's table, nearest first.
constexpr const char* kEarlierRows[] = {
    "glimra/session/get", "glimra/session/list", "zema/migration",         "zema/reload_options",
    "zema/reset",         "set/alarm",           "clear/idsRPCFwderStats", "get/idsRPCFwderStats",
    "clear/idsStats",     "get/idsQueueStats",   "get/idsStats",           "get/idsStatus",
    "get/idfwStatus",     "set/protocolMask",    "get/protocolMask",       "get/lumo"};

const char* CapTypeKey(uint32_t capType) {
    switch (capType) {
        case 1:
            return "VNIC";
        case 2:
            return "BRAKNIC";
        case 3:
            return "PRAVNIC";
        case 4:
            return "KAVOPORT";
        case 5:
            return "SORFILTER";
        case 6:
            return "LOGICALPORT";
        case 8:
            return "FCPORT";
        default:
            return "OTHERS";
    }
}

uint32_t CapTypeOfWord(const std::string& w) {
    if (w == "vnic") return 1;
    if (w == "braknic" || w == "brak") return 2;
    if (w == "uplink" || w == "pravnic") return 3;
    if (w == "kavoport") return 4;
    if (w == "sorfilter") return 5;
    if (w == "lport" || w == "logicalport") return 6;
    if (w == "fcport") return 8;
    return 7;
}

uint32_t DirectionOfWord(const std::string& w) {
    if (w == "in" || w == "input" || w == "rx") return 1;
    if (w == "out" || w == "output" || w == "tx") return 2;
    if (w == "dual" || w == "inputAndOutput" || w == "bidirection") return 3;
    return 0;
}

struct json* SessionObject(const std::string& sessionId, const pc::PktCapRequestMsg& request) {
    struct json* object = json_object_create();
    json_object_put_string(object, "ID", sessionId.c_str());
    json_object_put_string(object, CapTypeKey(request.cap_type()), request.cap_value().c_str());
    return object;
}

std::string BadArgument(const std::string& argument, const std::string& expected) {
    return "Bad argument: \"" + argument + "\" Expected: \"" + expected + "\"";
}

uint64_t Number(const char* text) {
    return std::strtoull(text, nullptr, 10);
}

}  // namespace

bool RegisterPktcapCliCommands(CliServer& server) {
    return server.AddCommandsAfterNearest(kRows, kEarlierRows);
}

std::string PktcapCliSessionJson(const std::string& sessionId, const pc::PktCapRequestMsg& request) {
    return TakeJsonText(SessionObject(sessionId, request));
}

void PktcapCliStatus(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    struct json* object = json_object_create();
    json_object_put(object, "RUNNING_STATUS", json_boolean_create(PktCapApp::Instance() != nullptr));
    auto flag = [&](const char* key, bool value = true) {
        json_object_put(object, key, json_boolean_create(value));
    };
    switch (Util::GetNodeType()) {
        case 1:
            flag("IS_ULVO_PLATFORM");
            flag("IS_ULVO_65", Util::IsUlvo65());
            flag("IS_FABRIC_NODE");
            break;
        case 2:
            flag("IS_KVM_PLATFORM");
            flag("IS_FABRIC_NODE");
            break;
        case 4:
            flag("IS_EDGE_PLATFORM");
            flag("IS_FABRIC_NODE");
            break;
        case 32:
            flag("IS_XOV");
            flag("IS_EDGE_PLATFORM");
            flag("IS_FABRIC_NODE");
            break;
        case 8:
            flag("IS_MANAGER_NODE");
            flag("IS_CLUSTER_NODE");
            break;
        case 16:
            flag("IS_CONTROLLER_NODE");
            flag("IS_CLUSTER_NODE");
            break;
        case 128:
            flag("IS_POLICY_MANAGER_NODE");
            flag("IS_CLUSTER_NODE");
            break;
        default:
            break;
    }
    flag("IS_IPV6_FILTER_CAPABLE", Util::IsUlvoAbove670());
    json_object_put(object, "MAX_PACKET_CAPTURE_SESSIONS", json_integer_create(kPktCapMaxSessions));
    json_object_put(object, "DEFAULT_SNAPLEN", json_integer_create(65535));
    flag("SKERRA_RUNNING", FindSkerraProcess());
    server.Reply(conn, TakeJsonText(object));
}

void PktcapCliQuery(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    server.ReplyError(conn, "Not implemented");
}

void PktcapCliList(CliServer& server, unixctl_conn* conn, int, const char*[], const void*) {
    PktCapApp* app = PktCapApp::Instance();
    if (app == nullptr) return server.ReplyError(conn, "Not running");
    struct json* array = json_array_create_empty();
    for (const auto& [id, request] : app->ListSessions()) json_array_add(array, SessionObject(id, request));
    server.Reply(conn, TakeJsonText(array));
}

void PktcapCliGet(CliServer& server, unixctl_conn* conn, int, const char* argv[], const void*) {
    PktCapApp* app = PktCapApp::Instance();
    if (app == nullptr) return server.ReplyError(conn, "Not running");
    pc::PktCapRequestMsg request;
    if (app->GetSession(argv[1], &request) != 0) return server.ReplyError(conn, "Session not found");
    server.Reply(conn, TakeJsonText(json_array_create_1(SessionObject(argv[1], request))));
}

void PktcapCliStop(CliServer& server, unixctl_conn* conn, int, const char* argv[], const void*) {
    PktCapApp* app = PktCapApp::Instance();
    if (app == nullptr) return server.ReplyError(conn, "Not running");
    // Only a running capture can be stopped from here; anything else is not found.
    if (app->CliStopSession(argv[1]) != 0) return server.ReplyError(conn, "Session not found");
    server.Reply(conn, "OK");
}

void PktcapCliStart(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void*) {
    PktCapApp* app = PktCapApp::Instance();
    if (app == nullptr) return server.ReplyError(conn, "Not running");
    const std::string sessionId = argv[1];
    pc::PktCapRequestMsg request;
    request.set_cap_duration(600);
    request.set_cap_type(CapTypeOfWord(argv[2]));
    request.set_cap_value(argv[3]);
    if (std::strcmp(argv[4], "dir") != 0) return server.ReplyError(conn, BadArgument(argv[4], "dir"));
    const uint32_t direction = DirectionOfWord(argv[5]);
    if (direction == 0) return server.ReplyError(conn, BadArgument(argv[5], "<input|output|dual>"));
    request.set_direction(direction);
    std::string targetFile;
    const std::string mode = argv[6];
    if (mode == "file") {
        request.set_cap_mode(1);
        targetFile = argv[7];
        struct stat st;
        if (lstat(targetFile.c_str(), &st) == 0)
            return server.ReplyError(conn, "File " + targetFile + " has existed");
    } else if (mode == "stream-to" || mode == "remote") {
        request.set_cap_mode(2);
        request.set_stream_address(argv[7]);
        request.set_stream_port(0);
        unsigned char address[16];
        if (inet_pton(AF_INET, argv[7], address) != 1 && inet_pton(AF_INET6, argv[7], address) != 1)
            return server.ReplyError(conn, std::string("Invalid Remote Ip: ") + argv[7]);
    } else {
        return server.ReplyError(conn, BadArgument(argv[6], "<file|stream-to>"));
    }
    if (argc > 8) {
        if (std::strcmp(argv[8], "--") != 0) return server.ReplyError(conn, BadArgument(argv[8], "--"));
        for (int i = 9; i + 1 < argc; i += 2) {
            const std::string key = argv[i];
            const char* value = argv[i + 1];
            if (key == "duration") {
                request.set_cap_duration(static_cast<uint32_t>(Number(value)));
            } else if (key == "amount") {
                request.set_cap_packets(Number(value));
            } else if (key == "rate") {
                request.set_cap_rate(Number(value));
            } else if (key == "snaplen") {
                request.set_snaplen(static_cast<uint32_t>(Number(value)));
            } else {
                pc::PktCapParamMsg* param = request.add_params();
                param->set_name(key);
                param->set_value(value);
            }
        }
    }
    std::string error;
    if (app->CliStartSession(sessionId, targetFile, request, &error) != 0)
        return server.ReplyError(conn, error);
    server.Reply(conn, PktcapCliSessionJson(sessionId, request));
}

}  // namespace zem::Korvel
