// zem::Korvel::CollectorSyncMachine: the alarms provider's side of the collector's reset
// handshake and source sync, as a state machine with no I/O of its own. Its caller reports the
// collector's answers and the time; the machine decides and sends through its CollectorSyncPort.
//
// Reset: after Start the first request goes out one back-off delay later (625 ms, doubling up to
// 60 s, never reset) and is repeated until an answer with the pending correlation id and success
// true arrives; then the port restarts the event reports and source sync begins. Requests are
// only sent while both node uuid and endpoint id are known; the retries go on regardless.
// Source sync: at the reset's success every connected source id is sent in one request, then
// every 10 s the in-flight ids plus those added since go out under a new correlation id until a
// matching success answer empties the in-flight set.
//
// Time: every event takes `now` on one monotonic axis; the caller runs Run(now) at NextWakeup().
// Threads: any thread. Two internal locks: the reset mutex (outermost of the alarms provider:
// port calls made under it take the queue manager's mutex, the communicator's client-map lock
// and the source-sync mutex, in that order) and the source-sync mutex (before the node
// identity's). Port calls are made with the locks held; the port must not call back in.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/runtime/retry_policy.h"

namespace zem::Korvel {

class CollectorSyncPort {
  public:
    virtual ~CollectorSyncPort() = default;
    // The node uuid and endpoint id (either may be empty when unknown).
    virtual std::string NodeUuid() = 0;
    virtual std::string EndpointId() = 0;
    // Sends a reset request; true when the messaging client took it.
    virtual bool SendResetRequest(const std::string& nodeUuid, const std::string& endpointId,
                                  const std::string& correlationId) = 0;
    // Sends a source-sync request naming `sourceIds` (in order); true when taken.
    virtual bool SendSourceSyncRequest(const std::vector<std::string>& sourceIds,
                                       const std::string& correlationId) = 0;
    // The reset succeeded: restart the event reports.
    virtual void OnResetSucceeded() = 0;
    // Adds the source id of every connected client library.
    virtual void CollectSourceIds(std::set<std::string>& ids) = 0;
};

class CollectorSyncMachine {
  public:
    using Clock = std::chrono::nanoseconds;
    static constexpr Clock kSourceSyncPeriod = std::chrono::seconds(10);

    // `port` must outlive the machine. Nothing is sent before Start.
    explicit CollectorSyncMachine(CollectorSyncPort* port);
    CollectorSyncMachine(const CollectorSyncMachine&) = delete;
    CollectorSyncMachine& operator=(const CollectorSyncMachine&) = delete;

    // Arms the first reset request one back-off delay after `now`. A second Start does nothing.
    void Start(Clock now);
    // Drops both deadlines; afterwards nothing is sent until Start.
    void Stop();
    // Runs what is due at `now`: a reset request (re-armed with the next delay) and a source
    // sync (every 10 s once reset). Returns how many deadlines fired.
    int Run(Clock now);
    std::optional<Clock> NextWakeup() const;

    // The collector's reset answer. True when this answer completed the reset.
    bool OnResetResponse(const std::string& correlationId, bool success, Clock now);
    // The collector's source-sync answer; a matching success empties the in-flight ids.
    void OnSourceSyncResponse(const std::string& correlationId, bool success);
    // Queues a source id for the next source-sync request.
    void AddSource(const std::string& sourceId);

    bool resetDone() const;
    std::string pendingResetId() const;
    std::string pendingSourceSyncId() const;
    std::set<std::string> inFlightSources() const;
    std::set<std::string> newSources() const;
    // The delay the next reset retry was armed with, for logs and tests.
    Clock lastResetDelay() const;

  private:
    void SendResetLocked(Clock now);
    void ArmResetLocked(Clock now);
    void StartSourceSyncLocked(Clock now);
    void SendSourceSyncLocked();

    CollectorSyncPort* port_;

    mutable std::mutex resetMutex_;
    bool started_ = false;
    bool resetDone_ = false;
    RetryPolicy resetPolicy_;
    std::string pendingResetId_;
    std::optional<Clock> resetDue_;
    Clock lastResetDelay_{0};

    mutable std::mutex sourceSyncMutex_;
    std::set<std::string> newSourceIds_;
    std::set<std::string> inFlightSourceIds_;
    std::string pendingSourceSyncId_;
    std::optional<Clock> sourceSyncDue_;
};

}  // namespace zem::Korvel
