#include "vekclient/feature/vek_feature_vertical.h"

#include <memory>
#include <new>

#include <boost/thread/lock_guard.hpp>

#include "vekclient/feature/vek_feature_log.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/unified_msg.h"
#include "vekclient/message/vek_log.h"

namespace zem {

using tarvex::zem::VoidMsg;
using tarvex::zem::messaging::GenericUnifiedMsg;

VekFeatureVertical::VekFeatureVertical(const std::string& appType, const boost::shared_ptr<VekClient>& owner)
    : VekClientAppSpecific(appType, owner) {}

VekFeatureVertical::~VekFeatureVertical() = default;

rpc::CallObserver<GenericUnifiedMsg>* VekFeatureVertical::GetRpcCallObserver(const pmqClientMessage* request,
                                                                             const std::string& correlationId,
                                                                             uint32_t seq) {
    if (!KeepsSeq()) seq = 0;
    auto* observer =
        new VekServiceObserver(ServiceObserverName(), weak_from_this(), correlationId, seq, ObserverStyle());
    if (seq != 0 || request == nullptr) return observer;
    if (!PopulateObserverPmqMsg(app_type_, *observer->reply_message(), *request)) {
        // The call still goes out; its answer cannot be re-packed, so the observer reports the
        // outcome as a failure rather than letting it vanish.
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] %s::GetRpcCallObserver Failed to Fill in Observer Pmq msg", app_type_.c_str(),
                 ClassName());
        observer->DropReplyMessage();
    }
    return observer;
}

rpc::CallObserver<VoidMsg>* VekFeatureVertical::GetVoidCallObserver(const std::string& correlationId) {
    return new VekVoidObserver(VoidObserverName(), weak_from_this(), correlationId, ObserverStyle());
}

void VekFeatureVertical::SetZiraUuidInRpcCallObserver(rpc::CallObserver<GenericUnifiedMsg>* observer,
                                                      const std::string& ziraUuid) {
    if (observer == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] SetZiraUuidInRpcCallObserver : callObserver is NULL.", app_type_.c_str());
        return;
    }
    auto* own = dynamic_cast<VekServiceObserver*>(observer);
    if (own != nullptr && own->name() == ServiceObserverName() && own->BelongsTo(this))
        own->SetZiraUuid(ziraUuid);
}

void VekFeatureVertical::SetZiraUuidInVoidCallObserver(rpc::CallObserver<VoidMsg>* observer,
                                                       const std::string& ziraUuid) {
    if (observer == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] SetZiraUuidInVoidCallObserver callObserver is NULL.", app_type_.c_str());
        return;
    }
    auto* own = dynamic_cast<VekVoidObserver*>(observer);
    if (own != nullptr && own->name() == VoidObserverName() && own->BelongsTo(this))
        own->SetZiraUuid(ziraUuid);
}

bool VekFeatureVertical::ParseAnswer(const GenericUnifiedMsg& reply,
                                     google::protobuf::Message& unified) const {
    return unified.ParseFromString(reply.payload());
}

void VekFeatureVertical::SetCallStatus(int32_t code, const std::string& text) {
    call_status_code_ = code;
    call_status_message_ = text;
}

int32_t VekFeatureVertical::LastCallStatusCode() {
    return call_status_code_;
}

std::string VekFeatureVertical::LastCallStatusText() {
    return call_status_message_;
}

void VekFeatureVertical::ReportOneWay(const rpc::Status& status, const std::string& correlationId) {
    if (relay_delivery_) {
        // A relay client has no error callback: the outcome is logged only.
        SendErrorToVertical(status.ok() ? kVekCallSucceeded : kVekCallFailed, correlationId, true);
        return;
    }
    if (status.ok()) {
        SendErrorToVertical(kVekCallSucceeded, correlationId, ForSmartNIC());
    } else {
        // A failure always reaches the application, on a SmartNIC too.
        SendErrorToVertical(kVekCallFailed, correlationId, false);
    }
}

