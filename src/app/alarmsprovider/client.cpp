/*
 * Sends sync and full-sync requests to client libraries and brings each answer back to the context
 * that waits for it. Requests are entered in a PendingRequests table before they go out, except a
 * JavaClient's full sync, which its observer alone tracks. An answer, an expiry, an eviction or a
 * client's end each removes the entry first and completes the context afterwards, so whoever gets
 * the entry out owns its completion. JavaClient answers return through a per-call observer, stream
 * answers through HandleResponse.
 */
#include "app/alarmsprovider/client.h"

#include <vector>

#include "app/alarmsprovider/alarms_log.h"
#include "app/alarmsprovider/client_library_communicator.h"
#include "app/alarmsprovider/correlation_id.h"
#include "framework/util/uuid_msg.h"

namespace zem::Korvel {

namespace mon = tarvex::zem::monitoring;

namespace {

// Shared by both client kinds. The request carries no correlation id; each client tracks that
// outside it.
mon::MonitoringSyncRequestMsg SyncRequestOf(const SyncCtx& context) {
    mon::MonitoringSyncRequestMsg request;
    request.set_feature_id(context.featureId);
    request.set_source_id(context.sourceId);
    request.set_event_type_id(context.eventTypeId);
    *request.mutable_entity_id() = context.entityId;
    return request;
}

// One stub call's results; deletes itself in CallStatus. The sync also waits in its client's
// pending table under `key`: an answer counts only while it is still there (not expired, its
// client not gone, which both completed it already).
class SyncObserver : public rpc::CallObserver<mon::MonitoringSyncResponseMsg> {
  public:
    SyncObserver(std::shared_ptr<SyncCtx> context, std::weak_ptr<PendingRequests> pending, std::string key)
        : context_(std::move(context)), pending_(std::move(pending)), key_(std::move(key)) {}
    void Next(const mon::MonitoringSyncResponseMsg& response) override {
        AP_LOG(LOG_LEVEL_DEBUG)
            .put("Got response from client lib for sync req with correlationId: %s",
                 context_->correlationId.c_str());
        std::shared_ptr<PendingRequests> pending = pending_.lock();
        // Take both tests and claims: if expiry or eviction removed the entry first, it returns
        // null and this answer is dropped. A failed lock means the client is gone, and its
        // destructor has already completed the context.
        if (!pending || !pending->Take(key_)) {
            AP_LOG(LOG_LEVEL_INFO)
                .put("Late response from client lib for sync req with correlationId: %s, already answered",
                     context_->correlationId.c_str());
            return;
        }
        CompleteSync(context_, &response);
    }
    void RemoteStatus(const rpc::Status& status) override {
        AP_LOG(LOG_LEVEL_DEBUG).put("Response debug message (%s)", status.ToString().c_str());
    }
    void CallStatus(const rpc::Status& status) override {
        AP_LOG(LOG_LEVEL_DEBUG).put("Received status (%s)", status.ToString().c_str());
        // Clears an entry that no answer claimed, so an ended call does not keep occupying one of
        // the 1024 slots. After a normal answer the entry is already gone and Take returns null.
        if (std::shared_ptr<PendingRequests> pending = pending_.lock()) pending->Take(key_);
        // A call that ended without an answer still answers the collector.
        context_->CompleteUnanswered();
        // The observer must come from new, and no member may be touched after this.
        delete this;
    }

  private:
    std::shared_ptr<SyncCtx> context_;
    std::weak_ptr<PendingRequests> pending_;
    std::string key_;
};

// Keeps the full-sync context referenced until the call ends; the response itself is only logged.
// Deletes itself in CallStatus, like SyncObserver.
class FullSyncObserver : public rpc::CallObserver<mon::MonitoringFullSyncResponseMsg> {
  public:
    explicit FullSyncObserver(std::shared_ptr<FullSyncCtx> context) : context_(std::move(context)) {}
    void Next(const mon::MonitoringFullSyncResponseMsg& response) override {
        AP_LOG(LOG_LEVEL_DEBUG).put("Got response from client lib: %d", response.result() ? 1 : 0);
    }
    void RemoteStatus(const rpc::Status& status) override {
        AP_LOG(LOG_LEVEL_DEBUG).put("Response debug message (%s)", status.ToString().c_str());
    }
    void CallStatus(const rpc::Status& status) override {
        AP_LOG(LOG_LEVEL_DEBUG).put("Received status (%s)", status.ToString().c_str());
        delete this;
    }

