#include "app/zema/core/zema_util.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/zema/common/options.h"
#include "app/zema/common/synchronizable.h"
#include "app/zema/common/util.h"
#include "framework/logger.h"
#include "framework/util/shutdown_pipe.h"
#include "vekclient/message/legacy_bson.h"

namespace zem::zema {

namespace {

constexpr const char* kComp = "zema";
constexpr int kDefaultScaleSimBatchSize = 30;
constexpr int kDefaultScaleSimBatchIntervalSec = 5;

// One process-wide pointer per thread: null until created, null again once deleted.
struct ThreadTable {
    // Atomic because other threads look these up while the start-up is still filling them. The
    // release store in CreateAndStart pairs with the acquire loads, so whoever sees a pointer also
    // sees a fully built thread object.
    std::atomic<BatchTaskThread*> lsBatchAck{nullptr};
    std::atomic<TaskThread*> tnJob{nullptr};
    std::atomic<TaskThread*> hostSync{nullptr};
    std::atomic<TaskThread*> postHostSync{nullptr};
    std::atomic<TaskThread*> controller{nullptr};
    std::atomic<TaskThread*> highPerformanceProfile{nullptr};
    std::atomic<DbSvcTaskThread*> database{nullptr};
    std::atomic<TaskThread*> scaleSim{nullptr};
    std::atomic<TaskThread*> smartNicManager{nullptr};
};

ThreadTable& Table() {
    static ThreadTable table;
    return table;
}

// Held for the whole of StartTaskThreads and for the first stop pass of StopTaskThreads, so these
// two do not interleave.
Synchronizable& TaskThreadLock() {
    static Synchronizable lock;
    return lock;
}

// A slot of a later part that is still empty: said once per process and slot.
void LogNotBuiltOnce(std::atomic<bool>& said, const char* what) {
    // exchange hands back the old value, so when several threads arrive together only one sees
    // false and logs.
    if (said.exchange(true)) return;
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] %s is not built into this agent yet; nothing is done", "TaskThreads", what);
}

// The batch of "lsBatchAckThread" while its real one is not built: holds nothing, runs nothing.
class EmptyBatch : public BatchRunnable {
  public:
    void Run() override {}
    void AddTask(Runnable*) override {
        // Static, so the message appears once per process however many batches exist.
        static std::atomic<bool> said{false};
        LogNotBuiltOnce(said, "LogicalSwitchBatchMsgTask");
    }
    void Reset() override {}
    int64_t PendingCount() override { return 0; }
};

// A startThread hook replaces Start() completely; the thread runs only if the hook starts it.
void StartThread(TaskThread& thread) {
    if (TaskSlots().startThread) {
        TaskSlots().startThread(thread);
    } else {
        thread.Start();
    }
}

// Creates a thread, publishes it and starts it. 0, or -1 after the failure line (which takes
// the operation's name and the exception text) with `code`. The pointer stays published when
// the start failed.
template <typename T, typename Make>
int CreateAndStart(std::atomic<T*>& slot, Make make, const char* operation, const char* failure,
                   const char* code) {
    // Covers building the thread as well as starting it. Only Exception becomes a -1; any other
    // exception type passes through to the caller.
    try {
        T* thread = make();
        // Published before the start, so code already running on the new thread can find it in the
        // table. After a failed start, the pointer left behind lets StopTaskThreads recognise the
        // thread and DeleteTaskThreadObjects free it.
        slot.store(thread, std::memory_order_release);
        StartThread(*thread);
    } catch (const Exception& e) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag(Logger::ErrorCodeTag(code).c_str())
            .put(failure, operation, e.what());
        return -1;
    }
    return 0;
}

// Meant for an empty slot: a second call would overwrite the pointer to the first thread, which
// could then no longer be stopped or deleted through the table.
int StartNamed(std::atomic<TaskThread*>& slot, const char* name, const char* operation, const char* success,
               const char* failure, const char* code) {
    if (CreateAndStart(
            slot, [name] { return new TaskThread(name); }, operation, failure, code) != 0)
        return -1;
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put(success, operation);
    return 0;
}

