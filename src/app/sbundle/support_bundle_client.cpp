#include "app/sbundle/support_bundle_client.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/sbundle/sbundle_codes.h"
#include "app/sbundle/worker_info.h"
#include "framework/logger.h"
#include "framework/workgroup/work_item.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/legacy_bson.h"

namespace zem::Korvel {

namespace sb = tarvex::zem::support_bundle;

namespace {

constexpr int kWorkGroupThreads = 2;
constexpr int32_t kNetClientFlag = 1;
constexpr int64_t kAckWaitUs = 30000000;
constexpr int64_t kReconnectDelayUs = 5000000;

template <typename List>
std::string JoinWithSpaces(const List& list) {
    std::string out;
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0) out += ' ';
        out += list.Get(i);
    }
    return out;
}

const char* ContentFilterText(int filter) {
    switch (filter) {
        case sb::BundleGenerationRequestMsg::ALL:
            return "ALL";
        case sb::BundleGenerationRequestMsg::EAL4_AUDIT:
            return "EAL4_AUDIT";
        default:
            return "DEFAULT";
    }
}

void LogParseError() {
    ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
        .tag(Logger::ErrorCodeTag("OPS60005").c_str())
        .put("Error parsing protobuf message");
}

template <typename Message>
bool Parse(Message& message, const char* payload, uint64_t payloadLen) {
    if (payload == nullptr && payloadLen != 0) return false;
    if (payloadLen > static_cast<uint64_t>(INT32_MAX)) return false;
    return message.ParseFromArray(payload, static_cast<int>(payloadLen));
}

// A walk over the raw header document of a delivered message, bounded by its own length.
bool WalkHeader(const pmqClientMessage* msg, bsonlegacy::bson_iterator* it) {
    const auto* bytes = static_cast<const unsigned char*>(msg->amqpHeader);
    const uint32_t len = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    if (len < 5 || len > INT32_MAX) return false;
    return bsonlegacy::bson_iterator_from_data(it, msg->amqpHeader, len);
}

}  // namespace

SupportBundleClient::SupportBundleClient(AsioZemProvider& provider, KorvelMetricPagePtr metricPage,
                                         SupportBundleOptions options)
    : provider_(provider),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::make_shared<SystemSbundleClock>()),
      workGroup_(new WorkGroup("sbundle", provider.metrics(), -1)),
      statusCheckThread_(new SupportBundleStatusCheckThread(*clock_)),
      workerThread_(new SupportBundleWorkerThread(options_.paths, *clock_)),
      metricPage_(std::move(metricPage)) {}

SupportBundleClient::~SupportBundleClient() {
    // Without a Stop the loops would never end and the work group would wait for them.
    workerRunning = false;
    statusCheckRunning = false;
    clock_->Wake();
    workGroup_->Stop();
}

bool SupportBundleClient::Start() {
    ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("Starting Support Bundle Client...\n");
    RegisterVekClient(
        provider_, [this](pmqClientMessage* message) { OnMessage(message); }, appName_, appId_,
        kNetClientFlag, kVekRpcAgentPort, kAckWaitUs, kReconnectDelayUs, nullptr);
    {
        boost::shared_ptr<VekClient> client = GetVekClient(appName_);
        std::lock_guard<std::mutex> lock(clientMutex_);
        vekClient_ = client;
    }
    if (boost::shared_ptr<VekClient> client = Client()) client->Open(VekClient::TnUuidCallback());

    workerRunning = true;
    statusCheckRunning = true;
    workGroup_->Start(kWorkGroupThreads);
    if (!workGroup_->Post(MakeWorkItem(statusCheckThread_.get(), &SupportBundleStatusCheckThread::Run)))
        return false;
    if (!workGroup_->Post(MakeWorkItem(workerThread_.get(), &SupportBundleWorkerThread::Run))) return false;
    {
        LockWorkerInfo lock;
        if (metricPage_) metricPage_->support_bundle_status.store(SUPPORT_BUNDLE_IDLE);
        workerInfo.metricPage = metricPage_;
    }
    ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("Support Bundle worker korvelMetricPage enabled\n");
    ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("Support Bundle Client start completed\n");
    return true;
}

