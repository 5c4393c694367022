// DbSvcTaskThread's realisation of one database transaction (declared with the thread in
// app/zema/common/db_svc_task_thread.h): runs on "databaseHandlerThread" only.
#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <optional>

#include "app/zema/common/db_svc_task_thread.h"
#include "app/zema/tarndb/db_tasks.h"
#include "app/zema/tarndb/logical_switch_tasks.h"
#include "app/zema/tarndb/tarndb_codecs.h"
#include "app/zema/tarndb/tarndb_handler.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "framework/util/uuid_msg.h"
#include "platform/rix/workflow_util.h"

namespace zem::zema {

namespace {

using tarvex::zem::switching::LogicalSwitchBulkMsg;
using tarvex::zem::tarndb::MonitorUpdateMsg;
using tarvex::zem::tarndb::OpaqueLogSwitchConfigMsg;

constexpr int kTransportNodeConfig = 5;
constexpr int kLogicalSwitch = 127;

// Orders by the left half first and uses the right half only to break a tie, so (1, 9) comes
// before (2, 0). The full sync sorts by this, which is what puts switches of one zone next to each
// other.
bool ZoneLess(const tarvex::zem::tarndb::UuidMsg& a, const tarvex::zem::tarndb::UuidMsg& b) {
    if (a.left() != b.left()) return a.left() < b.left();
    return a.right() < b.right();
}

bool SameZone(const tarvex::zem::tarndb::UuidMsg& a, const tarvex::zem::tarndb::UuidMsg& b) {
    return a.left() == b.left() && a.right() == b.right();
}

}  // namespace

// Takes one of three routes: a full sync, a request for a new full read while an earlier full sync
// is still owed, or the plain per-switch path. An empty list returns before any of them, so it
// changes no flag and records no barrier, even with fullSync set.
void DbSvcTaskThread::RealizeLogicalSwitch(bool fullSync) {
    if (pendingUpdates_.empty()) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("Transaction cache is empty, no-op.");
        return;
    }
    try {
        if (fullSync) {
            // Set before the work starts, so a failed call or an exception leaves it set. Only a
            // full sync whose last helper call returned 0 clears it.
            fullSyncPending_ = true;
            ProcessLogicalSwitchFullSyncMsg(currentBarrierId_);
        } else if (fullSyncPending_) {
            // While a full sync is owed, the updates in this transaction are not applied one by
            // one; they are dropped by the clear below and a full read is requested instead.
            ULVO_LOG(LOG_LEVEL_INFO).put("Re-scheduling Logical Switch Full sync with override");
            if (auto handler = GetTarnDbHandler()) handler->ScheduleLogicalSwitchFullSyncRead();
        } else {
            ProcessLogicalSwitchMsg(currentBarrierId_);
        }
        // Logged before the list is cleared, because the count is read from it. A full sync has
        // already removed a leading transport-node entry, so one node plus three switches logs 3.
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Logical Switch Realization completed for barrier: [%llu] Entities processed: [%lu]",
                 "RealizeLogicalSwitch", static_cast<unsigned long long>(currentBarrierId_),
                 static_cast<unsigned long>(pendingUpdates_.size()));
        pendingUpdates_.clear();
    } catch (const std::exception& e) {
        // Reached from the per-switch path too: one exception there makes later transactions ask
        // for a full read until a full sync succeeds. Tasks handed off before the exception are
        // not taken back.
        fullSyncPending_ = true;
        pendingUpdates_.clear();
        if (auto handler = GetTarnDbHandler()) handler->ScheduleLogicalSwitchFullSyncRead();
        ULVO_LOG(LOG_LEVEL_ERROR)
            .put("[%s] : Failed to process Logical Switches, scheduling full-sync: caught exception [%s]",
                 "RealizeLogicalSwitch", e.what());
    }
}

void DbSvcTaskThread::ProcessLogicalSwitchMsg(uint64_t barrierId) {
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Logical Switch Batch: [%lu] entities in tx", "ProcessLogicalSwitchMsg",
             static_cast<unsigned long>(pendingUpdates_.size()));
    // Walks the list in its stored order and passes over entries of other types, such as a
    // transport-node configuration.
    for (const auto& update : pendingUpdates_) {
        if (update.object_type() == kLogicalSwitch) HandleOpaqueLogSwitchMsg(update, barrierId);
    }
}

