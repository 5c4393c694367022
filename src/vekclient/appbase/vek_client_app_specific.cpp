/*
 * Carries one application type's messages between the pmqClientMessage form the application uses
 * and the GenericUnifiedMsg envelopes its VekClient sends. Outgoing messages are converted and
 * handed to the owner with an observer. Incoming calls stay open under their correlation id until
 * a Respond method takes the handle out and answers, or a purge or EndOpenCalls removes it.
 * Handles and their start times sit in two maps that must change together under
 * call_handle_mutex_. Methods load the owner atomically into a local, because ReleaseOwner may
 * clear it on another thread.
 */
#include "vekclient/appbase/vek_client_app_specific.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include <memory>

#include "framework/uuid.h"
#include "vekclient/core/random_uuid.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/unified_msg.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

using tarvex::zem::VoidMsg;
using tarvex::zem::messaging::GenericUnifiedMsg;

// The one application type whose responses without an open call are relayed as requests; see
// RespondMsg.
constexpr const char* kSwitchingAppType = "SwitchingVertical";

// The tracking id of an envelope as UUID text, or empty when it has none.
std::string TrackingText(const GenericUnifiedMsg& env) {
    // The presence checks come first because protobuf getters return default objects for absent
    // fields, which would print as an all-zero UUID instead of an empty text.
    if (!env.has_cookies() || !env.cookies().has_tracking_id()) return std::string();
    const auto& id = env.cookies().tracking_id();
    return UUID(id.left(), id.right()).ToString();
}

// Reinterprets the untyped header pointer without copying or taking ownership, so the result is
// valid as long as the message's header is. The pointer must refer to a bson object.
const bsonlegacy::bson* Header(const pmqClientMessage* msg) {
    return static_cast<const bsonlegacy::bson*>(msg->amqpHeader);
}

// Reads the correlation id from the message's header. A missing header and a header without the id
// both give an empty string, so callers test for emptiness alone.
std::string HeaderCorrelationId(const std::string& appType, const pmqClientMessage* msg) {
    if (msg->amqpHeader == nullptr) return std::string();
    const char* id = GetStringObjectFromBson(appType, Header(msg), kPmqHeaderCorrelationId);
    return id != nullptr ? std::string(id) : std::string();
}

}  // namespace

VekClientAppSpecific::VekClientAppSpecific(const std::string& appType,
                                           const boost::shared_ptr<VekClient>& owner)
    : app_type_(appType), owner_(owner) {
    // Without an owner clock_ is not taken from a provider, and Now falls back to the steady
    // clock.
    if (owner_) clock_ = &owner_->GetProvider().timers();
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientAppSpecific Ctor", app_type_.c_str());
}

VekClientAppSpecific::~VekClientAppSpecific() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientAppSpecific Dtor", app_type_.c_str());
}

// AddToCallHandleMap stamps calls with this time and PurgeStaleCallHandles measures their age
// against it, so both must keep using this one source: times from different clocks cannot be
// subtracted.
std::chrono::nanoseconds VekClientAppSpecific::Now() const {
    if (clock_ != nullptr) return clock_->Now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

// The owner is dropped while deliveries may still read it on the loop's threads: both sides go
// through the shared pointer's atomic access.
void VekClientAppSpecific::ReleaseOwner() {
    boost::atomic_store(&owner_, boost::shared_ptr<VekClient>());
}

// ---- Send and respond.

int VekClientAppSpecific::SendMsg(pmqClientMessage* msg, std::string& correlationId,
                                  const std::string& ziraUuid) {
    if (msg == nullptr) return -1;
    std::string zira = ziraUuid;
    // The routing key is a fallback: it is used when the caller named no zira, the feature opts in
    // through IsZiraUuidFromRoutingKey and the key is present. Otherwise the name stays empty,
    // which SendRequest reports as the Master ZIRA.
    if (zira.empty() && IsZiraUuidFromRoutingKey(msg) && msg->amqpRoutingKey != nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific SendMsg, ziraUuid (%s) changing to (%s) from amqpRoutingKey",
                 app_type_.c_str(), zira.c_str(), msg->amqpRoutingKey);
        zira = msg->amqpRoutingKey;
    }
    return SendRequest(msg, IsPublishToZira(msg->messageType), zira, correlationId, false);
}

// Same routing as SendMsg, for callers that do not supply a correlation id: an empty one goes into
// the conversion and whatever it becomes there is not returned.
int VekClientAppSpecific::SendRequestToZira(pmqClientMessage* msg, const std::string& ziraUuid) {
    if (msg == nullptr) return -1;
    std::string zira = ziraUuid;
    if (zira.empty() && IsZiraUuidFromRoutingKey(msg) && msg->amqpRoutingKey != nullptr)
        zira = msg->amqpRoutingKey;
    std::string correlationId;
    return SendRequest(msg, IsPublishToZira(msg->messageType), zira, correlationId, false);
}