bool SupportBundleClient::Stop() {
    ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle").put("shutting down ...");
    workerRunning = false;
    statusCheckRunning = false;
    clock_->Wake();
    workGroup_->Stop();
    {
        // No pass runs any more: a request that was not uploaded leaves no credentials behind.
        LockWorkerInfo lock;
        WipeFileServerCredentials();
    }
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client.swap(vekClient_);
    }
    if (client) {
        client->Close();
        client.reset();
        UnRegisterVekClient(appName_);
    }
    ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("support-bundle-client shutdown completed");
    return true;
}

boost::shared_ptr<VekClient> SupportBundleClient::Client() {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return vekClient_;
}

void SupportBundleClient::OnMessage(pmqClientMessage* message) {
    if (message == nullptr) return;
    ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle").put("Got Message in Function Callback Type %d", message->messageType);
    if (message->amqpRoutingKey != nullptr)
        ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle").put("Routing Key %s", message->amqpRoutingKey);
    if (message->amqpContentType != nullptr)
        ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle").put("Content Type %s", message->amqpContentType);
    if (message->amqpPayloadLen != 0)
        ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle").put("Payload Len %d", static_cast<int>(message->amqpPayloadLen));

    std::string typeName, correlationId, replyTo;
    bsonlegacy::bson_iterator it;
    if (message->amqpHeader != nullptr && WalkHeader(message, &it)) {
        for (bsonlegacy::bson_type type;
             (type = bsonlegacy::bson_iterator_next(&it)) != bsonlegacy::BSON_EOO;) {
            const char* key = bsonlegacy::bson_iterator_key(&it);
            ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle").put("Iterating HEADER BSON Type %d", static_cast<int>(type));
            if (type == bsonlegacy::BSON_STRING) {
                const char* value = bsonlegacy::bson_iterator_string(&it);
                ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle")
                    .put("Iterating HEADER BSON Type %d Key %s Value %s", static_cast<int>(type), key, value);
                if (std::strcmp(key, kPmqHeaderTypeId) == 0) {
                    typeName = value;
                } else if (std::strcmp(key, kPmqHeaderCorrelationId) == 0) {
                    correlationId = value;
                } else if (std::strcmp(key, kPmqHeaderReplyTo) == 0) {
                    replyTo = value;
                }
            } else if (type == bsonlegacy::BSON_LONG) {
                ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle")
                    .put("Iterating HEADER BSON Type %d Key %s Value %ld", static_cast<int>(type), key,
                         static_cast<long>(bsonlegacy::bson_iterator_long(&it)));
            }
        }
    }

    switch (message->messageType) {
        case PMQ_CLIENT_PAYLOAD:
        case PMQ_MP_RPC_REQUEST:
        case PMQ_MP_RPC_RESPONSE:
        case PMQ_CLIENT_RPC_RESPONSE:
        case PMQ_MP_PUBLISH:
            HandleRequest(correlationId, replyTo, typeName, message->amqpPayload, message->amqpPayloadLen);
            break;
        default:
            ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
                .tag(Logger::ErrorCodeTag("OPS60002").c_str())
                .put("Unrecognized messageType [%d] from VEK. \n", message->messageType);
    }
}

void SupportBundleClient::HandleRequest(const std::string& correlationId, const std::string& replyTo,
                                        const std::string& typeName, const char* payload,
                                        uint64_t payloadLen) {
    try {
        if (typeName == kBundleGenerationRequestType) {
            HandleGeneration(correlationId, replyTo, payload, payloadLen);
        } else if (typeName == kBundleStatusRequestType) {
            HandleStatus(correlationId, replyTo, payload, payloadLen);
        } else if (typeName == kBundleCancelRequestType) {
            HandleCancel(correlationId, replyTo, payload, payloadLen);
        }
    } catch (const std::exception& e) {
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60008").c_str())
            .put("std::exception while processing support bundle message: %s\n", e.what());
    } catch (...) {
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60012").c_str())
            .put("caught unknown exception\n");
        ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle").put("Payload length %d", static_cast<int>(payloadLen));
    }
}

