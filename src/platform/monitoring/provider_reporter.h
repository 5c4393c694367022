// The monitoring library's way to the alarms provider: every instance a source samples (and
// every entity it withdraws, as cleared) goes to the provider's MonitoringProviderService
// (ProcessEventReport) in the source's name, the feature's id and the event type's id, as the
// platform's library reports them. Off until an endpoint is set (EventSourceControl, or the
// environment variable ZEM_MONITORING_PROVIDER as the first source is created).
//
// One thread ("MonitoringRpt") makes the stub and sends, in order, batches of at most 1000
// instances; a batch the provider refused or did not answer goes back to the front and is sent
// again after a pause (1 s, doubling to 30 s), on a new stub. At most 10,000 instances wait; the
// oldest go first (logged). Any thread may call; nothing here blocks a caller on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/monitoring/event_source.h"

namespace zem::monitoring {

struct ReportedInstance {
    uint32_t featureId = 0;
    std::string source;
    uint16_t eventId = 0;
    EntityUuid entity{};
    bool active = false;
    std::string context;
};

class ProviderReporter {
  public:
    static ProviderReporter& Get();

    // Starts reporting to `endpoint` ("tcp://host:port", "unix:///path"); empty stops (what
    // waits is dropped) and joins the thread.
    void SetEndpoint(const std::string& endpoint);
    std::string Endpoint();
    // Queued for the thread; dropped while reporting is off.
    void Report(ReportedInstance instance);
    // True once nothing waits and nothing is in flight (false after `limit`).
    bool WaitIdle(std::chrono::milliseconds limit);
    // Instances the provider accepted; instances dropped for room.
    uint64_t Accepted();
    uint64_t Dropped();

    static constexpr size_t kMaxBatch = 1000;
    static constexpr size_t kMaxWaiting = 10000;

  private:
    ProviderReporter() = default;
    struct State;
    State* state_ = nullptr;
};

// The environment variable naming the provider's endpoint.
inline constexpr const char* kMonitoringProviderEnv = "ZEM_MONITORING_PROVIDER";

}  // namespace zem::monitoring
