#include "app/pktcap/pktcap_app.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "app/pktcap/brakctl_proxy.h"
#include "app/pktcap/pktcap_lookups.h"
#include "app/pktcap/pktcap_runner.h"
#include "framework/logger.h"
#include "vekclient/core/random_uuid.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"

namespace zem::Korvel {

namespace pc = tarvex::zem::packetcapture;

namespace {

constexpr int kWorkGroupThreads = 4;
// How long the capture and filter tools of every session may take to end at the application's
// stop, from its start (a session's own stop gives them five seconds).
constexpr std::chrono::seconds kStopToolsGrace{3};
constexpr int32_t kNetClientFlag = 1;
constexpr int64_t kAckWaitUs = 30000000;
constexpr int64_t kReconnectDelayUs = 5000000;
constexpr const char* kMasked = "********";

std::atomic<PktCapApp*> instance{nullptr};

void LogError(const char* code, const char* text) {
    ZEM_LOG(LOG_LEVEL_ERROR, "pktcap").tag(Logger::ErrorCodeTag(code).c_str()).put("%s", text);
}

// The one-line text of a message with its upload token masked.
std::string MaskedText(const pc::PktCapManagerToHostMsg& message) {
    pc::PktCapManagerToHostMsg copy = message;
    if (copy.has_operation() && copy.operation().has_upload_token())
        copy.mutable_operation()->set_upload_token(kMasked);
    std::string text = copy.ShortDebugString();
    if (copy.has_operation()) WipeString(*copy.mutable_operation()->mutable_upload_token());
    return text;
}

// A walk over the raw header document of a delivered message, bounded by its own length.
bool WalkHeader(const pmqClientMessage* msg, bsonlegacy::bson_iterator* it) {
    const auto* bytes = static_cast<const unsigned char*>(msg->amqpHeader);
    const uint32_t len = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    if (len < 5 || len > INT32_MAX) return false;
    return bsonlegacy::bson_iterator_from_data(it, msg->amqpHeader, len);
}

// The status report of a result; false for a state that has none.
bool BuildReport(const PktCapResult& result, pc::PktCapHostToManagerMsg* payload) {
    static const uint32_t kStatus[] = {1, 2, 3, 4};
    if (result.state > PKTCAP_STATE_FAILED) return false;
    pc::PktCapStatusReportMsg* report = payload->mutable_status_report();
    report->set_session_id(result.sessionId);
    report->set_status(kStatus[result.state]);
    report->set_file_ready(result.fileReady);
    if (result.state == PKTCAP_STATE_FAILED) {
        const uint32_t c = result.errorCode;
        uint32_t category = 0;
        if (c >= 2 && c <= 11) {
            category = 1;
        } else if ((c >= 12 && c <= 19) || c == 25 || c == 26 || c == 28) {
            category = 2;
        } else if (c == 21) {
            category = 3;
        } else if (c == 23) {
            category = 4;
        } else if (c == 24) {
            category = 5;
        } else if (c == 20) {
            category = 7;
        } else if (c == 22) {
            category = 8;
        }
        report->set_error_category(category);
        report->set_error_text(ErrorCodeToString(c));
    }
    return true;
}

}  // namespace

PktCapApp::PktCapApp(AsioZemProvider* provider, SNDemuxHandle demux, PktCapAppOptions options)
    : provider_(provider),
      demux_(std::move(demux)),
      options_(std::move(options)),
      table_(options_.table != nullptr ? options_.table : &CaptureOptionTable::Instance()) {
    sessions_.max_load_factor(1.0);
}

PktCapApp::~PktCapApp() {
    if (started_ && !stopping_.load()) Stop();
    if (workGroup_) workGroup_->Stop();
    std::lock_guard<std::mutex> lock(sessionMutex_);
    // Every work item has ended: a capture file nobody can upload any more must not stay in /tmp.
    for (const auto& [id, record] : sessions_) {
        if (!record->captureFile.empty()) unlink(record->captureFile.c_str());
    }
    sessions_.clear();
}

PktCapApp* PktCapApp::Instance() {
    return instance.load();
}

void PktCapApp::Start() {
    SetPktcapLookupsStopping(false);
    SetBrakctlProxy(std::make_shared<BrakctlProxy>());
    workGroup_ = new WorkGroup("pktcap", provider_->metrics(), -1);
    workGroup_->Start(kWorkGroupThreads);
    started_ = true;
    RegisterVekClient(
        *provider_, [this](pmqClientMessage* message) { RxCallback(message); }, appType_, appId_,
        kNetClientFlag, kVekRpcAgentPort, kAckWaitUs, kReconnectDelayUs, nullptr);
    boost::shared_ptr<VekClient> client = GetVekClient(appType_);
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client_ = client;
    }
    if (client) client->Open(VekClient::TnUuidCallback());
    instance.store(this);
}

