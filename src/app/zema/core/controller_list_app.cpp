#include "app/zema/core/controller_list_app.h"

#include <memory>
#include <mutex>

#include "app/zema/common/options.h"
#include "app/zema/core/controller_info.h"
#include "app/zema/core/zema_health.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/tarndb/tarndb_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "proto/config_ext.pb.h"
#include "vekclient/core/random_uuid.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"

namespace zem::Korvel {

namespace {

constexpr const char* kHostIdentity = "unused";
constexpr int32_t kRegistrationFlag = 1;
constexpr uint16_t kAgentPort = 9002;
constexpr int64_t kAckWaitUs = 30000000;
constexpr int64_t kReconnectUs = 5000000;
constexpr const char* kClientRpcRequest = "com.tarvex.zem.customer.ClientRpcRequest";

std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
}
std::unique_ptr<ControllerListApp>& Instance() {
    static std::unique_ptr<ControllerListApp> instance;
    return instance;
}

std::string HeaderText(const pmqClientMessage* msg, const char* key) {
    const char* value = InboundHeaderString(msg, key);
    return value != nullptr ? value : std::string();
}

}  // namespace

ControllerListApp* ControllerListApp::GetInstance(AsioZemProvider* provider) {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (!Instance()) Instance().reset(new ControllerListApp(provider));
    return Instance().get();
}

ControllerListApp* ControllerListApp::GetExistingInstance() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return Instance().get();
}

void ControllerListApp::DestroyInstance() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    Instance().reset();
}

void ControllerListApp::Start() {
    const char* self = "Start";
    if (!zema::GetZemaOptions().controllerInfo) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] ControllerListApp disabled...", self);
        return;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] Starting ControllerListApp...", self);
    if (provider_ != nullptr) {
        RegisterVekClient(
            *provider_, [this](pmqClientMessage* msg) { ControllerListAppRxCallback(msg); },
            kControllerListAppType, kHostIdentity, kRegistrationFlag, kAgentPort, kAckWaitUs, kReconnectUs,
            VekClient::ErrorCallback());
    }
    vekClient_ = GetVekClient(kControllerListAppType);
    if (vekClient_) vekClient_->Open(VekClient::TnUuidCallback());
}

void ControllerListApp::RequestControllerList(const std::string& replyTo) {
    const char* self = "RequestControllerList";
    tarvex::zem::config::MpLcpMsg request;
    request.mutable_sync_request();
    std::string payload;
    request.SerializeToString(&payload);
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] sending controller list request message..\n", self);
    SendMsg(kMpLcpMsgType, payload, nullptr, &replyTo, nullptr);
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] sent RequestControllerList.\n", self);
}

bool ControllerListApp::SendMsg(const std::string& typeName, const std::string& payload,
                                const std::string* correlationId, const std::string* replyTo,
                                std::string* messageId) {
    const char* self = "SendMsg";
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Sending message (type:%s, len:%d) replyTo: %s correlationId:%s\n", self, typeName.c_str(),
             static_cast<int>(payload.size()),
             replyTo != nullptr && !replyTo->empty() ? replyTo->c_str() : "EMPTY",
             correlationId != nullptr && !correlationId->empty() ? correlationId->c_str() : "EMPTY");
    boost::shared_lock<boost::shared_mutex> lock(clientLock_);
    if (!vekClient_ ||
        (vekClient_->GetConnectionState() == kVekStateNotConnected && !vekClient_->IsTnProxyConnected())) {
        ULVO_ERROR("41518").put("[%s] Not connected to VEK, dropped message to VEK\n", self);
        return false;
    }
    if (typeName != kMpLcpMsgType) {
        ULVO_ERROR("00104").put("[%s] Unsupported message type %s to VEK\n", self, typeName.c_str());
        return false;
    }
    bsonlegacy::bson header{};
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, typeName.c_str());
    bsonlegacy::bson_append_string(&header, kPmqHeaderMsgType, kClientRpcRequest);
    const std::string correlation = NewCorrelationId();
    bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, correlation.c_str());
    if (replyTo != nullptr && !replyTo->empty())
        bsonlegacy::bson_append_string(&header, kPmqHeaderReplyTo, replyTo->c_str());
    bsonlegacy::bson_finish(&header);
    std::string body = payload;
    pmqClientMessage msg{};
    msg.messageType = PMQ_CLIENT_RPC_REQUEST;
    msg.cookieId = vekClient_->GetCookie();
    msg.amqpHeader = &header;
    msg.amqpPayload = body.data();
    msg.amqpPayloadLen = body.size();
    msg.amqpContentType = "application/protobuf";
    const int result = vekClient_->SendMsg(&msg);
    bsonlegacy::bson_destroy(&header);
    if (result != 0) {
        ULVO_ERROR("00103").put("[%s] failed to send message (type:%s) to vek\n", self, typeName.c_str());
        return false;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] sent a message (id:[%s] type:[%s]) to vek\n", self, correlation.c_str(), typeName.c_str());
    if (messageId != nullptr) *messageId = correlation;
    return true;
}

