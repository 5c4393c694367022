// The VIF exchange of the host-switch agent: the host's three VifMsg requests, a received
// VifMsg (the management plane's answer, or its own detach or restore request), and the resend
// of a request whose delivery failed through a zira not tried yet.
#include <optional>

#include "app/zema/common/zema_constants.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_app.h"
#include "framework/logger.h"
#include "platform/rix/workflow_util.h"

namespace zem::Korvel {

namespace sw = tarvex::zem::switching;
using rix::WorkflowUtil;

namespace {

constexpr const char* kComp = "zema";
constexpr const char* kVifType = "com.tarvex.zem.switching.VifMsg";
constexpr const char* kRx = "ProcessReceiveMessages";
// Values of the operation field. The host sends all four, while a request received from the
// management plane is accepted only for kDetach and kRestore; ProcessVifMsg rejects the others as
// unknown.
constexpr int32_t kAttach = 0;
constexpr int32_t kDetach = 1;
constexpr int32_t kUpdate = 2;
constexpr int32_t kRestore = 3;
// Values of the type field. ProcessVifMsg takes a message without a type as kResponse and drops
// one whose type is neither of these two without logging an error.
constexpr int32_t kRequest = 0;
constexpr int32_t kResponse = 1;
constexpr int kRestoreAttempts = 4;
constexpr std::chrono::seconds kRestorePause{15};

// One resend, run on the resend thread.
class ResendTask : public zema::Runnable {
  public:
    explicit ResendTask(std::function<void()> work) : work_(std::move(work)) {}
    void Run() override { work_(); }

  private:
    // Runs after QueueResend has returned, so the callable has to own whatever it uses or capture
    // something that outlives the resend thread.
    std::function<void()> work_;
};

// Copies the current trace into the message so that the work at the other end can be tied to it.
// With no active trace the span_context field stays unset, which ProcessVifMsg, on its own
// receiving side, treats as "open no span".
void SetTrace(sw::VifMsg& msg) {
    const rix::TraceInfo trace = WorkflowUtil::GetCurTraceInfo();
    if (!trace.IsActive()) return;
    sw::VifMsg::SpanContextMsg* span = msg.mutable_span_context();
    span->set_trace_id_high(trace.trace_id_high);
    span->set_trace_id_low(trace.trace_id_low);
    span->set_span_id(trace.span_id);
    span->set_parent_span_id(trace.parent_span_id);
}

// The reverse of SetTrace: rebuilds the four ids from a received message. The result may be
// inactive, so the caller checks IsActive() before opening a span on it.
rix::TraceInfo TraceOf(const sw::VifMsg::SpanContextMsg& span) {
    rix::TraceInfo trace;
    trace.trace_id_high = span.trace_id_high();
    trace.trace_id_low = span.trace_id_low();
    trace.span_id = span.span_id();
    trace.parent_span_id = span.parent_span_id();
    return trace;
}

// Fills the fields common to all three host requests. The three senders share it so that a new
// common field has to be added in one place only; what is specific to a request, such as site
// config or restore text, is set by the sender afterwards.
void FillAttachment(sw::VifMsg::VifAttachmentInfo& info, const std::string& vifId, const std::string& lsId,
                    const std::string& lpId, const std::string& hostId, const std::string& vmConfigPath,
                    const std::string& opId) {
    info.set_vif_id(vifId);
    info.set_ls_id(lsId);
    info.set_lp_id(lpId);
    info.set_host_id(hostId);
    info.set_vm_config_path(vmConfigPath);
    info.set_op_id(opId);
}

// The answer's port as the manager's pending request receives it.
PortAttached* PortAttachedOf(const sw::VifMsg::LogicalPortAttachmentInfo& lp, bool spanOpen) {
    // Allocated with new and returned raw: the caller must either pass it on to the
    // setResultToPendingRpc slot or delete it.
    auto* port = new PortAttached();
    port->opId = lp.op_id();
    // Copies a field only if the answer carries it and tags the span only if ProcessVifMsg opened
    // one. Without the spanOpen check the tag would be set with no span of this message to receive
    // it.
    auto tagged = [spanOpen](bool present, const char* tag, const std::string& value, std::string& out) {
        if (!present) return;
        out = value;
        if (spanOpen) WorkflowUtil::SetCurSpanTag(tag, value);
    };
    tagged(lp.has_vif_id(), zema::kSpanTagVif, lp.vif_id(), port->vifUuid);
    tagged(lp.has_lp_id(), zema::kSpanTagLspId, lp.lp_id(), port->lpUuid);
    tagged(lp.has_ls_id(), zema::kSpanTagLsId, lp.ls_id(), port->lsUuid);
    tagged(lp.has_tz_id(), zema::kSpanTagTzId, lp.tz_id(), port->tzUuid);
    // These are copied without a presence check, so an absent field arrives as its default value,
    // and no span tag is set for them.
    port->oldLsUuid = lp.old_ls_id();
    port->oldLpUuid = lp.old_lp_id();
    port->oldTzUuid = lp.old_tz_id();
    port->pendoPath = lp.vm_config_path();
    if (lp.has_site_config()) {
        port->siteConfig1 = lp.site_config().text1();
        port->siteConfig2 = lp.site_config().text2();
        port->siteConfig3 = lp.site_config().text3();
    }
    port->portText = lp.port_text();
    // If a key is repeated in the answer, the later entry overwrites the earlier one.
    for (const auto& kv : lp.extra_configs()) port->extraConfigs[kv.key()] = kv.value();
    if (lp.extra_configs_size() > 0)
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] set logical port extraConfigs.\n", kRx);
    if (lp.has_init_state()) {
        const auto& init = lp.init_state();
        port->initState = init.state();
        // -1 marks an answer that has an init state but no VLAN id, which keeps it distinct from
        // an explicit VLAN 0.
        port->vlanId = init.has_vlan_id() ? init.vlan_id() : -1;
        // Ranges count only for this state. With UNBLOCKED_VLAN and the ranges 10-20 and 30-30,
        // vlanRanges gets the pairs (10, 20) and (30, 30); with another state the same ranges are
        // ignored.
        if (init.state() == "UNBLOCKED_VLAN" && init.vlan_ranges_size() > 0) {
            for (const auto& range : init.vlan_ranges())
                port->vlanRanges.emplace_back(range.first(), range.last());
        }
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("[%s] set logical port vlan %d, init state[%s].\n", kRx, port->vlanId,
                 port->initState.c_str());
    }
    return port;
}

}  // namespace

