#include "app/zemda/communication_handler.h"

#include <cstring>

#include "app/zemda/da.h"
#include "app/zemda/zemda_log.h"
#include "vekclient/core/random_uuid.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"

namespace ZemUlvoDa {

using tarvex::zem::oxa::OxaMsg;

namespace {
constexpr const char* kDestroyed = "Rcvd message from VEK Client on destroyed Communication Handler";

// The string element `key` of a delivered (raw) header; empty when absent or malformed.
std::string RawHeaderString(const pmqClientMessage* msg, const char* key) {
    if (msg->amqpHeader == nullptr) return std::string();
    const auto* bytes = static_cast<const unsigned char*>(msg->amqpHeader);
    const uint32_t len = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    const char* value = nullptr;
    if (zem::FindStringInBsonDocument(msg->amqpHeader, len, key, &value) != zem::BsonLookup::kFound) {
        return std::string();
    }
    return value;
}
}  // namespace

CommunicationHandler::CommunicationHandler(zem::Dispatcher& dispatcher, Da& da)
    : dispatcher_(dispatcher), da_(da) {}

void CommunicationHandler::InitiateVEKClient(zem::AsioZemProvider& provider) {
    std::weak_ptr<CommunicationHandler> weak = shared_from_this();
    auto callback = [weak](pmqClientMessage* msg) {
        auto self = weak.lock();
        if (!self) {
            ZEMDA_LOG(LOG_LEVEL_WARNING).put("%s", kDestroyed);
            return;
        }
        self->VekClientCallback(msg);
    };
    zem::RegisterVekClient(provider, callback, kAppType, kAppType, 1, 9002, 30000000, 5000000,
                           zem::VekClient::ErrorCallback());
    vekClient_ = zem::GetVekClient(kAppType);
    if (vekClient_) vekClient_->Open(zem::VekClient::TnUuidCallback());
    registered_ = true;
    ZEMDA_LOG(LOG_LEVEL_INFO).put("InitiateVEKClient completed.");
}

void CommunicationHandler::Unregister() {
    if (!registered_) return;
    if (vekClient_) vekClient_->Close();
    registered_ = false;
    zem::UnRegisterVekClient(kAppType);
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Unregistering from VEK client Complete.");
}

void CommunicationHandler::VekClientCallback(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    auto rx = std::make_shared<InventoryRxMsg>();
    if (msg->messageType == PMQ_CLIENT_CLOSE) {
        if (!vekClient_ || msg->cookieId != vekClient_->GetCookie()) return;
        rx->type = PMQ_CLIENT_CLOSE;
    } else {
        const std::string typeId = RawHeaderString(msg, zem::kPmqHeaderTypeId);
        const std::string correlationId = RawHeaderString(msg, zem::kPmqHeaderCorrelationId);
        if (!typeId.empty()) ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Found typeId of: %s", typeId.c_str());
        if (!correlationId.empty())
            ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Found correlationId of: %s", correlationId.c_str());
        ZEMDA_LOG(LOG_LEVEL_INFO)
            .put("Received %d message. TypeId %s, CorrelationId %s", msg->messageType, typeId.c_str(),
                 correlationId.c_str());
        const int t = msg->messageType;
        if ((t == PMQ_CLIENT_PAYLOAD || t == PMQ_MP_RPC_REQUEST || t == PMQ_MP_RPC_RESPONSE) &&
            (typeId == "com.tarvex.zem.oxa.OxaMessage" || typeId == "com.tarvex.zem.oxa.OxaMsg") &&
            msg->amqpPayload != nullptr && msg->amqpPayloadLen > 0) {
            if (msg->amqpPayloadLen > kMaxPayload) {
                ZEMDA_LOG(LOG_LEVEL_ERROR)
                    .tag(ZEMDA_ERR_TAG("20017"))
                    .put("Dropping OxaMsg of %llu bytes, more than %llu",
                         static_cast<unsigned long long>(msg->amqpPayloadLen),
                         static_cast<unsigned long long>(kMaxPayload));
                return;
            }
            rx->payload.reset(new char[msg->amqpPayloadLen]);
            std::memcpy(rx->payload.get(), msg->amqpPayload, msg->amqpPayloadLen);
            rx->payloadSize = msg->amqpPayloadLen;
        }
        rx->type = t;
        rx->correlationId = correlationId;
    }
    std::weak_ptr<CommunicationHandler> weak = shared_from_this();
    dispatcher_.Post([weak, rx] {
        auto self = weak.lock();
        if (!self) {
            ZEMDA_LOG(LOG_LEVEL_WARNING).put("%s", kDestroyed);
            return;
        }
        if (self->da_.stopping.load()) {
            ZEMDA_LOG(LOG_LEVEL_WARNING).put("DA Stopping, ignoring message received from VEK client");
            return;
        }
        self->HandleRxMsg(*rx);
    });
}

void CommunicationHandler::HandleRxMsg(const InventoryRxMsg& rx) {
    switch (rx.type) {
        case PMQ_CLIENT_CLOSE:
            ZEMDA_LOG(LOG_LEVEL_INFO).put("Received CLIENT_CLOSE message. Disconnecting from VEK.");
            da_.OnPmqClientClose();
            return;
        case PMQ_CLIENT_REGISTRATION_ACK:
            ZEMDA_LOG(LOG_LEVEL_INFO).put("Received CLIENT_REGISTRATION_ACK message.");
            if (vekClient_ && vekClient_->GetConnectionState() == zem::kVekStateConnected) {
                da_.OnPmqClientRegAck();
            } else {
                ZEMDA_LOG(LOG_LEVEL_WARNING)
                    .put(
                        "Connection to VEK was closed, current VEK cookieId is %d. Ignoring "
                        "PMQ_CLIENT_REGISTRATION_ACK",
                        vekClient_ ? vekClient_->GetCookie() : -1);
            }
            return;
        case PMQ_CLIENT_PAYLOAD:
        case PMQ_MP_RPC_REQUEST:
        case PMQ_MP_RPC_RESPONSE: {
            ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Processing Message");
            OxaMsg msg;
            if (msg.ParseFromArray(rx.payload.get(), static_cast<int>(rx.payloadSize))) {
                HandleCommand(msg, rx.correlationId);
            } else {
                ZEMDA_LOG(LOG_LEVEL_ERROR).tag(ZEMDA_ERR_TAG("20017")).put("Failed to parse OxaMsg");
            }
            return;
        }
        default:
            return;
    }
}

void CommunicationHandler::HandleCommand(const OxaMsg& msg, const std::string& correlationId) {
    if (!msg.has_message_type()) return;
    const int type = msg.message_type();
    if (type == tarvex::zem::oxa::COMMAND) {
        const int command = msg.command();
        ZEMDA_LOG(LOG_LEVEL_INFO)
            .put("Handling Command %s", tarvex::zem::oxa::OxaCommand_Name(msg.command()).c_str());
        switch (command) {
            case tarvex::zem::oxa::SYNC_INIT:
                ZEMDA_LOG(LOG_LEVEL_INFO).put("Received SYNC_INIT from MP.");
                da_.OnSyncInit();
                return;
            case tarvex::zem::oxa::ACK:
                if (correlationId == lastSentCorrelationId_) {
                    da_.OnAck();
                } else {
                    ZEMDA_LOG(LOG_LEVEL_WARNING)
                        .put(
                            "Received ACK out of order from MP. Correlation Id received from MP is %s and "
                            "last "
                            "sent to MP is %s",
                            correlationId.c_str(), lastSentCorrelationId_.c_str());
                }
                return;
            case tarvex::zem::oxa::HEARTBEAT:
                ZEMDA_LOG(LOG_LEVEL_ERROR)
                    .tag(ZEMDA_ERR_TAG("20018"))
                    .put("Communication Handler received HEARTBEAT. Should not ever receive these.");
                return;
            case tarvex::zem::oxa::SYNC_INIT_REQ:
                ZEMDA_LOG(LOG_LEVEL_ERROR)
                    .tag(ZEMDA_ERR_TAG("20018"))
                    .put("Communication Handler received SYNC_INIT_REQ. Should not ever receive these.");
                return;
            default:
                ZEMDA_LOG(LOG_LEVEL_ERROR)
                    .tag(ZEMDA_ERR_TAG("20018"))
                    .put("Communication Handler received OXA_INVALID. Should not ever receive these.");
                return;
        }
    }
    if (type == tarvex::zem::oxa::FULL_SYNC || type == tarvex::zem::oxa::UPDATES ||
        type == tarvex::zem::oxa::OXA_RESERVED) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20018"))
            .put("Communication Handler received %s. Should not ever receive these.",
                 tarvex::zem::oxa::MessageType_Name(msg.message_type()).c_str());
    }
}