// Queues `task` on the thread in `slot`; without the thread the task is deleted, after
// `missing` (one %p for the task) when there is one.
template <typename T>
void Queue(std::atomic<T*>& slot, Runnable* task, bool log, const char* missing) {
    // Loaded once, so the test and the use see the same thread. Either way the caller gives the
    // task up and must not touch it afterwards, because it may already be deleted.
    T* thread = slot.load(std::memory_order_acquire);
    if (thread == nullptr) {
        // With a null `missing` the task is dropped without a trace in the log.
        if (missing != nullptr) ZEM_LOG(LOG_LEVEL_WARNING, kComp).put(missing, static_cast<void*>(task));
        delete task;
        return;
    }
    thread->AddTask(task, log);
}

void* Ptr(TaskThread* thread) {
    return static_cast<void*>(thread);
}

// Stops and joins one thread, if it exists and ever started.
void StopAndJoin(TaskThread* thread, const char* waiting) {
    // Logged before the null test, so a thread that was never created shows up in the log as a
    // null pointer.
    if (waiting != nullptr) ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put(waiting, "StopTaskThreads", Ptr(thread));
    if (thread == nullptr) return;
    try {
        thread->Stop();
        if (thread->GetThreadId() == Thread::kNoThreadId) {
            // Its start failed: there is nothing to join.
            ZEM_LOG(LOG_LEVEL_WARNING, kComp)
                .put("[%s] %s [%p] never started, not joined", "StopTaskThreads", thread->Name().c_str(),
                     Ptr(thread));
            return;
        }
        // An Exception from stopping or joining is logged and kept here, so the caller goes on to
        // the remaining threads.
        thread->Join();
    } catch (const Exception& e) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .put("[%s] failed to stop %s [%p]: %s", "StopTaskThreads", thread->Name().c_str(), Ptr(thread),
                 e.what());
    }
}

