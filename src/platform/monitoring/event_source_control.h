// The control side of the monitoring stand-in, for tests and the simulated host: the event-type
// configuration per feature, polls, and what the sources reported. `Command` speaks the lines of
// the control socket (served when ZEM_MONITORING_CONTROL names a path as the first source is
// created; hostsim's zem-monitor-ctl is its client):
//   list                                      one line per source: "<handle> <name> feature=<id> started=0|1"
//   configure <feature> <event> <disabled 0|1> <threshold>
//   poll <source name>
//   instances                                 one line per active instance: "<source> <event> <entity>
//   <context>"
//   provider                                  "endpoint=<endpoint or -> accepted=<n> dropped=<n>": the
//                                             reports to the alarms provider (provider_reporter.h)
// Answers end with a line ".", errors are one line "err <reason>". Any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/monitoring/event_source.h"

namespace zem::monitoring {

struct SourceInfo {
    EventSourceHandle handle = 0;
    std::string name;
    uint32_t featureId = 0;
    bool started = false;
};

// One alarm instance as the last sample left it.
struct AlarmInstance {
    std::string source;
    uint16_t eventId = 0;
    std::string entity;  // the UUID text
    bool active = false;
    std::string context;
};

struct DeletedEntity {
    std::string source;
    uint16_t eventId = 0;
    std::string entity;
    uint32_t batch = 0;  // how many entities the call carried
};

class EventSourceControl {
  public:
    // Sets one event type of a feature and tells every started source of that feature.
    static void Configure(uint32_t featureId, uint16_t eventId, bool disabled, uint32_t threshold);
    // Asks the named source for its state (its poll callback); false when no such source polls.
    static bool Poll(const std::string& sourceName);
    static std::vector<SourceInfo> Sources();
    // Every instance sampled and not withdrawn, raised or cleared.
    static std::vector<AlarmInstance> Instances();
    // Only the raised ones.
    static std::vector<AlarmInstance> ActiveInstances();
    static std::vector<DeletedEntity> Deleted();
    // Samples reported so far (raises and clears).
    static uint64_t SampleCount();
    // The next source creation fails (returns 0).
    static void FailNextCreate();
    // Waits until the library thread has nothing left to deliver; false after `limit`.
    static bool WaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next callback of the named source, once the library thread has begun it, waits (at most
    // 10 s) until a Destroy of that source waits for it: the window of a take-down that meets a
    // callback in flight. Reset forgets a hold not yet taken.
    static void HoldNextCallback(const std::string& sourceName);
    // Whether a held callback is waiting now.
    static bool CallbackHeld();
    // Back to the built-in event types; forgets instances, deletions and counters (sources stay).
    static void Reset();
    // Where the instances are reported (the alarms provider's server); empty: nowhere.
    static void SetProviderEndpoint(const std::string& endpoint);
    // Waits until every instance sampled so far went to the provider or back to wait after a
    // failure; false after `limit`.
    static bool WaitReported(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Instances the provider accepted.
    static uint64_t ReportedCount();
    static std::string Command(const std::string& line);
};

// The environment variable naming the control socket's path.
inline constexpr const char* kMonitoringControlEnv = "ZEM_MONITORING_CONTROL";

}  // namespace zem::monitoring
