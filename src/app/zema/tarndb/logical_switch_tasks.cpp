/*
 * Narrows logical-switch messages to the entries for this host, forwards full-sync payloads to the
 * helper and merges acknowledgements. CreateTask passes each entry to AddLogicalSwitchUpdate,
 * which checks it, and then to AddLsUpdateInt, which files it by transport zone or among the
 * deletes. In the batch, AddTask gathers acknowledgements by reply key and switch, and Run sends
 * one message for each key. Run leaves the gathered map as it is, so Reset has to come before the
 * next batch or the same acknowledgements go out again.
 */
#include "app/zema/tarndb/logical_switch_tasks.h"

#include <pthread.h>

#include <optional>

#include "app/zema/common/util.h"
#include "app/zema/tarndb/db_tasks.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "platform/rix/workflow_util.h"

namespace zem::zema {

namespace {

using tarvex::zem::switching::LogicalSwitchMsg;

rix::TraceInfo TraceOf(const LogicalSwitchMsg& msg) {
    rix::TraceInfo trace;
    // Without a span context the default trace is returned, and CreateTask decides by IsActive
    // whether to join it or to start its own span.
    if (!msg.has_span_context()) return trace;
    trace.trace_id_high = msg.span_context().trace_id_high();
    trace.trace_id_low = msg.span_context().trace_id_low();
    trace.span_id = msg.span_context().span_id();
    trace.parent_span_id = msg.span_context().parent_span_id();
    return trace;
}

}  // namespace

LogicalSwitchMsgTask::LogicalSwitchMsgTask(VekMessageSender* sender, const std::string& source,
                                           uint64_t value)
    : source_(source), sender_(sender), trace_(rix::WorkflowUtil::GetCurTraceInfo()), value_(value) {}

// The caller owns the returned task. Null means that there is nothing to do, not that something
// failed.
LogicalSwitchMsgTask* LogicalSwitchMsgTask::CreateTask(const LogicalSwitchMsg& msg, VekMessageSender* sender,
                                                       const std::string& source, uint64_t value) {
    if (!IsUlvoHost()) {
        ULVO_LOG(LOG_LEVEL_TRACE).put("[%s] skip LogicalSwitchMsg for non-ULVO host\n", "CreateTask");
        return nullptr;
    }
    const rix::TraceInfo carried = TraceOf(msg);
    // The optional lets one of two constructors be chosen while the span lasts to the end of the
    // function. A span declared inside a branch would close there, before the task and its entries
    // are made.
    std::optional<rix::WorkflowUtil> span;
    if (carried.IsActive()) {
        span.emplace("LogicalSwitchMsgTask.CreateTask", carried);
    } else {
        span.emplace("LogicalSwitchMsgTask.CreateTask");
    }
    auto* task = new LogicalSwitchMsgTask(sender, source, value);
    bool any = false;
    // The call stands left of the "or" so that it runs for every entry; the other way round, the
    // loop would stop recording after the first accepted one.
    for (const auto& entry : msg.logical_switches()) any = AddLogicalSwitchUpdate(task, entry) || any;
    if (!any) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] no LS update is detected in the LogicalSwitchMsg, skipped", "CreateTask");
        delete task;
        return nullptr;
    }
    return task;
}

bool LogicalSwitchMsgTask::AddLogicalSwitchUpdate(LogicalSwitchMsgTask* task,
                                                  const LogicalSwitchMsg::LogicalSwitchInfoMsg& entry) {
    const char* self = "AddLogicalSwitchUpdate";
    rix::WorkflowUtil span("LogicalSwitchMsgTask.AddLogicalSwitchUpdate");
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] logicalSwitchInfo=%s\n", self, entry.ShortDebugString().c_str());
    std::string hostId;
    // The filter applies only when the entry names hosts and this host's id can be read; otherwise
    // the entry is taken as meant for this host. With targets A and B, host C returns false.
    if (entry.target_hosts_size() > 0 && GetHostId(hostId)) {
        bool targeted = false;
        for (const auto& target : entry.target_hosts()) targeted = targeted || target == hostId;
        if (!targeted) {
            ULVO_LOG(LOG_LEVEL_DEBUG)
                .put("[%s] not a targeted hosts for this LS update, bail out without ACK\n", self);
            return false;
        }
    }
    // These checks ask whether a field is present, not whether it is empty. They hold for deletes
    // too, so a delete without a revision or transport zone is refused.
    if (!entry.has_uuid()) {
        ULVO_ERROR("42037").put("[%s] logical switch uuid is not set\n", self);
        return false;
    }
    if (!entry.has_revision()) {
        ULVO_ERROR("42035").put("[%s] logical switch revision is not set, skip task\n", self);
        return false;
    }
    if (!entry.has_transport_zone_id()) {
        ULVO_ERROR("42036").put("[%s] logical switch's transport zone  is not set, skip task\n", self);
        return false;
    }
    // Operations 0 and 1 are recorded as create or update, and any other value as a delete.
    AddLsUpdateInt(task, entry.uuid(), entry.name(), entry.segment_path(), entry.transport_zone_id(),
                   entry.revision(), entry.operation() == 0 || entry.operation() == 1);
    return true;
}

