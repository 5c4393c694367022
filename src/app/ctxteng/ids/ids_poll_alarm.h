// The IDS host alarms that the monitoring library polls for (feature 33, source
// "ctxteng_ids_poll"): network oversubscription bypass (55) and drop (63), from the firewall
// connector's indicators, and the packet-capture partition full (77), from the size of the IDS
// capture directory ("du -s -k <dir>", run from an argument vector: the directory reaches du as
// one argument, and the total is read, not a subdirectory's line). Each poll reports the state
// of that moment for the host's entity "00000000-0000-0000-0000-000000000001"; while IDS is
// disabled every poll clears all three without measuring. One per process (`GetInstance`).
//
// Threads: `OnEventConfigChange` and `OnPoll` run on the monitoring library's thread.
// `reporterLock_` guards the disabled set, the raised flags and the reporting; it is not held
// while the connector is asked or du runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/monitoring/event_source.h"

namespace IdsPollAlarm {

class IdsAlarmReporter {
  public:
    static constexpr uint16_t kOversubBypass = 55;
    static constexpr uint16_t kOversubDrop = 63;
    static constexpr uint16_t kPcapFull = 77;
    static constexpr int32_t kPcapFullKb = 31936;

    static IdsAlarmReporter& GetInstance();
    ~IdsAlarmReporter();
    IdsAlarmReporter(const IdsAlarmReporter&) = delete;
    IdsAlarmReporter& operator=(const IdsAlarmReporter&) = delete;

    // Creates the event source, registers the callbacks and starts it; again on a later call.
    void Init();
    int OnEventConfigChange(const zem::monitoring::EventTypeCfgSampleChg* changes, int count);
    void OnPoll(const uint16_t* eventTypes, int count);
    bool IsPcapDirFull();
    void ReportAlarm(uint16_t eventType, bool raise);

    // The directory size in KB from du's output, -1 (logged) when it does not read.
    static int32_t ParsePcapDirSize(const std::string& output);
    // The state last reported for an event type (tests).
    bool Raised(uint16_t eventType);
    const std::string& EntityId() const { return entityId_; }

  private:
    IdsAlarmReporter();

    std::mutex reporterLock_;
    bool hasSource_ = false;
    std::unordered_set<uint32_t> disabledEvents_;
    std::unique_ptr<zem::monitoring::EventSourceAPI> api_;
    std::string hostName_ = "unknown";
    zem::monitoring::EntityUuid entityUuid_{};
    std::string entityId_ = "00000000-0000-0000-0000-000000000001";
    bool bypassRaised_ = false;
    bool dropRaised_ = false;
    bool pcapFullRaised_ = false;
};

}  // namespace IdsPollAlarm