// The SN counterpart of SendRequestToZira: IsPublishToSN chooses between publish and call, and the
// routing key is again used when no uuid was given.
int VekClientAppSpecific::SendRequestToSN(pmqClientMessage* msg, const std::string& snUuid) {
    if (msg == nullptr) return -1;
    std::string sn = snUuid;
    if (sn.empty() && IsZiraUuidFromRoutingKey(msg) && msg->amqpRoutingKey != nullptr)
        sn = msg->amqpRoutingKey;
    return SendRequestForSN(msg, IsPublishToSN(msg->messageType), sn, std::string());
}

// Converts the message, then sends it either as a publish, whose observer expects a VoidMsg, or as
// a call, whose observer expects an envelope back. Returns the owner's result, where 0 is success,
// or -1 when the conversion fails or the owner has been released. 0 says that the message was
// handed on, not that an answer has arrived.
int VekClientAppSpecific::SendRequest(pmqClientMessage* msg, bool publish, std::string& ziraUuid,
                                      std::string& correlationId, bool setCtrlCorrelationId) {
    GenericUnifiedMsg env;
    std::string typeName;
    if (!GetGenericUnifiedMsg(app_type_, *this, env, *msg, correlationId, typeName, setCtrlCorrelationId)) {
        return -1;
    }
    // The local pointer keeps the client alive until this method returns, even if ReleaseOwner
    // runs meanwhile. With no owner, result keeps its -1 and the failure is logged below like a
    // refused send.
    boost::shared_ptr<VekClient> owner = boost::atomic_load(&owner_);
    int result = -1;
    if (owner) {
        if (publish) {
            rpc::CallObserver<VoidMsg>* observer = GetVoidCallObserver(correlationId);
            result = owner->MsgHandler(env, ziraUuid, observer);
            // The observer changes hands only on 0. After a failure it is still ours and has to be
            // freed here; after a success it must not be touched, as the call may already have
            // ended.
            if (result != 0) delete observer;
        } else {
            rpc::CallObserver<GenericUnifiedMsg>* observer = GetRpcCallObserver(msg, correlationId, 0);
            result = owner->RpcMsgHandler(env, ziraUuid, observer, 0);
            if (result != 0) delete observer;
        }
    }
    const std::string tracking = TrackingText(env);
    const char* kind = publish ? "Publish," : "";
    if (result == 0) {
        if (ziraUuid.empty()) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] SendRequest: To Master ZIRA, %s type (%s) correlationId (%s) trackingIdStr (%s) "
                    "Success.",
                    app_type_.c_str(), kind, typeName.c_str(), correlationId.c_str(), tracking.c_str());
        } else {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] SendRequest: To ZIRA (%s), %s type (%s), correlationId (%s) trackingIdStr (%s) "
                    "Success.",
                    app_type_.c_str(), ziraUuid.c_str(), kind, typeName.c_str(), correlationId.c_str(),
                    tracking.c_str());
        }
    } else if (ziraUuid.empty()) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] SendRequest: Failed to send msg Master ZIRA, %s type (%s), correlationId (%s), "
                "trackingIdStr (%s), ret (%d)",
                app_type_.c_str(), kind, typeName.c_str(), correlationId.c_str(), tracking.c_str(), result);
    } else {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] SendRequest: Failed to send msg to ZIRA (%s), %s type (%s), correlationId (%s), "
                "trackingIdStr (%s), ret (%d)",
                app_type_.c_str(), ziraUuid.c_str(), kind, typeName.c_str(), correlationId.c_str(),
                tracking.c_str(), result);
    }
    return result;
}

// Follows SendRequest step by step with the SN conversion. The correlation id is an input only, so
// one made during conversion would not come back to the caller.
int VekClientAppSpecific::SendRequestForSN(pmqClientMessage* msg, bool publish, const std::string& snUuid,
                                           const std::string& correlationId) {
    GenericUnifiedMsg env;
    std::string typeName;
    if (!GetGenericUnifiedMsgForSN(app_type_, *this, env, *msg, correlationId, typeName)) return -1;
    boost::shared_ptr<VekClient> owner = boost::atomic_load(&owner_);
    // The owner works on a copy, so the caller's uuid stays as it was whatever is done with the
    // argument.
    std::string sn = snUuid;
    int result = -1;
    if (owner) {
        if (publish) {
            rpc::CallObserver<VoidMsg>* observer = GetVoidCallObserver(correlationId);
            result = owner->MsgHandler(env, sn, observer);
            if (result != 0) delete observer;
        } else {
            rpc::CallObserver<GenericUnifiedMsg>* observer = GetRpcCallObserver(msg, correlationId, 0);
            result = owner->RpcMsgHandler(env, sn, observer, 0);
            if (result != 0) delete observer;
        }
    }
    const char* kind = publish ? "Publish," : "";
    if (result == 0) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] SendRequest: To SN (%s), %s type (%s), correlationId (%s) Success.", app_type_.c_str(),
                 sn.c_str(), kind, typeName.c_str(), correlationId.c_str());
    } else {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] SendRequest: Failed to send msg to SN (%s), %s type (%s), correlationId (%s), ret (%d)",
                app_type_.c_str(), sn.c_str(), kind, typeName.c_str(), correlationId.c_str(), result);
    }
    return result;
}