// Sends an attach or a detach request, which differ only in the operation value. The result is
// that of SendMsg, so true speaks of the sending and not of the management plane's answer, which
// arrives later through ProcessVifMsg.
bool ZemaApp::SendVIFAttachmentInfo(bool attach, const std::string& opId, const std::string& vifId,
                                    const std::string& lsId, const std::string& lpId,
                                    const std::string& hostId, const std::string& vmConfigPath,
                                    std::string* messageId) {
    // The span has to be opened before SetTrace, which reads the current trace: opened later, its
    // ids would be missing from the message.
    WorkflowUtil span("ZemaApp.SendVIFAttachmentInfo");
    WorkflowUtil::SetCurSpanTag("opId", opId);
    WorkflowUtil::SetCurSpanTag(zema::kSpanTagVif, vifId);
    WorkflowUtil::SetCurSpanTag(zema::kSpanTagLsId, lsId);
    WorkflowUtil::SetCurSpanTag(zema::kSpanTagLspId, lpId);
    WorkflowUtil::SetCurSpanTag("hostId", hostId);
    WorkflowUtil::SetCurSpanTag("pendoPath", vmConfigPath);
    sw::VifMsg msg;
    SetTrace(msg);
    msg.set_operation(attach ? kAttach : kDetach);
    msg.set_type(kRequest);
    FillAttachment(*msg.mutable_vif_attachment(), vifId, lsId, lpId, hostId, vmConfigPath, opId);
    return SendMsg(kVifType, msg.SerializeAsString(), nullptr, nullptr, messageId, opId);
}

