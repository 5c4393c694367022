// The alarm manager of one monitoring feature: it samples per-entity measurements of the
// feature's event types on its own thread, judges each entity's window of samples against the
// event type's threshold and reports raise or clear to the monitoring library as event-instance
// samples. Other parts post a raise or clear directly (`PostAlarm`), track entities, reset every
// alarm of the feature and change an event type's threshold or disabled flag at run time (the
// library's config callback, the "set/alarm" command). `AlarmMgrRegistry` maps feature ids to
// managers, process-wide. The one manager of this system is the IDS host alarm manager (feature
// 33, "IdpsHostAlarm", the table of `GetEventCfgMap`, alarm_idps.h).
//
// Threads: the alarm thread runs the sampling passes, one at a time (`passLock_`); `Stop` asks the
// host commands of a pass under way to end (`SamplingStopRequested`) before it joins the thread. `stateLock_`
// (recursive) guards the states and the event source; it is held only to read or change them and
// around the library calls, never while a sampler or a context builder runs, so `PostAlarm` (the
// Kafka producer's delivery callback) never waits for a host command. The stop flag has its own
// mutex, never held with `stateLock_`. The registry mutex comes before `stateLock_`: nothing
// takes the registry mutex while holding `stateLock_`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/monitoring/event_source.h"

namespace Ctxt::Alarm {

// The host entity: every event type of a table tracks it.
inline constexpr const char* kNilEntity = "00000000-0000-0000-0000-000000000000";
// The feature id of the IDS host alarms.
inline constexpr uint16_t kIdsFeatureId = 33;

struct AlarmEventCfg {
    uint16_t eventTypeId = 0;
    uint64_t samplesPerWindow = 1;
    uint32_t sensitivity = 100;  // percent of a window's samples at or above the threshold
    uint32_t threshold = 0;
    uint32_t windowSecs = 60;
    // Seconds to the next pass of this event type, given the pass counter; may be empty.
    std::function<int(uint32_t passCounter)> sampleInterval;
    bool isDisabled = false;
    // One sample of an entity; stored only when the flag is true afterwards. May be empty.
    std::function<uint32_t(const std::string& entity, bool& record)> sampler;
    // The context text sent with a judged sample. May be empty.
    std::function<std::string(const std::string& entity, uint32_t value, uint32_t threshold)> contextBuilder;
    uint32_t passModulus = 1;
};

using AlarmCfgTable = std::unordered_map<uint16_t, AlarmEventCfg>;

struct AlarmEventState {
    AlarmEventCfg cfg;  // the live copy
    uint32_t passCounter = 0;
    std::unordered_map<std::string, std::vector<uint32_t>> entities;
    int64_t nextSampleTime = 0;  // system clock, nanoseconds
};

class IAlarmMgr {
  public:
    virtual ~IAlarmMgr() = default;
    virtual uint16_t GetFeatureId() const = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void ResetAlarms() = 0;
    virtual void AddEntity(const std::string& entity, uint16_t eventType) = 0;
    virtual void RemoveEntity(const std::string& entity, uint16_t eventType) = 0;
    virtual void PostAlarm(const std::string& entity, uint32_t eventType, const std::string& context,
                           bool raise) = 0;
    virtual void UpdateEventConfig(uint16_t eventType, uint8_t disabled, uint32_t threshold) = 0;
};

// What a template instance shares; the feature id is the only difference between instances.
class AlarmMgrBase : public IAlarmMgr {
  public:
    ~AlarmMgrBase() override;
    AlarmMgrBase(const AlarmMgrBase&) = delete;
    AlarmMgrBase& operator=(const AlarmMgrBase&) = delete;

    uint16_t GetFeatureId() const override { return featureId_; }
    void Start() override;
    void Stop() override;
    void ResetAlarms() override;
    void AddEntity(const std::string& entity, uint16_t eventType) override;
    void RemoveEntity(const std::string& entity, uint16_t eventType) override;
    void PostAlarm(const std::string& entity, uint32_t eventType, const std::string& context,
                   bool raise) override;
    void UpdateEventConfig(uint16_t eventType, uint8_t disabled, uint32_t threshold) override;

    // One sampling pass now, as the alarm thread runs it; returns the earliest next sample time
    // of the enabled event types (or `wake` when it is earlier). Tests call it directly.
    std::chrono::system_clock::time_point RunSamplingPass(std::chrono::system_clock::time_point wake);
    // Whether the table has the event type (the command line refuses the others).
    bool HasEventType(uint16_t eventType) const;
    // A copy of an event type's live state (tests); false when it has none.
    bool StateOf(uint16_t eventType, AlarmEventState* out) const;
    bool HasThread() const;
    bool HasEventSource() const;

  protected:
    AlarmMgrBase(uint16_t featureId, std::string name, AlarmCfgTable table);

  private:
    void ThreadMain();

    const uint16_t featureId_;
    const std::string name_;
    const AlarmCfgTable cfgTable_;
    bool stopFlag_ = false;
    std::atomic<bool> stopping_{false};  // stopFlag_ for the samplers, read without stopLock_
    std::condition_variable stopCv_;
    std::mutex stopLock_;
    mutable std::recursive_mutex stateLock_;
    std::mutex passLock_;            // one sampling pass at a time
    mutable std::mutex threadLock_;  // Start and Stop against each other
    std::shared_ptr<std::thread> thread_;
    std::unordered_map<uint16_t, AlarmEventState> states_;
    zem::monitoring::EventSourceHandle eventSource_ = 0;
};

template <uint16_t FeatureId>
class AlarmMgr : public AlarmMgrBase {
  public:
    AlarmMgr(std::string name, AlarmCfgTable table)
        : AlarmMgrBase(FeatureId, std::move(name), std::move(table)) {}
    // The monitoring library's config callback: the changes go to the IDS host alarm manager.
    static int OnEventConfigChange(const zem::monitoring::EventTypeCfgSampleChg* changes, int count);
};

class AlarmMgrRegistry {
  public:
    // Stores the manager under the id; a previous one is released without being stopped.
    static void Add(uint16_t featureId, std::shared_ptr<IAlarmMgr> mgr);
    // Stops and drops the manager of the id, when there is one.
    static void Remove(uint16_t featureId);
    static std::shared_ptr<IAlarmMgr> GetAlarmMgr(uint16_t featureId);
    static void AddEntity(uint16_t featureId, const std::string& entity, uint16_t eventType);
    static void PostAlarm(uint16_t featureId, const std::string& entity, uint32_t eventType,
                          const std::string& context, bool raise);
};

// Whether the stop of the manager whose sampling pass runs on the calling thread has been asked
// for; false outside a pass. The samplers hand it to the host commands they run, so that a stop
// ends a command under way instead of waiting for it.
bool SamplingStopRequested();

// The config callback's body (every instance's `OnEventConfigChange`).
int ApplyEventConfigChanges(const zem::monitoring::EventTypeCfgSampleChg* changes, int count);

template <uint16_t FeatureId>
int AlarmMgr<FeatureId>::OnEventConfigChange(const zem::monitoring::EventTypeCfgSampleChg* changes,
                                             int count) {
    return ApplyEventConfigChanges(changes, count);
}

// Clears every alarm of the IDS host alarm manager (feature 33), when there is one.
void ResetAllAlarms();

// The 16 bytes of a UUID text; throws std::invalid_argument for a text that is no UUID.
zem::monitoring::EntityUuid EntityFromText(const std::string& text);

}  // namespace Ctxt::Alarm
