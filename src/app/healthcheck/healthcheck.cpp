#include "app/healthcheck/healthcheck.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/healthcheck/vlan_mtu_checker.h"
#include "framework/logger.h"
#include "framework/uuid.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/smartnic_demux/sn_demux_util.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/outbound_header.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/snprivate/sn_registration.h"

#define HC_LOG(level) ZEM_LOG(::zem::level, "healthcheck")

namespace zem::Korvel {

namespace hc = tarvex::zem::healthcheck;

namespace {

constexpr const char* kContentType = "application/protobuf";
constexpr const char* kClientRpcRequest = "com.tarvex.zem.customer.ClientRpcRequest";

std::string RoundKey(const hc::HealthCheckRequestMsg& request) {
    const auto& id = request.round_id();
    return UUID(id.left(), id.right()).ToString();
}

// A copy of a delivered payload in a new buffer (one byte for an empty one); null when short of
// memory.
char* CopyPayload(const pmqClientMessage* msg) {
    const uint64_t n = msg->amqpPayloadLen;
    char* copy = static_cast<char*>(std::malloc(n > 0 ? n : 1));
    if (copy != nullptr && n > 0 && msg->amqpPayload != nullptr) std::memcpy(copy, msg->amqpPayload, n);
    return copy;
}

}  // namespace

HealthCheck::HealthCheck(boost::shared_ptr<smartnic::demux::SNDemuxUtil> demux, AsioZemProvider* provider,
                         std::string switchLibrary)
    : provider_(provider), switchLibrary_(std::move(switchLibrary)), snDemux_(std::move(demux)) {
    table_.reserve(16);
    table_.max_load_factor(1.0f);
}

HealthCheck::~HealthCheck() {
    Stop();
}

int64_t HealthCheck::NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(provider_->timers().Now()).count();
}

void HealthCheck::Start() {
    HC_LOG(LOG_LEVEL_INFO).put("Health Check App start!");
    // The checker is in place before anything reads it: the clients' deliveries and the passes.
    InitPersona();
    boost::intrusive_ptr<VlanMtuChecker> vlanMtu;
    boost::intrusive_ptr<HealthChecker> checker = ownChecker_;
    if (!checker) checker = vlanMtu = new VlanMtuChecker(provider_, nullptr, switchLibrary_);
    if (checker->Init()) checker_ = checker;
    auto callback = [this](pmqClientMessage* msg) { OnVekMessage(msg); };
    RegisterAppClientsByPersona(*provider_, callback, appType_, identity_, nodePersona_, client_,
                                snHostClient_);
    // No round reaches the checker before the passes run, so nothing reads its client yet.
    if (checker_ && vlanMtu) vlanMtu->SetClient(client_);
    SchedulePasses();
}

void HealthCheck::Init() {
    InitPersona();
    SchedulePasses();
}

void HealthCheck::InitPersona() {
    SNUtil::Init();
    nodePersona_ = SNUtil::GetNodePersona();
    appType_ = kAppType;
    identity_ = kAppType;
}

void HealthCheck::SchedulePasses() {
    boost::shared_ptr<Timer> dispatch = provider_->timers().ScheduleRepeated(
        std::chrono::nanoseconds(kDispatchPeriodNs), timerGate_.Wrap([this] { DispatchPendingRequests(); }),
        TimerOptions::Default);
    boost::shared_ptr<Timer> evict = provider_->timers().ScheduleRepeated(
        std::chrono::nanoseconds(kEvictPeriodNs), timerGate_.Wrap([this] { EvictRequests(); }),
        TimerOptions::Default);
    dispatchTimer_ = dispatch;
    evictTimer_ = evict;
}

