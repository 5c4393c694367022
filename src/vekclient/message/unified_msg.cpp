#include "vekclient/message/unified_msg.h"

#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "framework/uuid.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/vek_log.h"

namespace zem {

namespace {

using tarvex::zem::messaging::GenericUnifiedMsg;
using tarvex::zem::messaging::RawPayloadMsg;

// A new random correlation id: two draws of 8 random bytes, as UUID text. The buffer starts
// zeroed so a failed draw never leaks stack contents into the id.
UUID RandomCorrelationUuid() {
    std::array<uint8_t, 16> bytes{};
    RAND_bytes(bytes.data(), 8);
    RAND_bytes(bytes.data() + 8, 8);
    return UUID(bytes);
}

// Fills the feature request from the record's payload. False when the payload cannot be read
// (a length without bytes, a length over the parser's limit) or does not parse.
bool FillRequest(google::protobuf::Message* request, const pmqClientMessage& message) {
    if (message.amqpPayloadLen != 0 && message.amqpPayload == nullptr) return false;
    if (message.amqpPayloadLen > static_cast<uint64_t>(INT_MAX)) return false;
    const char* bytes = message.amqpPayload != nullptr ? message.amqpPayload : "";
    const int len = static_cast<int>(message.amqpPayloadLen);
    if (auto* raw = dynamic_cast<RawPayloadMsg*>(request)) {
        raw->set_payload(bytes, static_cast<size_t>(len));
        return true;
    }
    return request->ParseFromArray(bytes, len);
}

const bsonlegacy::bson* OutboundHeader(const pmqClientMessage& message) {
    return static_cast<const bsonlegacy::bson*>(message.amqpHeader);
}

// Steps shared by both outbound conversions: type name, feature message, request, serialized
// unified message. `name` is the operation's name in log lines.
bool SerializeFeatureMessage(const std::string& appType, VekClientMessageFactory& factory, bool forSN,
                             const pmqClientMessage& message, const std::string& correlationId,
                             std::string& typeName, std::string* serialized) {
    const char* name = forSN ? "GetGenericUnifiedMsgForSN" : "GetGenericUnifiedMsg";
    const char* type = GetStringObjectFromBson(appType, OutboundHeader(message), kPmqHeaderTypeId);
    if (type == nullptr) {
        if (forSN) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] VekClientAppSpecific::GetGenericUnifiedMsgForSN: Failed to get object type from "
                    "bson",
                    appType.c_str());
        } else {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put(
                    "[%s] VekClientAppSpecific::GetGenericUnifiedMsg: Failed to get object type from bson, "
                    "correlationId (%s).",
                    appType.c_str(), correlationId.c_str());
        }
        return false;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] VekClientAppSpecific::%s: type %s, correlationId %s", appType.c_str(), name, type,
             correlationId.c_str());
    typeName = type;

    std::unique_ptr<google::protobuf::Message> unified(forSN ? factory.GetHostUnifiedMsg(typeName)
                                                             : factory.GetMpUnifiedMsg(typeName));
    if (!unified) {
        if (forSN) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("[%s] VekClientAppSpecific::GetGenericUnifiedMsgForSN Unable to get HostUnifiedMsg",
                     appType.c_str());
        } else {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("[%s] VekClientAppSpecific::GetGenericUnifiedMsg Unable to get MpUnifiedMsg",
                     appType.c_str());
        }
        return false;
    }
    google::protobuf::Message* request = factory.GetRequestMsg(unified.get(), typeName);
    if (request == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientAppSpecific::%s msg NULL for type %s", appType.c_str(), name,
                 typeName.c_str());
        return false;
    }
    if (!FillRequest(request, message)) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientAppSpecific::%s Failed to parse protobuf msg for type %s", appType.c_str(),
                 name, typeName.c_str());
        return false;
    }
    if (!unified->SerializeToString(serialized)) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific::%s: Could not serialize to string.", appType.c_str(), name);
        return false;
    }
    return true;
}

template <typename T>
void ArrayDelete(T*& p) {
    delete[] p;
    p = nullptr;
}

char* NewTextCopy(const std::string& text) {
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void DeleteHeaderObject(pmqClientMessage& msg) {
    auto* header = static_cast<bsonlegacy::bson*>(msg.amqpHeader);
    if (header != nullptr) {
        bsonlegacy::bson_destroy(header);
        delete header;
    }
    msg.amqpHeader = nullptr;
}

}  // namespace

bool GetGenericUnifiedMsg(const std::string& appType, VekClientMessageFactory& factory,
                          GenericUnifiedMsg& out, const pmqClientMessage& message, std::string& correlationId,
                          std::string& typeName, bool setCtrlCorrelationId) {
    std::string serialized;
    if (!SerializeFeatureMessage(appType, factory, false, message, correlationId, typeName, &serialized)) {
        return false;
    }
    auto* tracking = out.mutable_cookies()->mutable_tracking_id();
    UUID id;
    if (!correlationId.empty()) {
        auto* ctrl = out.mutable_ctrl_headers();
        if (setCtrlCorrelationId) ctrl->set_correlation_id(correlationId);
        if (!UUID::FromString(correlationId, &id)) {
            id = RandomCorrelationUuid();
            correlationId = id.ToString();
        }
    } else {
        id = RandomCorrelationUuid();
        correlationId = id.ToString();
    }
    tracking->set_left(id.High());
    tracking->set_right(id.Low());
    out.set_payload(std::move(serialized));
    return true;
}

