// zem::zema::DbSvcTaskThread: the database service thread "databaseHandlerThread", a TaskThread
// that also keeps the updates of the local-database transaction in progress. The agent core
// creates, starts, stops and deletes it (app/zema/core/zema_util.h); the tasks that run on it
// fill and read its state, so that state is touched only by this thread's tasks (no lock),
// except the cached updates, which are guarded by DbLock().
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "app/zema/common/synchronizable.h"
#include "app/zema/common/task_thread.h"
#include "proto/tarndb.pb.h"

namespace zem::zema {

class DbSvcTaskThread : public TaskThread {
  public:
    static constexpr const char* kName = "databaseHandlerThread";

    DbSvcTaskThread();
    ~DbSvcTaskThread() override;

    // The updates of the transaction in progress: transport-node configuration first, then the
    // logical switches in arrival order.
    std::list<tarvex::zem::tarndb::MonitorUpdateMsg>& PendingUpdates() { return pendingUpdates_; }
    // The id of the last barrier object seen (0 at construction).
    void SetBarrierId(uint64_t id) { currentBarrierId_ = id; }
    uint64_t BarrierId() const { return currentBarrierId_; }
    std::map<std::string, tarvex::zem::tarndb::MonitorUpdateMsg>& CachedUpdates() { return cachedUpdates_; }
    Synchronizable& DbLock() { return dbLock_; }
    bool FullSyncPending() const { return fullSyncPending_; }
    void SetFullSyncPending(bool pending) { fullSyncPending_ = pending; }

  private:
    std::list<tarvex::zem::tarndb::MonitorUpdateMsg> pendingUpdates_;
    uint64_t currentBarrierId_ = 0;
    std::map<std::string, tarvex::zem::tarndb::MonitorUpdateMsg> cachedUpdates_;
    Synchronizable dbLock_;
    bool fullSyncPending_ = false;
};

}  // namespace zem::zema
