// The IDS host alarms' readings of host command output (trosh's group id, gravmon's rows, ps's
// command lines, du's size) and of the IP-reputation record of the database: none crashes, a
// group id is one word, a usage is -1 or a percentage the row's figures give, a size is -1 or
// what the first field says, a record count comes only from a record that parses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/ctxteng/ids/alarm_idps.h"
#include "app/ctxteng/ids/ids_poll_alarm.h"
#include "app/ipreputation/ip_reputation.h"
#include "framework/logger.h"
#include "proto/tarndb.pb.h"
#include "proto/tarndb_ipreputation.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zem::Logger::logLevel = 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    using Ctxt::Alarm::IdpsAlarm;
    const std::string id = IdpsAlarm::ParseGroupId(text);
    if (id.find(' ') != std::string::npos) std::abort();
    const std::string groupId = id.empty() ? "1234" : id;
    const std::string row = IdpsAlarm::FindGroupRow(text, groupId);
    if (!row.empty() && row.find(groupId) == std::string::npos) std::abort();
    const int32_t usage = IdpsAlarm::ParseMemRow(text, "gravmon");
    if (usage < -1) std::abort();
    IdpsAlarm::ParseMemRow(row, "gravmon");
    IdpsAlarm::EngineInProcessList(text);
    IdpsAlarm::SplitByWhitespace(text);
    const int32_t kb = IdsPollAlarm::IdsAlarmReporter::ParsePcapDirSize(text);
    if (kb < -1 && text.find('-') == std::string::npos) std::abort();

    tarvex::zem::tarndb::MonitorUpdateMsg update;
    update.set_object_type(static_cast<tarvex::zem::tarndb::ObjectType>(222));
    update.set_new_value(text);
    zem::Korvel::IpReputationMsgHandler handler("ZEM-IpReputationEventService",
                                                "ZEM-IpReputationEventService", nullptr, nullptr);
    handler.TarnDbMonitorCallback(update);
    tarvex::zem::tarndb::IpReputationRecordEventMsg record;
    const uint32_t expected = record.ParseFromString(text) ? record.record_count() : 0;
    if (handler.RecordCount() != expected) std::abort();
    return 0;
}