  private:
    std::shared_ptr<FullSyncCtx> context_;
};

}  // namespace

// Chooses by the context's runtime type. A null pointer fails both casts and nothing happens.
void CompleteUnanswered(const std::shared_ptr<ClientLibMsgCtx>& context) {
    if (auto sync = std::dynamic_pointer_cast<SyncCtx>(context)) {
        sync->CompleteUnanswered();
    } else if (auto full = std::dynamic_pointer_cast<FullSyncCtx>(context)) {
        full->Complete();
    }
}

// The presence of a result decides, not its value: result=false still gives answered=true with
// result=false, while a response holding only a message counts as unanswered and its message is
// ignored. The fields are set before Complete so that completion sees them.
void CompleteSync(const std::shared_ptr<SyncCtx>& context, const mon::MonitoringSyncResponseMsg* response) {
    if (response != nullptr && response->has_result()) {
        context->answered = true;
        context->result = response->result();
        if (response->has_message()) context->message = response->message();
    } else {
        context->answered = false;
    }
    context->Complete();
}

// The id must be new to the table, since a repeated one would overwrite a waiting context without
// completing it. `evicted` is written only when the table was full, so callers pass in an empty
// pointer and test it afterwards.
void PendingRequests::Record(const std::string& correlationId, std::shared_ptr<ClientLibMsgCtx> context,
                             std::shared_ptr<ClientLibMsgCtx>* evicted) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.size() >= kMaxPending) {
        auto oldest = pending_.begin();
        // Age is judged by insertion order, because clock stamps can be equal. With orders 0 to
        // 1023 waiting, 0 is given up and the new entry gets 1024, leaving the size at 1024.
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (it->second.order < oldest->second.order) oldest = it;
        *evicted = std::move(oldest->second.context);
        pending_.erase(oldest);
    }
    Pending& p = pending_[correlationId];
    p.context = std::move(context);
    // Without a clock every stamp is 0, so any cutoff of 0 or later expires the entry. The clock
    // runs under the table's mutex and must not call back into the table.
    p.since = clock_ ? clock_() : std::chrono::nanoseconds(0);
    p.order = nextOrder_++;
}

// Lookup and removal share one lock hold, so of two threads racing for the same id one gets the
// context and the other gets null.
std::shared_ptr<ClientLibMsgCtx> PendingRequests::Take(const std::string& correlationId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(correlationId);
    if (it == pending_.end()) return nullptr;
    std::shared_ptr<ClientLibMsgCtx> context = std::move(it->second.context);
    pending_.erase(it);
    return context;
}

size_t PendingRequests::Expire(std::chrono::nanoseconds cutoff) {
    std::vector<std::shared_ptr<ClientLibMsgCtx>> expired;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            // The cutoff is inclusive: with stamps of 10, 20 and 30 s and a cutoff of 20 s, the
            // first two expire and 2 is returned.
            if (it->second.since <= cutoff) {
                expired.push_back(std::move(it->second.context));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Completed outside the lock, because the mutex is not recursive and a completion that reached
    // this table again would deadlock.
    for (const auto& context : expired) CompleteUnanswered(context);
    return expired.size();
}

// Leaves the table empty, so a second call, such as the destructor's after FailAllPending,
// completes nothing and returns 0.
size_t PendingRequests::FailAll() {
    std::vector<std::shared_ptr<ClientLibMsgCtx>> failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, p] : pending_) failed.push_back(std::move(p.context));
        pending_.clear();
    }
    for (const auto& context : failed) CompleteUnanswered(context);
    return failed.size();
}

size_t PendingRequests::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