bool GetGenericUnifiedMsgForSN(const std::string& appType, VekClientMessageFactory& factory,
                               GenericUnifiedMsg& out, const pmqClientMessage& message,
                               const std::string& correlationId, std::string& typeName) {
    std::string serialized;
    if (!SerializeFeatureMessage(appType, factory, true, message, correlationId, typeName, &serialized)) {
        return false;
    }
    if (!correlationId.empty()) out.mutable_ctrl_headers()->set_correlation_id(correlationId);
    out.set_payload(std::move(serialized));
    return true;
}

bool PopulateObserverPmqMsg(const std::string& appType, pmqClientMessage& response,
                            const pmqClientMessage& request) {
    const char* app = appType.c_str();
    VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] VekClientAppSpecific PopulateObserverPmqMsg", app);
    response.cookieId = request.cookieId;
    int32_t responseType;
    switch (request.messageType) {
        case PMQ_CLIENT_RPC_REQUEST:
            responseType = PMQ_MP_RPC_RESPONSE;
            break;
        case PMQ_TOLM_PAYLOAD:
        case PMQ_CLIENT_PUBLISH:
            responseType = PMQ_CLIENT_PUBLISH;
            break;
        case PMQ_MP_RPC_REQUEST:
            responseType = PMQ_CLIENT_RPC_RESPONSE;
            break;
        default:
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("[%s] VekClientAppSpecific::PopulateObserverPmqMsg Unknown Message type: (%d)", app,
                     request.messageType);
            return false;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] VekClientAppSpecific::PopulateObserverPmqMsg Message Type: (%d), Response Type: (%d)", app,
             request.messageType, responseType);
    response.messageType = responseType;

    response.appType = NewTextCopy(appType);
    if (response.appType == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific::PopulateObserverPmqMsg Failed to allocate appType", app);
        return false;
    }
    response.appId = NewTextCopy(kPmqSkeletonAppId);
    if (response.appId == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific::PopulateObserverPmqMsg Failed to allocate appId", app);
        ArrayDelete(response.appType);
        return false;
    }
    if (request.amqpHeader == nullptr) return true;

    auto* header = new (std::nothrow) bsonlegacy::bson{};
    if (header == nullptr || bsonlegacy::bson_init(header) != bsonlegacy::BSON_OK) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific::PopulateObserverPmqMsg Failed to allocate bson obj", app);
        delete header;
        ArrayDelete(response.appType);
        ArrayDelete(response.appId);
        return false;
    }
    const char* id = GetStringObjectFromBson(appType, OutboundHeader(request), kPmqHeaderCorrelationId);
    if (id == nullptr) {
        VEK_MSG_LOG(LOG_LEVEL_WARNING)
            .put("[%s] VekClientAppSpecific::PopulateObserverPmqMsg Failed to get Correlation ID", app);
        bsonlegacy::bson_destroy(header);
        delete header;
        ArrayDelete(response.appType);
        ArrayDelete(response.appId);
        return false;
    }
    VEK_MSG_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] VekClientAppSpecific::PopulateObserverPmqMsg Adding Correlation ID (%s) to response", app,
             id);
    if (bsonlegacy::bson_append_string(header, kPmqHeaderCorrelationId, id) != bsonlegacy::BSON_OK) {
        VEK_MSG_LOG(LOG_LEVEL_INFO)
            .put("[%s] VekClientAppSpecific::PopulateObserverPmqMsg Failed to allocate bson obj", app);
        bsonlegacy::bson_destroy(header);
        delete header;
        ArrayDelete(response.appType);
        ArrayDelete(response.appId);
        return false;
    }
    response.amqpHeader = header;
    return true;
}

void FreeObserverPmqMsg(pmqClientMessage& response) {
    ArrayDelete(response.appType);
    ArrayDelete(response.appId);
    DeleteHeaderObject(response);
    ArrayDelete(response.amqpPayload);
    ArrayDelete(response.amqpRoutingKey);
}

bool GetRequestPayloadBytes(const google::protobuf::Message& request, std::string* bytes) {
    if (const auto* raw = dynamic_cast<const RawPayloadMsg*>(&request)) {
        if (!raw->has_payload()) return false;
        *bytes = raw->payload();
        return true;
    }
    return request.SerializeToString(bytes);
}

InboundPmqMessage::InboundPmqMessage() : header_{} {
    std::memset(&message_, 0, sizeof(message_));
}

InboundPmqMessage::~InboundPmqMessage() {
    Reset();
}

void InboundPmqMessage::Reset() {
    bsonlegacy::bson_destroy(&header_);
    std::memset(&message_, 0, sizeof(message_));
}

bool InboundPmqMessage::Build(Fields fields) {
    Reset();
    fields_ = std::move(fields);
    bool ok = bsonlegacy::bson_init(&header_) == bsonlegacy::BSON_OK &&
              bsonlegacy::bson_append_string(&header_, kPmqHeaderTypeId, fields_.typeName.c_str()) ==
                  bsonlegacy::BSON_OK;
    if (ok && !fields_.oneWay) {
        ok = bsonlegacy::bson_append_string(&header_, kPmqHeaderCorrelationId,
                                            fields_.correlationId.c_str()) == bsonlegacy::BSON_OK &&
             bsonlegacy::bson_append_string(&header_, kPmqHeaderReplyTo, fields_.replyTo.c_str()) ==
                 bsonlegacy::BSON_OK;
    }
    ok = ok && bsonlegacy::bson_finish(&header_) == bsonlegacy::BSON_OK;
    if (!ok) {
        Reset();
        return false;
    }
    message_.messageType = fields_.messageType;
    message_.cookieId = fields_.cookieId;
    message_.appType = fields_.appType.c_str();
    message_.amqpHeader = const_cast<char*>(bsonlegacy::bson_data(&header_));
    message_.amqpPayloadLen = fields_.payload.size();
    message_.amqpPayload = fields_.payload.data();
    return true;
}

}  // namespace zem