void DbSvcTaskThread::HandleOpaqueLogSwitchMsg(const MonitorUpdateMsg& update, uint64_t barrierId) {
    OpaqueLogSwitchConfigMsg newObject;
    OpaqueLogSwitchConfigMsg oldObject;
    tarvex::zem::tarndb::OpaqueLogSwitchConfigOpMsg op;
    // A part that does not parse counts as missing.
    if (!newObject.ParseFromString(update.new_value())) newObject.Clear();
    // A failed parse can leave some fields filled in, so the message is cleared rather than
    // decoded half-read.
    if (!oldObject.ParseFromString(update.old_value())) oldObject.Clear();
    if (!op.ParseFromString(update.operation())) op.Clear();
    tarvex::zem::switching::LogicalSwitchMsg decoded;
    DecodeOpaqueLogSwitchMsg(newObject, op, oldObject, decoded);
    // Declared outside the branch so that, when trace ids are present, the span lasts through task
    // creation and hand-off and ends on return.
    std::optional<rix::WorkflowUtil> span;
    const auto& trace = update.trace_context();
    if (update.has_trace_context() && (trace.trace_id_high() != 0 || trace.trace_id_low() != 0)) {
        rix::TraceInfo parent;
        parent.trace_id_high = trace.trace_id_high();
        parent.trace_id_low = trace.trace_id_low();
        parent.span_id = trace.span_id();
        parent.parent_span_id = trace.flags();
        span.emplace("DbSvcTaskThread.HandleOpaqueLogSwitchMsg", parent);
    } else {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("Workflow tracing information not found");
    }
    LogicalSwitchMsgTask* task = LogicalSwitchMsgTask::CreateTask(decoded, nullptr, "tarndb", barrierId);
    if (task != nullptr) {
        HandOffLogicalSwitchTask(task);
    } else {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Error creating Logical Switch processing task", "HandleOpaqueLogSwitchMsg");
    }
}

