#include "app/velquist/velquist_app.h"

#include <cstdlib>
#include <cstring>

#include <boost/uuid/uuid.hpp>

#include "framework/logger.h"
#include "framework/platform_info.h"
#include "framework/proto_text.h"
#include "framework/uuid.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/uuid_generator.h"
#include "platform/smartnic_demux/sn_demux_util.h"
#include "platform/snutil/sn_util.h"
#include "proto/lcp.pb.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/outbound_header.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/private/vek_client_private.h"
#include "vekclient/snprivate/sn_registration.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

#define VQ_LOG(level) ZEM_LOG(::zem::level, "velquist")

namespace zem::Korvel {

namespace vq = tarvex::zem::velquist;
using tarvex::zem::UuidMsg;

namespace {

using HubClient = VekClientPrivate<vq::VelquistMpService::Stub>;

std::string UuidText(const UuidMsg& uuid) {
    return UUID(uuid.left(), uuid.right()).ToString();
}

// The payload of `msg` in a new buffer of its exact size; false (logged) when it does not
// serialise, and then nothing is allocated.
bool Serialise(const google::protobuf::Message& msg, char** buffer, uint64_t* length) {
    const size_t size = msg.ByteSizeLong();
    char* bytes = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (bytes == nullptr || !msg.SerializeToArray(bytes, static_cast<int>(size))) {
        std::free(bytes);
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS02003").put("ERROR while serializing protobuf");
        return false;
    }
    *buffer = bytes;
    *length = size;
    return true;
}

}  // namespace

VelquistRpcResponse::VelquistRpcResponse() {
    std::memset(&replyMsg, 0, sizeof(replyMsg));
}

VelquistRpcResponse::~VelquistRpcResponse() {
    FreeOutboundHeader(replyMsg.amqpHeader);
    std::free(const_cast<char*>(replyMsg.amqpRoutingKey));
    std::free(replyMsg.amqpPayload);
}

VelquistApp::VelquistApp(AsioZemProvider* provider, boost::intrusive_ptr<LcpAdapter> adapter,
                         boost::shared_ptr<smartnic::demux::SNDemuxUtil> demux)
    : provider_(provider), lcpAdapter_(std::move(adapter)), snDemux_(std::move(demux)) {
    responseMap_.reserve(16);
    responseMap_.max_load_factor(1.0f);
}

VelquistApp::~VelquistApp() {
    Stop();
}

int64_t VelquistApp::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(provider_->timers().Now()).count();
}

void VelquistApp::Start() {
    VQ_LOG(LOG_LEVEL_INFO).put("Velquist App start!");
    nodePersona_ = SNUtil::GetNodePersona();
    if (nodePersona_ == SNUtil::kPersonaSmartNIC) snHostUuid_ = SNUtil::GetSNHostUUID();
    auto callback = [this](pmqClientMessage* msg) { OnVekMessage(msg); };
    RegisterAppClientsByPersona(*provider_, callback, appType_, identity_, nodePersona_, client_,
                                snHostClient_);
    Init();
}

void VelquistApp::Init() {
    xovNode_ = Util::IsCloudGatewayNode();
    UuidMsg tnUuid;
    GetTransportNodeUuid(&tnUuid);
    VQ_LOG(LOG_LEVEL_INFO)
        .put("Velquist App instance is instantiated with node type: %s, transport node UUID: %s",
             xovNode_ ? "XOV" : "Non XOV", tnUuid.DebugString().c_str());
    if (!lcpAdapter_) {
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00006").put("Failed to init due to _lcpAdapter is NULL");
        return;
    }
    lcpAdapter_->RegisterMsgHandler<vq::VelquistMsg>(
        [this](const google::protobuf::Message& msg) { DpPacketHandler(msg); });
    sweepTimer_ = provider_->timers().ScheduleRepeated(
        kSweepPeriodNs, sweepGate_.Wrap([this] { EvictRounds(); }), TimerOptions::Default);
}