void LogicalSwitchMsgTask::AddLsUpdateInt(LogicalSwitchMsgTask* task, const std::string& uuid,
                                          const std::string& name, const std::string& path,
                                          const std::string& zone, int64_t revision, bool createOrUpdate) {
    const char* self = "AddLsUpdateInt";
    rix::WorkflowUtil span("LogicalSwitchMsgTask.AddLsUpdateInt");
    rix::WorkflowUtil::SetCurSpanTag("lsUuid", uuid);
    if (!createOrUpdate) {
        rix::WorkflowUtil::SetCurSpanTag("lsOp", "DELETE");
        // Deletes are kept by uuid alone, without zone or revision, and a repeated delete adds
        // nothing to the set.
        task->deletes_.insert(uuid);
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] added LS [%s] op:delete to LS task [%p]", self, uuid.c_str(),
                 static_cast<void*>(task));
        return;
    }
    // The first access creates the record with revision 0, which the comparison below then uses.
    UpdateRecord& record = task->zoneUpdates_[zone][uuid];
    rix::WorkflowUtil::SetCurSpanTag("lsName", name);
    rix::WorkflowUtil::SetCurSpanTag("lsPath", path);
    rix::WorkflowUtil::SetCurSpanTag("lsrevision", revision);
    // Only a higher revision replaces the record: with 5 stored, 4 and 5 are skipped and 6 is
    // taken. A new switch therefore needs at least revision 1 for its name and path to be stored.
    if (record.revision >= revision) {
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] skipping LS [%s] stale revision [%d] update (currently %d)", self, uuid.c_str(),
                 static_cast<int>(revision), static_cast<int>(record.revision));
        return;
    }
    rix::WorkflowUtil::SetCurSpanTag("lsOp", "CREATE/UPDATE");
    record.name = name;
    record.path = path;
    record.revision = revision;
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] added LS [%s] revision [%d] op:apply to LS task [%p]", self, uuid.c_str(),
             static_cast<int>(revision), static_cast<void*>(task));
}

void HandOffLogicalSwitchTask(Runnable* task) {
    delete task;
}

LogicalSwitchFullSyncTask::LogicalSwitchFullSyncTask(VekMessageSender* sender,
                                                     const std::string& correlationId,
                                                     const std::string& replyTo, std::string payload)
    : VekMessageTask(sender, correlationId, replyTo), payload_(std::move(payload)) {}

void LogicalSwitchFullSyncTask::Run() {
    ULVO_LOG(LOG_LEVEL_DEBUG).put("LogicalSwitchFullSyncTask started");
    std::string reply;
    const uint32_t result = InvokeHelperRpc(LumoFunction::kLumoLogicalSwitchSync, payload_, reply);
    // Kept before the reply is built, so Result and ResultText are also right when there is no
    // sender to answer.
    result_ = result;
    resultText_ = reply;
    tarvex::zem::switching::LogicalSwitchBulkMsg answer;
    answer.set_kind(2);
    // Every nonzero helper result becomes status 1 with the helper's text. Without a LumoHandler,
    // for instance, the manager gets status 1 and "LumoHandler not initialized".
    if (result == 0) {
        answer.set_status(0);
    } else {
        answer.set_status(1);
        answer.set_error_message(reply);
    }
    if (sender_ == nullptr) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("LogicalSwitchFullSyncTask reply skipped");
        return;
    }
    sender_->LogicalSwitchFullSyncReply(correlationId_, replyTo_, answer);
}

void LogicalSwitchBatchMsgTask::AddTask(Runnable* task) {
    // A task of another type is ignored. The values are copied out of the acknowledgement, so the
    // batch does not need the task afterwards; it does not delete it either.
    auto* ack = dynamic_cast<LogicalSwitchAckTask*>(task);
    if (ack == nullptr) return;
    // The latest acknowledgement wins, even with a lower revision: 7 followed by 6 leaves 6.
    // PendingCount counts the reply keys, so three switches under one key count as one.
    acks_[ack->replyKey][ack->uuid] = ack->revision;
    // The first sender that is not null serves the whole batch and stays in place after Reset.
    if (sender_ == nullptr) sender_ = ack->sender;
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] logical switch [%s] is added to the batch ACK task\n", "AddTask", ack->uuid.c_str());
}

void LogicalSwitchBatchMsgTask::Reset() {
    acks_.clear();
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] logical switch batch ACK task is reset\n", "Reset");
}

void LogicalSwitchBatchMsgTask::Run() {
    pthread_setname_np(pthread_self(), "zema:LSBMsg");
    for (const auto& [replyKey, switches] : acks_) {
        LogicalSwitchMsg msg;
        std::string text;
        for (const auto& [uuid, revision] : switches) {
            auto* entry = msg.add_logical_switches();
            entry->set_uuid(uuid);
            entry->set_revision(revision);
            entry->set_operation(3);
            if (!text.empty()) text += ", ";
            text += uuid + ":" + std::to_string(revision);
        }
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] sending LogicalSwitch ACK to MP: [%s]\n", "Run", text.c_str());
        // Without a sender the message is still built and logged, but nothing is sent.
        if (sender_ != nullptr) sender_->LogicalSwitchReply(replyKey, msg);
    }
}

}  // namespace zem::zema