// Sends changed site config for an attached VIF. The VM config path is passed as an empty string
// because this request has none to report, and no trace is put into the message.
bool ZemaApp::SendVIFAttachmentUpdate(const std::string& opId, const std::string& vifId,
                                      const std::string& lsId, const std::string& lpId,
                                      const std::string& hostId,
                                      const std::map<std::string, std::string>& siteConfig,
                                      std::string* messageId) {
    sw::VifMsg msg;
    msg.set_operation(kUpdate);
    msg.set_type(kRequest);
    sw::VifMsg::VifAttachmentInfo* info = msg.mutable_vif_attachment();
    FillAttachment(*info, vifId, lsId, lpId, hostId, std::string(), opId);
    // Each map entry becomes one key/value message, in key order. An empty map still sends the
    // update, with no site config entries.
    for (const auto& [key, value] : siteConfig) {
        sw::VifMsg::LogicalPortSiteConfigMsg* entry = info->add_site_config();
        entry->set_key(key);
        entry->set_value(value);
    }
    // Serialized once, so the size in the log is that of the very bytes handed to SendMsg.
    const std::string bytes = msg.SerializeAsString();
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("Sending VIFAttachment update to MP with dataLen [%lu:%d]",
             static_cast<unsigned long>(bytes.size()), static_cast<int>(msg.ByteSizeLong()));
    return SendMsg(kVifType, bytes, nullptr, nullptr, messageId, opId);
}

// Reports the outcome of a restore to the management plane. Despite the method's name the message
// goes out with type kRequest and operation kRestore. Unlike the other two senders it passes no
// opId to SendMsg and does its own retrying here, blocking the caller meanwhile.
bool ZemaApp::SendVIFRestoreResponse(const std::string& opId, const std::string& vifId,
                                     const std::string& lsId, const std::string& lpId,
                                     const std::string& vmConfigPath, const std::string& hostId,
                                     const std::string& restoreText) {
    const char* self = "SendVIFRestoreResponse";
    sw::VifMsg msg;
    msg.set_operation(kRestore);
    msg.set_type(kRequest);
    sw::VifMsg::VifAttachmentInfo* info = msg.mutable_vif_attachment();
    FillAttachment(*info, vifId, lsId, lpId, hostId, vmConfigPath, opId);
    info->set_restore_text(restoreText);
    const std::string bytes = msg.SerializeAsString();
    std::string messageId;
    // Makes up to 4 attempts and pauses 15 seconds after a failed one, so a caller whose sends all
    // fail is held for about 4 x 15 = 60 seconds plus the sending time. The same bytes are used
    // for each attempt.
    for (int left = kRestoreAttempts; left > 0; --left) {
        if (SendMsg(kVifType, bytes, nullptr, nullptr, &messageId)) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] sent VIF Restore reply for VIF [%s] with LP [%s].\n", self, vifId.c_str(),
                     lpId.c_str());
            return true;
        }
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("[%s] Error sending VIF Restore message ID [%s] for VIF [%s]. Retries left: [%d]\n", self,
                 messageId.c_str(), vifId.c_str(), left);
        // A false result means the wait should not be followed by another attempt, so the loop
        // ends early and the method returns false.
        if (!SendPause(kRestorePause)) break;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] VIF Restore [%s] reply not sent. Retries exhausted.\n", self, vifId.c_str());
    return false;
}