// Finds and removes an open call in one step under the exclusive lock, so of two threads answering
// the same id just one gets the handle. found is reported apart from the handle because callers
// treat an unknown id and a stored empty handle differently.
VekCallHandle VekClientAppSpecific::TakeCallHandle(const std::string& correlationId, bool* found) {
    boost::unique_lock<boost::shared_mutex> lock(call_handle_mutex_);
    auto it = call_handle_map_.find(correlationId);
    if (it == call_handle_map_.end()) {
        *found = false;
        return VekCallHandle();
    }
    *found = true;
    // Moved out before the erase, which destroys the map's element. The start time goes as well,
    // or the stale purge would later meet an id that has no call.
    VekCallHandle handle = std::move(it->second);
    call_handle_map_.erase(it);
    call_handle_time_map_.erase(correlationId);
    return handle;
}

// Answers the open call with the message's correlation id. If no such call is open, a switching
// application's message that has a routing key is sent to that zira as a publish; for other
// messages the result is -1.
int VekClientAppSpecific::RespondMsg(pmqClientMessage* msg, const std::string& correlationId) {
    if (msg == nullptr) return -1;
    std::string id = HeaderCorrelationId(app_type_, msg);
    // The id in the message's own header wins over the parameter, which is a fallback for messages
    // without one. For example, header "a" with parameter "b" answers call "a"; no header id
    // answers call "b".
    if (id.empty()) id = correlationId;
    if (id.empty()) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific::RespondMsg empty corelationId (%s).", app_type_.c_str(),
                 id.c_str());
        return -1;
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific::RespondMsg corelationId (%s)", app_type_.c_str(), id.c_str());
    bool found = false;
    // The handle leaves the map before the conversion is tried, so from here this method alone is
    // responsible for ending the call, with Last on success or with Error on failure.
    VekCallHandle handle = TakeCallHandle(id, &found);
    if (found) {
        if (!handle) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] VekClientAppSpecific::RespondMsg null handle for corelationId: %s",
                     app_type_.c_str(), id.c_str());
            return -1;
        }
        GenericUnifiedMsg env;
        std::string typeName;
        // The conversion gets its own copy, so id keeps the value under which the call was found
        // for the log lines below.
        std::string replyId = id;
        if (GetGenericUnifiedMsg(app_type_, *this, env, *msg, replyId, typeName, false)) {
            handle.writer()->Last(env);
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] RespondMsg : Sent response with type (%s) corelationId (%s) trackingId (%s)",
                     app_type_.c_str(), typeName.c_str(), id.c_str(), TrackingText(env).c_str());
            return 0;
        }
        // The caller must not wait forever for an answer that will never come.
        handle.writer()->Error(
            rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR, "response conversion failed"));
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] RespondMsg : Failed to send response with type (%s) corelationId (%s) trackingId (%s).",
                app_type_.c_str(), typeName.c_str(), id.c_str(), TrackingText(env).c_str());
        return -1;
    }
    // Reached when no call is open under this id, for instance because it was answered, purged or
    // ended before.
    if (msg->amqpRoutingKey != nullptr && app_type_ == kSwitchingAppType) {
        std::string zira = msg->amqpRoutingKey;
        // KeepCorrelationIdOnRelay decides whether the receiver sees the original id or an empty
        // one. The last argument of the send below is true here, while ordinary sends pass false.
        std::string relayId = KeepCorrelationIdOnRelay() ? id : std::string();
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] RespondMsg : Sending response as a request to ZIRA (%s), corelationId (%s)",
                 app_type_.c_str(), zira.c_str(), relayId.c_str());
        return SendRequest(msg, true, zira, relayId, true);
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific::RespondMsg Invalid corealtionId (%s) and empty amqpRoutingKey",
             app_type_.c_str(), id.c_str());
    return -1;
}

// Works from the header alone. A message without an id there reaches the other overload with an
// empty fallback and is refused with -1.
int VekClientAppSpecific::RespondMsg(pmqClientMessage* msg) {
    if (msg == nullptr) return -1;
    return RespondMsg(msg, HeaderCorrelationId(app_type_, msg));
}