void VelquistApp::Stop() {
    if (!client_ && !snHostClient_ && !sweepTimer_) return;
    VQ_LOG(LOG_LEVEL_INFO).put("%s: Stop", kAppType);
    // Timers and the data-path handler first: neither may run on a dropped client or after
    // this object is gone.
    if (sweepTimer_) {
        sweepTimer_->Cancel();
        sweepTimer_.reset();
    }
    sweepGate_.Close();
    if (lcpAdapter_)
        lcpAdapter_->RegisterMsgHandler<vq::VelquistMsg>([](const google::protobuf::Message&) {});
    UnregisterAppClientsByPersona(appType_, nodePersona_, client_, snHostClient_);
}

void VelquistApp::OnVekMessage(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    VQ_LOG(LOG_LEVEL_INFO)
        .put("Got Message from manager Type: %s", PmqClientMessageTypeName(msg->messageType));
    if (msg->amqpRoutingKey != nullptr) VQ_LOG(LOG_LEVEL_DEBUG).put("Routing Key %s", msg->amqpRoutingKey);
    if (msg->amqpContentType != nullptr) VQ_LOG(LOG_LEVEL_DEBUG).put("Content Type %s", msg->amqpContentType);
    if (msg->amqpPayload != nullptr)
        VQ_LOG(LOG_LEVEL_DEBUG).put("Payload Len %lld", static_cast<long long>(msg->amqpPayloadLen));
    switch (msg->messageType) {
        case PMQ_MP_RPC_REQUEST:
            VQ_LOG(LOG_LEVEL_INFO).put("Received request from MP/SN");
            if (!DispatchMessage(msg)) {
                VQ_LOG(LOG_LEVEL_ERROR)
                    .tag("errorCode:ERR_VELQUIST_RPC_RESPONSE_ERROR")
                    .put("%s: Failed to dispatch the message", kSourcePath);
            }
            break;
        case PMQ_CLIENT_RPC_RESPONSE:
        case PMQ_CLIENT_PUBLISH:
            // From a SmartNIC: only a host with SmartNICs relays them.
            if (nodePersona_ == SNUtil::kPersonaHostWithSmartNICs && !RelayMessageToMP(msg)) {
                VQ_LOG(LOG_LEVEL_ERROR).put("%s: Failed to relay the message to MP", kSourcePath);
            }
            break;
        case PMQ_CLIENT_REGISTRATION_ACK:
            VQ_LOG(LOG_LEVEL_INFO)
                .put("Registeration done on %s",
                     nodePersona_ == SNUtil::kPersonaHostWithSmartNICs ? "host" : "SN");
            break;
        default:
            VQ_LOG(LOG_LEVEL_DEBUG)
                .put("Message Type :%s is expected to not handle by Velquist App.",
                     PmqClientMessageTypeName(msg->messageType));
    }
}

int VelquistApp::TryDispatchMessageToSmartNic(pmqClientMessage* msg) {
    if (nodePersona_ != SNUtil::kPersonaHostWithSmartNICs) return 2;
    vq::VelquistPacketOutRequestMsg request;
    if (!ParsePmqPayload(*msg, request)) {
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00105").put("Failed to parse VEK message payload");
        return 22;
    }
    const std::string port = UuidText(request.logical_switch_port_id());
    const std::vector<std::string> ids =
        snDemux_ ? snDemux_->QueryActiveSmartNICID(smartnic::demux::SN_ENTITY_SWITCH_PORT, port)
                 : std::vector<std::string>();
    VQ_LOG(LOG_LEVEL_INFO)
        .put("[%s] Get %lu SN for switch port %s", "TryDispatchMessageToSmartNic",
             static_cast<unsigned long>(ids.size()), port.c_str());
    if (ids.empty()) return 2;
    std::vector<std::string> valid;
    for (const std::string& id : ids) {
        if (id.find("bbbbbbbb") != std::string::npos) {
            VQ_LOG(LOG_LEVEL_INFO).put("Invalid SN %s, skip it", id.c_str());
            continue;
        }
        valid.push_back(id);
    }
    if (valid.empty()) {
        // Nothing went out: no round to wait for, and the failure is the caller's to log.
        VQ_LOG(LOG_LEVEL_ERROR)
            .put("%s: No valid SN for switch port %s, the request was not relayed", kSourcePath,
                 port.c_str());
        return 22;
    }
    // The round is recorded before any SmartNIC can answer it.
    if (!AddRpcResponse(request.round_id(), msg, false)) {
        VQ_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:ERR_VELQUIST_RPC_RESPONSE_ERROR")
            .put("Failed to insert rpc response in map");
        return 22;
    }
    for (const std::string& id : valid) {
        VQ_LOG(LOG_LEVEL_INFO)
            .put("[%s] Relay messaget to SN %s", "TryDispatchMessageToSmartNic", id.c_str());
        if (!RelayMessageToSN(msg, id)) {
            VQ_LOG(LOG_LEVEL_ERROR).put("%s: Failed to relay the message to SN", kSourcePath);
            WithdrawRpcResponse(UuidText(request.round_id()));
            return 22;
        }
    }
    return 0;
}

