// The host-switch agent's task threads: the one table of its named threads, their start, stop
// and deletion, one queueing operation per kind of work, the copy of a received message that a
// host-configuration task keeps, and the database thread's update list.
//
// Routing is the agent's concurrency model: tasks on one thread run one at a time in arrival
// order; tasks on different threads run in parallel. Queueing hands the task over in every case:
// it runs on its thread, or it is deleted (the thread is missing or stopping).
//
// Threads: the start operations and DeleteTaskThreadObjects run on the start-up thread; every
// queueing operation may be called from any thread at any time, also while the threads are being
// started (the table's pointers are published and read atomically). Nothing may queue while
// DeleteTaskThreadObjects runs (the messaging client has stopped by then). The task-thread lock
// orders StartTaskThreads against the stop requests of StopTaskThreads; the joins run outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/zema/common/batch_task_thread.h"
#include "app/zema/common/db_svc_task_thread.h"
#include "app/zema/common/raw_message_copy.h"
#include "app/zema/common/task_thread.h"
#include "platform/pmq/pmq_client.h"
#include "proto/tarndb.pb.h"

namespace zem::zema {

// The thread names, in the order StartTaskThreads creates them.
inline constexpr const char* kLsBatchAckThread = "lsBatchAckThread";
inline constexpr const char* kTnJobTaskThread = "tnJobTaskThread";
inline constexpr const char* kHostSyncTaskThread = "hostSyncTaskThread";
inline constexpr const char* kPostHostSyncTaskThread = "postHostSyncTaskThread";
inline constexpr const char* kControllerTaskThread = "controllerTaskThread";
inline constexpr const char* kHighPerformanceProfileTaskThread = "highPerformanceProfileTaskThread";
inline constexpr const char* kDatabaseHandlerThread = DbSvcTaskThread::kName;
inline constexpr const char* kScaleSimTaskThread = "scaleSimTaskThread";
inline constexpr const char* kSmartNicManagerTaskThread = "smartNICManagerTaskThread";

// The largest header a received message may carry.
inline constexpr size_t kMaxRawHeaderBytes = 16 * 1024 * 1024;

// What the scale-simulation task is built from (0 batch size and interval already replaced).
struct ScaleSimParams {
    int numLp = 0;
    int batchSize = 0;
    int batchIntervalSec = 0;
    std::string tzUuid;
    std::vector<std::string> lsNames;
};

// Objects that later parts of the agent build, reached through these slots. An empty slot logs
// once that the object is not built yet: the batch thread then gathers into an empty batch, and
// no hot-swap or scale-simulation task is made. Filled before StartTaskThreads.
struct TaskThreadSlots {
    // The batch of "lsBatchAckThread" (owned by the thread).
    std::function<BatchRunnable*()> makeLsBatchAckBatch;
    // The unused-switch hot-swap task for "hostSyncTaskThread".
    std::function<Runnable*(TaskThread* hostSync, int retryIntervalSec, int attempts)> makeDaxoHotSwapTask;
    // The scale-simulation task.
    std::function<Runnable*(const ScaleSimParams&)> makeScaleSimTask;
    // Starts a thread; empty means Thread::Start. Tests inject start failures here.
    std::function<void(TaskThread&)> startThread;
};
TaskThreadSlots& TaskSlots();

// Creates and starts the threads in order (the batch thread only with mp.lsAckBatchInterval > 0,
// the scale-simulation thread only when scaleSimulation.state is "enabled" with numLp >= 1 and a
// non-empty lsList). 0, or -1 at the first thread that fails (logged with its code); the threads
// made before stay. Does nothing (0) while the agent shuts down.
int StartTaskThreads();
int StartHostSyncTaskThread();
int StartControllerTaskThread();
int StartHighPerformanceProfileTaskThread();
int StartSmartNICManagerTaskThread();
// Asks every thread to stop, then joins each in turn. A thread that never started is not
// joined; a failed join is logged and the next thread is joined.
void StopTaskThreads();
// Deletes every thread object and clears its pointer.
void DeleteTaskThreadObjects();

// The thread of that name, or null. For inspection; queue through the operations below.
TaskThread* FindTaskThread(const std::string& name);

// Queueing operations; see each thread's work in the README.
std::string AddHostConfigTask(Runnable* task);
void AddMmodeConfigTask(Runnable* task);
void AddLogicalSwitchFullSyncTask(Runnable* task);
void AddTarnDbOpTask(Runnable* task);
void AddHostProfileTask(Runnable* task, bool log);
void AddVtepRecoveryTask(Runnable* task);
void AddVtepAdminStateTask(Runnable* task);
void AddHotSwapUnusedDaxoTask(int delaySec, int retryIntervalSec);
void AddVtepIpFetchingTask(Runnable* task);
void AddVtepIpv6FetchingTask(Runnable* task);
void AddRestoreTask(Runnable* task);
void ClearPostHostSyncTasks();
void AddControllerTask(Runnable* task);
void AddTNJobTask(Runnable* task);
void AddHighPerformanceProfileTask(Runnable* task);
void AddTarndbUpdateTask(Runnable* task, bool log);
void AddSmartNICVDBCreateTask(Runnable* task);
// Builds the scale-simulation task (batch size 0 becomes 30, interval 0 becomes 5) and queues
// it on "scaleSimTaskThread".
void StartScaleSimTask(int numLp, int batchSize, int batchIntervalSec, const std::string& tzUuid,
                       const std::vector<std::string>& lsNames);

// Copies a received message's header and payload into `copy`. `headerBytes` is how many header
// bytes the received record holds; the header's own length (its first 32-bit little-endian
// word) must be at least 5 and fit them. False after an error line, with `copy` released, when
// the header or the payload cannot be copied.
bool CopyRawMessage(const pmqClientMessage& received, size_t headerBytes, RawMessageCopy& copy);
// The copy that a configuration-database task keeps of a message the messaging client delivered
// (its header a whole document): the header's own length word is trusted only up to
// kMaxRawHeaderBytes and only when the document it claims walks to its end. False after an
// error line, with `copy` released.
bool CopyPmqMessage(const pmqClientMessage& received, RawMessageCopy& copy);

// The database service thread, or null.
DbSvcTaskThread* DatabaseThread();

// The database thread's barrier id and update list (nothing without the thread). Run on that
// thread by its tasks.
void UpdateDbBarrierId(uint64_t id);
// A logical-switch update (type 127) goes to the end of the list, a transport-node configuration
// (type 5) to its front; others are ignored. A logical switch whose row cannot be read is
// dropped after an error line.
void AddUpdateMsg(const tarvex::zem::tarndb::MonitorUpdateMsg& update);

}  // namespace zem::zema