void ControllerListApp::ControllerListAppRxCallback(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    const char* self = "ControllerListAppRxCallback";
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] Received Message from manager, message type [%d]\n", self, msg->messageType);
    if (msg->messageType == PMQ_CLIENT_CLOSE) {
        boost::unique_lock<boost::shared_mutex> lock(clientLock_);
        const int32_t current = vekClient_ ? vekClient_->GetCookie() : -1;
        if (msg->cookieId == current) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Got CLIENT CLOSE Message for cookie:[%d], disconnected from VEK\n", self,
                     msg->cookieId);
            if (ZemaHealth* health = ZemaHealth::GetInstance()) health->vekDisconnected();
        } else {
            ULVO_ERROR("41516").put("[%s] Message's cookieId [%d] does not match with [%d], ignored\n", self,
                                    msg->cookieId, current);
        }
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Got Message in app_type:[%s]\n", self, msg->appType != nullptr ? msg->appType : "");
    // Each lookup is bounded by the header document's own length.
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] Iterating headers ...\n", self);
    const std::string typeName = HeaderText(msg, kPmqHeaderTypeId);
    const std::string correlationId = HeaderText(msg, kPmqHeaderCorrelationId);
    const std::string replyTo = HeaderText(msg, kPmqHeaderReplyTo);
    const std::string sessionId = HeaderText(msg, "session-id");
    const std::string messageId = HeaderText(msg, "amqp-message-id");
    ULVO_LOG(LOG_LEVEL_DEBUG).put("Iterating headers done\n");

    if (msg->amqpPayloadLen > 0 && msg->amqpPayload != nullptr) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("typeId:[%s], msgLen:[%ld], corrId:[%s], replyTo:[%s]", typeName.c_str(),
                 static_cast<long>(msg->amqpPayloadLen), correlationId.c_str(), replyTo.c_str());
        // Only the controller list is this application's to store: another type saved here would
        // overwrite the agent's own objects (a host configuration is object 114).
        if (typeName == kMpLcpMsgType) {
            zema::RawMessageCopy copy;
            boost::intrusive_ptr<zema::TarnDbHandler> handler = zema::GetTarnDbHandler();
            int saved = -1;
            if (handler && zema::CopyPmqMessage(*msg, copy)) {
                ULVO_LOG(LOG_LEVEL_DEBUG).put("amqpHeaderLen:[%u]", copy.headerLen);
                ULVO_LOG(LOG_LEVEL_DEBUG).put("amqpPayloadLen:[%ld]", static_cast<long>(copy.payloadLen));
                zema::SavedMessage record;
                record.payload = copy.payload;
                record.payloadLen = static_cast<int64_t>(copy.payloadLen);
                record.header = copy.header;
                record.headerLen = copy.headerLen;
                record.typeName = typeName;
                record.correlationId = correlationId;
                record.replyTo = replyTo;
                saved = handler->SaveMessageToDb(&record);
            }
            if (saved < 0) ULVO_ERROR("44092").put("Error persisting configuration Messages to DB\n");
        }
    }
    switch (msg->messageType) {
        case PMQ_CLIENT_REGISTRATION_ACK:
            ULVO_LOG(LOG_LEVEL_INFO)
                .put(
                    "Received client registration ACK from VEK, sending/receiving messages is enabled using "
                    "cookie "
                    "[%d]",
                    msg->cookieId);
            RequestControllerList(replyTo);
            return;
        case PMQ_CLIENT_PAYLOAD:
        case PMQ_MP_RPC_REQUEST:
        case PMQ_MP_RPC_RESPONSE:
        case PMQ_CLIENT_RPC_RESPONSE:
        case PMQ_MP_PUBLISH:
            ProcessReceiveMessages(sessionId + ":" + messageId, typeName, msg->amqpPayload,
                                   static_cast<int64_t>(msg->amqpPayloadLen), correlationId, replyTo);
            return;
        default: {
            std::string name = msg->messageType >= 1 && msg->messageType <= 13
                                   ? PmqClientMessageTypeName(msg->messageType)
                                   : "UNKNOWN_PMQ_CLIENT_MESSAGE_TYPE " + std::to_string(msg->messageType);
            ULVO_ERROR("41520").put(
                "[%s] Unrecognized PMQ messageType [%s] from VEK. Disconnect from vek due to unrecognized "
                "message, cookieId [%d]",
                self, name.c_str(), msg->cookieId);
            return;
        }
    }
}

void ControllerListApp::ProcessReceiveMessages(const std::string& msgId, const std::string& typeName,
                                               const char* payload, int64_t length,
                                               const std::string& correlationId, const std::string& replyTo) {
    const char* self = "ProcessReceiveMessages";
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] msgId:[%s] typeId:[%s], msgLen:[%d], corrId:[%s], replyTo:[%s]\n", self, msgId.c_str(),
             typeName.c_str(), static_cast<int>(length), correlationId.c_str(), replyTo.c_str());
    if (payload == nullptr || length <= 0) {
        ULVO_ERROR("41519").put("[%s] NULL/empty payload of length [%d]\n", self, static_cast<int>(length));
        return;
    }
    if (typeName != kMpLcpMsgType) {
        ULVO_ERROR("41521").put("[%s] Unsupported message type [%s] from VEK\n", self, typeName.c_str());
        return;
    }
    std::unique_ptr<ControllerListHandlerTask> task(
        ControllerListHandlerTask::Create(this, correlationId, replyTo));
    if (!task) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] error, returning", self);
        return;
    }
    if (length > INT32_MAX || !task->Request().ParseFromArray(payload, static_cast<int>(length))) {
        ZEM_LOG(LOG_LEVEL_ERROR, "zema")
            .tag("errorCode:VEKERR_MSG_CONTROLLER_LIST_PARSE_FAIL")
            .put("[%s] Failed to parse ControllerList message\n", self);
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Controller info message [%s]\n", self, task->Request().ShortDebugString().c_str());
    zema::AddControllerTask(task.release());
}

}  // namespace zem::Korvel