// Fills one message from position onwards and returns where the next batch must start. The input
// must be sorted by zone, since a new group opens whenever the zone changes. Grouping restarts
// with each call: with a limit of 2 and three switches in zone A, the first message has A with two
// switches and the second has A again with one.
DbSvcTaskThread::WorkList::const_iterator DbSvcTaskThread::FillLogicalSwitchBulkBatch(
    LogicalSwitchBulkMsg& bulk, WorkList::const_iterator position, WorkList::const_iterator end) {
    uint32_t count = 0;
    tarvex::zem::tarndb::UuidMsg lastZone;
    lastZone.set_left(0);
    lastZone.set_right(0);
    LogicalSwitchBulkMsg::LogicalSwitchesOfTZMsg* group = nullptr;
    for (; position != end; ++position) {
        // Skipped entries count towards the limit too, so a batch can carry fewer switches than
        // the limit, or none.
        ++count;
        const MonitorUpdateMsg& update = *position->update;
        if (update.object_type() != kLogicalSwitch || !update.has_new_value()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("Skip processing object in Full-sync. Reason: [%s]",
                     update.object_type() == kLogicalSwitch
                         ? "Object has empty body"
                         : "Object is not of type OpaqueLogSwitchConfigMsg");
        } else {
            const OpaqueLogSwitchConfigMsg& ls = position->ls;
            // lastZone starts as the zero id, so switches with a zero zone open no group and leave
            // the pointer null for the check below.
            if (!SameZone(position->zone(), lastZone)) {
                group = bulk.add_zones();
                group->set_transport_zone_id(Util::UuidMsgToString(position->zone()));
                lastZone = position->zone();
            }
            if (group == nullptr) {
                // Switches without a transport zone sort first and cannot be realised on a zone.
                ULVO_LOG(LOG_LEVEL_WARNING)
                    .put(
                        "[%s] logical switch [%s] name [%s] has no transport zone; left out of the full sync",
                        "FillLogicalSwitchBulkBatch", Util::UuidMsgToString(ls.uuid()).c_str(),
                        ls.name().c_str());
            } else {
                auto* info = group->add_logical_switches();
                if (ls.has_uuid()) info->set_uuid(Util::UuidMsgToString(ls.uuid()));
                if (ls.has_name()) info->set_name(ls.name());
                if (ls.has_segment_path()) info->set_segment_path(ls.segment_path());
                if (ls.has_revision()) info->set_revision(ls.revision());
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("Processing LS uuid [%s] name [%s]", info->uuid().c_str(), ls.name().c_str());
            }
        }
        // The current entry is already handled, so the next batch starts one past it. If that was
        // the last entry this equals end, and the caller's loop stops without sending an extra
        // empty batch.
        if (count == kMaxSwitchesPerBatch) return position + 1;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("Processed [%u] in this batch", count);
    return end;
}

void DbSvcTaskThread::ProcessLogicalSwitchFullSyncMsg(uint64_t barrierId) {
    const char* self = "ProcessLogicalSwitchFullSyncMsg";
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Logical Switch Full Sync [%lu] entities in tx", self,
             static_cast<unsigned long>(pendingUpdates_.size()));
    tarvex::zem::tarndb::UuidMsg tnUuid;
    tnUuid.set_left(0);
    tnUuid.set_right(0);
    // Only the front is examined, which relies on AddUpdateMsg placing this type there. The entry
    // is removed even if it does not parse; the node id then stays zero.
    if (!pendingUpdates_.empty() && pendingUpdates_.front().object_type() == kTransportNodeConfig) {
        tarvex::zem::tarndb::TransportNodeConfigMsg tn;
        if (tn.ParseFromString(pendingUpdates_.front().new_value()) && tn.has_id()) tnUuid = tn.id();
        pendingUpdates_.pop_front();
    }
    // Work items point into pendingUpdates_, so that list must not change from here until the last
    // batch is built. This is why the node entry is popped first.
    WorkList work;
    work.reserve(pendingUpdates_.size());
    std::vector<tarvex::zem::tarndb::UuidMsg> uuids;
    uuids.reserve(pendingUpdates_.size());
    for (const auto& update : pendingUpdates_) {
        work.push_back(WorkItem{&update, OpaqueLogSwitchConfigMsg()});
        if (!work.back().ls.ParseFromString(update.new_value())) work.back().ls.Clear();
        uuids.push_back(work.back().ls.uuid());
    }
    // A stable sort keeps the arrival order of switches within a zone.
    std::stable_sort(work.begin(), work.end(),
                     [](const WorkItem& a, const WorkItem& b) { return ZoneLess(a.zone(), b.zone()); });

    LogicalSwitchBulkMsg bulk;
    uint32_t result = 0;
    std::string reply;
    std::string bytes;
    // The transaction held only the node entry. One message without zones is still sent, and its
    // result is judged below like that of any batch.
    if (work.empty()) {
        bulk.set_kind(0);
        bulk.set_last(false);
        bulk.SerializeToString(&bytes);
        result = InvokeHelperRpc(LumoFunction::kLumoLogicalSwitchSync, bytes, reply);
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Received TN Config Msg with Zero Logical Switches", self);
    } else {
        bool first = true;
        for (auto position = work.cbegin(); position != work.cend();) {
            // The first batch carries kind 0 and the following ones 1, so three batches go out as
            // 0, 1, 1.
            bulk.set_kind(first ? 0 : 1);
            first = false;
            position = FillLogicalSwitchBulkBatch(bulk, position, work.cend());
            bulk.set_last(false);
            bulk.SerializeToString(&bytes);
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] LSBulkMsg: [%s]\n", self, bulk.ShortDebugString().c_str());
            result = InvokeHelperRpc(LumoFunction::kLumoLogicalSwitchSync, bytes, reply);
            // The first failure stops the remaining batches. Leaving the loop before the clearing
            // below keeps the reply text for the status error.
            if (result != 0) {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("Logical Switch Full Sync call to zemaLumo failed: %s", reply.c_str());
                break;
            }
            // The message is reused and filling only appends, so without this the zones of one
            // batch would be sent again in the next.
            bulk.Clear();
            bytes.clear();
            reply.clear();
        }
    }

    boost::intrusive_ptr<TarnDbHandler> handler = GetTarnDbHandler();
    tarvex::zem::tarndb::RuntimeStatusMsg status;
    status.set_object_type(kTransportNodeConfig);
    // Clearing the flag lets later transactions take the per-switch path again.
    if (result == 0) {
        fullSyncPending_ = false;
    } else {
        auto* error = status.add_errors();
        error->set_error_message(reply);
        *error->add_entities() = tnUuid;
        // The error names the node and then every entry of the transaction, including those in
        // batches that succeeded: one node and three switches give four entities.
        for (const auto& uuid : uuids) *error->add_entities() = uuid;
        ULVO_LOG(LOG_LEVEL_INFO).put("Schedule Logical Switch Full sync");
        if (handler) handler->ScheduleLogicalSwitchFullSyncRead();
    }
    // The barrier is reported as processed after a failure as well; the failure itself shows only
    // in the status errors. Both objects travel in one request.
    tarvex::zem::tarndb::ProcessedBarrierMsg processed;
    processed.set_barrier_id(barrierId);
    processed.set_realized_by(8);
    tarvex::zem::tarndb::ModifyRequestMsg request;
    auto* put = request.add_modify()->mutable_put()->mutable_object();
    put->set_object_type(tarvex::zem::tarndb::RUNTIME_STATUS);
    put->set_value(status.SerializeAsString());
    put = request.add_modify()->mutable_put()->mutable_object();
    put->set_object_type(tarvex::zem::tarndb::PROCESSED_BARRIER);
    put->set_value(processed.SerializeAsString());
    // Either the handler or its client may be absent. Then nothing is written, but the flag and
    // any new full read have already been dealt with above.
    const auto client = handler ? handler->Client() : nullptr;
    if (client) {
        client->Modify({request}, tarndb::TarnDbClientInterface::ModifyCallback());
    } else {
        ULVO_ERROR("44096").put("[%s] no database client; the full sync's status is not recorded", self);
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Logical Switch Full Sync complete", self);
}

}  // namespace zem::zema