void VelquistApp::WithdrawRpcResponse(const std::string& key) {
    std::lock_guard<std::mutex> lock(responseMapMutex_);
    responseMap_.erase(key);
}

bool VelquistApp::RelayMessageToSN(pmqClientMessage* msg, const std::string& snId) {
    const char* correlationId = InboundHeaderString(msg, kPmqHeaderCorrelationId);
    if (correlationId != nullptr)
        VQ_LOG(LOG_LEVEL_INFO).put("[%s] found correlationId %s", "RelayMessageToSN", correlationId);
    if (correlationId == nullptr) correlationId = "";
    VQ_LOG(LOG_LEVEL_INFO).put("[%s] correlationId is %s", "RelayMessageToSN", correlationId);
    pmqClientMessage relay;
    std::memset(&relay, 0, sizeof(relay));
    relay.messageType = PMQ_MP_RPC_REQUEST;
    relay.cookieId = snHostClient_ ? snHostClient_->GetCookie() : -1;
    relay.amqpContentType = "application/protobuf";
    relay.amqpHeader = NewOutboundHeader({{kPmqHeaderTypeId, kRelayTypeId},
                                          {kPmqHeaderMsgType, "com.tarvex.zem.customer.ClientRpcRequest"},
                                          {kPmqHeaderCorrelationId, correlationId}});
    relay.amqpPayload = static_cast<char*>(std::malloc(msg->amqpPayloadLen > 0 ? msg->amqpPayloadLen : 1));
    bool ok = false;
    if (relay.amqpPayload == nullptr || relay.amqpHeader == nullptr) {
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("Failed to allocate memory for PMQ payload");
    } else {
        if (msg->amqpPayloadLen > 0) std::memcpy(relay.amqpPayload, msg->amqpPayload, msg->amqpPayloadLen);
        relay.amqpPayloadLen = msg->amqpPayloadLen;
        const int result = snHostClient_ ? snHostClient_->SendMsgToSN(&relay, snId.c_str()) : -1;
        ok = result == 0;
        if (!ok)
            VQ_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:VEK00103")
                .put("Error while sending to SN %s %d", snId.c_str(), result);
    }
    std::free(relay.amqpPayload);
    FreeOutboundHeader(relay.amqpHeader);
    return ok;
}

bool VelquistApp::RelayMessageToMP(pmqClientMessage* msg) {
    VQ_LOG(LOG_LEVEL_INFO).put("[%s] message type %d", "RelayMessageToMP", msg->messageType);
    int result = -1;
    std::string text;
    if (msg->messageType == PMQ_CLIENT_RPC_RESPONSE) {
        vq::VelquistPacketOutRequestStatusMsg status;
        if (!ParsePmqPayload(*msg, status)) {
            VQ_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:ERR_VEK_INVALID_PAYLOAD")
                .put("RelayMessageToMP: Parse amqpPayload to VelquistPacketOutRequestStatusMsg failed");
            return false;
        }
        result = SendRequestStatusToMP(status);
        text = ProtoMsgToString(status, 2, 0);
    } else {
        vq::VelquistPacketInRequestMsg in;
        if (!ParsePmqPayload(*msg, in)) {
            VQ_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:ERR_VEK_INVALID_PAYLOAD")
                .put("RelayMessageToMP: Parse amqpPayload to VelquistPacketInRequestMsg failed");
            return false;
        }
        if (in.has_observation()) {
            VQ_LOG(LOG_LEVEL_INFO).put("Publish message with observation, update tn uuid");
            StampObservation(&in);
        }
        pmqClientMessage publish;
        if (!PreparePublish(in, &publish)) {
            FreeOutboundHeader(publish.amqpHeader);
            return false;
        }
        std::vector<std::string> hubs;
        if (client_ && HubIds(&hubs)) {
            result = 0;
            for (const std::string& hub : hubs) {
                if (client_->SendMsgWithNewCorrelationId(&publish, hub) != 0) {
                    VQ_LOG(LOG_LEVEL_ERROR)
                        .tag("errorCode:VEK00103")
                        .put("Error while sending to ZIRA %s", hub.c_str());
                    result = -1;
                }
            }
        } else {
            result = client_ ? client_->SendMsg(&publish) : -1;
        }
        std::free(publish.amqpPayload);
        FreeOutboundHeader(publish.amqpHeader);
        text = ProtoMsgToString(in, 2, 0);
    }
    if (result != 0) {
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00103").put("Error while sending to VEK %d \n", result);
        return false;
    }
    VQ_LOG(LOG_LEVEL_INFO)
        .put("Sent %s to MP: %s", msg->messageType == PMQ_CLIENT_PUBLISH ? "observation" : "response",
             text.c_str());
    return true;
}