void PendingRequests::SetClock(std::function<std::chrono::nanoseconds()> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

JavaClient::~JavaClient() {
    pending_->FailAll();
}

void JavaClient::Sync(const std::shared_ptr<SyncCtx>& context) {
    // This key exists only for the pending table and the observer; it is not sent to the library
    // and differs from the context's own correlationId.
    const std::string key = NewCorrelationId();
    std::shared_ptr<ClientLibMsgCtx> evicted;
    // Must come before the stub call: an answer can arrive on another thread before the call
    // returns, and without an entry it would be discarded as late.
    pending_->Record(key, context, &evicted);
    if (evicted) CompleteUnanswered(evicted);
    stub_->Sync(rpc::ClientContext(), SyncRequestOf(*context), new SyncObserver(context, pending_, key));
    AP_LOG(LOG_LEVEL_DEBUG).put("Invoked Sync");
}

void JavaClient::FullSync(const std::shared_ptr<FullSyncCtx>& context) {
    stub_->FullSync(rpc::ClientContext(), tarvex::zem::VoidMsg(), new FullSyncObserver(context));
    AP_LOG(LOG_LEVEL_DEBUG).put("Invoked FullSync");
}

CppPythonClient::~CppPythonClient() {
    pending_.FailAll();
}

// An empty handle counts as disconnected and is tested first, so its status is not read. Any
// status other than PENDING means the call has ended, a successful end included.
bool CppPythonClient::IsDisconnected() const {
    return !handle_ || handle_.status().code() != rpc::Status::PENDING;
}

void CppPythonClient::Sync(const std::shared_ptr<SyncCtx>& context) {
    if (IsDisconnected()) {
        // The collector still gets its (empty) answer.
        context->CompleteUnanswered();
        return;
    }
    mon::MonitoringSubClientRequestMsg message;
    // The kind must match the submessage filled in: 3 for sync, 2 for full sync, 4 for node id.
    // Response types are numbered differently: there 1 is full sync and 2 is sync.
    message.set_kind(3);
    const std::string correlationId = NewCorrelationId();
    message.set_correlation_id(correlationId);
    *message.mutable_sync() = SyncRequestOf(*context);
    std::shared_ptr<ClientLibMsgCtx> evicted;
    pending_.Record(correlationId, context, &evicted);
    if (evicted) CompleteUnanswered(evicted);
    // The write was refused, so no answer will come. The entry is taken back instead of completing
    // `context` directly, because expiry may have claimed and completed it in the meantime.
    if (!handle_.writer()->Next(message)) {
        if (std::shared_ptr<ClientLibMsgCtx> failed = pending_.Take(correlationId))
            CompleteUnanswered(failed);
    }
}

void CppPythonClient::FullSync(const std::shared_ptr<FullSyncCtx>& context) {
    if (IsDisconnected()) return;
    mon::MonitoringSubClientRequestMsg message;
    message.set_kind(2);
    const std::string correlationId = NewCorrelationId();
    message.set_correlation_id(correlationId);
    // Called for its side effect: it marks the empty full_sync submessage as present.
    message.mutable_full_sync();
    std::shared_ptr<ClientLibMsgCtx> evicted;
    // Full syncs share the table and its limit with syncs, so recording one can push out the
    // oldest waiting sync.
    pending_.Record(correlationId, context, &evicted);
    if (evicted) CompleteUnanswered(evicted);
    handle_.writer()->Next(message);
}

// Sent without a correlation id or a pending entry, as no reply is awaited.
void CppPythonClient::NotifyNodeId(ClientLibraryCommunicator& communicator, const std::string& endpointId) {
    std::string nodeId;
    communicator.GetCachedNodeId(nodeId);
    mon::MonitoringSubClientRequestMsg message;
    message.set_kind(4);
    Util::StringToUuidMsg(nodeId, *message.mutable_node_id()->mutable_node_id());
    AP_LOG(LOG_LEVEL_INFO).put("Notify client %s of node id  %s", endpointId.c_str(), nodeId.c_str());
    handle_.writer()->Next(message);
}

void CppPythonClient::HandleResponse(const mon::MonitoringSubClientResponseMsg& response) {
    AP_LOG(LOG_LEVEL_INFO)
        .put("Handle client response, sourceId = %s, correlationId = %s", response.source_id().c_str(),
             response.correlation_id().c_str());
    // The entry is removed before the type is examined, so a second response with the same id
    // finds nothing, even if the first was malformed.
    std::shared_ptr<ClientLibMsgCtx> context = pending_.Take(response.correlation_id());
    if (!context) {
        AP_LOG(LOG_LEVEL_INFO)
            .put("No pending call with correlationId: %s for client: %s", response.correlation_id().c_str(),
                 response.source_id().c_str());
        return;
    }
    switch (response.type()) {
        case 1:
            AP_LOG(LOG_LEVEL_DEBUG).put("Got FullSync rsp from sub client");
            return;
        case 2: {
            AP_LOG(LOG_LEVEL_INFO).put("Got Sync rsp from sub client");
            // A sync answer without its sync_response part is passed on as null, which completes
            // the request as unanswered.
            if (auto sync = std::dynamic_pointer_cast<SyncCtx>(context))
                CompleteSync(sync, response.has_sync_response() ? &response.sync_response() : nullptr);
            return;
        }
        default:
            AP_LOG(LOG_LEVEL_INFO).put("Invalid message received from sub client");
            // A sync request that got a malformed answer is answered without one.
            CompleteUnanswered(context);
            return;
    }
}

}  // namespace zem::Korvel