// The slot becomes null before the object is destroyed, so a later lookup finds no thread instead
// of a dead one. A pointer loaded earlier is not protected by this. An empty slot is fine, since
// deleting null does nothing.
template <typename T>
void DeleteThread(std::atomic<T*>& slot) {
    delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace

// A plain shared object without a lock, so the hooks have to be in place before the threads that
// use them start.
TaskThreadSlots& TaskSlots() {
    static TaskThreadSlots slots;
    return slots;
}

int StartHostSyncTaskThread() {
    return StartNamed(Table().hostSync, kHostSyncTaskThread, "StartHostSyncTaskThread",
                      "[%s] Started hostSyncTaskThread successfully",
                      "[%s] failed to start hostSyncTaskThread: %s", "41525");
}

int StartControllerTaskThread() {
    return StartNamed(Table().controller, kControllerTaskThread, "StartControllerTaskThread",
                      "[%s] Started controllerTaskThread successfully",
                      "[%s] failed to start controllerTaskThread: %s", "41526");
}

int StartHighPerformanceProfileTaskThread() {
    return StartNamed(Table().highPerformanceProfile, kHighPerformanceProfileTaskThread,
                      "StartHighPerformanceProfileTaskThread",
                      "[%s] Started highPerformanceProfileTaskThread successfully",
                      "[%s] failed to start highPerformanceProfileTaskThread: %s", "41548");
}

int StartSmartNICManagerTaskThread() {
    return StartNamed(Table().smartNicManager, kSmartNicManagerTaskThread, "StartSmartNICManagerTaskThread",
                      "[%s] Started smartNICManagerTaskThread successfully",
                      "[%s] failed to start smartNICManagerTaskThread: %s", "44437");
}

// Stops at the first failure and returns -1. Threads started before that keep running and stay in
// the table, so StopTaskThreads is still needed to end them.
int StartTaskThreads() {
    const char* op = "StartTaskThreads";
    // One copy of the options serves the whole start, so the batch interval that is tested is also
    // the one handed to the thread.
    const ZemaOptions options = GetZemaOptions();
    ZEMA_SYNCHRONIZE(TaskThreadLock());
    // Checked under the lock. The result is 0 although no thread was started, so a caller cannot
    // take 0 as proof that the threads exist.
    if (Util::IsShuttingDown()) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Agent is shutting down, skip StartTaskThreads", op);
        return 0;
    }
    ThreadTable& t = Table();
    // With an interval of 0 or less the batch thread is not created, and FindTaskThread answers
    // null for its name.
    if (options.lsAckBatchInterval > 0) {
        auto make = [&options] {
            BatchRunnable* batch =
                TaskSlots().makeLsBatchAckBatch ? TaskSlots().makeLsBatchAckBatch() : nullptr;
            // The batch thread needs a batch object, so an empty one fills in when the hook is
            // unset or returns null.
            if (batch == nullptr) batch = new EmptyBatch();
            return new BatchTaskThread(kLsBatchAckThread, options.lsAckBatchInterval,
                                       options.lsIncomingWaitInBatch, batch);
        };
        if (CreateAndStart(t.lsBatchAck, make, op,
                           "[%s] failed to start LogicalSwitch batch ACK thread: %s\n", "41527") != 0) {
            return -1;
        }
    }
    if (CreateAndStart(
            t.tnJob, [] { return new TaskThread(kTnJobTaskThread); }, op,
            "[%s] failed to start tnJobTaskThread: %s\n", "41528") != 0) {
        return -1;
    }
    if (StartHostSyncTaskThread() != 0) return -1;
    if (CreateAndStart(
            t.postHostSync, [] { return new TaskThread(kPostHostSyncTaskThread); }, op,
            "[%s] failed to start postHostSyncTaskThread: %s", "41526") != 0) {
        return -1;
    }
    if (StartControllerTaskThread() != 0) return -1;
    if (StartHighPerformanceProfileTaskThread() != 0) return -1;
    if (CreateAndStart(
            t.database, [] { return new DbSvcTaskThread(); }, op,
            "[%s] failed to start databaseHandlerThread: %s", "44097") != 0) {
        return -1;
    }

    // The simulation is optional: unusable settings are logged and the start goes on, while a
    // thread that fails to start ends it with -1 like the others.
    const ScaleSimOptions sim = GetScaleSimOptions();
    if (sim.state == "enabled") {
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put(
                "[%s] Found 'state' for scaleSimOptions is enabled in zema.json. Will process other "
                "params....",
                op);
        // Filled inside the third test below: the comma operator runs SplitString first and then
        // lets names.empty() decide. A non-empty list that yields no names therefore ends in the
        // "at-least one LS" message.
        std::vector<std::string> names;
        if (sim.numLp < 1) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] Invalid 'numLp' param value [%d] in zema.json. Won't start simulation mode.", op,
                     sim.numLp);
        } else if (sim.lsList.empty()) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] Empty 'lsList' param value [%s] in zema.json. Won't start simulation mode.", op,
                     sim.lsList.c_str());
        } else if (SplitString(sim.lsList, ',', names), names.empty()) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put(
                    "[%s] Need at-least one LS in 'lsList' param value in zema.json. Won't start simulation "
                    "mode. "
                    "Val = [%s]",
                    op, sim.lsList.c_str());
        } else {
            // The thread has to be in its slot before StartScaleSimTask runs, because Queue
            // deletes a task whose thread is missing.
            if (CreateAndStart(
                    t.scaleSim, [] { return new TaskThread(kScaleSimTaskThread); }, op,
                    "[%s] failed to start scaleSimTaskThread: %s\n", "41546") != 0) {
                return -1;
            }
            StartScaleSimTask(sim.numLp, sim.batchSize, sim.batchIntervalSec, sim.tzUuid, names);
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] scaleSimTaskThread started.", op);
        }
    }
    if (StartSmartNICManagerTaskThread() != 0) return -1;
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] Started all threads successfully", op);
    return 0;
}