// Answers an open SN call by the id in the message's header. Unlike RespondMsg it has no fallback
// id and no relay, so an unknown or missing id ends in -1.
int VekClientAppSpecific::RespondMsgToSN(pmqClientMessage* msg) {
    if (msg == nullptr) return -1;
    const std::string id = HeaderCorrelationId(app_type_, msg);
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific::RespondMsgToSN correlationId (%s)", app_type_.c_str(), id.c_str());
    bool found = false;
    // An empty id skips the lookup and leaves found false, so it is handled as an unknown call.
    VekCallHandle handle = id.empty() ? VekCallHandle() : TakeCallHandle(id, &found);
    if (!found) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific::RespondMsgToSN Invalid correlationId (%s)", app_type_.c_str(),
                 id.c_str());
        return -1;
    }
    if (!handle) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific::RespondMsgToSN null handle for correlationId: %s",
                 app_type_.c_str(), id.c_str());
        return -1;
    }
    GenericUnifiedMsg env;
    std::string typeName;
    if (GetGenericUnifiedMsgForSN(app_type_, *this, env, *msg, id, typeName)) {
        handle.writer()->Last(env);
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] RespondMsgToSN : Sent response with type (%s) correlationId (%s)", app_type_.c_str(),
                 typeName.c_str(), id.c_str());
        return 0;
    }
    handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::APPLICATION_ERROR, "response conversion failed"));
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] RespondMsgToSN : Failed to send response with type (%s) correlationId (%s)",
             app_type_.c_str(), typeName.c_str(), id.c_str());
    return -1;
}

// ---- Feature operations: base behaviours.

google::protobuf::Message* VekClientAppSpecific::GetHostUnifiedMsg(const std::string&) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific GetHostUnifiedMsg :Not Implemented!", app_type_.c_str());
    return nullptr;
}

// By default a feature does not take its target from the routing key, so the send methods keep an
// empty uuid empty.
bool VekClientAppSpecific::IsZiraUuidFromRoutingKey(const pmqClientMessage*) {
    return false;
}

// An implementation must return a heap object and give up ownership: GetAppInitUnifiedMsg puts the
// result into a unique_ptr. The null returned here makes that method fail, so a feature without
// its own version sends no app-init request.
google::protobuf::Message* VekClientAppSpecific::GetMpUnifiedMsg(const std::string&) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific GetMpUnifiedMsg :Not Implemented!", app_type_.c_str());
    return nullptr;
}

// GetAppInitUnifiedMsg does not free the result and serializes the outer message after filling it.
// An implementation should therefore return a part of the message it was given, not a separate
// object.
google::protobuf::Message* VekClientAppSpecific::GetRequestMsg(google::protobuf::Message*,
                                                               const std::string&) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific GetRequestMsg :Not Implemented!", app_type_.c_str());
    return nullptr;
}

// An implementation must create the observer with new, because the senders delete it when the
// owner refuses the message. The message may be null: SendAppInitRequest has none and passes its
// tracking id as the correlation id, with a sequence number that ordinary sends leave at 0.
rpc::CallObserver<GenericUnifiedMsg>* VekClientAppSpecific::GetRpcCallObserver(const pmqClientMessage*,
                                                                               const std::string&, uint32_t) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific GetRpcCallObserver :Not Implemented!", app_type_.c_str());
    return nullptr;
}

// Used for publishes. The ownership rule is the same as for GetRpcCallObserver.
rpc::CallObserver<VoidMsg>* VekClientAppSpecific::GetVoidCallObserver(const std::string&) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific GetVoidCallObserver :Not Implemented!", app_type_.c_str());
    return nullptr;
}

void VekClientAppSpecific::SetZiraUuidInRpcCallObserver(rpc::CallObserver<GenericUnifiedMsg>*,
                                                        const std::string&) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific SetZiraUuidInRpcCallObserver :Not Implemented!", app_type_.c_str());
}

void VekClientAppSpecific::SetZiraUuidInVoidCallObserver(rpc::CallObserver<VoidMsg>*, const std::string&) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] VekClientAppSpecific SetZiraUuidInVoidCallObserver :Not Implemented!", app_type_.c_str());
}

// ---- Open inbound calls.

bool VekClientAppSpecific::IsCorelationIdInCallHandleMap(const std::string& correlationId) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] VekClientAppSpecific IsCorelationIdInCallHandleMap", app_type_.c_str());
    // A shared lock is enough to look. The answer can be out of date once the lock is released, so
    // callers that want to answer the call have to rely on the removal itself.
    boost::shared_lock<boost::shared_mutex> lock(call_handle_mutex_);
    return call_handle_map_.count(correlationId) != 0;
}

