// PelgiAlarm: the endpoint-protection feature's alarms (feature 13), raised and cleared per
// entity through the monitoring library's event source. Only one event is defined: 3, the
// partner channel down event, whose entity is a partner SVM's service instance id (a UUID text).
// The event source tells the alarm which events are disabled (OnEventConfigChange, on the
// library's thread); until it has, every raise and clear is refused.
//
// Threads: any thread may call; activeAlarms and the reads of the handle that lead to a call are
// under `lock_`, the event table under its own lock, and the two are only nested (instance lock
// first) by Sample and Shutdown. `lock_` is held across the sample, withdrawal and deletion
// calls (the source never calls back from them), never across the source's release, which
// waits for a running config callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/unordered_map.hpp>

#include "app/ctxteng/locks.h"
#include "platform/monitoring/event_source.h"

class PelgiAlarm {
  public:
    static constexpr uint16_t kPartnerChannelDown = 3;

    struct AlarmEventConfig {
        bool isDisabled = false;
        uint32_t thresholdValue = 0;
    };

    static PelgiAlarm& GetInstance();
    virtual ~PelgiAlarm();

    // Creates and starts the event source; a failure is logged and leaves the alarm without a
    // source (every raise and clear then fails).
    void Init();
    // Raises (SetAlarm) or clears (ResetAlarm) the entity's alarm of `eventId`. False, with an
    // error line, when there is no source, the event is unknown or disabled, or `entityId` is not
    // a UUID text.
    bool SetAlarm(uint16_t eventId, const std::string& entityId);
    bool ResetAlarm(uint16_t eventId, const std::string& entityId);
    // Withdraws the entity's raised alarm of `eventId` from the source; nothing when none is raised.
    void UpdateDeletedEntity(uint16_t eventId, const std::string& entityId, int count);
    // Withdraws every raised alarm, empties both tables and releases the source.
    void Shutdown();

    static std::string EventIdToString(uint16_t eventId);
    static void AddEventConfig(uint16_t eventId, bool isDisabled, uint32_t thresholdValue);
    // True also for an event the table does not know (with an error line).
    static bool IsEventDisabled(uint16_t eventId);
    // The event source's config callback: 0, or -1 when the records could not be taken.
    static int OnEventConfigChange(const zem::monitoring::EventTypeCfgSampleChg* changes, int count);

    // Whether the entity's alarm of `eventId` is raised, as far as this object knows.
    bool IsActive(uint16_t eventId, const std::string& entityId);

  private:
    PelgiAlarm();
    PelgiAlarm(const PelgiAlarm&) = delete;
    PelgiAlarm& operator=(const PelgiAlarm&) = delete;

    // The sample call shared by SetAlarm and ResetAlarm.
    bool Sample(uint16_t eventId, const std::string& entityId, bool active);

    std::atomic<zem::monitoring::EventSourceHandle> handle_{0};
    boost::unordered_map<uint16_t, boost::unordered_map<std::string, bool>> activeAlarms_;
    Locks::Mutex lock_;
};
