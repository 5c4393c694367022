// zem::zema::TaskThread: a named worker thread that runs a FIFO of tasks, plus at most one
// delayed low-priority task, one at a time. Whoever queues a task hands it over: the thread
// runs it once and deletes it, or deletes it unrun when a stop has been requested. Regular tasks
// always go first; the low-priority task runs only when the queue is found empty at a moment
// when it is due, and the newest one replaces an older one.
//
// Threads: AddTask, AddLowPriorityTask, Stop and DiscardAllTasks may be called from any thread,
// also from a task running on this thread; each takes the object's Lock for its body. Tasks run
// on the worker without the lock. An exception that escapes a task is logged and the loop goes
// on; only a cancellation's unwinding ends the worker. Lock order: the object's lock is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "app/zema/common/thread.h"

namespace zem::zema {

// The tasks a thread holds, first to run first. Taking all of them is a constant-time swap.
using TaskQueue = std::deque<Runnable*>;

// Moves every task of `from` to the end of `to`.
void MoveAllTasks(TaskQueue& from, TaskQueue& to);

class TaskThread : public Thread {
  public:
    // A joinable thread without a target (it runs this object's Run), default stack.
    explicit TaskThread(const std::string& name);
    // Deletes what is still queued (a thread that never ran keeps what was queued to it).
    ~TaskThread() override;

    // Queues `task` and wakes the worker; deletes it instead when a stop was requested. A null
    // task is refused ("errorCode:VEK41003"). `log` false suppresses this call's lines.
    void AddTask(Runnable* task, bool log = true);
    // Makes `task` the low-priority task, due `delaySeconds` from now (zero or negative: at
    // once). An older one is deleted unrun. False, with the task deleted, when a stop was
    // requested; false for a null task.
    bool AddLowPriorityTask(Runnable* task, int delaySeconds);
    // Graceful stop request: the running task completes, the loop ends at its next check and
    // deletes what is left. Never cancels the thread.
    void Stop() override;
    // Deletes every queued task and the low-priority task.
    void DiscardAllTasks();
    // The worker loop, entered through Start.
    void Run() override;

    const std::string& Name() const { return name_; }
    bool IsStopping() const { return stopping_.load() != 0; }
    // Readable once Stop was called, for good, so that a pause of a task can end at its thread's
    // stop; -1 when it could not be made (the pause then ends at the shutdown only).
    int StopFd() const { return stopFd_; }
    // The task thread whose worker is the calling thread (a task asks it whether its thread is
    // stopping); null on any other thread.
    static const TaskThread* Current();

  protected:
    // Runs one task on the worker, logging what escapes it ("errorCode:VEK41004").
    void RunGuarded(Runnable* task, bool lowPriority);

    // 0 while running, 1 once Stop was called; never reset. Read between tasks without the lock.
    std::atomic<unsigned int> stopping_{0};
    TaskQueue queue_;
    const std::string name_;
    Runnable* lowPriorityTask_ = nullptr;
    // Wall-clock seconds since the epoch at which the low-priority task is due.
    int64_t lowPriorityDue_ = 0;

  private:
    int stopFd_ = -1;
    // The loop of Run; leaves with the lock released and `local` holding the tasks it took but
    // did not run.
    void Loop(TaskQueue& local);
};

}  // namespace zem::zema