void PktCapApp::Stop() {
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("%s: Stop\n", appType_.c_str());
    stopping_.exchange(1);
    SetPktcapLookupsStopping(true);
    {
        // One deadline for every session's tools, however many sessions end at once.
        const auto toolsBy = std::chrono::steady_clock::now() + kStopToolsGrace;
        std::unique_lock<std::mutex> lock(sessionMutex_);
        for (auto& [id, record] : sessions_) {
            if (record->uploader) {
                record->uploader->Stop();
            } else if (record->exporter) {
                record->exporter->Stop(toolsBy);
            }
        }
        while (activeExporters_.load() + activeUploaders_.load() != 0) {
            ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
                .put("Waiting for %d sessions to join...",
                     static_cast<int>(activeExporters_.load() + activeUploaders_.load()));
            joined_.wait_for(lock, std::chrono::seconds(1));
        }
    }
    if (workGroup_) workGroup_->Stop();
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client.swap(client_);
    }
    UnRegisterVekClient(appType_);
    if (client) client->Close();
    client.reset();
    if (std::shared_ptr<BrakctlProxy> proxy = GetBrakctlProxy()) proxy->StopHelper();
    SetBrakctlProxy(nullptr);
    PktCapApp* self = this;
    instance.compare_exchange_strong(self, nullptr);
}

void PktCapApp::Lowered() {
    joined_.notify_all();
}

void PktCapApp::RxCallback(pmqClientMessage* message) {
    if (message == nullptr) return;
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
        .put("Rx: Got Message in Function Callback Type %d", message->messageType);
    if (message->amqpRoutingKey != nullptr)
        ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Rx: Routing Key %s", message->amqpRoutingKey);
    if (message->amqpContentType != nullptr)
        ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Rx: Content Type %s", message->amqpContentType);
    if (message->amqpPayloadLen != 0)
        ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
            .put("Rx: Payload Len %d", static_cast<int>(message->amqpPayloadLen));
    const bool payloadFits = message->amqpPayloadLen <= static_cast<uint64_t>(INT32_MAX) &&
                             (message->amqpPayload != nullptr || message->amqpPayloadLen == 0);
    pc::PktCapManagerToHostMsg parsed;
    const bool parsedOk =
        payloadFits && parsed.ParseFromArray(message->amqpPayload, static_cast<int>(message->amqpPayloadLen));
    // The raw payload may hold an upload token: only the masked text is ever shown.
    if (message->amqpPayloadLen != 0 && parsedOk)
        ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Rx: Payload %s", MaskedText(parsed).c_str());

    Header header;
    bsonlegacy::bson_iterator it;
    if (message->amqpHeader != nullptr && WalkHeader(message, &it)) {
        for (bsonlegacy::bson_type type;
             (type = bsonlegacy::bson_iterator_next(&it)) != bsonlegacy::BSON_EOO;) {
            const char* key = bsonlegacy::bson_iterator_key(&it);
            ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
                .put("Rx: Iterating HEADER BSON Type %d", static_cast<int>(type));
            if (type == bsonlegacy::BSON_STRING) {
                const char* value = bsonlegacy::bson_iterator_string(&it);
                ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
                    .put("Rx: Iterating HEADER BSON Type %d Key %s Value %s", static_cast<int>(type), key,
                         value);
                if (std::strcmp(key, kPmqHeaderCorrelationId) == 0) header.first = value;
                if (std::strcmp(key, kPmqHeaderReplyTo) == 0) header.second = value;
            } else if (type == bsonlegacy::BSON_LONG) {
                ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
                    .put("Rx: Iterating HEADER BSON Type %d Key %s Value %ld", static_cast<int>(type), key,
                         static_cast<long>(bsonlegacy::bson_iterator_long(&it)));
            }
        }
    }
    if (message->messageType != PMQ_MP_RPC_REQUEST && message->messageType != PMQ_MP_RPC_RESPONSE) {
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("Rx: Message Type %d not processed by PacketCapture", message->messageType);
        return;
    }
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
        .put("Rx: receive incoming message, length: %ld", static_cast<long>(message->amqpPayloadLen));
    if (!parsedOk) {
        ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
            .tag(Logger::ErrorCodeTag("VEK00104").c_str())
            .put("Rx: Fail to parse packet capture CLI incoming message, length: %ld",
                 static_cast<long>(message->amqpPayloadLen));
        return;
    }
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Rx: received incoming message, %s", MaskedText(parsed).c_str());
    if (parsed.has_operation()) ProcessOperation(parsed.operation(), header);
    if (parsed.has_query()) ProcessQuery(parsed.query(), header);
    if (parsed.has_operation()) WipeString(*parsed.mutable_operation()->mutable_upload_token());
}