void SupportBundleClient::HandleGeneration(const std::string& correlationId, const std::string& replyTo,
                                           const char* payload, uint64_t payloadLen) {
    sb::BundleGenerationRequestMsg request;
    if (!Parse(request, payload, payloadLen)) {
        SendBundleStatusResponse("UNKNOWN", SBUNDLE_PARSE_FAILED,
                                 "Failed to parse BundleGenerationRequestMsg", correlationId, replyTo);
        LogParseError();
        return;
    }
    std::string generateId;
    bool busy = false;
    {
        LockWorkerInfo lock;
        WorkerInfo& w = workerInfo;
        busy = IsActiveSbundleState(w.state);
        if (busy) {
            generateId = w.generateId;
        } else {
            SetWorkerState(SBUNDLE_ACCEPTED);
            w.lastStatusTime = clock_->Now();
            ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("New bundle request received");
            w.requestText = request.request();
            w.generateId = request.generate_id();
            w.contentFilter = ContentFilterText(request.content_filter());
            w.collectNumber = request.collect_number();
            w.collectFlag = request.has_collect_flag() && request.collect_flag();
            const sb::ManagerInfoMsg& m = request.manager_info();
            w.managerAddress = m.address();
            w.managerPort = m.port();
            w.thumbprint = m.thumbprint();
            w.fqdnRequired = m.has_fqdn_required() && m.fqdn_required();
            w.managerCaCert = m.has_ca_cert() ? m.ca_cert() : std::string();
            w.fqdns = JoinWithSpaces(m.fqdn());
            w.ipv4Addresses = JoinWithSpaces(m.ipv4_address());
            w.ipv6Addresses = JoinWithSpaces(m.ipv6_address());
            WipeFileServerCredentials();
            if (request.has_file_server_info()) {
                const sb::FileServerInfoMsg& f = request.file_server_info();
                w.fileServerPort = f.port();
                w.fileServerAddress = f.address();
                w.fileServerProtocol =
                    f.protocol().protocol() == sb::FileTransferProtocolMsg::SCP ? "scp" : "sftp";
                w.fileServerDirectory = f.directory();
                w.sshFingerprint = f.protocol().ssh_fingerprint();
                w.fileServerUser = f.protocol().auth_info().username();
                w.fileServerPassword = f.protocol().auth_info().password();
            } else {
                w.fileServerPort = 0;
                w.fileServerAddress.clear();
                w.fileServerProtocol.clear();
                w.fileServerDirectory.clear();
                w.sshFingerprint.clear();
            }
            generateId = w.generateId;
        }
    }
    // The request's copy of the password goes with it.
    if (request.has_file_server_info()) {
        auto* auth = request.mutable_file_server_info()->mutable_protocol()->mutable_auth_info();
        WipeText(*auth->mutable_password());
        WipeText(*auth->mutable_username());
    }
    if (busy) {
        static const char* kBusy = "New bundle request received while another request already in progress";
        ZEM_LOG(LOG_LEVEL_INFO, "sbundle").put("%s", kBusy);
        SendBundleStatusResponse(generateId, SBUNDLE_BUSY, kBusy, correlationId, replyTo);
        return;
    }
    SendBundleStatusResponse(generateId, SBUNDLE_COLLECTING, std::string(), correlationId, replyTo);
}

void SupportBundleClient::HandleStatus(const std::string& correlationId, const std::string& replyTo,
                                       const char* payload, uint64_t payloadLen) {
    sb::BundleStatusRequestMsg request;
    if (!Parse(request, payload, payloadLen)) {
        SendBundleStatusResponse("UNKNOWN", SBUNDLE_PARSE_FAILED, "Failed to parse BundleStatusRequestMsg",
                                 correlationId, replyTo);
        LogParseError();
        return;
    }
    uint32_t state = SBUNDLE_NO_REQUEST;
    std::string text = "Invalid generate id";
    {
        LockWorkerInfo lock;
        if (request.generate_id() == workerInfo.generateId) {
            state = workerInfo.state;
            text = workerInfo.statusMessage;
            workerInfo.lastStatusTime = clock_->Now();
        }
    }
    SendBundleStatusResponse(request.generate_id(), state, text, correlationId, replyTo);
}

