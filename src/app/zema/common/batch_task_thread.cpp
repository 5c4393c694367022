#include "app/zema/common/batch_task_thread.h"

#include <pthread.h>

#include <optional>

#include "app/zema/common/guarded_call.h"
#include "app/zema/common/thread_log_context.h"
#include "framework/logger.h"

namespace zem::zema {

namespace {

constexpr const char* kComp = "zema";
// The longest operating-system thread name, without its terminating zero.
constexpr size_t kOsThreadNameMax = 15;

}  // namespace

BatchTaskThread::BatchTaskThread(const std::string& name, int batchInterval, int waitThreshold,
                                 BatchRunnable* batcher)
    : TaskThread(name), batchInterval_(batchInterval), waitThreshold_(waitThreshold), batcher_(batcher) {}

BatchTaskThread::~BatchTaskThread() {
    delete batcher_;
    batcher_ = nullptr;
}

int BatchTaskThread::WaitForTasks(int seconds, TaskQueue& out) {
    ScopedLock lock(*this);
    // Tasks queued while the batch ran (or fed) are taken at once: Wait forgets a Signal that
    // came before it.
    if (stopping_.load() == 0 && queue_.empty()) Wait(seconds);
    if (stopping_.load() == 0) {
        if (queue_.empty()) return 0;
        MoveAllTasks(queue_, out);
        return 1;
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s:%p] terminating, discarding remaining task: queue:[%lu] batch:[%ld]", name_.c_str(),
             static_cast<void*>(this), static_cast<unsigned long>(queue_.size()),
             static_cast<long>(batcher_ != nullptr ? batcher_->PendingCount() : 0));
    return -1;
}

void BatchTaskThread::FeedBatcher(TaskQueue& tasks, int elapsed) {
    const long atEntry = static_cast<long>(tasks.size());
    int added = 0;
    while (!tasks.empty() && stopping_.load() == 0) {
        Runnable* task = tasks.front();
        tasks.pop_front();
        const bool batchable = task->IsBatchable();
        ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("Task batch state: IsBatchable [%d]", batchable ? 1 : 0);
        if (batchable) {
            std::optional<std::string> thrown = CallGuarded([this, task] { batcher_->AddTask(task); });
            if (thrown) {
                ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                    .tag(Logger::ErrorCodeTag("41002").c_str())
                    .put("[%s:%p] : fail to queue task [%p], exception [%s]", name_.c_str(),
                         static_cast<void*>(this), static_cast<void*>(task), thrown->c_str());
            } else {
                ++added;
            }
        } else {
            std::optional<std::string> thrown = CallGuarded([this, task] {
                batcher_->OfferNonBatchable(task);
                if (batcher_->PendingCount() == 0) task->Run();
            });
            if (thrown) {
                ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                    .tag(Logger::ErrorCodeTag("41000").c_str())
                    .put("[%s:%p] : non-batchable task threw exception [%s]", name_.c_str(),
                         static_cast<void*>(this), thrown->c_str());
            }
        }
        delete task;
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s:%p] : added [%d/%ld] tasks to the batcher, at [%d/%d] time", name_.c_str(),
             static_cast<void*>(this), added, atEntry, elapsed, batchInterval_);
}

void BatchTaskThread::Run() {
    SetThreadLogContext(name_);
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s:%p] started (batchInterval=%d waitThreshold=%d)...", name_.c_str(),
             static_cast<void*>(this), batchInterval_, waitThreshold_);
    const std::string osName = ("zema:" + name_).substr(0, kOsThreadNameMax);
    pthread_setname_np(pthread_self(), osName.c_str());

    TaskQueue tasks;
    std::optional<std::string> failed = CallGuarded([this, &tasks] {
        for (;;) {
            int rc = WaitForTasks(1, tasks);
            if (rc == -1) return;
            if (rc == 0) continue;
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                .put("[%s:%p] adding tasks to batcher ...", name_.c_str(), static_cast<void*>(this));
            int remaining = batchInterval_;
            batcher_->Reset();
            int elapsed = 0;
            for (;;) {
                FeedBatcher(tasks, elapsed);
                if (remaining < 1) break;
                int wait = waitThreshold_;
                if (waitThreshold_ >= remaining) {
                    wait = remaining;
                    remaining = 0;
                } else {
                    remaining -= waitThreshold_;
                }
                rc = WaitForTasks(wait, tasks);
                if (rc == -1) return;
                if (rc == 0) break;
                elapsed = batchInterval_ - remaining;
            }
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                .put("[%s:%p] batcher run starts...: tasks in [%d] sec", name_.c_str(),
                     static_cast<void*>(this), batchInterval_ - remaining);
            std::optional<std::string> thrown = CallGuarded([this] { batcher_->Run(); });
            if (thrown) {
                ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                    .tag(Logger::ErrorCodeTag("41000").c_str())
                    .put("[%s:%p] : batch task threw exception [%s]", name_.c_str(), static_cast<void*>(this),
                         thrown->c_str());
            }
        }
    });
    if (failed) {
        // A failed wait: nothing may be queued to this worker any more.
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag(Logger::ErrorCodeTag("41000").c_str())
            .put("[%s:%p] stops on exception [%s]", name_.c_str(), static_cast<void*>(this), failed->c_str());
        stopping_.store(1);
        if (HeldByCaller()) Unlock();
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s:%p] ended", name_.c_str(), static_cast<void*>(this));
    for (Runnable* task : tasks) delete task;
    DiscardAllTasks();
}

}  // namespace zem::zema