// The table keeps its pointers afterwards, so lookups still find the stopped threads until
// DeleteTaskThreadObjects runs.
void StopTaskThreads() {
    ThreadTable& t = Table();
    TaskThread* tnJob = t.tnJob.load();
    TaskThread* lsBatchAck = t.lsBatchAck.load();
    TaskThread* hostSync = t.hostSync.load();
    TaskThread* postHostSync = t.postHostSync.load();
    TaskThread* hpp = t.highPerformanceProfile.load();
    TaskThread* controller = t.controller.load();
    TaskThread* database = t.database.load();
    TaskThread* scaleSim = t.scaleSim.load();
    TaskThread* smartNic = t.smartNicManager.load();
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put(
            "[%s] terminating tnJobTaskThread [%p], hostSyncTaskThread [%p], postHostSyncTaskThread [%p], "
            "controllerTaskThread [%p], databaseHandlerThread [%p], highPerformanceProfileTaskThread [%p] "
            "scaleSimTaskThread [%p] and smartNICManagerTaskThread [%p]...\n",
            "StopTaskThreads", Ptr(tnJob), Ptr(hostSync), Ptr(postHostSync), Ptr(controller), Ptr(database),
            Ptr(hpp), Ptr(scaleSim), Ptr(smartNic));
    {
        // Covers only the stop requests. Joining under the lock would block a thread that needs
        // the same lock to finish.
        ZEMA_SYNCHRONIZE(TaskThreadLock());
        // Asks the listed threads to stop before the first join, so they can wind down side by
        // side instead of each waiting for the one before it.
        for (TaskThread* thread :
             {tnJob, lsBatchAck, hostSync, postHostSync, hpp, controller, database, scaleSim}) {
            if (thread != nullptr) thread->Stop();
        }
    }
    // StopAndJoin calls Stop() again on threads already told to stop, and skips those that do not
    // exist.
    StopAndJoin(tnJob, "[%s] waiting for tnJobTaskThread [%p] to exit...");
    StopAndJoin(lsBatchAck, nullptr);
    StopAndJoin(hostSync, "[%s] waiting for hostSyncTaskThread [%p] to exit...\n");
    StopAndJoin(postHostSync, "[%s] waiting for postHostSyncTaskThread [%p] to exit...\n");
    StopAndJoin(hpp, "[%s] waiting for highPerformanceProfileTaskThread [%p] to exit...\n");
    StopAndJoin(controller, "[%s] waiting for controllerTaskThread [%p] to exit...\n");
    StopAndJoin(database, "[%s] waiting for databaseHandlerThread [%p] to exit...\n");
    StopAndJoin(scaleSim, "[%s] waiting for scaleSimTaskThread [%p] to exit...\n");
    StopAndJoin(smartNic, "[%s] waiting for smartNICManagerTaskThread [%p] to exit...\n");
}

// Call it after StopTaskThreads, once nothing queues tasks any more: Queue uses the pointer
// without a lock, so a deletion in between would leave it with a destroyed object.
void DeleteTaskThreadObjects() {
    ThreadTable& t = Table();
    // Logged first, because the slots hold null once the deletions are done.
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
        .put("[%s] deleting TaskThreads [%p], [%p], [%p], [%p], [%p] [%p] and [%p]\n",
             "DeleteTaskThreadObjects", Ptr(t.tnJob.load()), Ptr(t.hostSync.load()),
             Ptr(t.postHostSync.load()), Ptr(t.highPerformanceProfile.load()), Ptr(t.controller.load()),
             Ptr(t.scaleSim.load()), Ptr(t.smartNicManager.load()));
    DeleteThread(t.lsBatchAck);
    DeleteThread(t.tnJob);
    DeleteThread(t.hostSync);
    DeleteThread(t.postHostSync);
    DeleteThread(t.highPerformanceProfile);
    DeleteThread(t.controller);
    DeleteThread(t.database);
    DeleteThread(t.scaleSim);
    DeleteThread(t.smartNicManager);
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] deleted TaskThreads\n", "DeleteTaskThreadObjects");
}

// Null means either an unknown name or a thread that does not exist at the moment. The object
// stays owned by the table, so the pointer is good only until DeleteTaskThreadObjects.
TaskThread* FindTaskThread(const std::string& name) {
    ThreadTable& t = Table();
    if (name == kLsBatchAckThread) return t.lsBatchAck.load();
    if (name == kTnJobTaskThread) return t.tnJob.load();
    if (name == kHostSyncTaskThread) return t.hostSync.load();
    if (name == kPostHostSyncTaskThread) return t.postHostSync.load();
    if (name == kControllerTaskThread) return t.controller.load();
    if (name == kHighPerformanceProfileTaskThread) return t.highPerformanceProfile.load();
    if (name == kDatabaseHandlerThread) return t.database.load();
    if (name == kScaleSimTaskThread) return t.scaleSim.load();
    if (name == kSmartNicManagerTaskThread) return t.smartNicManager.load();
    return nullptr;
}