// Registers an open call and its start time. Empty handles and ids already in use are refused with
// false; in the second case the first handle and its original time stay, so a repeated id does not
// make a call look younger.
bool VekClientAppSpecific::AddToCallHandleMap(const std::string& correlationId, const VekCallHandle& handle) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientAppSpecific AddToCallHandleMap", app_type_.c_str());
    if (!handle) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientAppSpecific AddToCallHandleMap empty handle for corelationId (%s)",
                 app_type_.c_str(), correlationId.c_str());
        return false;
    }
    // Taken before the lock, which keeps the time under the exclusive lock short.
    const std::chrono::nanoseconds now = Now();
    boost::unique_lock<boost::shared_mutex> lock(call_handle_mutex_);
    if (call_handle_map_.count(correlationId) != 0) {
        // Released early so that the log is written without blocking other users of the map.
        lock.unlock();
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientAppSpecific AddToCallHandleMap Handle with corelationId (%s) already present",
                 app_type_.c_str(), correlationId.c_str());
        return false;
    }
    call_handle_map_.emplace(correlationId, handle);
    call_handle_time_map_[correlationId] = now;
    return true;
}

// Returns a copy and leaves the call registered, unlike TakeCallHandle. An unknown id gives an
// empty handle, so the result must be tested before use.
VekCallHandle VekClientAppSpecific::GetFromCallHandleMap(const std::string& correlationId) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientAppSpecific GetFromCallHandleMap", app_type_.c_str());
    boost::shared_lock<boost::shared_mutex> lock(call_handle_mutex_);
    auto it = call_handle_map_.find(correlationId);
    return it != call_handle_map_.end() ? it->second : VekCallHandle();
}

// Forgets the call without sending anything on it. Removing an unknown id does nothing.
void VekClientAppSpecific::RemoveFromCallHandleMap(const std::string& correlationId) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientAppSpecific RemoveFromCallHandleMap", app_type_.c_str());
    boost::unique_lock<boost::shared_mutex> lock(call_handle_mutex_);
    if (call_handle_map_.erase(correlationId) != 0) call_handle_time_map_.erase(correlationId);
}

// Forgets the open calls without sending an error on them; EndOpenCalls is the variant that tells
// the callers.
void VekClientAppSpecific::PurgeCallHandleMap() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] VekClientAppSpecific PurgeCallHandleMap", app_type_.c_str());
    // Declared outside the locked block so that the handles are destroyed after the mutex is
    // released. Whatever their destructors do then cannot block on this mutex.
    std::unordered_map<std::string, VekCallHandle> dropped;
    {
        boost::unique_lock<boost::shared_mutex> lock(call_handle_mutex_);
        dropped.swap(call_handle_map_);
        call_handle_time_map_.clear();
    }
}

// Ends calls that the application has left unanswered for longer than kVekStaleCallAge, with
// ABORTED. It walks the time map, since that holds the ages, and follows each expired id into the
// handle map.
void VekClientAppSpecific::PurgeStaleCallHandles() {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] VekClientAppSpecific PurgeStaleCallHandles Begin", app_type_.c_str());
    {
        boost::unique_lock<boost::shared_mutex> lock(call_handle_mutex_);
        for (auto it = call_handle_time_map_.begin(); it != call_handle_time_map_.end();) {
            // The limit itself is still allowed: a call exactly kVekStaleCallAge old stays, one a
            // nanosecond older is ended.
            if (Now() - it->second <= kVekStaleCallAge) {
                ++it;
                continue;
            }
            // A copy is needed, because the erase below destroys the key while the id is still
            // used for the lookup and the log.
            const std::string id = it->first;
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] VekClientAppSpecific PurgeStaleCallHandles Removing call handle, corelationId (%s)",
                    app_type_.c_str(), id.c_str());
            it = call_handle_time_map_.erase(it);
            auto call = call_handle_map_.find(id);
            if (call != call_handle_map_.end()) {
                if (call->second) call->second.writer()->Error(rpc::AppStatus(rpc::AppStatus::ABORTED));
                call_handle_map_.erase(call);
            } else {
                VEK_MSG_LOG(LOG_LEVEL_INFO)
                    .put(
                        "[%s] VekClientAppSpecific PurgeStaleCallHandles call handle associated with "
                        "corelationId "
                        "(%s) not found in call_handle_map_",
                        app_type_.c_str(), id.c_str());
            }
        }
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] VekClientAppSpecific PurgeStaleCallHandles End", app_type_.c_str());
}

