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
#include <vector>

#include "app/zema/common/synchronizable.h"
#include "app/zema/common/task_thread.h"
#include "proto/switching.pb.h"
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

    // The realisation of the transaction in progress, run by its end-of-transaction task on this
    // thread (app/zema/tarndb/db_realization.cpp). A full sync hands every stored switch to the
    // helper in batches of at most kMaxSwitchesPerBatch, grouped by transport zone in zone order,
    // then records the outcome (runtime status, processed barrier); an incremental transaction
    // is checked switch by switch. A failure arms the database handler's full-sync read.
    static constexpr uint32_t kMaxSwitchesPerBatch = 100;
    // One pending update with its switch, parsed once (empty when it does not parse).
    struct WorkItem {
        const tarvex::zem::tarndb::MonitorUpdateMsg* update;
        tarvex::zem::tarndb::OpaqueLogSwitchConfigMsg ls;
        const tarvex::zem::tarndb::UuidMsg& zone() const { return ls.transport_zone_uuid(); }
    };
    using WorkList = std::vector<WorkItem>;

    void RealizeLogicalSwitch(bool fullSync);
    void ProcessLogicalSwitchMsg(uint64_t barrierId);
    void HandleOpaqueLogSwitchMsg(const tarvex::zem::tarndb::MonitorUpdateMsg& update, uint64_t barrierId);
    void ProcessLogicalSwitchFullSyncMsg(uint64_t barrierId);
    // Fills one batch from `position`; returns where the next batch starts.
    static WorkList::const_iterator FillLogicalSwitchBulkBatch(
        tarvex::zem::switching::LogicalSwitchBulkMsg& bulk, WorkList::const_iterator position,
        WorkList::const_iterator end);

  private:
    std::list<tarvex::zem::tarndb::MonitorUpdateMsg> pendingUpdates_;
    uint64_t currentBarrierId_ = 0;
    std::map<std::string, tarvex::zem::tarndb::MonitorUpdateMsg> cachedUpdates_;
    Synchronizable dbLock_;
    bool fullSyncPending_ = false;
};

}  // namespace zem::zema
