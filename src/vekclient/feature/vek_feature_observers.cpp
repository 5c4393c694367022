/*
 * Receives the callbacks of one RPC call and passes the outcome to the feature vertical that
 * started it. The service observer stores the answer in Next and delivers it from CallStatus under
 * the vertical's response mutex, while the void observer only reports a status. Both hold the
 * vertical weakly and lock it per callback, so a callback that comes after the vertical is gone
 * ends in a warning. CallStatus takes ownership of its observer on entry, so nothing may use the
 * observer afterwards.
 */
#include "vekclient/feature/vek_feature_observers.h"

#include <boost/thread/lock_guard.hpp>

#include "framework/uuid.h"
#include "vekclient/feature/vek_feature_log.h"
#include "vekclient/feature/vek_feature_vertical.h"
#include "vekclient/message/unified_msg.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

using tarvex::zem::messaging::GenericUnifiedMsg;

constexpr const char* kVerticalGone = "VekClient has been destroyed already.";

// Gives an empty string when the cookies or the tracking id are absent, so the log line shows
// empty brackets and not the text of a default UUID.
std::string TrackingText(const GenericUnifiedMsg& reply) {
    if (!reply.has_cookies() || !reply.cookies().has_tracking_id()) return std::string();
    const auto& id = reply.cookies().tracking_id();
    return UUID(id.left(), id.right()).ToString();
}

// True when `weak` refers to `vertical` (by ownership, not by address).
bool SameVertical(const boost::weak_ptr<VekFeatureVertical>& weak, const VekFeatureVertical* vertical) {
    // Null is refused before weak_from_this is called through it. Two weak pointers share an owner
    // when neither orders before the other, a test that also works once the stored one has
    // expired.
    if (vertical == nullptr) return false;
    const boost::weak_ptr<const VekFeatureVertical> other = vertical->weak_from_this();
    return !weak.owner_before(other) && !other.owner_before(weak);
}

}  // namespace

const VekObserverStyle& DefaultObserverStyle() {
    // Built once on first use and kept until the program ends, which matters because observers
    // keep a reference to their style.
    static const VekObserverStyle style;
    return style;
}

// The name pointer and the style reference are stored, not copied. Both must outlive the observer,
// so a temporary style must not be passed.
VekServiceObserver::VekServiceObserver(const char* name, const boost::weak_ptr<VekFeatureVertical>& vertical,
                                       const std::string& correlationId, uint32_t seq,
                                       const VekObserverStyle& style)
    : name_(name),
      style_(style),
      reply_message_(std::make_shared<pmqClientMessage>()),
      seq_(seq),
      vertical_(vertical),
      correlation_id_(correlationId) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s%sCtor", name_, style_.ctorGap);
}

bool VekServiceObserver::BelongsTo(const VekFeatureVertical* vertical) const {
    return SameVertical(vertical_, vertical);
}

VekServiceObserver::~VekServiceObserver() {
    // An observer deleted before its answer was handled (vertical gone, send refused) still
    // holds the skeleton's buffers.
    if (reply_message_) FreeObserverPmqMsg(*reply_message_);
}

void VekServiceObserver::SetZiraUuid(const std::string& ziraUuid) {
    // A flag is used instead of an emptiness test, so an empty uuid set first also blocks later
    // ones.
    if (zira_set_) return;
    zira_uuid_ = ziraUuid;
    zira_set_ = true;
}

void VekServiceObserver::Next(const GenericUnifiedMsg& reply) {
    boost::shared_ptr<VekFeatureVertical> vertical = vertical_.lock();
    if (!vertical) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put("%s", kVerticalGone);
        return;
    }
    const std::string correlation = reply.has_ctrl_headers() ? reply.ctrl_headers().correlation_id() : "";
    if (style_.rpcResponseLine)
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] Rpc response with correlationId: (%s), trackingId: (%s).",
                 vertical->GetAppType().c_str(), correlation.c_str(), TrackingText(reply).c_str());
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s::Next Begin", name_);
    // The answer is only kept here; delivery waits for CallStatus. If no answer arrives, reply_
    // remains an empty message and is handed on as such with the status.
    reply_ = reply;
    if (style_.nextEndLine) VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s::Next End", name_);
}

void VekServiceObserver::CallStatus(const rpc::Status& status) {
    // Taking ownership first makes the early return delete the observer too. This requires an
    // observer made with new.
    std::unique_ptr<VekServiceObserver> self(this);
    boost::shared_ptr<VekFeatureVertical> vertical = vertical_.lock();
    if (!vertical) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put("%s", kVerticalGone);
        return;
    }
    if (!status.ok())
        VEK_FEATURE_LOG(style_.failCallStatusLevel)
            .put("%s::CallStatus (%s)", name_, status.ToString().c_str());
    else if (style_.okCallStatusLevel != 0)
        VEK_FEATURE_LOG(style_.okCallStatusLevel)
            .put("%s::CallStatus (%s)", name_, status.ToString().c_str());
    // The mutex spans recording the status, handling the answer and dropping the call handle, so
    // another call of this vertical cannot replace the status in between through this path.
    boost::lock_guard<boost::mutex> lock(vertical->ResponseMutex());
    vertical->SetCallStatus(status.code(), status.ToString());
    vertical->HandleMpResponse(status, reply_, this);
    if (seq_ != 0) vertical->DeleteFromSeqToCallHandleMap(seq_);
    // Deletes the observer while the mutex is held and the vertical is still referenced. Left to
    // scope exit, it would go last, after both were released, because locals are destroyed in
    // reverse order.
    self.reset();
}

VekVoidObserver::VekVoidObserver(const char* name, const boost::weak_ptr<VekFeatureVertical>& vertical,
                                 const std::string& correlationId, const VekObserverStyle& style)
    : name_(name), style_(style), vertical_(vertical), correlation_id_(correlationId) {
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("%s%sCtor", name_, style_.ctorGap);
}

bool VekVoidObserver::BelongsTo(const VekFeatureVertical* vertical) const {
    return SameVertical(vertical_, vertical);
}

VekVoidObserver::~VekVoidObserver() = default;

void VekVoidObserver::SetZiraUuid(const std::string& ziraUuid) {
    if (zira_set_) return;
    zira_uuid_ = ziraUuid;
    zira_set_ = true;
}

void VekVoidObserver::Next(const tarvex::zem::VoidMsg&) {
    // A check without locking is enough, as the vertical itself is not used here.
    if (vertical_.expired()) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put("%s", style_.voidGoneLine);
        return;
    }
    if (style_.voidNextLevel != 0) VEK_FEATURE_LOG(style_.voidNextLevel).put("%s::Next", name_);
}

void VekVoidObserver::CallStatus(const rpc::Status& status) {
    std::unique_ptr<VekVoidObserver> self(this);
    boost::shared_ptr<VekFeatureVertical> vertical = vertical_.lock();
    if (!vertical) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put("%s", kVerticalGone);
        return;
    }
    if (!status.ok()) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] %s::CallStatus (%s)", vertical->GetAppType().c_str(), name_,
                 status.ToString().c_str());
    }
    // Runs for OK and failed statuses alike, and without taking ResponseMutex here, unlike the
    // service observer. When the vertical is gone, this point is not reached and no outcome is
    // reported.
    vertical->ReportOneWay(status, correlation_id_);
}

}  // namespace zem