// Ends the open calls with UNAVAILABLE and drops the app-init handles without an answer. Returns
// the number of ordinary calls taken out, app-init calls not counted.
size_t VekClientAppSpecific::EndOpenCalls() {
    std::unordered_map<std::string, VekCallHandle> open;
    {
        boost::unique_lock<boost::shared_mutex> lock(call_handle_mutex_);
        // Emptying the map in one step claims the calls: a RespondMsg that comes later no longer
        // finds its id, so it cannot answer a call that is being ended here.
        open.swap(call_handle_map_);
        call_handle_time_map_.clear();
    }
    std::unordered_map<uint32_t, VekAppInitCallHandle> appInit;
    {
        // The second mutex is taken after the first has been released. The two are not nested, so
        // this method sets no lock order for others to follow.
        boost::lock_guard<boost::mutex> lock(seq_map_mutex_);
        appInit.swap(seq_to_call_handle_map_);
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put(
            "[%s] VekClientAppSpecific EndOpenCalls: ending (%lu) open call(s), dropping (%lu) app-init "
            "call(s)",
            app_type_.c_str(), static_cast<unsigned long>(open.size()),
            static_cast<unsigned long>(appInit.size()));
    // Runs with neither mutex held, so work set off by Error may come back into the call maps
    // without a deadlock.
    for (auto& [id, handle] : open) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific EndOpenCalls: corelationId (%s) ends UNAVAILABLE",
                 app_type_.c_str(), id.c_str());
        if (handle) handle.writer()->Error(rpc::AppStatus(rpc::AppStatus::UNAVAILABLE));
    }
    return open.size();
}

// Counts ordinary open calls; app-init handles are kept in a separate map and are not included.
size_t VekClientAppSpecific::CallHandleCount() {
    boost::shared_lock<boost::shared_mutex> lock(call_handle_mutex_);
    return call_handle_map_.size();
}

// ---- Delivery to the application.

void VekClientAppSpecific::SendMsgToVertical(pmqClientMessage* msg, bool forSN) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s]  SendMsgToVertical", app_type_.c_str());
    // Holding the client in a local keeps it alive through the whole callback, even if
    // ReleaseOwner runs on another thread. Once it has been released, messages are logged and
    // dropped.
    boost::shared_ptr<VekClient> owner = boost::atomic_load(&owner_);
    if (!owner) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .tag("errorCode:VEK00108")
            .put("[%s] SendMsgToVertical: client has been released, message not delivered",
                 app_type_.c_str());
        return;
    }
    owner->OnPmqMessage(msg, forSN);
}

// Tells the application that the connection closed, with the management plane's version as far as
// it is known. An unknown version does not stop the notice.
void VekClientAppSpecific::SendCloseToVertical(bool forSN) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Send Close Msg to Vertical", app_type_.c_str());
    // Value-initialized, so the version fields stay 0 and the pointers null unless they are set on
    // the way.
    pmqClientMessage msg{};
    boost::shared_ptr<VekClient> owner = boost::atomic_load(&owner_);
    unsigned major = 0;
    unsigned minor = 0;
    if (!forSN) {
        if (owner && owner->GetMpVersion(&major, &minor)) {
            msg.mp_major_version = static_cast<int32_t>(major);
            msg.mp_minor_version = static_cast<int32_t>(minor);
            VEK_MSG_LOG(LOG_LEVEL_DEBUG)
                .put(
                    "[%s] VekClientAppSpecific SendCloseToVertical mp_major_version is (%d) mp_minor_version "
                    "is (%d)",
                    app_type_.c_str(), msg.mp_major_version, msg.mp_minor_version);
        } else {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] VekClientAppSpecific SendCloseToVertical major and minor version numbers not yet "
                    "received",
                    app_type_.c_str());
        }
    } else if (owner && owner->GetMpVersionSNVekClient(&major, &minor)) {
        // A version of 0.0 is replaced by a default before delivery: major becomes 9 and minor
        // keeps its 0, so the application sees 9.0. A version such as 4.1 is passed on as it is.
        // This applies to the SN side only.
        if (major == 0 && minor == 0) {
            major = 9;
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] VekClientAppSpecific SendCloseToVertical SN version 0.0, using default (%u.%u)",
                     app_type_.c_str(), major, minor);
        } else {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] VekClientAppSpecific SendCloseToVertical SN version (%u.%u)", app_type_.c_str(),
                     major, minor);
        }
        msg.mp_major_version = static_cast<int32_t>(major);
        msg.mp_minor_version = static_cast<int32_t>(minor);
    } else {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific SendCloseToVertical SN version not known", app_type_.c_str());
    }
    DeliverNoticeToVertical(PMQ_CLIENT_CLOSE, msg, "SendCloseToVertical", forSN);
}

// Completes a notice whose version fields the caller has filled, and delivers it on the calling
// thread. The type goes into both the header and the message, so an application can read it from
// either place.
void VekClientAppSpecific::DeliverNoticeToVertical(int32_t type, pmqClientMessage& msg, const char* sender,
                                                   bool forSN) {
    const char* app = app_type_.c_str();
    bsonlegacy::bson header{};
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_long(&header, kPmqHeaderMsgType, type);
    bsonlegacy::bson_append_string(&header, kPmqHeaderAppType, app);
    bsonlegacy::bson_append_string(&header, kPmqHeaderAppId, kPmqClientOwnAppId);
    // The header has to be finished before its data is used, and no fields can be added after
    // that.
    bsonlegacy::bson_finish(&header);

    msg.messageType = type;
    msg.appType = app;
    msg.cookieId = -1;
    // Points into the local header's buffer. The application must copy what it wants to keep, as
    // the buffer is freed as soon as the callback returns.
    msg.amqpHeader = const_cast<char*>(bsonlegacy::bson_data(&header));
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s]  %s : Invoking vertical callback", app, sender);
    SendMsgToVertical(&msg, forSN);
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s]  %s : Destroying bson header", app, sender);
    // Must stay after the delivery, because msg still refers to this buffer during the callback.
    bsonlegacy::bson_destroy(&header);
}

