/*
 * Turns queued database work into calls on the port operations, the database thread, the
 * TarnDbHandler and the helper. A monitor event is stored in its task, and Run picks the branch
 * first by kind and then by the numeric object type, so updates reach AddUpdateMsg before the end
 * of the transaction hands over to the database thread. Calls that leave this area look first in
 * the table behind DbSlots and use the agent's own functions when a slot is empty. RestoreTask
 * fills its reply step by step and sends what it has as soon as a step fails.
 */
#include "app/zema/tarndb/db_tasks.h"

#include <pthread.h>

#include <memory>

#include "app/zema/core/host_config_file.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/tarndb_handler.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/ops_helper.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "proto/tarndb.pb.h"

namespace zem::zema {

namespace {

constexpr const char* kNotInitialized = "LumoHandler not initialized";

// Names the running operating-system thread (at most 15 characters are kept).
void NameOsThread(const std::string& name) {
    // Linux takes at most 16 bytes here, the closing zero included, and refuses a longer name
    // without setting it. The cut keeps such names usable: "zema:dbUpdateTask" has 17 characters
    // and becomes "zema:dbUpdateTa".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

DbTaskSlots& DbSlots() {
    // Built on the first call, and only once even when several threads arrive together. Later
    // writes to the members have no lock, so fill the slots before the tasks run.
    static DbTaskSlots slots;
    return slots;
}

int InvokeHelperCommand(const std::string& command, std::string& reply) {
    // A filled slot replaces the whole call, the check for a missing LumoHandler included.
    if (DbSlots().invokeHelperCommand) return DbSlots().invokeHelperCommand(command, reply);
    LumoHandler* link = LumoHandler::GetInstance();
    if (link == nullptr) {
        reply = kNotInitialized;
        return -1;
    }
    return link->InvokeCommand(command, std::string(), reply);
}

uint32_t InvokeHelperRpc(uint32_t function, const std::string& data, std::string& reply) {
    if (DbSlots().invokeHelperRpc) return DbSlots().invokeHelperRpc(function, data, reply);
    LumoHandler* link = LumoHandler::GetInstance();
    if (link == nullptr) {
        reply = kNotInitialized;
        // The result is unsigned, so a missing instance is told by this code and not by -1 as in
        // InvokeHelperCommand. The reply carries the same text in both.
        return kLumoLocalFailure;
    }
    // The length goes along with the pointer, so zero bytes inside the data do not cut it short.
    return link->InvokeRPC(function, data.data(), static_cast<uint32_t>(data.size()), reply);
}

void ProcessVifStateUpdate(const tarvex::zem::tarndb::MonitorUpdateMsg& update) {
    tarvex::zem::tarndb::VifStateMsg state;
    tarvex::zem::tarndb::VifStateOpMsg op;
    // The state and the operation are two separately serialized messages inside one update, and
    // both must parse.
    const bool parsed = state.ParseFromString(update.new_value()) && op.ParseFromString(update.operation());
    // The presence checks matter because an unset field reads as its default: a missing operation
    // code would otherwise pass for a code that is no removal and lead to the lookup below.
    if (!parsed || !op.has_operation() || !op.operation().has_op_code() || !state.has_vif_id()) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("Invalid VifStateMsg received. Skipping");
        return;
    }
    const std::string& vif = state.vif_id();
    const uint32_t code = op.operation().op_code();
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("Processing VifStateMsg for VIF [%s] with op [%d]", vif.c_str(), static_cast<int>(code));
    PortOpsManager* ports = PortOpsManager::Instance();
    if (ports == nullptr) {
        ULVO_ERROR("44096").put("[%s] port operations not started; VifStateMsg for VIF [%s] dropped",
                                "ProcessVifStateUpdate", vif.c_str());
        return;
    }
    // Returns before the lookup, so a removal never queues the VIF's request again.
    if (code == kVifStateRemoved) {
        ports->RemoveVifFromSiteConfigFetchList(vif);
        return;
    }
    if (std::shared_ptr<VifRequest> request = ports->LookupVifRequest(vif)) {
        OpsHelperAddVifRequest(request);
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Enqueued a task to TrevdHandler to process VifStateMsg for VIF [%s]", vif.c_str());
    } else {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("VifRequest does not exist for VIF [%s]. Skipping to process VifStateMsg", vif.c_str());
    }
}

void RealizeLogicalSwitch(bool fullSync) {
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Realizing Logical Switches", "RealizeLogicalSwitch");
    if (DbSvcTaskThread* thread = DatabaseThread()) thread->RealizeLogicalSwitch(fullSync);
}

TarndbUpdateTask::TarndbUpdateTask(uint32_t kind, const tarvex::zem::tarndb::MonitorUpdateMsg& update,
                                   bool fullSync)
    : VekMessageTask(nullptr, std::string(), std::string()), kind_(kind), fullSync_(fullSync) {
    // The task runs later on another thread, so it keeps its own copy of the update. The base gets
    // no sender or reply texts because Run answers nobody.
    request_ = update;
}

void TarndbUpdateTask::Run() {
    ULVO_LOG(LOG_LEVEL_INFO).put("TarndbUpdateTask: Begin");
    NameOsThread("zema:dbUpdateTask");
    // Only this kind is told apart here; the other kinds go on to the object type, which is not
    // looked at for the end of a transaction.
    if (kind_ == kEndOfTransaction) {
        ULVO_LOG(LOG_LEVEL_INFO).put("End of Transaction, Starting to process updates...");
        RealizeLogicalSwitch(fullSync_);
        return;
    }
    switch (static_cast<int>(request_.object_type())) {
        // Type 5 counts only in a full sync and is otherwise dropped without a log line, while
        // type 127 is passed on in both cases.
        case 5:
            if (fullSync_) AddUpdateMsg(request_);
            break;
        case 127:
            AddUpdateMsg(request_);
            break;
        case 110: {
            tarvex::zem::tarndb::BarrierMsg barrier;
            const bool parsed = barrier.ParseFromString(request_.new_value());
            // A barrier that does not parse or carries no id is recorded as 0, so the id of an
            // earlier barrier does not stay in place.
            UpdateDbBarrierId(parsed && barrier.has_barrier_id() ? barrier.barrier_id() : 0);
            break;
        }
        case 24:
            if (DbSlots().processVifStateUpdate) {
                DbSlots().processVifStateUpdate(request_);
            } else {
                ProcessVifStateUpdate(request_);
            }
            break;
        default:
            ULVO_ERROR("44096").put("Invalid object type");
            break;
    }
}

TarnDbOpTask::TarnDbOpTask(RawMessageCopy& copy) {
    // Swapping hands over the buffers without copying them, and the two objects never hold the
    // same buffer.
    std::swap(message_.payload, copy.payload);
    std::swap(message_.payloadLen, copy.payloadLen);
    std::swap(message_.header, copy.header);
    std::swap(message_.headerLen, copy.headerLen);
    message_.typeName = std::move(copy.typeName);
    message_.correlationId = std::move(copy.correlationId);
    message_.replyTo = std::move(copy.replyTo);
}

void TarnDbOpTask::Run() {
    ULVO_LOG(LOG_LEVEL_INFO).put("TarnDbOp task started for type : [%s]", message_.typeName.c_str());
    NameOsThread("zema:tarnDbTask");
    // The record is filled from message_, which stays alive for the whole call; the record itself
    // is used only within this Run.
    SavedMessage record;
    record.payload = message_.payload;
    record.payloadLen = static_cast<int64_t>(message_.payloadLen);
    record.header = message_.header;
    record.headerLen = message_.headerLen;
    record.typeName = message_.typeName;
    record.correlationId = message_.correlationId;
    record.replyTo = message_.replyTo;
    boost::intrusive_ptr<TarnDbHandler> handler = GetTarnDbHandler();
    // A missing handler counts as a failed save. Zero and positive results both count as success.
    const int result = handler ? handler->SaveMessageToDb(&record) : -1;
    if (result < 0) {
        ULVO_ERROR("44092").put("Error persisting configuration Messages to DB");
    } else {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Successfully written message [%s] to tarnDB", message_.typeName.c_str());
    }
}

RestoreTask::RestoreTask(VekMessageSender* sender, const std::string& correlationId,
                         const std::string& replyTo, const std::string& transportNodeId)
    : VekMessageTask(sender, correlationId, replyTo), transportNodeId_(transportNodeId) {}

// The constructor is private, so each RestoreTask is made here on the heap and belongs to the
// caller until it is queued.
RestoreTask* RestoreTask::Create(VekMessageSender* sender, const std::string& correlationId,
                                 const std::string& replyTo, const std::string& transportNodeId) {
    return new RestoreTask(sender, correlationId, replyTo, transportNodeId);
}

void RestoreTask::Run() {
    ULVO_LOG(LOG_LEVEL_DEBUG).put("Restore task started");
    NameOsThread("zema:restore");
    tarvex::zem::switching::ChecksumMsg reply;
    // The id from the request stands in the reply until the stored configuration supplies its own,
    // so an early answer still names the node.
    reply.set_transport_node_id(transportNodeId_);
    // Captures the reply by reference, so it sends whatever has been filled in by the time it is
    // called. Each path through Run calls it once.
    auto answer = [this, &reply] {
        if (sender_ != nullptr) sender_->SendRestoreReplyMsg(replyTo_, reply);
    };
    tarvex::zem::switching::HostConfigMsg config;
    std::string error;
    const bool read = DbSlots().retrieveHostConfig ? DbSlots().retrieveHostConfig(config, error)
                                                   : Korvel::RetrieveHostConfigMsgFromFile(config, &error);
    if (!read) {
        answer();
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] Retrieved host config is : \n%s\n", "Run", config.DebugString().c_str());
    const std::string checksum = Korvel::GetHostConfigChecksum(config);
    // An empty checksum is treated like an unreadable configuration: the answer goes out without
    // any checksum.
    if (checksum.empty()) {
        answer();
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] checksum is : \n%s\n", "Run", checksum.c_str());
    reply.set_transport_node_id(config.transport_node_id());
    reply.set_host_config_checksum(checksum);
    std::string output;
    // Only -1 is a failure; with any other result the output is taken as the checksum.
    if (InvokeHelperCommand("getAllOpaqueNetworkChecksum()", output) == -1) {
        // Answered without the switches' checksum, so the manager sees it missing instead of
        // waiting for an answer that never comes.
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("..[%s] failed to get all logical switches ..[%s]", "Run", output.c_str());
        answer();
        return;
    }
    // Empty output leaves the field unset instead of present and empty.
    if (!output.empty()) reply.set_logical_switch_checksum(output);
    answer();
}

}  // namespace zem::zema