void CommunicationHandler::SendMsg(const OxaMsg& msg) {
    std::string payload;
    if (!msg.SerializeToString(&payload)) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20015"))
            .put("Error occurred while serializing to protobuf.");
        return;
    }
    const std::string correlationId = zem::NewCorrelationId();
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Generated Correlation Id is : %s", correlationId.c_str());
    if (!vekClient_ || correlationId.empty()) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20016"))
            .put("Failed to send message to ZEM Manager. Error code : %d", -1);
        return;
    }
    zem::bsonlegacy::bson header{};
    zem::bsonlegacy::bson_init(&header);
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderCorrelationId, correlationId.c_str());
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderTypeId, kOutboundTypeId);
    zem::bsonlegacy::bson_finish(&header);

    pmqClientMessage out{};
    out.messageType = PMQ_CLIENT_RPC_REQUEST;
    out.cookieId = vekClient_->GetCookie();
    out.amqpContentType = "application/protobuf";
    out.amqpHeader = &header;
    out.amqpPayload = payload.data();
    out.amqpPayloadLen = payload.size();
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Sending message with cookie id (%d)", out.cookieId);
    const int result = vekClient_->SendMsg(&out, correlationId);
    if (result == 0) {
        lastSentCorrelationId_ = correlationId;
    } else {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20016"))
            .put("Failed to send message to ZEM Manager. Error code : %d", result);
    }
    zem::bsonlegacy::bson_destroy(&header);
}

void CommunicationHandler::SendSyncInitRequest() {
    OxaMsg msg;
    msg.set_message_type(tarvex::zem::oxa::COMMAND);
    msg.set_command(tarvex::zem::oxa::OXA_INVALID);
    SendMsg(msg);
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Sent Sync Init Req to MP");
}

}  // namespace ZemUlvoDa