void SupportBundleClient::HandleCancel(const std::string& correlationId, const std::string& replyTo,
                                       const char* payload, uint64_t payloadLen) {
    sb::BundleGenerationCancellationRequestMsg request;
    if (!Parse(request, payload, payloadLen)) {
        SendBundleStatusResponse("UNKNOWN", SBUNDLE_PARSE_FAILED,
                                 "Failed to parse BundleGenerationCancellationRequestMsg", correlationId,
                                 replyTo);
        LogParseError();
        return;
    }
    uint32_t state = SBUNDLE_NO_REQUEST;
    std::string text = "Invalid generate id";
    {
        LockWorkerInfo lock;
        if (request.generate_id() == workerInfo.generateId) {
            if (workerInfo.state == SBUNDLE_COLLECTING) {
                SetWorkerState(SBUNDLE_CANCEL_REQUESTED);
            } else if (workerInfo.state == SBUNDLE_ACCEPTED) {
                SetWorkerState(SBUNDLE_CANCELLED);
                SetAppStatus(SUPPORT_BUNDLE_IDLE);
                WipeFileServerCredentials();  // no upload follows
            } else {
                ZEM_LOG(LOG_LEVEL_INFO, "sbundle")
                    .put(
                        "Ignoring cancel request, task has progressed beyond point where it can be "
                        "cancelled");
            }
            state = workerInfo.state;
            text.clear();
        }
    }
    SendBundleStatusResponse(request.generate_id(), state, text, correlationId, replyTo);
}

bool SupportBundleClient::SendBundleStatusResponse(const std::string& generateId, uint32_t status,
                                                   const std::string& text, const std::string& correlationId,
                                                   const std::string& replyTo) {
    sb::BundleStatusResponseMsg response;
    response.set_generate_id(generateId);
    response.set_status(status);
    response.set_message(text);
    return SendStatusResponse(response, correlationId, replyTo);
}

bool SupportBundleClient::SendStatusResponse(const sb::BundleStatusResponseMsg& response,
                                             const std::string& correlationId, const std::string& replyTo) {
    std::string payload;
    if (!response.SerializeToString(&payload)) {
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60003").c_str())
            .put("Could not serialize msg %s", response.DebugString().c_str());
        return false;
    }
    return SendMessage(kBundleStatusResponseType, payload, correlationId, replyTo);
}

bool SupportBundleClient::SendMessage(const std::string& typeName, const std::string& payload,
                                      const std::string& correlationId, const std::string& replyTo) {
    ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle")
        .put("Sending message (type:%s, len:%d)\n", typeName.c_str(), static_cast<int>(payload.size()));
    boost::shared_ptr<VekClient> client = Client();

    bsonlegacy::bson header{};
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, typeName.c_str());
    bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, correlationId.c_str());
    bsonlegacy::bson_finish(&header);

    pmqClientMessage msg{};
    msg.messageType = PMQ_CLIENT_RPC_RESPONSE;
    msg.cookieId = client ? client->GetCookie() : -1;
    msg.amqpHeader = &header;
    msg.amqpRoutingKey = replyTo.c_str();
    msg.amqpContentType = "application/protobuf";
    msg.amqpPayloadLen = payload.size();
    msg.amqpPayload = static_cast<char*>(std::malloc(payload.size() + 1));
    int rc = -1;
    if (msg.amqpPayload != nullptr) {
        std::memcpy(msg.amqpPayload, payload.data(), payload.size());
        if (options_.send) {
            rc = options_.send(&msg);
        } else if (client) {
            rc = client->SendMsg(&msg);
        }
    }
    std::free(msg.amqpPayload);
    bsonlegacy::bson_destroy(&header);
    if (rc != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "sbundle")
            .tag(Logger::ErrorCodeTag("OPS60004").c_str())
            .put("failed to send message (type:%s) to vek\n", typeName.c_str());
        return false;
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, "sbundle").put("sent a message (type:%s) to vek\n", typeName.c_str());
    return true;
}

}  // namespace zem::Korvel