void HealthCheck::Stop() {
    if (!client_ && !snHostClient_ && !dispatchTimer_ && !checker_) return;
    // The passes first: neither may run on a dropped client or checker, nor after this object.
    if (dispatchTimer_) dispatchTimer_->Cancel();
    if (evictTimer_) evictTimer_->Cancel();
    timerGate_.Close();
    dispatchTimer_.reset();
    evictTimer_.reset();
    if (checker_) checker_->Stop();
    UnregisterAppClientsByPersona(appType_, nodePersona_, client_, snHostClient_);
    checker_.reset();
}

void HealthCheck::OnVekMessage(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    switch (msg->messageType) {
        case PMQ_MP_RPC_REQUEST:
            HC_LOG(LOG_LEVEL_INFO).put("Received RPC request from MP/SN");
            if (msg->amqpRoutingKey != nullptr)
                HC_LOG(LOG_LEVEL_DEBUG).put("Routing key: %s", msg->amqpRoutingKey);
            if (msg->amqpContentType != nullptr)
                HC_LOG(LOG_LEVEL_DEBUG).put("Content type: %s", msg->amqpContentType);
            if (msg->amqpPayload != nullptr)
                HC_LOG(LOG_LEVEL_DEBUG).put("Payload len: %lld", static_cast<long long>(msg->amqpPayloadLen));
            if (!ProcessRequest(msg))
                HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS04001").put("Failed to prepare RPC response");
            break;
        case PMQ_CLIENT_RPC_RESPONSE:
        case PMQ_CLIENT_PUBLISH:
            HC_LOG(LOG_LEVEL_INFO).put("SNHost received message from SN %d", msg->messageType);
            if (!RelayMessageToMP(client_, msg))
                HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS04001").put("Failed to punt response to MP");
            break;
        case PMQ_CLIENT_REGISTRATION_ACK:
            HC_LOG(LOG_LEVEL_INFO)
                .put("Registeration done on %s",
                     nodePersona_ == SNUtil::kPersonaHostWithSmartNICs ? "host" : "SN");
            break;
        default:
            HC_LOG(LOG_LEVEL_INFO).put("Received unsupported message from MP/SN %d", msg->messageType);
    }
}

bool HealthCheck::ProcessRequest(pmqClientMessage* msg) {
    auto request = std::make_unique<hc::HealthCheckRequestMsg>();
    if (!ParsePmqPayload(*msg, *request)) {
        HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00105").put("Failed to parse VEK message payload");
        return false;
    }
    const int relayed = TryDispatchRequestToSmartNic(*request, msg);
    if (relayed != 2) return relayed == 0;
    if (!AddRequest(msg, std::move(request))) {
        HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS04001").put("Failed to prepare RPC response");
        return false;
    }
    return true;
}

bool HealthCheck::AddRequest(pmqClientMessage* msg, std::unique_ptr<hc::HealthCheckRequestMsg> request) {
    const std::string key = RoundKey(*request);
    std::unique_ptr<HealthCheckResponse> record = FillResponse(msg, std::move(request));
    if (!record) {
        HC_LOG(LOG_LEVEL_WARNING).put("Could not allocate response");
        return false;
    }
    record->persona = nodePersona_;
    std::lock_guard<std::mutex> lock(tableMutex_);
    if (table_.count(key) != 0) {
        HC_LOG(LOG_LEVEL_WARNING).put("Duplicated RPC response detected");
        SendRequestStatus(client_, record.get(), kStatusDuplicate, false);
        return false;
    }
    if (table_.size() >= kMaxRounds) {
        HC_LOG(LOG_LEVEL_WARNING).put("Too many incoming health check request");
        SendRequestStatus(client_, record.get(), kStatusFull, false);
        return false;
    }
    // The acceptance goes out before the mutex is released: no dispatch pass hands the round on
    // while its reply is built.
    HealthCheckResponse* kept = record.get();
    table_.emplace(key, std::move(record));
    SendRequestStatus(client_, kept, kStatusAccepted, false);
    return true;
}

