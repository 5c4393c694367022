// zem::Korvel::ReportedEvent, one event instance as a client library reported it, and
// zem::Korvel::AlarmsProviderQueue, the bounded first-in first-out queue of those records that
// the collector queue manager has not yet put into a report. The queue has no lock: its one
// owner, the QueueManager, calls it only under its own mutex. Records are shared, so a record
// handed out stays valid after Reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace zem::Korvel {

struct ReportedEvent {
    std::string sourceId;
    std::string ulvoioId;  // empty when the report carried none
    std::string entityId;  // uuid text
    uint32_t featureId = 0;
    uint32_t eventTypeId = 0;
    bool status = false;
    std::string context;
    // Set by the queue manager when the record is queued, on its timer factory's clock.
    std::chrono::nanoseconds enqueueTime{0};
};

using ReportedEventPtr = std::shared_ptr<ReportedEvent>;

class AlarmsProviderQueue {
  public:
    static constexpr uint64_t kCapacity = 65536;

    AlarmsProviderQueue();
    ~AlarmsProviderQueue();
    AlarmsProviderQueue(const AlarmsProviderQueue&) = delete;
    AlarmsProviderQueue& operator=(const AlarmsProviderQueue&) = delete;

    // Appends the record; a full queue drops it (logged). Callers test IsFull first.
    void Push(const ReportedEventPtr& record);
    // The oldest record, removed; empty when the queue is empty.
    std::optional<ReportedEventPtr> Pop();
    // The oldest record, left queued; empty when the queue is empty.
    std::optional<ReportedEventPtr> Peek() const;
    // Drops every record.
    void Reset();
    uint64_t Size() const { return events_.size(); }
    bool IsFull() const { return events_.size() >= capacity_; }
    uint64_t Capacity() const { return capacity_; }

  private:
    const uint64_t capacity_;
    std::deque<ReportedEventPtr> events_;
};

}  // namespace zem::Korvel
