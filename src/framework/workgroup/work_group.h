// A named pool of worker threads with one FIFO queue of work items.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "framework/metrics/latency_counter.h"
#include "framework/metrics/metric.h"
#include "framework/metrics/unit_counter.h"
#include "framework/refcounted.h"
#include "framework/workgroup/work_item.h"
#include "platform/metrics/frequency_counter.h"
#include "platform/metrics/metric_registry.h"

namespace zem {

// Runs posted work items on its threads, started in FIFO order; items run in
// parallel up to the thread count. Six queue metrics live in the given
// registry under fixed names, so groups on one registry share them. Post may
// be called from any thread (also from a worker); Stop and the destructor must
// not be called from one of the group's own workers. The registry must outlive
// the group.
class WorkGroup : public RefCounted<WorkGroup, IRefCountable> {
  public:
    static constexpr const char* kQueueLength = "work_group/queue/length";
    static constexpr const char* kEnqueueFreq = "work_group/queue/enqueue_freq";
    static constexpr const char* kDequeueFreq = "work_group/queue/dequeue_freq";
    static constexpr const char* kQueuedTime = "work_group/item/queued_time";
    static constexpr const char* kProcessingTime = "work_group/item/processing_time";
    static constexpr const char* kIdleCount = "work_group/thread/idle_count";

    // An empty, stopped group; maxQueueLength -1 means unbounded. Throws
    // std::runtime_error when one of the metric names holds another type.
    WorkGroup(const std::string& name, metrics::MetricRegistry& registry, int maxQueueLength = -1);
    // Stops the group; items still queued are destroyed without being run.
    ~WorkGroup() override;

    // Sets the group running and starts threadCount workers. A thread that
    // cannot be created throws boost::thread_resource_error; the workers created
    // before keep running. Call once.
    void Start(int threadCount);

    // Queues the item and wakes one idle worker. False, with nothing changed,
    // when the queue is full or the item is null. Does not look at whether the
    // group runs: an item posted after the workers have ended is never run.
    bool Post(const std::shared_ptr<WorkItem>& item);

    // True when the queue is bounded and holds at least its maximum.
    bool IsFull() const;

    // Clears running, wakes every idle worker and waits until every worker has
    // ended; the workers first run everything still queued. Called from one of
    // the group's own workers, it logs an error and returns without waiting.
    void Stop();

    const std::string& GetName() const { return name_; }
    int GetThreadCount() const { return threadCount_; }
    int GetMaxQueueLength() const { return maxQueueLength_; }
    size_t GetQueueLength() const;
    bool IsRunning() const;

  private:
    void WorkerLoop();
    void RunItem(WorkItem& item);
    bool IsFullLocked() const;

    const std::string name_;
    int threadCount_ = 0;
    const int maxQueueLength_;
    bool running_ = false;
    std::atomic<int> idleWorkers_{0};
    std::deque<std::shared_ptr<WorkItem>> queue_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    boost::thread_group threads_;

    metrics::Metric<metrics::UnitCounter> queueLength_;
    metrics::Metric<metrics::FrequencyCounter> enqueueFreq_;
    metrics::Metric<metrics::FrequencyCounter> dequeueFreq_;
    metrics::Metric<metrics::LatencyCounter> queuedTime_;
    metrics::Metric<metrics::LatencyCounter> processingTime_;
    metrics::Metric<metrics::UnitCounter> idleCount_;
};

}  // namespace zem