// Goes through a static function of VekClient with the application type, so it does not depend on
// owner_ and still works after ReleaseOwner.
void VekClientAppSpecific::SendErrorToVertical(VekClientStatusCode code, const std::string& correlationId,
                                               bool forSN) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] SendErrorToVertical", app_type_.c_str());
    VekClient::SendErrorToApp(code, correlationId, app_type_, forSN);
}

}  // namespace zem

namespace zem {

// ---- Registration acknowledgement and app-init requests.

void VekClientAppSpecific::SendRegistrationAckToVertical(bool forSN) {
    const char* app = app_type_.c_str();
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s]  SendRegistrationAckToVertical, SN: %d", app, forSN ? 1 : 0);
    // The version fields start at 0 and are delivered that way when the version is not yet known;
    // the acknowledgement is sent in either case.
    pmqClientMessage msg{};
    boost::shared_ptr<VekClient> owner = boost::atomic_load(&owner_);
    unsigned major = 0;
    unsigned minor = 0;
    if (!forSN) {
        if (owner && owner->GetMpVersion(&major, &minor)) {
            msg.mp_major_version = static_cast<int32_t>(major);
            msg.mp_minor_version = static_cast<int32_t>(minor);
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] VekClientAppSpecific SendRegistrationAckToVertical mp_major_version is (%d) "
                    "mp_minor_version is (%d)",
                    app, msg.mp_major_version, msg.mp_minor_version);
        } else {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] VekClientAppSpecific SendRegistrationAckToVertical major and minor version "
                    "numbers not yet received",
                    app);
        }
    } else if (owner && owner->GetMpVersionSNVekClient(&major, &minor)) {
        // As for the close notice, an SN version of 0.0 goes out as 9.0, so both notices show the
        // application the same version.
        if (major == 0 && minor == 0) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] VekClientAppSpecific SendRegistrationAckToVertical for SN mp_major_version and "
                    "mp_minor_version not yet received. Setting default",
                    app);
            major = 9;
        }
        msg.mp_major_version = static_cast<int32_t>(major);
        msg.mp_minor_version = static_cast<int32_t>(minor);
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] VekClientAppSpecific SendRegistrationAckToVertical for SN mp_major_version is (%d) "
                "mp_minor_version is (%d)",
                app, msg.mp_major_version, msg.mp_minor_version);
    } else {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] VekClientAppSpecific SendRegistrationAckToVertical for SN major and minor version "
                "numbers not yet received",
                app);
    }
    DeliverNoticeToVertical(PMQ_CLIENT_REGISTRATION_ACK, msg, "SendRegistrationAckToVertical", forSN);
}

void VekClientAppSpecific::BuildAppInitMsg(tarvex::zem::messaging::appinit::AppInitMsg& msg) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] BuildAppInitMsg Begin", app_type_.c_str());
    msg.set_app_type(app_type_);
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] BuildAppInitMsg End", app_type_.c_str());
}

// The error text is set on failure only, so a receiver can tell the two cases apart by the flag
// and finds a text just when it is false.
void VekClientAppSpecific::BuildAppInitCfgAckMsg(tarvex::zem::messaging::appinit::AppInitConfigAckMsg& msg,
                                                 bool success) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] BuildAppInitCfgAckMsg Begin", app_type_.c_str());
    msg.set_success(success);
    if (!success) msg.set_error("AppInit Handshake failed!");
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] BuildAppInitCfgAckMsg End", app_type_.c_str());
}