std::unique_ptr<HealthCheckResponse> HealthCheck::FillResponse(
    pmqClientMessage* msg, std::unique_ptr<hc::HealthCheckRequestMsg> request) {
    auto record = std::make_unique<HealthCheckResponse>();
    record->creationTimeUs = NowUs();
    record->request = std::move(request);
    if (const char* replyTo = InboundHeaderString(msg, kPmqHeaderReplyTo)) {
        record->replyTo = replyTo;
        HC_LOG(LOG_LEVEL_INFO).put("[%s] replyTo is %s", "FillResponse", replyTo);
    }
    if (const char* correlationId = InboundHeaderString(msg, kPmqHeaderCorrelationId)) {
        record->correlationId = correlationId;
        HC_LOG(LOG_LEVEL_INFO).put("[%s] correlationId is %s", "FillResponse", correlationId);
    }
    return record;
}

bool HealthCheck::SendRequestStatus(const boost::shared_ptr<VekClient>& client,
                                    const HealthCheckResponse* record, int status, bool publish) {
    if (record == nullptr) {
        HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00103").put("The status is NULL");
        return false;
    }
    if (!record->request || !record->request->has_round_id()) {
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00103")
            .put("The reqMsg of status is NULL or there is no round_id in reqMsg");
        return false;
    }
    hc::HealthCheckReportMsg report;
    *report.mutable_round_id() = record->request->round_id();
    report.mutable_request_status()->set_status(status);
    const bool sent = SendMessageToMP(client, record, report, publish);
    if (sent) {
        HC_LOG(LOG_LEVEL_INFO).put("Sent request status to MP/HOST: %d", status);
    } else {
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00103")
            .put("Failed to send request status to MP/HOST: %d", status);
    }
    return sent;
}

namespace {
// A report message of `client` without its payload: a publish, or the RPC response to
// `correlationId` routed to `replyTo` (may be null). Its header is null when it could not be
// made; the caller frees it.
pmqClientMessage ReportMessage(const boost::shared_ptr<VekClient>& client, bool publish, const char* replyTo,
                               const char* correlationId) {
    pmqClientMessage msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.cookieId = client ? client->GetCookie() : -1;
    msg.amqpContentType = kContentType;
    if (publish) {
        msg.messageType = PMQ_CLIENT_PUBLISH;
        msg.appType = HealthCheck::kAppType;
        msg.appId = HealthCheck::kAppType;
        msg.amqpRoutingKey = HealthCheck::kPublishRoutingKey;
        msg.amqpHeader = NewOutboundHeader({{kPmqHeaderTypeId, HealthCheck::kReportTypeId}});
    } else {
        msg.messageType = PMQ_CLIENT_RPC_RESPONSE;
        msg.amqpRoutingKey = replyTo;
        msg.amqpHeader = NewOutboundHeader(
            {{kPmqHeaderCorrelationId, correlationId}, {kPmqHeaderTypeId, HealthCheck::kReportTypeId}});
    }
    return msg;
}
// Sends `relay` (its header made by the caller) with a copy of `msg`'s payload through `send`,
// then frees the copy and the header. Logs a failed allocation, and `failed` when `send` is
// false.
template <class Send>
bool SendCopy(pmqClientMessage& relay, const pmqClientMessage* msg, const char* failed, const Send& send) {
    relay.amqpPayload = CopyPayload(msg);
    bool ok = false;
    if (relay.amqpPayload == nullptr || relay.amqpHeader == nullptr) {
        HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("Failed to allocate memory for PMQ payload");
    } else {
        relay.amqpPayloadLen = msg->amqpPayloadLen;
        ok = send();
        if (!ok) HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00103").put("%s", failed);
    }
    std::free(relay.amqpPayload);
    FreeOutboundHeader(relay.amqpHeader);
    return ok;
}
}  // namespace

