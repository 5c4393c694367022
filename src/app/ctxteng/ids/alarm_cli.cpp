#include "app/ctxteng/ids/alarm_cli.h"

#include <cstdlib>
#include <memory>

#include "app/ctxteng/ids/alarm_mgr.h"
#include "framework/cli/cli_command.h"
#include "framework/cli/cli_server.h"
#include "framework/logger.h"

namespace Ctxt {

namespace {

using zem::Korvel::CliRegistration;
using zem::Korvel::CliServer;

constexpr const char* kComp = "ctxteng";
constexpr const char* kNotSupported = "Event type not supported via this CLI, threshold not set";

// strtoul with base detection; text that is no number reads as 0.
unsigned long long ReadNumber(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 0);
}

void HandleSetAlarm(CliServer& server, unixctl_conn* conn, int, const char* argv[], const void*) {
    server.Reply(conn, SetAlarmThreshold(argv[1], argv[2]));
}

constexpr zem::Korvel::CliCommand kSetAlarm = {
    "set/alarm", "[EventTypeId], [ThresholdValue]", 2, 2, CliRegistration::kAlways, HandleSetAlarm, nullptr};

}  // namespace

std::string SetAlarmThreshold(const std::string& eventTypeText, const std::string& thresholdText) {
    const auto eventType = static_cast<uint16_t>(ReadNumber(eventTypeText));
    const auto threshold = static_cast<uint32_t>(ReadNumber(thresholdText));
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
        .put("CliServer: Setting threshold %d on IDS Alarms EventTypeId: %d", static_cast<int>(threshold),
             static_cast<int>(eventType));
    switch (eventType) {
        case 15:
        case 17:
        case 19:
        case 23:
        case 33:
        case 35:
            break;
        default:
            return kNotSupported;
    }
    std::shared_ptr<Alarm::IAlarmMgr> mgr = Alarm::AlarmMgrRegistry::GetAlarmMgr(Alarm::kIdsFeatureId);
    if (!mgr) {
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put(" FeatureId %d is Invalid ", Alarm::kIdsFeatureId);
        return "FeatureId invalid, threshold not set";
    }
    // 23, 33 and 35 are accepted but the manager's table has no state for them: nothing would
    // change, so the answer says so rather than "Status OK".
    auto* known = dynamic_cast<Alarm::AlarmMgrBase*>(mgr.get());
    if (known != nullptr && !known->HasEventType(eventType)) return kNotSupported;
    mgr->UpdateEventConfig(eventType, 0, threshold);
    return "Status OK";
}

bool RegisterAlarmCliCommands(CliServer& server, const char* after) {
    return server.AddCommand(kSetAlarm, after);
}

}  // namespace Ctxt