void PktCapApp::ProcessOperation(const pc::PktCapOperationMsg& op, const Header& header) {
    if (!op.has_op_type()) return LogError("VEK00104", "Field op_type not exist");
    if (!op.has_session_id()) return LogError("VEK00104", "Field session_id not exist");
    switch (op.op_type()) {
        case 1:
            return ProcessQuerySession(op.session_id(), header);
        case 3:
            if (!op.has_https_repo_info())
                return LogError("VEK00104", "Invalid UPLOAD with non httpsreposerver");
            [[fallthrough]];
        case 2:
            return ProcessStop(op.session_id(), op.upload_token(), op.https_repo_info(), header);
        case 4:
            if (!op.has_request()) return LogError("VEK00104", "Field request not exist");
            return ProcessStart(op.request(), op.session_id(), header);
        default:
            ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
                .tag(Logger::ErrorCodeTag("VEK00104").c_str())
                .put("Unknown operation type, %d", static_cast<int>(op.op_type()));
    }
}

void PktCapApp::ProcessQuery(const pc::PktCapQueryMsg& query, const Header& header) {
    if (!query.has_query_type()) return LogError("VEK00104", "Field query_type not exist");
    if (query.query_type() == 1) ProcessQueryHelp(header);
}

void PktCapApp::ProcessQueryHelp(const Header& header) {
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Process packet capture CLI query help");
    if (SendHelpInfo(std::string(), header) == 0)
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Send packet capture CLI query help to mp");
}

void PktCapApp::ProcessQuerySession(const std::string& sessionId, const Header& header) {
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Process packet capture CLI query session %s", sessionId.c_str());
    PktCapResult result;
    result.sessionId = sessionId;
    bool found;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        found = sessions_.count(sessionId) != 0;
    }
    if (!found) {
        result.state = PKTCAP_STATE_FAILED;
        result.errorCode = PKTCAP_SESSION_NOT_FOUND;
    }
    if (ReplyReportStatus(result, header) != 1)
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("Send packet capture CLI query reply to mp session %s", sessionId.c_str());
}

void PktCapApp::ProcessStart(const pc::PktCapRequestMsg& request, const std::string& sessionId,
                             const Header& header) {
    const PktCapResult result = StartSession(sessionId, std::string(), request);
    if (ReplyReportStatus(result, header) != 1)
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("Send packet capture CLI start reply to mp session %s", sessionId.c_str());
}

void PktCapApp::ProcessStop(const std::string& sessionId, const std::string& uploadToken,
                            const pc::HttpsRepositoryInfoMsg& repository, const Header& header) {
    const PktCapResult result = StopSession(sessionId, uploadToken, repository);
    if (ReplyReportStatus(result, header) != 1)
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("Send packet capture CLI stop reply to mp session %s", sessionId.c_str());
}

int PktCapApp::ReplyReportStatus(const PktCapResult& result, const Header& header) {
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Reply report status %d to mp", static_cast<int>(result.state));
    CLICapInteralMsg message;
    message.header = std::make_unique<Header>(header);
    if (!BuildReport(result, &message.payload)) return 1;
    return TxMsg(message) ? 0 : 1;
}