// Handles one received VifMsg. A response is turned into a PortAttached for the pending request,
// after which its retry records are closed. A request is checked, converted to a VifRequestInfo
// and passed to the addVifRequest slot; one that fails a check is logged and dropped, with no
// reply sent from here.
void ZemaApp::ProcessVifMsg(const std::string& correlationId, const std::string& payload) {
    sw::VifMsg msg;
    if (!msg.ParseFromString(payload)) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41514")
            .put("[%s] Failed to parse vif message\n", kRx);
        return;
    }
    // Optional because a span is opened only for a message with an active trace. It is declared at
    // method level so that it stays open until the method returns and the tags set further down
    // land on it.
    std::optional<WorkflowUtil> span;
    if (msg.has_span_context()) {
        const rix::TraceInfo trace = TraceOf(msg.span_context());
        if (trace.IsActive()) span.emplace("ZemaApp.ProcessReceiveMessages", trace);
    }
    const bool spanOpen = span.has_value();
    int32_t type = kResponse;
    if (msg.has_type()) {
        type = msg.type();
    } else {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp).tag("errorCode:VEK41507").put("MP sent a VifMsg with unset type\n");
    }
    const sw::VifMsg::LogicalPortAttachmentInfo& lp = msg.lp_attachment();
    if (type == kResponse) {
        // The op id is the key under which the answer is delivered, so without it there is no
        // pending request to complete. The return comes before any port is allocated and before
        // the retry maps are touched.
        if (!lp.has_op_id()) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK41510")
                .put("[%s] Error: operation id not found in VIF response\n", kRx);
            if (spanOpen) {
                WorkflowUtil::SetCurSpanTag(zema::kSpanTagErrorMsg, "operation id not found in VIF response");
                WorkflowUtil::SetCurSpanTag(zema::kSpanTagError, "true");
            }
            return;
        }
        PortAttached* port = PortAttachedOf(lp, spanOpen);
        // A failed operation is still delivered, with the error text set on the port. Returning
        // here instead would leave the pending request without its answer.
        if (lp.has_error()) {
            port->error = lp.error();
            if (spanOpen) {
                WorkflowUtil::SetCurSpanTag(zema::kSpanTagErrorMsg, lp.error());
                WorkflowUtil::SetCurSpanTag(zema::kSpanTagError, "true");
            }
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK41511")
                .put("[%s] VIF response returned operation failure: %s\n", kRx, lp.error().c_str());
        }
        // Copied before the call because port leaves this method's hands there; the id argument
        // must not refer into an object the receiver may free.
        const std::string opIdOfAnswer = port->opId;
        if (AppSlots().setResultToPendingRpc) {
            AppSlots().setResultToPendingRpc(opIdOfAnswer, port);
        } else {
            LogMissingOnce("ZemManager::SetResultToPendingRPC");
            delete port;
        }
        // Taken only after the slot has returned, so the manager's code never runs under
        // retryMapMutex. From here on the answer's correlation id leads to an op id in idMap, and
        // the op id to the retry context in msgRetryContextMap.
        boost::lock_guard<boost::mutex> lock(retryMapMutex);
        std::string opId;
        auto id = idMap.find(correlationId);
        if (id != idMap.end()) {
            opId = id->second;
            idMap.erase(id);
        } else {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .put("[%s] No correlationId (%s) in idMap.\n", kRx, correlationId.c_str());
        }
        // An empty op id, whether from a missing idMap entry or stored as such, is never looked up
        // and counts as "no context".
        auto found = opId.empty() ? msgRetryContextMap.end() : msgRetryContextMap.find(opId);
        if (found == msgRetryContextMap.end()) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .put("[%s] No entry with opId (%s) in msgRetryContextMap.\n", kRx, opId.c_str());
        } else {
            // Erasing alone would not stop a resend already queued, since its task holds its own
            // shared pointer to the context. The flag, set under the same mutex the task reads it
            // under, makes that task give up.
            found->second->ended = true;
            msgRetryContextMap.erase(found);
        }
        return;
    }
    if (type != kRequest) return;
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s]Received VifMsg [%s]\n", kRx, msg.ShortDebugString().c_str());
    if (!msg.has_operation()) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41508")
            .put("Ignored a REQUEST VifMsg from MP that has unset operation.");
        return;
    }
    // Filled step by step below and handed over only at the end, so a request refused halfway
    // leaves nothing queued.
    VifRequestInfo request;
    request.opId = lp.op_id();
    if (msg.operation() == kDetach) {
        ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
            .put("[%s] Received a detach-port REQUEST VifMsg [%s] from MP...\n", kRx, lp.op_id().c_str());
        // Without the port the detach would name no port to clear: refused, never run.
        if (lp.lp_id().empty()) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK41509")
                .put("[%s] Ignored a detach-port REQUEST VifMsg [%s] from MP without a logical-port id", kRx,
                     lp.op_id().c_str());
            return;
        }
        // Only the port id is required for a detach. The switch and transport ids are passed on as
        // received and may be empty.
        request.kind = VifRequestInfo::kDetach;
        request.lsId = lp.ls_id();
        request.lpId = lp.lp_id();
        request.tzId = lp.tz_id();
    } else if (msg.operation() == kRestore) {
        // An empty id names no VIF: it is refused like a missing one.
        if (!lp.has_vif_id() || lp.vif_id().empty()) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK41509")
                .put("VifUuid not present for Vif Restore operation");
            return;
        }
        request.kind = VifRequestInfo::kRestore;
        request.vifId = lp.vif_id();
        request.lsId = lp.ls_id();
        if (lp.has_restore_text()) request.restoreText = lp.restore_text();
        // In this mode some fields carry other meanings: tz_id becomes searchSwitch and old_lp_id
        // becomes the dvPortInfo of a new PortConfigSpec. For other restores lpId, searchSwitch
        // and portConfig keep their defaults, so a null portConfig tells the receiver that no port
        // config was given.
        if (lp.has_init_state() && lp.init_state().state() == "SECURITY_ONLY") {
            // Empty ids name no port, as absent ones do.
            if (lp.lp_id().empty() || lp.tz_id().empty() || lp.old_lp_id().empty()) {
                ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:VEK41509")
                    .put("dvPort info not present for security-only Vif Restore operation");
                return;
            }
            request.lpId = lp.lp_id();
            request.searchSwitch = lp.tz_id();
            request.portConfig = std::make_shared<PortConfigSpec>();
            request.portConfig->initState = "SECURITY_ONLY";
            request.portConfig->dvPortInfo = lp.old_lp_id();
        }
        // The restore's reply names the manager's pending restore by this id: without one the
        // reply could answer nothing, so the restore is refused. A detach is answered by nothing
        // and is queued whatever its id.
        if (request.opId.empty()) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK41509")
                .put("[%s] Ignored a REQUEST VifMsg from MP for operation [%d] without an operation id", kRx,
                     msg.operation());
            return;
        }
    } else {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK41509")
            .put("[%s] Ignored a REQUEST VifMsg from MP that has unknown operation [%d]", kRx,
                 msg.operation());
        return;
    }
    // Reached only by a detach with a port id or by a restore with both a VIF id and an op id, so
    // the receiver can rely on those being non-empty.
    CallSlot(AppSlots().addVifRequest, "TrevdHandler::AddVifRequest", request);
}