bool VelquistApp::DispatchMessage(pmqClientMessage* msg) {
    const int relayed = TryDispatchMessageToSmartNic(msg);
    if (relayed != 2) return relayed == 0;
    return DispatchMessageToLcp(msg);
}

bool VelquistApp::DispatchMessageToLcp(pmqClientMessage* msg) {
    vq::VelquistMsg velquist;
    vq::VelquistPacketOutRequestMsg* request = velquist.mutable_packet_out_request();
    if (!ParsePmqPayload(*msg, *request)) {
        VQ_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00105")
            .put("Failed to parse velquist msg from VEK msg payload");
        return false;
    }
    if (!AddRpcResponse(request->round_id(), msg, true)) {
        VQ_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:ERR_VELQUIST_RPC_RESPONSE_ERROR")
            .put("Failed to insert rpc response in map");
        return false;
    }
    if (!SendMsgToLcp(velquist)) {
        VQ_LOG(LOG_LEVEL_ERROR).put("%s: Failed to send data to LCP", kSourcePath);
        return false;
    }
    return true;
}

bool VelquistApp::SendMsgToLcp(const vq::VelquistMsg& msg) {
    VQ_LOG(LOG_LEVEL_DEBUG).put("Send msg to zem-agent, msg is %s", ProtoMsgToString(msg, 2, 0).c_str());
    if (!lcpAdapter_) return false;
    tarvex::zem::lcp::LcpDpMsg dp;
    dp.set_valid(true);
    *dp.mutable_velquist_msg() = msg;
    return lcpAdapter_->SendMsg(LcpAdapter::kLcpDpMsgType, dp);
}

