#include "app/ctxteng/ctxt_cli.h"

#include <string>

#include "app/ctxteng/aggregator/kiral_cli.h"
#include "app/ctxteng/ctxt_client_handler.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/idfw.h"
#include "app/ctxteng/ids/alarm_cli.h"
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

constexpr uint64_t kTcpBit = 0x200;
constexpr uint64_t kUdpBit = 0x400;
constexpr uint64_t kIcmpBit = 0x800;

void HandleGetProtocolMask(zem::Korvel::CliServer& server, unixctl_conn* conn, int, const char*[],
                           const void*) {
    const uint64_t mask = CtxtCore::GetInstance().GetProtocolMask();
    ZEM_LOG(zem::LOG_LEVEL_INFO, "ctxteng")
        .put("CliServer: Current protocol mask is %lu", static_cast<unsigned long>(mask));
    struct json* object = json_object_create();
    json_object_put(object, "TCP", json_boolean_create((mask & kTcpBit) != 0));
    json_object_put(object, "UDP", json_boolean_create((mask & kUdpBit) != 0));
    json_object_put(object, "ICMP", json_boolean_create((mask & kIcmpBit) != 0));
    server.Reply(conn, zem::Korvel::TakeJsonText(object));
}

void HandleSetProtocolMask(zem::Korvel::CliServer& server, unixctl_conn* conn, int, const char* argv[],
                           const void*) {
    CtxtCore& core = CtxtCore::GetInstance();
    const uint64_t current = core.GetProtocolMask();
    const uint64_t mask = ApplyProtocolToggle(current, argv[1], argv[2]);
    if (mask == current) {
        server.Reply(conn, "CliServer: Current and new protocol masks are the same");
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, "ctxteng")
        .put("CliServer: Setting protocol mask to %lu", static_cast<unsigned long>(mask));
    core.SetProtocolMaskForAllVms(mask);
    server.Reply(conn, "CliServer: Successfully set protocol mask to " + ProtocolMaskToString(mask));
}

constexpr zem::Korvel::CliCommand kGetProtocolMask = {
    "get/protocolMask", "", 0, 0, zem::Korvel::CliRegistration::kAlways, HandleGetProtocolMask, nullptr};
constexpr zem::Korvel::CliCommand kSetProtocolMask = {"set/protocolMask",
                                                      "<protocol> <enable>",
                                                      2,
                                                      2,
                                                      zem::Korvel::CliRegistration::kAlways,
                                                      HandleSetProtocolMask,
                                                      nullptr};
constexpr zem::Korvel::CliCommand kGetIdfwStatus = {
    "get/idfwStatus", "", 0, 0, zem::Korvel::CliRegistration::kAlways, HandleGetIdfwStatus, nullptr};

}  // namespace

uint64_t ApplyProtocolToggle(uint64_t mask, const std::string& protocol, const std::string& value) {
    uint64_t bit = 0;
    if (protocol == "tcp") bit = kTcpBit;
    if (protocol == "udp") bit = kUdpBit;
    if (protocol == "icmp") bit = kIcmpBit;
    if (value == "on") return mask | bit;
    if (value == "off") return mask & ~bit;
    return mask;
}

std::string ProtocolMaskToString(uint64_t mask) {
    std::string out;
    out += (mask & kTcpBit) != 0 ? "TCP:on " : "TCP:off ";
    out += (mask & kUdpBit) != 0 ? "UDP:on " : "UDP:off ";
    out += (mask & kIcmpBit) != 0 ? "ICMP:on" : "ICMP:off";
    return out;
}

bool RegisterCtxtCliCommands(zem::Korvel::CliServer& server) {
    const bool rows = server.AddCommand(kGetProtocolMask, "get/lumo") &&
                      server.AddCommand(kSetProtocolMask, "get/protocolMask") &&
                      server.AddCommand(kGetIdfwStatus, "set/protocolMask");
    const bool ids = RegisterIdsCliCommands(server, "get/idfwStatus");
    const bool alarm = RegisterAlarmCliCommands(server, "clear/idsRPCFwderStats");
    return KiralClient::RegisterKiralCliCommands(server, "set/alarm") && alarm && ids && rows;
}

}  // namespace Ctxt