bool HealthCheck::SendMessageToMP(const boost::shared_ptr<VekClient>& client,
                                  const HealthCheckResponse* record, const hc::HealthCheckReportMsg& report,
                                  bool publish) {
    HC_LOG(LOG_LEVEL_INFO)
        .put("[%s] publish %d correlationId is %s replyTo is %s", "SendMessageToMP", publish ? 1 : 0,
             record != nullptr ? record->correlationId.c_str() : "UNKNOWN",
             record != nullptr ? record->replyTo.c_str() : "UNKNOWN");
    pmqClientMessage msg =
        ReportMessage(client, publish, record != nullptr ? record->replyTo.c_str() : nullptr,
                      record != nullptr ? record->correlationId.c_str() : "");
    const size_t size = report.ByteSizeLong();
    msg.amqpPayload = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    bool ok = false;
    if (msg.amqpHeader == nullptr || msg.amqpPayload == nullptr) {
        HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("Failed to allocate memory for PMQ payload");
    } else if (!report.SerializeToArray(msg.amqpPayload, static_cast<int>(size))) {
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:ERR_VEK_INVALID_PAYLOAD")
            .put("ERROR in serializing health check report message");
    } else if (!client) {
        HC_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00103")
            .put("ERROR in sending health check status report to MP");
    } else {
        msg.amqpPayloadLen = size;
        const int result = record != nullptr && record->persona == SNUtil::kPersonaSmartNIC
                               ? client->SendMsgToSNHost(&msg, record->replyTo.c_str())
                               : client->SendMsg(&msg);
        ok = result == 0;
        if (!ok)
            HC_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:VEK00103")
                .put("ERROR in sending health check status report to MP");
    }
    std::free(msg.amqpPayload);
    FreeOutboundHeader(msg.amqpHeader);
    return ok;
}

void HealthCheck::DispatchPendingRequests() {
    std::lock_guard<std::mutex> lock(tableMutex_);
    for (auto it = table_.begin(); it != table_.end();) {
        HealthCheckResponse* record = it->second.get();
        const hc::HealthCheckRequestMsg* request = record->request.get();
        if (!checker_ || !checker_->IsRequestSupported(request)) {
            SendRequestStatus(client_, record, kStatusUnsupported, true);
            it = table_.erase(it);
        } else if (checker_->IsReadyForRequest(request)) {
            checker_->HandleRequest(std::move(it->second));
            it = table_.erase(it);
        } else {
            ++it;
        }
    }
}

void HealthCheck::EvictRequests() {
    std::lock_guard<std::mutex> lock(tableMutex_);
    const int64_t now = NowUs();
    for (auto it = table_.begin(); it != table_.end();) {
        const int64_t ageS = (now - it->second->creationTimeUs) / 1000000;
        // A negative age of a second or more (a clock stepped back) counts as expired too.
        if (ageS <= kMaxAgeS && ageS > -1) {
            ++it;
            continue;
        }
        HC_LOG(LOG_LEVEL_INFO).put("Health check request round %s is evicted", it->first.c_str());
        SendRequestStatus(client_, it->second.get(), kStatusEvicted, true);
        it = table_.erase(it);
    }
}