bool VelquistApp::AddRpcResponse(const UuidMsg& round, pmqClientMessage* request, bool localRound) {
    if (request->amqpHeader == nullptr) {
        VQ_LOG(LOG_LEVEL_WARNING).put("There is no amqp headers in client message");
        return false;
    }
    auto response = std::make_unique<VelquistRpcResponse>();
    response->roundUuid = round;
    response->key = UuidText(round);
    response->creationTime = NowSeconds();
    response->localRound = localRound;
    pmqClientMessage& reply = response->replyMsg;
    reply.messageType = PMQ_CLIENT_RPC_RESPONSE;
    reply.cookieId = client_ ? client_->GetCookie() : -1;
    reply.amqpContentType = "application/protobuf";

    // The delivered header is a raw document: the correlation id is copied, the reply-to kept.
    const char* correlationId = InboundHeaderString(request, kPmqHeaderCorrelationId);
    const char* replyTo = InboundHeaderString(request, kPmqHeaderReplyTo);
    reply.amqpHeader =
        NewOutboundHeader({{kPmqHeaderCorrelationId, correlationId}, {kPmqHeaderTypeId, kStatusTypeId}});
    if (reply.amqpHeader == nullptr) {
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("Failed to allocate response message");
        return false;
    }
    if (replyTo != nullptr) {
        reply.amqpRoutingKey = ::strdup(replyTo);
        if (reply.amqpRoutingKey == nullptr) {
            VQ_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:OPS00003")
                .put("Failed to allocate memory for amqpRoutingKey");
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(responseMapMutex_);
    if (responseMap_.size() >= kMaxPendingRounds) {
        VQ_LOG(LOG_LEVEL_WARNING).put("Velquist RPC response map is full");
        return false;
    }
    if (responseMap_.count(response->key) != 0) {
        VQ_LOG(LOG_LEVEL_WARNING).put("Velquist round UUID is already in response map");
        return false;
    }
    std::string key = response->key;
    responseMap_.emplace(std::move(key), std::move(response));
    return true;
}

// Called with the response-map mutex held.
int VelquistApp::SendReply(VelquistRpcResponse& response, const google::protobuf::Message& status) {
    pmqClientMessage& reply = response.replyMsg;
    std::free(reply.amqpPayload);
    reply.amqpPayload = nullptr;
    reply.amqpPayloadLen = 0;
    if (!Serialise(status, &reply.amqpPayload, &reply.amqpPayloadLen)) return -1;
    return SendThroughClient(&reply);
}

int VelquistApp::SendThroughClient(pmqClientMessage* msg) {
    if (!client_) return -1;
    if (nodePersona_ == SNUtil::kPersonaSmartNIC) return client_->SendMsgToSNHost(msg, snHostUuid_.c_str());
    return client_->SendMsg(msg);
}

void VelquistApp::EvictRounds() {
    std::lock_guard<std::mutex> lock(responseMapMutex_);
    const int64_t now = NowSeconds();
    for (auto it = responseMap_.begin(); it != responseMap_.end();) {
        VelquistRpcResponse& response = *it->second;
        const int64_t age = now - response.creationTime;
        const bool expired = response.localRound ? age >= kLocalRoundTimeoutS : age >= kRelayedRoundTimeoutS;
        if (!expired) {
            ++it;
            continue;
        }
        if (response.localRound) SendTimeoutStatusToMP(response);
        VQ_LOG(LOG_LEVEL_INFO).put("Evict velquist round %s", it->first.c_str());
        it = responseMap_.erase(it);
    }
}

void VelquistApp::SendTimeoutStatusToMP(VelquistRpcResponse& response) {
    vq::VelquistPacketOutRequestStatusMsg status;
    *status.mutable_round_id() = response.roundUuid;
    status.set_status(kTimeoutStatus);
    const int result = SendReply(response, status);
    if (result != 0)
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00103").put("Error While Sending to MP %d \n", result);
}

int VelquistApp::SendRequestStatusToMP(const vq::VelquistPacketOutRequestStatusMsg& status) {
    const std::string key = UuidText(status.round_id());
    std::lock_guard<std::mutex> lock(responseMapMutex_);
    auto it = responseMap_.find(key);
    if (it == responseMap_.end()) {
        VQ_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:OPS02002")
            .put("Velquist round UUID: %s is not found in response map", key.c_str());
        return -1;
    }
    const int result = SendReply(*it->second, status);
    if (result != 0) {
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00103").put("Error While Sending to MP %d \n", result);
    } else {
        VQ_LOG(LOG_LEVEL_INFO).put("Sent request status message to MP, round UUID: %s", key.c_str());
    }
    responseMap_.erase(it);
    return result;
}

void VelquistApp::DpPacketHandler(const google::protobuf::Message& msg) {
    const auto* velquist = dynamic_cast<const vq::VelquistMsg*>(&msg);
    if (velquist == nullptr) return;
    VQ_LOG(LOG_LEVEL_DEBUG)
        .put("In VelquistLcpAdapter::DpPacketHandler, and the dump message is: %s",
             ProtoMsgToString(*velquist, 2, 0).c_str());
    if (velquist->has_packet_in_request()) {
        SendObservationToMP(velquist->packet_in_request());
    } else if (velquist->has_packet_out_request_status()) {
        SendRequestStatusToMP(velquist->packet_out_request_status());
    }
}

void VelquistApp::StampObservation(vq::VelquistPacketInRequestMsg* msg) {
    if (!msg->observation().has_transport_node_uuid()) {
        UuidMsg tn;
        if (GetTransportNodeUuid(&tn)) *msg->mutable_observation()->mutable_transport_node_uuid() = tn;
    }
    SetNewMetadataUuid(msg);
}

bool VelquistApp::PreparePublish(const vq::VelquistPacketInRequestMsg& in, pmqClientMessage* msg) {
    std::memset(msg, 0, sizeof(*msg));
    msg->messageType = PMQ_CLIENT_PUBLISH;
    msg->appType = kAppType;
    msg->appId = kPmqSkeletonAppId;
    msg->cookieId = client_ ? client_->GetCookie() : -1;
    msg->amqpRoutingKey = kPublishRoutingKey;
    msg->amqpContentType = "application/protobuf";
    msg->amqpHeader = NewOutboundHeader({{kPmqHeaderTypeId, kPacketInTypeId}});
    if (msg->amqpHeader == nullptr) {
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("Failed to allocate memory for PMQ payload");
        return false;
    }
    return Serialise(in, &msg->amqpPayload, &msg->amqpPayloadLen);
}

int VelquistApp::SendObservationToMP(const vq::VelquistPacketInRequestMsg& in) {
    vq::VelquistPacketInRequestMsg copy = in;
    if (copy.has_observation()) StampObservation(&copy);
    pmqClientMessage msg;
    int result = -1;
    if (PreparePublish(copy, &msg)) result = PublishToMP(&msg);
    if (result != 0) {
        VQ_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00103").put("Error while sending to VEK %d \n", result);
    } else {
        VQ_LOG(LOG_LEVEL_INFO).put("Sent observation to MP: %s", ProtoMsgToString(copy, 2, 0).c_str());
    }
    std::free(msg.amqpPayload);
    FreeOutboundHeader(msg.amqpHeader);
    return result;
}

bool VelquistApp::HubIds(std::vector<std::string>* ids) const {
    auto* hubs = dynamic_cast<HubClient*>(client_.get());
    if (hubs == nullptr || !client_->IsZemRpcEnabled()) return false;
    for (const auto& [id, master] : hubs->ZiraMasterMap()) ids->push_back(id);
    return true;
}

int VelquistApp::PublishToMP(pmqClientMessage* msg) {
    if (!client_) return -1;
    std::vector<std::string> hubs;
    if (!HubIds(&hubs)) return SendThroughClient(msg);
    if (hubs.empty()) return kNoSession;
    size_t failed = 0;
    for (const std::string& hub : hubs) {
        if (client_->SendMsgWithNewCorrelationId(msg, hub) != 0) {
            VQ_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:VEK00103")
                .put("Error while sending to ZIRA %s", hub.c_str());
            ++failed;
        }
    }
    if (failed == hubs.size()) {
        VQ_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00103")
            .put("Observation reached none of the %zu ZIRAs", hubs.size());
        return -1;
    }
    return 0;
}

bool VelquistApp::GetTransportNodeUuid(UuidMsg* uuid) {
    // The client's proxy client is the process-wide one in the agent; asking the client first
    // also covers a process that runs more than one.
    boost::shared_ptr<TnProxyClientCommon> proxy = client_ ? client_->GetTnProxyClient() : nullptr;
    if (!proxy) proxy = TnProxyClientCommon::getInstance();
    if (!proxy) return false;
    const std::string text = proxy->getTnUuidStr();
    UUID parsed;
    if (!UUID::FromString(text, &parsed)) {
        VQ_LOG(LOG_LEVEL_WARNING)
            .put("UUID convertion failed: uuidStr:%s, error: %s", text.c_str(), "not a UUID");
        return false;
    }
    uuid->set_left(parsed.High());
    uuid->set_right(parsed.Low());
    return true;
}

void VelquistApp::SetNewMetadataUuid(vq::VelquistPacketInRequestMsg* msg) {
    static uuids::UuidGenerator<policy::threading::Locked> generator;
    const boost::uuids::uuid fresh = generator.Generate();
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), fresh.data, 16);
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x4F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0xBF) | 0x80);
    const UUID uuid(bytes);
    UuidMsg* out = msg->mutable_packet_metadata()->mutable_uuid();
    out->set_left(uuid.High());
    out->set_right(uuid.Low());
}

size_t VelquistApp::PendingRounds() const {
    std::lock_guard<std::mutex> lock(responseMapMutex_);
    return responseMap_.size();
}

}  // namespace zem::Korvel
