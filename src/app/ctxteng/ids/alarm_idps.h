// The IDPS resource alarms of the IDS host alarm manager (feature 33): how much of its memory
// allowance the IDS engine's scheduler group uses (event types 15, 17, 19 at 75, 85 and 95
// percent), whether the engine process runs (13), the alarm context, and the Kafka transmission
// alarm (83) that the Kafka producers raise and clear from their delivery reports.
//
// The host commands run from argument vectors (framework/util/argv_command.h), never through a
// shell: "trosh -e set /sched/groupPathNameToID host lumo kelvisor zem-idps" (the group id),
// "gravmon -r group-stats -s name:max:consumed -u mb -g <group id>" (the group's row is picked
// here) and "ps -e -o args=" (the engine runs when a program's file name starts with
// "zem-idps").
//
// The Kafka alarm is one for the host while each producer keeps its own raised flag: the alarm
// counts the producers that raised it (also those whose raise came while IDS was disabled and
// was not posted) and is cleared when the last of them clears; it is posted raised by the first
// raise while IDS is enabled.
//
// Threads: the probes and the builder run on the alarm manager's thread; `RaiseKafkaAlarm` on
// the Kafka producers' poll and sending threads and the IDS client's configuration thread. The
// group id is guarded by the `IdpsInfo` mutex, held across the group id command (nothing else
// waits for it); the cached usage is atomic; the Kafka raise count has its own mutex, released
// before the alarm is posted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/ctxteng/ids/alarm_mgr.h"

namespace Ctxt::Alarm {

class IdpsAlarm {
  public:
    static constexpr uint16_t kProcessDown = 13;
    static constexpr uint16_t kMemHigh = 15;
    static constexpr uint16_t kMemVeryHigh = 17;
    static constexpr uint16_t kMemCritical = 19;
    static constexpr uint16_t kKafkaTransmission = 83;

    class IdpsInfo {
      public:
        static IdpsInfo& GetInstance();
        virtual ~IdpsInfo();
        // Forgets the group id, the usage and the failure count (the poll counter stays).
        void Reset();
        // Counts the call: 0 (measure now) on every third call, else the cached usage.
        int32_t GetCachedMemUsage();
        void SetMemUsage(int32_t usage) { memUsage_ = usage; }
        void SetGroupId(const std::string& id);
        // The cached group id, queried first when empty; may be empty.
        std::string GetGroupId();

      private:
        IdpsInfo();
        std::string groupId_;
        std::atomic<int32_t> memUsage_{0};
        int32_t groupIdFailures_ = 0;
        uint32_t pollCounter_ = 0;
        std::mutex lock_;
    };

    static IdpsAlarm& GetInstance();

    // The alarm manager's probes: a usage in percent; 1 when the engine is down, else 0.
    static uint32_t SampleMemUsage(const std::string& entity, bool& record);
    static uint32_t SampleProcessDown(const std::string& entity, bool& record);
    static std::string BuildAlarmPayload(const std::string& entity, uint32_t value, uint32_t threshold);
    // Raises (true) or clears (false) the Kafka transmission alarm for the broker list.
    static void RaiseKafkaAlarm(const std::string& brokers, bool raise);

    static std::string QueryIdpsGroupId();
    static std::vector<std::string> SplitByWhitespace(const std::string& text);

    // The parsers of the command outputs (also for fuzzing). The group id, "" when the output is
    // not one word. The row of the group in gravmon's output (the first line whose first word is
    // the id), "" when none.
    static std::string ParseGroupId(const std::string& output);
    static std::string FindGroupRow(const std::string& output, const std::string& groupId);
    // The usage in percent of a row "<blanks>id name max consumed"; -1 (logged) when it does
    // not read or the maximum is 0.
    static int32_t ParseMemRow(const std::string& row, const std::string& command);
    // Whether `ps -e -o args=` output names a running engine.
    static bool EngineInProcessList(const std::string& output);

    // The command name prefix that marks the engine (tests give their engine a name of its own).
    static void SetProcessNameForTest(const std::string& name);
    // How many producers hold the Kafka alarm raised (tests).
    static int KafkaRaisedCount();
    static void ResetKafkaForTest();
};

// The IDS host alarm table: event types 13, 15, 17, 19, sampled once a minute.
AlarmCfgTable GetEventCfgMap();

}  // namespace Ctxt::Alarm