int PktCapApp::SendReportStatus(const PktCapResult& result) {
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Send report status %d to mp", static_cast<int>(result.state));
    CLICapInteralMsg message;
    message.request = 1;
    message.header = std::make_unique<Header>();
    if (!BuildReport(result, &message.payload)) return 1;
    message.header->first = MakeReportCorrelationId();
    return TxMsg(message) ? 0 : 1;
}

int PktCapApp::SendHelpInfo(const std::string& help, const Header& header) {
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Sent helpinfo %s to mp", help.c_str());
    CLICapInteralMsg message;
    message.header = std::make_unique<Header>(header);
    message.payload.mutable_query_reply()->set_help_text(help);
    return TxMsg(message) ? 0 : 1;
}

std::string PktCapApp::MakeReportCorrelationId() const {
    std::string id = appType_ + "-" + NewCorrelationId();
    if (id.size() > 127) id.resize(127);
    return id;
}

bool PktCapApp::TxMsg(CLICapInteralMsg& message) {
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Tx: got a message type %s", message.request ? "REQ" : "RESP");
    if (message.request) {
        if (!message.header || message.header->first.empty()) {
            LogError("VEK00103", "Tx: No message header info found for request");
            return false;
        }
    } else if (!message.header || message.header->second.empty() || message.header->first.empty()) {
        LogError("VEK00103", "Tx: No message header info found for response");
        return false;
    }
    const std::string text = message.payload.ShortDebugString();
    const size_t size = message.payload.ByteSizeLong();
    char* buffer = static_cast<char*>(std::calloc(size + 1, 1));
    if (buffer == nullptr || !message.payload.SerializeToArray(buffer, static_cast<int>(size))) {
        ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
            .tag(Logger::ErrorCodeTag("VEK00103").c_str())
            .put("Tx: Failed to Serialize Pb Message %s", text.c_str());
        std::free(buffer);
        return false;
    }
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client = client_;
    }
    pmqClientMessage msg{};
    msg.appType = appType_.c_str();
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Tx: AppType %s", msg.appType);
    msg.appId = appId_.c_str();
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Tx: AppId %s", msg.appId);
    msg.cookieId = client ? client->GetCookie() : -1;
    msg.messageType = message.request ? PMQ_CLIENT_RPC_REQUEST : PMQ_CLIENT_RPC_RESPONSE;
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
        .put("Tx: MessageType %s", message.request ? "PMQ_CLIENT_RPC_REQUEST" : "PMQ_CLIENT_RPC_RESPONSE");
    msg.amqpPayload = buffer;
    msg.amqpPayloadLen = size;
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Tx: Payload Len %d", static_cast<int>(size));
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Tx: Payload %s", text.c_str());
    msg.amqpContentType = "application/protobuf";
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Tx: ContentType %s", msg.amqpContentType);
    const std::string routingKey = message.request ? std::string() : message.header->second;
    msg.amqpRoutingKey = routingKey.c_str();
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Tx: RoutingKey %s", msg.amqpRoutingKey);
    bsonlegacy::bson header{};
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, kPktCapHostToManagerType);
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
        .put("Tx: Bson Header %s %s", kPmqHeaderTypeId, kPktCapHostToManagerType);
    bsonlegacy::bson_append_string(&header, kPmqHeaderCorrelationId, message.header->first.c_str());
    ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap")
        .put("Tx: Bson Header %s %s", kPmqHeaderCorrelationId, message.header->first.c_str());
    bsonlegacy::bson_finish(&header);
    msg.amqpHeader = &header;
    int rc = -1;
    if (options_.send) {
        rc = options_.send(&msg);
    } else if (client) {
        rc = client->SendMsg(&msg);
    }
    if (rc != 0) {
        ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
            .tag(Logger::ErrorCodeTag("VEK00103").c_str())
            .put("Tx: Failed to send message to mp %d", rc);
    } else {
        ZEM_LOG(LOG_LEVEL_DEBUG, "pktcap").put("Tx: Sent message to mp");
    }
    bsonlegacy::bson_destroy(&header);
    std::free(buffer);
    return rc == 0;
}

}  // namespace zem::Korvel
