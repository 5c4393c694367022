#include "framework/workgroup/work_group.h"

#include <cxxabi.h>

#include <chrono>
#include <exception>

#include "framework/logger.h"
#include "framework/metrics/latency_stopwatch.h"

namespace zem {

namespace {
uint64_t SteadyNowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
}  // namespace

WorkGroup::WorkGroup(const std::string& name, metrics::MetricRegistry& registry, int maxQueueLength)
    : name_(name),
      maxQueueLength_(maxQueueLength),
      queueLength_(registry, kQueueLength),
      enqueueFreq_(registry, kEnqueueFreq),
      dequeueFreq_(registry, kDequeueFreq),
      queuedTime_(registry, kQueuedTime),
      processingTime_(registry, kProcessingTime),
      idleCount_(registry, kIdleCount) {}

WorkGroup::~WorkGroup() {
    Stop();
    // Destroyed outside the mutex: an item's object may post from its destructor.
    std::deque<std::shared_ptr<WorkItem>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(queue_);
    }
}

void WorkGroup::Start(int threadCount) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threadCount_ = threadCount;
        running_ = true;
    }
    for (int i = 0; i < threadCount; ++i) threads_.create_thread([this] { WorkerLoop(); });
}

bool WorkGroup::IsFullLocked() const {
    if (maxQueueLength_ == -1) return false;
    return queue_.size() >= static_cast<size_t>(maxQueueLength_ < 0 ? 0 : maxQueueLength_);
}

bool WorkGroup::IsFull() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return IsFullLocked();
}

bool WorkGroup::Post(const std::shared_ptr<WorkItem>& item) {
    if (!item) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsFullLocked()) return false;
    item->SetEnqueueTime(SteadyNowNs());
    queue_.push_back(item);
    ++*queueLength_;
    ++*enqueueFreq_;
    if (idleWorkers_.load(std::memory_order_relaxed) != 0) wake_.notify_one();
    return true;
}

void WorkGroup::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        wake_.notify_all();
    }
    if (threads_.is_this_thread_in()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00102").c_str())
            .put("WorkGroup %s: Stop called from one of its own workers; not waiting for the workers",
                 name_.c_str());
        return;
    }
    threads_.join_all();
}

size_t WorkGroup::GetQueueLength() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

bool WorkGroup::IsRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

void WorkGroup::WorkerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            std::shared_ptr<WorkItem> item = queue_.front();
            uint64_t now = SteadyNowNs();
            queue_.pop_front();
            *queueLength_ -= 1;
            ++*dequeueFreq_;
            uint64_t enqueued = item->GetEnqueueTime();
            queuedTime_->add_sample(now > enqueued ? (now - enqueued) / 1000 : 0);
            lock.unlock();
            RunItem(*item);
            // Dropped before the mutex is taken again: the item's destructor may
            // release an object whose own destructor posts to this group.
            item.reset();
            lock.lock();
            continue;
        }
        if (!running_) break;
        idleWorkers_.fetch_add(1);
        ++*idleCount_;
        wake_.wait(lock);
        idleWorkers_.fetch_sub(1);
        *idleCount_ -= 1;
    }
}

void WorkGroup::RunItem(WorkItem& item) {
    metrics::LatencyStopwatch watch(processingTime_);
    try {
        item.Run();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00101").c_str())
            .put("WorkGroup %s: work item ended with an exception: %s", name_.c_str(), e.what());
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, "framework")
            .tag(zem::Logger::ErrorCodeTag("OPS00101").c_str())
            .put("WorkGroup %s: work item ended with an unknown exception", name_.c_str());
    }
}

}  // namespace zem