// Takes the delivery status of a sent message. Code 0 changes nothing: the records stay until the
// answer, or RemoveMsgRetryContextForOpId, closes them. Any other code uses up the correlation id
// and, while the operation has resends left, queues another send of the same payload.
void ZemaApp::VekClientStatusCallback(VekClientStatusCode code, const std::string& correlationId) {
    const char* self = "VekClientStatusCallback";
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] status (%d), correlationId (%s).\n", self, static_cast<int>(code), correlationId.c_str());
    if (code == 0) return;
    // Declared outside the locked block so that it survives it. The lambda copies the pointer,
    // which keeps the context alive even if the operation ends and its map entry goes; the lock is
    // released before QueueResend takes resendMutex_.
    boost::shared_ptr<MsgRetryContext> context;
    {
        boost::lock_guard<boost::mutex> lock(retryMapMutex);
        auto id = idMap.find(correlationId);
        if (id == idMap.end()) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp)
                .put("[%s] No entry with correlationId (%s) in idMap.\n", self, correlationId.c_str());
            return;
        }
        const std::string opId = id->second;
        // The id belongs to the delivery that failed. With it erased, a repeated failure status
        // for the same id stops at the lookup above and cannot queue a second resend.
        idMap.erase(id);
        auto found = opId.empty() ? msgRetryContextMap.end() : msgRetryContextMap.find(opId);
        if (found == msgRetryContextMap.end()) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .put("[%s] No entry with opId (%s) in msgRetryContextMap.\n", self, opId.c_str());
            return;
        }
        context = found->second;
        // The context stays registered while its resend is queued: the operation's end finds it
        // there and the resend is dropped.
        if (++context->resends > kMaxVifResends) {
            // The counter is raised before the comparison. With a limit of 2, failures one and two
            // would each queue a resend, and the third would raise the counter to 3 and end the
            // operation here.
            context->ended = true;
            msgRetryContextMap.erase(found);
            ZEM_LOG(LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:VEK00103")
                .put("[%s] operation (%s) not sent again: its %d resends failed.\n", self, opId.c_str(),
                     kMaxVifResends);
            return;
        }
    }
    // This runs on the messaging client's forwarding thread, which must stay free to move
    // stubs and timers while the resend waits for its zira.
    QueueResend([this, context] {
        const char* self = "VekClientStatusCallback";
        // The pause comes before the check of ended, so an answer that arrives during the wait
        // still cancels this resend.
        if (!SendPause(kVifResendPause)) return;
        ZiraSet excluded;
        {
            boost::lock_guard<boost::mutex> lock(retryMapMutex);
            // The operation was answered, removed or given up while this task was queued or
            // pausing. Sending now would repeat a request that is already closed.
            if (context->ended) {
                ZEM_LOG(LOG_LEVEL_INFO, kComp)
                    .put("[%s] operation (%s) has ended; not sent again\n", self, context->opId.c_str());
                return;
            }
            // Copied under the lock because the context is shared with other threads. The zira of
            // the failed delivery is added to the local copy, so the next send picks a different
            // one.
            excluded = context->excludedZiras;
            excluded.insert(context->ziraUuid);
        }
        // Compares counts: with three ziras listed and two excluded, one is left to try; with
        // three excluded none would be, so the set is emptied and all may be used again. Without
        // this an operation could run out of ziras before it runs out of resends.
        if (excluded.size() >= GetZiraList().size()) excluded.clear();
        if (SendMsgImpl(context->msgType, context->payload, nullptr, nullptr, nullptr, context->opId,
                        excluded, context))
            return;
        // Not handed over: the operation's resending ends here.
        boost::lock_guard<boost::mutex> lock(retryMapMutex);
        // Marked as ended under the lock, which was not held during the send itself.
        context->ended = true;
        auto found = msgRetryContextMap.find(context->opId);
        // By now the op id may be registered with a different context, for instance by a new send
        // for the same operation. Comparing pointers keeps this task from erasing that one.
        if (found != msgRetryContextMap.end() && found->second == context) msgRetryContextMap.erase(found);
    });
}

