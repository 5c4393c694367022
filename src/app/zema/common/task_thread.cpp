/*
 * Runs queued tasks one at a time on a worker thread, in the order they were added, and keeps one
 * slot for a delayed task that gets its turn only when the regular queue is empty. AddTask and
 * AddLowPriorityTask hand work in under the thread's lock. Loop moves the whole queue to a private
 * list and runs it with the lock released, so a running task can queue more work. Stop only raises
 * a flag and wakes the worker; Run then deletes whatever was left unrun.
 */
#include "app/zema/common/task_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <optional>

#include "app/zema/common/guarded_call.h"
#include "app/zema/common/thread_log_context.h"
#include "framework/logger.h"

namespace zem::zema {

namespace {

constexpr const char* kComp = "zema";

void DeleteAll(TaskQueue& tasks) {
    for (Runnable* task : tasks) delete task;
    tasks.clear();
}

}  // namespace

// Keeps the order: tasks from `from` go behind those already in `to`, and `from` ends up empty.
// When `to` is empty a swap does this without copying elements, which keeps the time under the
// lock short.
void MoveAllTasks(TaskQueue& from, TaskQueue& to) {
    if (to.empty()) {
        to.swap(from);
        return;
    }
    to.insert(to.end(), from.begin(), from.end());
    from.clear();
}

// If eventfd fails, stopFd_ is -1 and the later uses skip it; stopping then relies on the flag and
// the signal alone.
TaskThread::TaskThread(const std::string& name)
    : Thread(true, nullptr, 0), name_(name), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TaskThread::~TaskThread() {
    if (stopFd_ != -1) close(stopFd_);
    DeleteAll(queue_);
    delete lowPriorityTask_;
    lowPriorityTask_ = nullptr;
}

// Takes ownership whether or not the task is accepted, so the caller must not touch it afterwards:
// it may already have been run and deleted, or refused and deleted.
void TaskThread::AddTask(Runnable* task, bool log) {
    if (task == nullptr) {
        if (log) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag(Logger::ErrorCodeTag("41003").c_str())
                .put("TaskThread [%s:%p] got null task", name_.c_str(), static_cast<void*>(this));
        }
        return;
    }
    bool refused = false;
    {
        ScopedLock lock(*this);
        // The flag is tested under the same lock that guards the push. Run sets or sees the flag
        // before its final DiscardAllTasks, so a task is either queued in time to be discarded
        // there or refused here.
        if (stopping_.load() != 1) {
            queue_.push_back(task);
            MarkSignalled();
            if (log) {
                ZEM_LOG(LOG_LEVEL_INFO, kComp)
                    .put("TaskThread [%s:%p] got task [%p], queue length:[%lu]", name_.c_str(),
                         static_cast<void*>(this), static_cast<void*>(task),
                         static_cast<unsigned long>(queue_.size()));
            }
        } else {
            refused = true;
            if (log) {
                ZEM_LOG(LOG_LEVEL_WARNING, kComp)
                    .put("TaskThread [%s:%p] ignored task [%p] because zema stopped", name_.c_str(),
                         static_cast<void*>(this), static_cast<void*>(task));
            }
        }
    }
    // Deleted outside the lock: a task's destructor may queue work on this thread.
    if (refused) {
        delete task;
    } else {
        Wake();
    }
}

