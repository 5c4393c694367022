// zem::zema::BatchRunnable and zem::zema::BatchTaskThread: a task thread that gathers the tasks
// arriving within a time window into one batch object and runs the batch once per window.
//
// A window opens when a task arrives. The thread then keeps waiting for further tasks, at most
// `waitThreshold` seconds at a time and `batchInterval` seconds in all; the window closes when
// the interval is used up or one wait brings nothing. Batchable tasks are handed to the batch
// (which takes what it needs; the task is deleted), others run at once on this thread.
//
// Threads: as TaskThread (queue from any thread); the batch object is touched only by the worker.
#pragma once

#include <cstdint>
#include <string>

#include "app/zema/common/task_thread.h"

namespace zem::zema {

class BatchRunnable : public Runnable {
  public:
    // Takes what it needs out of a batchable task; the task stays owned by the caller.
    virtual void AddTask(Runnable* task) = 0;
    // Empties the batch before a new window.
    virtual void Reset() = 0;
    // The number of entries held now.
    virtual int64_t PendingCount() = 0;
    // Shown a task that is not batchable before it runs.
    virtual void OfferNonBatchable(Runnable* /*task*/) {}
};

class BatchTaskThread : public TaskThread {
  public:
    // `batcher` is owned (deleted by the destructor; may be null only for a thread never started).
    BatchTaskThread(const std::string& name, int batchInterval, int waitThreshold, BatchRunnable* batcher);
    ~BatchTaskThread() override;

    void Run() override;

    // Waits up to `seconds` (0: until a task or a stop) for queued tasks unless some are queued
    // already; moves them into `out`. 1 with tasks, 0 with none, -1 once a stop was requested.
    int WaitForTasks(int seconds, TaskQueue& out);

    int BatchInterval() const { return batchInterval_; }
    int WaitThreshold() const { return waitThreshold_; }

  private:
    // Hands the gathered tasks to the batcher (batchable) or runs them (others) and deletes them.
    void FeedBatcher(TaskQueue& tasks, int elapsed);
    const int batchInterval_;
    const int waitThreshold_;
    BatchRunnable* batcher_;
};

}  // namespace zem::zema