// Builds the app-init request in two layers: the feature's unified message, which holds the
// AppInitMsg, is serialized into the envelope's payload. On false the envelope has not been
// changed. The tracking id is not set here but by SendAppInitRequest.
bool VekClientAppSpecific::GetAppInitUnifiedMsg(GenericUnifiedMsg& out) {
    const char* app = app_type_.c_str();
    // Owns the unified message, so each early return frees it.
    std::unique_ptr<google::protobuf::Message> unified(GetMpUnifiedMsg(kAppInitMsgType));
    if (!unified) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientAppSpecific::GetAppInitUnifiedMsg Unable to get MpUnifiedMsg", app);
        return false;
    }
    google::protobuf::Message* inner = GetRequestMsg(unified.get(), kAppInitMsgType);
    // The cast gives null both when the feature returned nothing and when it returned another
    // message type, so one test covers the two cases.
    auto* request = dynamic_cast<tarvex::zem::messaging::appinit::AppInitMsg*>(inner);
    if (request == nullptr) {
        // A feature whose unified message carries something else under this type name has no
        // app-init request to offer either.
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientAppSpecific::GetAppInitUnifiedMsg msg NULL for type %s", app,
                 kAppInitMsgType);
        return false;
    }
    // Has to happen before the serialization, which would otherwise write an empty request.
    BuildAppInitMsg(*request);
    std::string bytes;
    if (!unified->SerializeToString(&bytes)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific::GetAppInitUnifiedMsg: Could not serialize to string.", app);
        return false;
    }
    out.set_payload(bytes);
    return true;
}

// Sends the app-init request under a fresh tracking id. True means the owner accepted the request;
// the answer comes later through the observer, which was given seq to match it to this attempt.
bool VekClientAppSpecific::SendAppInitRequest(uint32_t seq) {
    const char* app = app_type_.c_str();
    boost::shared_ptr<VekClient> owner = boost::atomic_load(&owner_);
    if (!owner) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .tag("errorCode:VEK00108")
            .put("[%s] SendAppInitRequest: client has been released, seq (%u) not sent", app, seq);
        return false;
    }
    GenericUnifiedMsg request;
    if (!GetAppInitUnifiedMsg(request)) return false;
    UUID tracking;
    // Without a tracking id the request is not sent at all. Nothing has been allocated by hand
    // yet, so returning here leaves nothing to free.
    if (!NewRandomUuid(&tracking)) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00103")
            .put("[%s] AppInit request: seq (%u) not sent, no tracking id could be made", app, seq);
        return false;
    }
    auto* id = request.mutable_cookies()->mutable_tracking_id();
    // The high half goes left and the low half right, the order in which TrackingText puts them
    // together again, so both give the same text in the logs.
    id->set_left(tracking.High());
    id->set_right(tracking.Low());
    const std::string trackingText = tracking.ToString();
    rpc::CallObserver<GenericUnifiedMsg>* observer = GetRpcCallObserver(nullptr, trackingText, seq);
    // Left empty to address the Master ZIRA, as no particular zira is named.
    std::string master;
    const int ret = owner->RpcMsgHandler(request, master, observer, seq);
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] AppInit request: seq (%u), Master ZIRA (%s), ret (%d), trackingIdStr (%s).", app, seq,
             master.c_str(), ret, trackingText.c_str());
    // Not handed on: the observer is still ours.
    if (ret != 0) delete observer;
    return ret == 0;
}

// Passes the outcome of the handshake for seq to the client. False can mean that the client has
// been released or that it returned false itself.
bool VekClientAppSpecific::FinishInitHandshake(uint32_t seq, bool success) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] FinishInitHandshake Seq (%u) (%s)", app_type_.c_str(), seq,
             success ? "Success" : "Failed");
    boost::shared_ptr<VekClient> owner = boost::atomic_load(&owner_);
    if (!owner) return false;
    return owner->CompleteAppInitHanshake(seq, success);
}

void VekClientAppSpecific::AddToSeqToCallHandleMap(uint32_t seq, const VekAppInitCallHandle& handle) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientAppSpecific AddToSeqToCallHandleMap", app_type_.c_str());
    if (!seq_to_call_handle_map_.emplace(seq, handle).second) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientAppSpecific AddToSeqCallHandleMap Handle with seq (%u) already present",
                 app_type_.c_str(), seq);
    }
}

// Returns a copy of the handle and leaves the entry in place until DeleteFromSeqToCallHandleMap or
// EndOpenCalls removes it. An unknown seq gives none, so a missing entry can be told from a stored
// handle.
boost::optional<VekAppInitCallHandle> VekClientAppSpecific::GetFromSeqToCallHandleMap(uint32_t seq) {
    {
        boost::lock_guard<boost::mutex> lock(seq_map_mutex_);
        auto it = seq_to_call_handle_map_.find(seq);
        if (it != seq_to_call_handle_map_.end()) return it->second;
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put(
            "[%s] VekClientAppSpecific GetFromSeqToCallHandleMap: call_handle corresponding to seq %u not "
            "found",
            app_type_.c_str(), seq);
    return boost::none;
}

void VekClientAppSpecific::DeleteFromSeqToCallHandleMap(uint32_t seq) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] VekClientAppSpecific DeleteFromSeqToCallHandleMap", app_type_.c_str());
    boost::lock_guard<boost::mutex> lock(seq_map_mutex_);
    // Erasing a seq that is not there has no effect, so a repeated delete is harmless.
    seq_to_call_handle_map_.erase(seq);
}

}  // namespace zem