// Returns false for a null task or a stopping thread; in the latter case the task is deleted.
// There is a single slot, so a newer task replaces a waiting one, which is deleted without being
// run.
bool TaskThread::AddLowPriorityTask(Runnable* task, int delaySeconds) {
    if (task == nullptr) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag(Logger::ErrorCodeTag("41003").c_str())
            .put("TaskThread [%s:%p] got null task", name_.c_str(), static_cast<void*>(this));
        return false;
    }
    Runnable* dropped = nullptr;
    bool accepted = true;
    {
        ScopedLock lock(*this);
        if (stopping_.load() == 1) {
            ZEM_LOG(LOG_LEVEL_WARNING, kComp)
                .put("TaskThread [%s:%p] ignored low-priority task [%p] because zema stopped", name_.c_str(),
                     static_cast<void*>(this), static_cast<void*>(task));
            dropped = task;
            accepted = false;
        } else {
            if (lowPriorityTask_ != nullptr) {
                ZEM_LOG(LOG_LEVEL_WARNING, kComp)
                    .put("TaskThread [%s:%p] new low-priority task [%p] replaces old [%p]", name_.c_str(),
                         static_cast<void*>(this), static_cast<void*>(task),
                         static_cast<void*>(lowPriorityTask_));
                dropped = lowPriorityTask_;
            }
            lowPriorityTask_ = task;
            // The due time is in wall-clock seconds: a delay of 30 given at 1000 makes the task
            // due at 1030.
            lowPriorityDue_ = static_cast<int64_t>(time(nullptr)) + delaySeconds;
            // An idle worker may be waiting with no due time or with the replaced task's, so it
            // must wake and work out its wait again. With regular tasks queued it will come back
            // to the slot after them anyway.
            if (queue_.empty()) Signal();
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put(
                    "TaskThread [%s:%p] scheduled low-priority task [%p] to run in %d seconds, "
                    "regular-task-queue length:[%lu]",
                    name_.c_str(), static_cast<void*>(this), static_cast<void*>(task), delaySeconds,
                    static_cast<unsigned long>(queue_.size()));
        }
    }
    // Null when the slot was free, and then this does nothing. It stays outside the lock for the
    // same reason as in AddTask.
    delete dropped;
    return accepted;
}

// Does not wait for the worker: a task that is already running finishes first, and the rest are
// deleted later by Run.
void TaskThread::Stop() {
    ScopedLock lock(*this);
    // Set under the lock so that the worker cannot test the flag, miss the change and then go to
    // sleep after the signal has passed.
    stopping_.store(1);
    if (stopFd_ != -1) {
        const uint64_t one = 1;
        // Makes the descriptor readable, so a poll on it returns. The result can be ignored: if
        // the counter were full the write would fail without blocking, and the descriptor would be
        // readable already.
        [[maybe_unused]] const ssize_t n = write(stopFd_, &one, sizeof(one));
    }
    Signal();
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("TaskThread [%s:%p] is requested to stop", name_.c_str(), static_cast<void*>(this));
}

// Only the pointers are moved under the lock; the tasks are deleted after it is released, since
// their destructors may call AddTask.
void TaskThread::DiscardAllTasks() {
    TaskQueue tasks;
    Runnable* lowPriority = nullptr;
    {
        ScopedLock lock(*this);
        MoveAllTasks(queue_, tasks);
        lowPriority = lowPriorityTask_;
        lowPriorityTask_ = nullptr;
    }
    DeleteAll(tasks);
    delete lowPriority;
}

// An exception costs only the task that threw it: it is logged and the worker goes on. The task is
// not deleted here; Loop does that after both outcomes.
void TaskThread::RunGuarded(Runnable* task, bool lowPriority) {
    std::optional<std::string> thrown = CallGuarded([task] { task->Run(); });
    if (!thrown) return;
    const char* format = lowPriority ? "TaskThread [%s:%p] : low-priority task [%p] threw exception [%s]"
                                     : "TaskThread [%s:%p] : task [%p] threw exception [%s]";
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag(Logger::ErrorCodeTag("41004").c_str())
        .put(format, name_.c_str(), static_cast<void*>(this), static_cast<void*>(task), thrown->c_str());
}

