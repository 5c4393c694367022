// zem::Korvel::QueueManager: turns the event instances that the client libraries report into
// numbered event reports for the alarms collector. Every 5 s (and at once when the queue is half
// full) it takes up to 1000 queued instances, groups them by feature and DPU instance, event
// type and entity, and sends one report through its CollectorSender as a publication; a backlog
// whose oldest event has waited 5 s drains at once. After 12 ticks without a report it sends an
// empty report as a heartbeat. A report that could not be sent is kept and sent again, unchanged,
// before anything else.
//
// Time: the timer and the events' ages use the provider's timer factory (the manual clock in
// tests). Threads: Write on the RPC threads, the tick on the provider's threads, Start/Stop/Reset
// on the messaging and start-up threads; one mutex serialises them and is held while a report is
// sent (lock order: after the core's reset mutex, before the communicator's client-map lock and
// the node identity's mutex).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/alarms_provider_queue.h"
#include "app/alarmsprovider/callback_gate.h"
#include "app/alarmsprovider/collector_sender.h"
#include "app/alarmsprovider/node_identity.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/timer.h"
#include "proto/monitoring.pb.h"

namespace zem::Korvel {

class QueueManager {
  public:
    static constexpr uint64_t kMaxEventsPerReport = 1000;
    static constexpr int32_t kHeartbeatCredit = 12;
    static constexpr uint32_t kIntervalSeconds = 5;
    static constexpr double kFlushRatio = 0.5;

    // `owner`, `identity` and `provider` must outlive the manager.
    QueueManager(CollectorSender& owner, NodeIdentity& identity, AsioZemProvider& provider);
    ~QueueManager();
    QueueManager(const QueueManager&) = delete;
    QueueManager& operator=(const QueueManager&) = delete;

    // Arms the 5 s timer unless it runs already.
    void Start();
    // Cancels the timer.
    void Stop();
    // Empties the queue and restarts the sequence (the next report carries 1); an unsent report
    // and the heartbeat credit stay.
    void Reset();
    // Queues one record (any state). False when the queue is full (65536 records).
    bool Write(const ReportedEventPtr& record);

    // For tests and the CLI: the queue's size, the last sequence number, whether a report waits.
    uint64_t QueuedCount();
    uint32_t SequenceNumber();
    bool HasUnsentReport();

  private:
    void DispatchReadTasks();
    void BatchAndSend();
    bool PrepareReports(tarvex::zem::monitoring::CollectorMpMsg& message);
    void PrepareEmptyReport(tarvex::zem::monitoring::CollectorMpMsg& message);
    void FillIds(tarvex::zem::monitoring::MonitoringEventReportMsg& report);

    CollectorSender& owner_;
    NodeIdentity& identity_;
    const uint64_t maxEventsPerReport_ = kMaxEventsPerReport;
    tarvex::zem::monitoring::CollectorMpMsg unsentReport_;
    bool hasUnsentReport_ = false;
    int32_t heartbeatCredit_ = kHeartbeatCredit;
    const uint32_t interval_ = kIntervalSeconds;
    std::mutex mutex_;
    AsioZemProvider provider_;
    AlarmsProviderQueue queue_;
    uint32_t sequenceNumber_ = 0;
    bool started_ = false;
    boost::shared_ptr<Timer> timer_;
    const double flushRatio_ = kFlushRatio;
    CallbackGate gate_;
};

}  // namespace zem::Korvel