void VekFeatureVertical::HandleMpResponse(const rpc::Status& status, const GenericUnifiedMsg& reply,
                                          VekServiceObserver* observer) {
    const char* app = app_type_.c_str();
    VEK_FEATURE_LOG(AnswerLogLevel()).put("[%s] HandleMpResponse Begin", app);
    if (observer == nullptr || observer->name() != ServiceObserverName() || !observer->BelongsTo(this)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] HandleMpResponse Null observer", app);
        return;
    }
    auto release = [&] {
        if (pmqClientMessage* msg = observer->reply_message()) {
            FreeObserverPmqMsg(*msg);
            observer->DropReplyMessage();
        }
    };
    if (!status.ok()) {
        if (observer->seq() != 0) {
            FinishInitHandshake(observer->seq(), false);
        } else {
            // A failed call always reaches the application, on a SmartNIC too.
            SendErrorToVertical(kVekCallFailed, observer->correlation_id(), false);
        }
        release();
        return;
    }
    std::unique_ptr<google::protobuf::Message> unified(NewHostUnifiedMsg());
    if (!ParseAnswer(reply, *unified)) {
        VEK_FEATURE_LOG(ConvertFailLevel())
            .put("[%s] Could not convert from GenericUnifiedMsg to %s", app, HostUnifiedName());
        if (observer->seq() == 0) {
            SendErrorToVertical(kVekCallFailed, observer->correlation_id(), false);
        } else {
            // An app-init call whose answer cannot be read did not bring the answer: retried
            // with the back-off.
            FinishInitHandshake(observer->seq(), false);
        }
        release();
        return;
    }
    VEK_FEATURE_LOG(AnswerLogLevel()).put("[%s] Received %s in GenericUnifiedMsg", app, HostUnifiedName());
    const auto* config = AppInitConfigOf(*unified);
    if (config == nullptr && observer->seq() != 0) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] HandleMpResponse AppInit call Seq (%u) ended without an AppInit configuration", app,
                 observer->seq());
        FinishInitHandshake(observer->seq(), false);
        release();
        return;
    }
    if (config != nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] AppInit Response", app);
        if (config->has_sender())
            VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] AppInitCfg from: %s", app, config->sender().c_str());
        // A completing answer has had its registration acknowledgement delivered by the owner's
        // handshake before FinishInitHandshake returns; it is never delivered twice.
        if (!FinishInitHandshake(observer->seq(), true)) {
            VEK_MSG_LOG(LOG_LEVEL_DEBUG)
                .put(StaleAppInitLine(), app, config->sender().c_str(), static_cast<int>(observer->seq()));
        }
    } else {
        DeliverAnswer(*unified, observer, relay_delivery_);
    }
    release();
    VEK_FEATURE_LOG(AnswerLogLevel()).put("[%s] HandleMpResponse End", app);
}

void VekFeatureVertical::DeliverAnswer(const google::protobuf::Message& unified, VekServiceObserver* observer,
                                       bool forSN) {
    const char* app = app_type_.c_str();
    if (!AnswerCarriesPayload(unified)) return;
    pmqClientMessage* msg = observer->reply_message();
    if (msg == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .put("[%s] HandleMpResponse answer for correlationId (%s) cannot be delivered", app,
                 observer->correlation_id().c_str());
        SendErrorToVertical(kVekCallFailed, observer->correlation_id(), forSN);
        return;
    }
    // The skeleton's open header document; it is destroyed here, exactly once.
    std::unique_ptr<bsonlegacy::bson> header(static_cast<bsonlegacy::bson*>(msg->amqpHeader));
    msg->amqpHeader = nullptr;
    struct HeaderGuard {
        bsonlegacy::bson* h;
        ~HeaderGuard() {
            if (h != nullptr) bsonlegacy::bson_destroy(h);
        }
    } guard{header.get()};
    if (!header) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put("[%s] No bson header present in response message", app);
        return;
    }
    const std::string typeName = TypeNameOf(unified);
    if (bsonlegacy::bson_append_string(header.get(), kPmqHeaderTypeId, typeName.c_str()) !=
            bsonlegacy::BSON_OK ||
        bsonlegacy::bson_append_string(header.get(), kPmqHeaderRoutingKey, observer->zira_uuid().c_str()) !=
            bsonlegacy::BSON_OK ||
        bsonlegacy::bson_finish(header.get()) != bsonlegacy::BSON_OK) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put("[%s] HandleMpResponse Failed to build the response header", app);
        return;
    }
    const char* failLine = "[%s] HandleMpResponse Failed to serialize protobuf msg to array";
    const google::protobuf::Message* payload = ReplyPayloadOf(unified, &failLine);
    if (payload == nullptr) return;
    const size_t size = payload->ByteSizeLong();
    char* bytes = new (std::nothrow) char[size == 0 ? 1 : size];
    if (bytes == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Unable to allocate memory for payload", app);
        return;
    }
    msg->amqpPayload = bytes;
    msg->amqpPayloadLen = size;
    if (!payload->SerializeToArray(bytes, static_cast<int>(size))) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING).put(failLine, app);
        return;
    }
    msg->amqpHeader = const_cast<char*>(bsonlegacy::bson_data(header.get()));
    SendMsgToVertical(msg, forSN);
    msg->amqpHeader = nullptr;
}

}  // namespace zem
