// zem::Korvel::StatusQueueManager: forwards the status source's reports to the alarms collector.
// Ordinary reports wait in a queue of at most 1024; every 10 s up to 32 of them are merged into
// one numbered status report and published through the CollectorSender. A status-source
// heartbeat (kind not 0) goes out at once. Reports and heartbeats share one sequence: a failed
// send gives its number back and, for reports, puts the merged reports back in front.
//
// Threads: Write on the provider service's thread, the tick on the provider's timer threads,
// Start/Stop/Reset on the RPC and messaging threads; one mutex serialises them and is held
// while sending (it is taken before the node identity's mutex).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/callback_gate.h"
#include "app/alarmsprovider/collector_sender.h"
#include "app/alarmsprovider/node_identity.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/timer.h"
#include "proto/monitoring.pb.h"

namespace zem::Korvel {

class StatusQueueManager {
  public:
    static constexpr uint32_t kCapacity = 1024;
    static constexpr uint32_t kBatchSize = 32;
    static constexpr int64_t kPeriodNs = 10000000000LL;

    StatusQueueManager(CollectorSender& owner, NodeIdentity& identity, AsioZemProvider& provider);
    ~StatusQueueManager();
    StatusQueueManager(const StatusQueueManager&) = delete;
    StatusQueueManager& operator=(const StatusQueueManager&) = delete;

    void Start();
    void Stop();
    // Drops the queued reports; `withSequence` also restarts the numbering.
    void Reset(bool withSequence);
    // Queues a copy of an ordinary report, or sends a heartbeat at once (true whatever the send
    // gave). False when 1024 reports wait: the caller then asks for a status full sync.
    bool Write(const tarvex::zem::monitoring::MonitoringStatusReportMsg& report);

    size_t QueuedCount();
    uint32_t SequenceNumber();
    bool IsStarted();

  private:
    void SendReport();
    void SendHeartbeat(const tarvex::zem::monitoring::MonitoringStatusReportMsg& report);
    void FillIds(tarvex::zem::monitoring::MonitoringStatusReportMsg& report);

    std::deque<std::shared_ptr<tarvex::zem::monitoring::MonitoringStatusReportMsg>> reports_;
    std::mutex mutex_;
    boost::shared_ptr<Timer> timer_;
    bool started_ = false;
    uint32_t sequenceNumber_ = 0;
    const uint32_t capacity_ = kCapacity;
    const uint32_t batchSize_ = kBatchSize;
    AsioZemProvider provider_;
    CollectorSender& owner_;
    NodeIdentity& identity_;
    CallbackGate gate_;
};

}  // namespace zem::Korvel