// `local` belongs to Run, so tasks already taken from the queue can still be deleted there when a
// stop or an exception ends this loop early.
void TaskThread::Loop(TaskQueue& local) {
    Lock();
    for (;;) {
        // The conditions are tested again after each wait, because waking up does not by itself
        // mean that there is work.
        while (queue_.empty() && stopping_.load() == 0) {
            if (lowPriorityTask_ == nullptr) {
                Wait(0);
                continue;
            }
            const int64_t now = static_cast<int64_t>(time(nullptr));
            // Reached only with an empty queue, so regular tasks go ahead of an overdue one. If it
            // is due at 1030 and a batch runs from 1027 to 1040, it starts at 1040, provided no
            // regular task has arrived by then.
            if (lowPriorityDue_ <= now) break;
            const int64_t left = lowPriorityDue_ - now;
            // Here `left` is at least 1, so this never passes the 0 used above when there is no
            // due time. A wait cut to INT_MAX simply goes round the loop again.
            Wait(static_cast<int>(left > INT_MAX ? INT_MAX : left));
        }
        if (stopping_.load() == 1) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("TaskThread [%s:%p] terminating, discarding remaining [%lu] task", name_.c_str(),
                     static_cast<void*>(this),
                     static_cast<unsigned long>(queue_.size() + (lowPriorityTask_ != nullptr ? 1 : 0)));
            break;
        }
        Runnable* lowPriority = nullptr;
        // With no stop and an empty queue, the wait loop can only have ended because the
        // low-priority task is due, so the slot is not null.
        if (queue_.empty()) {
            lowPriority = lowPriorityTask_;
            lowPriorityTask_ = nullptr;
        } else {
            MoveAllTasks(queue_, local);
        }
        Unlock();

        // The flag is read before each task, so a stop takes effect between tasks and the
        // remainder stays in `local`.
        while (!local.empty() && stopping_.load() == 0) {
            Runnable* task = local.front();
            local.pop_front();
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                .put("TaskThread [%s:%p] is going to run task [%p]", name_.c_str(), static_cast<void*>(this),
                     static_cast<void*>(task));
            RunGuarded(task, false);
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                .put("TaskThread [%s:%p] is deleting task [%p]", name_.c_str(), static_cast<void*>(this),
                     static_cast<void*>(task));
            delete task;
        }
        if (lowPriority != nullptr) {
            // The task has already left its slot, where DiscardAllTasks would have found it, so it
            // must be deleted here if a stop came during the batch or just after the unlock.
            if (stopping_.load() != 0) {
                delete lowPriority;
            } else {
                ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                    .put("TaskThread [%s:%p] is going to run low-priority task [%p]", name_.c_str(),
                         static_cast<void*>(this), static_cast<void*>(lowPriority));
                RunGuarded(lowPriority, true);
                ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                    .put("TaskThread [%s:%p] is deleting low-priority task [%p]", name_.c_str(),
                         static_cast<void*>(this), static_cast<void*>(lowPriority));
                delete lowPriority;
            }
        }
        Lock();
    }
    Unlock();
}

namespace {
thread_local const TaskThread* currentTaskThread = nullptr;
}  // namespace

// Null on a thread that is not inside TaskThread::Run.
const TaskThread* TaskThread::Current() {
    return currentTaskThread;
}

void TaskThread::Run() {
    currentTaskThread = this;
    SetThreadLogContext(name_);
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("TaskThread [%s:%p] starts processing tasks", name_.c_str(), static_cast<void*>(this));
    TaskQueue local;
    std::optional<std::string> thrown = CallGuarded([this, &local] { Loop(local); });
    if (thrown) {
        // A failed wait: the worker cannot go on, so nothing may be queued to it any more.
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag(Logger::ErrorCodeTag("41004").c_str())
            .put("TaskThread [%s:%p] stops on exception [%s]", name_.c_str(), static_cast<void*>(this),
                 thrown->c_str());
        stopping_.store(1);
        // The exception may leave Loop with the lock held or not. It has to be free here, because
        // DiscardAllTasks takes it again.
        if (HeldByCaller()) Unlock();
    }
    // stopping_ is 1 on both ways out of Loop, so work queued to this thread by a destructor
    // during this cleanup is refused instead of being left behind.
    DeleteAll(local);
    DiscardAllTasks();
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("TaskThread [%s:%p] ended", name_.c_str(), static_cast<void*>(this));
    // Cleared last, so destructors run by the cleanup above still get this thread from Current.
    currentTaskThread = nullptr;
}

}  // namespace zem::zema