// A null task returns the empty text, the same answer as for a queued one.
std::string AddHostConfigTask(Runnable* task) {
    if (task == nullptr) return std::string();
    if (Table().hostSync.load(std::memory_order_acquire) == nullptr) {
        // Goes through Queue even though the thread is missing, because Queue logs the warning and
        // deletes the task. The returned text is for the caller, who can show it to a user.
        Queue(Table().hostSync, task, true,
              "HostConfigTask [%p] is ignored because of no HostConfig thread.");
        return "HostConfigTask is ignored because of no HostConfig thread.";
    }
    Queue(Table().hostSync, task, true, nullptr);
    return std::string();
}

// Uses the same thread as the host configuration tasks. If that thread is missing, the task is
// deleted silently and the caller is not told.
void AddMmodeConfigTask(Runnable* task) {
    Queue(Table().hostSync, task, true, nullptr);
}

void AddLogicalSwitchFullSyncTask(Runnable* task) {
    Queue(Table().hostSync, task, true, nullptr);
}

void AddTarnDbOpTask(Runnable* task) {
    if (task == nullptr) return;
    Queue(Table().hostSync, task, true, nullptr);
}

// `log` is handed on to the thread's AddTask, so the caller chooses it for each task.
void AddHostProfileTask(Runnable* task, bool log) {
    if (task == nullptr) return;
    Queue(Table().hostSync, task, log, nullptr);
}

// Unlike the profile and database tasks, a dropped recovery task leaves a warning with its
// address.
void AddVtepRecoveryTask(Runnable* task) {
    if (task == nullptr) return;
    Queue(Table().hostSync, task, true, "VtepRecoveryTask [%p] is ignored because of no HostConfig thread.");
}

void AddVtepAdminStateTask(Runnable* task) {
    if (task == nullptr) return;
    Queue(Table().hostSync, task, true,
          "vtepAdminStateTask [%p] is ignored because of no HostConfig thread.");
}

void AddHotSwapUnusedDaxoTask(int delaySec, int retryIntervalSec) {
    // Looked up before the task is made, so there is no task to dispose of when the thread is
    // missing.
    TaskThread* hostSync = Table().hostSync.load(std::memory_order_acquire);
    if (hostSync == nullptr) {
        ZEM_LOG(LOG_LEVEL_WARNING, kComp)
            .put("HotSwapUnusedDaxo Task is ignored because of no HostConfig thread.");
        return;
    }
    // The hook is given the thread as well as the retry interval, while the first delay is passed
    // only to the queue call below.
    Runnable* task = TaskSlots().makeDaxoHotSwapTask
                         ? TaskSlots().makeDaxoHotSwapTask(hostSync, retryIntervalSec, 0)
                         : nullptr;
    if (task == nullptr) {
        static std::atomic<bool> said{false};
        LogNotBuiltOnce(said, "DaxoHotSwapTask");
        return;
    }
    hostSync->AddLowPriorityTask(task, delaySec);
}

// Shares the post-sync thread with the IPv6 and restore tasks, so ClearPostHostSyncTasks affects
// all three kinds.
void AddVtepIpFetchingTask(Runnable* task) {
    Queue(Table().postHostSync, task, true, nullptr);
}

void AddVtepIpv6FetchingTask(Runnable* task) {
    Queue(Table().postHostSync, task, true, nullptr);
}

void AddRestoreTask(Runnable* task) {
    Queue(Table().postHostSync, task, true, nullptr);
}

// Discards by thread, not by kind: address fetching and restore tasks go together. Without the
// thread there is nothing to discard.
void ClearPostHostSyncTasks() {
    TaskThread* thread = Table().postHostSync.load(std::memory_order_acquire);
    if (thread != nullptr) thread->DiscardAllTasks();
}

// If the controller thread is missing, the task is deleted without a log line.
void AddControllerTask(Runnable* task) {
    Queue(Table().controller, task, true, nullptr);
}

void AddTNJobTask(Runnable* task) {
    Queue(Table().tnJob, task, true, nullptr);
}