int HealthCheck::TryDispatchRequestToSmartNic(const hc::HealthCheckRequestMsg& request,
                                              pmqClientMessage* msg) {
    if (nodePersona_ != SNUtil::kPersonaHostWithSmartNICs || !checker_ || !snDemux_) return 2;
    const std::string switchId = checker_->GetSwitchIdByAlias(request.vlan_mtu_check().switch_alias());
    const std::vector<std::string> ids =
        snDemux_->QueryActiveSmartNICID(smartnic::demux::SN_ENTITY_SWITCH, switchId);
    HC_LOG(LOG_LEVEL_INFO)
        .put("[%s] Get %lu SN for switch %s", "TryDispatchRequestToSmartNic",
             static_cast<unsigned long>(ids.size()), switchId.c_str());
    if (ids.empty()) return 2;
    size_t tried = 0, failed = 0;
    for (const std::string& id : ids) {
        HC_LOG(LOG_LEVEL_INFO)
            .put("[%s] Relay messaget to SN %s", "TryDispatchRequestToSmartNic", id.c_str());
        if (id.find("bbbbbbbb") != std::string::npos) {
            HC_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00105").put("Invalid SN %s, skip it", id.c_str());
            continue;
        }
        ++tried;
        if (!RelayMessageToSN(snHostClient_, msg, id)) {
            HC_LOG(LOG_LEVEL_ERROR).put("%s: Failed to relay the message to SN", kSourcePath);
            ++failed;
        }
    }
    if (tried == 0) {
        // Nothing went out: no SmartNIC will answer, and the host keeps no round.
        HC_LOG(LOG_LEVEL_ERROR)
            .put("%s: No valid SN for switch %s, the request was not relayed", kSourcePath, switchId.c_str());
        return 22;
    }
    if (failed == tried) {
        HC_LOG(LOG_LEVEL_ERROR)
            .put("%s: The request reached none of the %zu SNs of switch %s", kSourcePath, tried,
                 switchId.c_str());
        return 22;
    }
    return 0;
}

bool HealthCheck::RelayMessageToSN(const boost::shared_ptr<VekClient>& snHostClient, pmqClientMessage* msg,
                                   const std::string& snId) {
    const char* correlationId = InboundHeaderString(msg, kPmqHeaderCorrelationId);
    const char* replyTo = InboundHeaderString(msg, kPmqHeaderReplyTo);
    if (correlationId != nullptr)
        HC_LOG(LOG_LEVEL_INFO).put("[%s] found correlationId %s", "RelayMessageToSN", correlationId);
    if (replyTo != nullptr) HC_LOG(LOG_LEVEL_INFO).put("[%s] found replyTo %s", "RelayMessageToSN", replyTo);
    if (correlationId == nullptr) correlationId = "";
    if (replyTo == nullptr) replyTo = "";
    HC_LOG(LOG_LEVEL_INFO)
        .put("[%s] correlationId IS %s replyTo is %s", "RelayMessageToSN", correlationId, replyTo);
    pmqClientMessage relay;
    std::memset(&relay, 0, sizeof(relay));
    relay.messageType = PMQ_MP_RPC_REQUEST;
    relay.cookieId = snHostClient ? snHostClient->GetCookie() : -1;
    relay.amqpRoutingKey = replyTo;
    relay.amqpContentType = kContentType;
    relay.amqpHeader = NewOutboundHeader({{kPmqHeaderTypeId, kRelayTypeId},
                                          {kPmqHeaderMsgType, kClientRpcRequest},
                                          {kPmqHeaderCorrelationId, correlationId}});
    return SendCopy(relay, msg, "ERROR in sending health check status report to SN",
                    [&] { return snHostClient && snHostClient->SendMsgToSN(&relay, snId.c_str()) == 0; });
}

bool HealthCheck::RelayMessageToMP(const boost::shared_ptr<VekClient>& client, pmqClientMessage* msg) {
    const char* found = InboundHeaderString(msg, kPmqHeaderCorrelationId);
    const char* correlationId = found != nullptr ? found : "";
    HC_LOG(LOG_LEVEL_INFO).put("[%s] correlationId is %s", "RelayMessageToMP", correlationId);
    HC_LOG(LOG_LEVEL_INFO).put("[%s] message type %d", "RelayMessageToMP", msg->messageType);
    pmqClientMessage relay =
        ReportMessage(client, msg->messageType == PMQ_CLIENT_PUBLISH, nullptr, correlationId);
    return SendCopy(relay, msg, "ERROR in sending health check status report to MP",
                    [&] { return client && client->SendMsg(&relay) == 0; });
}

size_t HealthCheck::PendingRounds() const {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return table_.size();
}

}  // namespace zem::Korvel