// Ends an operation from the host's side, without waiting for an answer. Marking the context as
// ended also makes a resend already queued drop out when its turn comes. An unknown op id is
// logged and changes nothing.
void ZemaApp::RemoveMsgRetryContextForOpId(const std::string& opId) {
    boost::lock_guard<boost::mutex> lock(retryMapMutex);
    auto found = msgRetryContextMap.find(opId);
    if (found == msgRetryContextMap.end()) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .put("[%s] No entry with opId (%s) in msgRetryContextMap.\n", "RemoveMsgRetryContextForOpId",
                 opId.c_str());
        return;
    }
    // Copied first, because the erase below may release the last reference to the context.
    const std::string correlation = found->second->correlationId;
    found->second->ended = true;
    msgRetryContextMap.erase(found);
    auto id = idMap.find(correlation);
    // The correlation id may already be gone, since a failed delivery erases it. The entry is
    // removed only if it still belongs to this operation.
    if (id != idMap.end() && id->second == opId) idMap.erase(id);
}

// Returns the size of idMap first, then that of msgRetryContextMap. Both are read under one lock,
// so the pair describes a single moment.
std::pair<size_t, size_t> ZemaApp::RetryMapSizes() {
    boost::lock_guard<boost::mutex> lock(retryMapMutex);
    return {idMap.size(), msgRetryContextMap.size()};
}

// Hands work to the resend thread, starting that thread on first use. Work is dropped silently
// once sending has stopped.
void ZemaApp::QueueResend(std::function<void()> work) {
    // Held through AddTask, so StopResendThread cannot take the thread away between the check and
    // the use of resendThread_.
    std::lock_guard<std::mutex> lock(resendMutex_);
    if (SendStopped()) return;
    if (!resendThread_) {
        resendThread_ = std::make_unique<zema::TaskThread>("vifResendThread");
        try {
            resendThread_->Start();
        } catch (const zema::Exception& e) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp).put("[%s] vifResendThread: %s", "QueueResend", e.what());
            // A thread that failed to start must not stay in the member, or later calls would add
            // tasks to it. After the reset the next call tries to start a new one; the present
            // work is dropped.
            resendThread_.reset();
            return;
        }
    }
    resendThread_->AddTask(new ResendTask(std::move(work)));
}

// Stops the thread and waits for it, so that no queued lambda uses this object afterwards.
// SendStopped() has to be true before the call: otherwise a later QueueResend would find no thread
// and start a new one that this call does not join.
void ZemaApp::StopResendThread() {
    std::unique_ptr<zema::TaskThread> thread;
    {
        std::lock_guard<std::mutex> lock(resendMutex_);
        // Moved out so that the join runs without resendMutex_; a thread calling QueueResend
        // meanwhile is not held up for the length of the join. A second call finds the pointer
        // empty and returns.
        thread = std::move(resendThread_);
    }
    if (!thread) return;
    thread->Stop();
    try {
        thread->Join();
    } catch (const zema::Exception& e) {
        ZEM_LOG(LOG_LEVEL_WARNING, kComp).put("[%s] vifResendThread join: %s", "Stop", e.what());
    }
}

}  // namespace zem::Korvel