void AddHighPerformanceProfileTask(Runnable* task) {
    if (task == nullptr) return;
    Queue(Table().highPerformanceProfile, task, true,
          "highPerformanceProfileTask [%p] is ignored because of no highPerformanceProfile thread.");
}

// Goes into the database thread's ordinary task queue, separate from the PendingUpdates list that
// AddUpdateMsg fills.
void AddTarndbUpdateTask(Runnable* task, bool log) {
    if (task == nullptr) return;
    Queue(Table().database, task, log, nullptr);
}

void AddSmartNICVDBCreateTask(Runnable* task) {
    if (task == nullptr) return;
    Queue(Table().smartNicManager, task, true,
          "SmartNICVDBCreateTask [%p] is ignored because of no smartNICManagerTaskThread thread.");
}

// Only a 0 is replaced by a default: batch size 0 with interval 10 gives 30 and 10, while batch
// size 50 with interval 0 gives 50 and 5.
void StartScaleSimTask(int numLp, int batchSize, int batchIntervalSec, const std::string& tzUuid,
                       const std::vector<std::string>& lsNames) {
    ScaleSimParams params;
    params.numLp = numLp;
    params.batchSize = batchSize == 0 ? kDefaultScaleSimBatchSize : batchSize;
    params.batchIntervalSec = batchIntervalSec == 0 ? kDefaultScaleSimBatchIntervalSec : batchIntervalSec;
    params.tzUuid = tzUuid;
    params.lsNames = lsNames;
    // The parameters are handed over as one structure holding its own copy of the names, so
    // lsNames need not outlive this call.
    Runnable* task = TaskSlots().makeScaleSimTask ? TaskSlots().makeScaleSimTask(params) : nullptr;
    if (task == nullptr) {
        static std::atomic<bool> said{false};
        LogNotBuiltOnce(said, "ScaleSimTask");
        return;
    }
    Queue(Table().scaleSim, task, true, nullptr);
}

// For a header whose size is not given separately: the size is read from the header document
// itself, which is then walked to its end before CopyRawMessage copies it.
bool CopyPmqMessage(const pmqClientMessage& received, RawMessageCopy& copy) {
    size_t headerBytes = 0;
    if (received.amqpHeader != nullptr) {
        const auto* bytes = static_cast<const unsigned char*>(received.amqpHeader);
        // A BSON document starts with its total size as a little-endian 32-bit number: the bytes
        // 16 00 00 00 (hex) mean 22 bytes, these four included.
        const uint32_t length = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        bsonlegacy::bson_iterator it;
        // The size limit is tested first, so the iterator is not set up for an oversized claim.
        bool whole = length <= kMaxRawHeaderBytes && bsonlegacy::bson_iterator_from_data(&it, bytes, length);
        // The body is empty because only the walk matters. The loop ends at BSON_EOO, which alone
        // does not prove a sound document, so the corrupt state is asked for afterwards.
        while (whole && bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
        }
        if (!whole || bsonlegacy::bson_iterator_corrupt(&it)) {
            copy.Release();
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .put("[%s] message header claims [%u] bytes but is no whole document; message dropped",
                     "CopyPmqMessage", length);
            return false;
        }
        // Passing the document's own length makes the size comparison in CopyRawMessage come out
        // equal. Without a header it stays 0 and is not looked at there.
        headerBytes = length;
    }
    return CopyRawMessage(received, headerBytes, copy);
}

// On success `copy` holds its own memory and no longer depends on `received`. On failure nothing
// copied for this message is left in it.
bool CopyRawMessage(const pmqClientMessage& received, size_t headerBytes, RawMessageCopy& copy) {
    // Clears an earlier message first, so a reused copy neither loses its old buffers nor keeps an
    // old header when the new message has none.
    copy.Release();
    if (received.amqpHeader != nullptr) {
        const auto* bytes = static_cast<const unsigned char*>(received.amqpHeader);
        // Stays 0 when fewer than four bytes arrived, so the size field is not read beyond them
        // and the error line reports 0.
        uint32_t length = 0;
        if (headerBytes >= 4) {
            length = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                     static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
        }
        // Five bytes is the smallest BSON document, the size field plus the closing zero. With 30
        // bytes received a size of 22 passes, while with 20 received the same size is refused.
        if (headerBytes < 4 || length < 5 || length > headerBytes || length > kMaxRawHeaderBytes) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .put(
                    "[%s] message header of [%u] bytes does not fit the [%lu] bytes received; message "
                    "dropped",
                    "CopyRawMessage", length, static_cast<unsigned long>(headerBytes));
            return false;
        }
        copy.header = static_cast<char*>(std::malloc(length));
        if (copy.header == nullptr) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .put("[%s] no memory for a header of [%u] bytes", "CopyRawMessage", length);
            return false;
        }
        // Copies the document's own size, so bytes received behind it are left out: of 30 received
        // bytes with a size of 22, only 22 are kept.
        std::memcpy(copy.header, bytes, length);
        copy.headerLen = length;
        ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("amqpHeaderLen:[%u]", length);
    }
    const uint64_t payloadLen = received.amqpPayloadLen;
    // Refused before the memcpy below, which would otherwise read from a null pointer.
    if (payloadLen > 0 && received.amqpPayload == nullptr) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .put("[%s] message claims [%lu] payload bytes but has none; message dropped", "CopyRawMessage",
                 static_cast<unsigned long>(payloadLen));
        // The header may already have been copied, so it is given back before the message is
        // dropped.
        copy.Release();
        return false;
    }
    // malloc(0) may return null, which would look like a lack of memory. Asking for one byte gives
    // an empty payload a real pointer with a length of 0.
    copy.payload = static_cast<char*>(std::malloc(payloadLen > 0 ? payloadLen : 1));
    if (copy.payload == nullptr) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .put("[%s] no memory for a payload of [%lu] bytes", "CopyRawMessage",
                 static_cast<unsigned long>(payloadLen));
        copy.Release();
        return false;
    }
    // Skipped for an empty payload, whose source pointer may be null; memcpy does not allow a null
    // pointer even for 0 bytes.
    if (payloadLen > 0) std::memcpy(copy.payload, received.amqpPayload, payloadLen);
    copy.payloadLen = payloadLen;
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("amqpPayloadLen:[%ld]", static_cast<long>(payloadLen));
    return true;
}

// Null before the database thread is created and again after DeleteTaskThreadObjects.
DbSvcTaskThread* DatabaseThread() {
    return Table().database.load(std::memory_order_acquire);
}

// Without the database thread the id is dropped, not remembered for a thread created later.
void UpdateDbBarrierId(uint64_t id) {
    DbSvcTaskThread* db = Table().database.load(std::memory_order_acquire);
    if (db != nullptr) db->SetBarrierId(id);
}

// Sorts monitor updates into the database thread's pending list, and drops them when that thread
// does not exist.
void AddUpdateMsg(const tarvex::zem::tarndb::MonitorUpdateMsg& update) {
    DbSvcTaskThread* db = Table().database.load(std::memory_order_acquire);
    if (db == nullptr) return;
    switch (update.object_type()) {
        case tarvex::zem::tarndb::OPAQUE_LOG_SWITCH_CONFIG: {
            tarvex::zem::tarndb::OpaqueLogSwitchConfigMsg ls;
            // Parsed only to reject a broken message early and to log the switch name; the update
            // itself is queued in its original form.
            if (!ls.ParseFromString(update.new_value())) {
                ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                    .put("[%s] Failed to parse Opaque Log Switch Message of [%lu] bytes; update dropped",
                         "AddUpdateMsg", static_cast<unsigned long>(update.new_value().size()));
                return;
            }
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] Processing Opaque Log Switch Message LS Name [%s]", "AddUpdateMsg",
                     ls.name().c_str());
            // Added at the back, so logical switch updates keep their order of arrival.
            db->PendingUpdates().push_back(update);
            break;
        }
        case tarvex::zem::tarndb::TRANSPORT_NODE_CONFIG:
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Adding a TN Config message to cache", "AddUpdateMsg");
            // Added at the front, ahead of the waiting switch updates: with L1 and L2 pending, a
            // transport node update T gives T, L1, L2. Of two such updates, the later one comes
            // first.
            db->PendingUpdates().push_front(update);
            break;
        // Other object types are ignored without a log line.
        default:
            break;
    }
}

}  // namespace zem::zema
