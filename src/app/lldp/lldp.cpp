#include "app/lldp/lldp.h"

#include <cstdlib>
#include <cstring>

#include "app/zema/core/zema_app.h"
#include "framework/logger.h"
#include "framework/lumo/lumo_client.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/thread_name.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"

#define LLDP_LOG(level) ZEM_LOG(::zem::level, "lldp")

namespace zem::Korvel {

namespace {
constexpr const char* kErrorPrefix = "error: rpc command";
constexpr const char* kReplyTypeId = "com.tarvex.zem.lldp.LldpInterfacesMsg";

// The string element `key` of a delivered (raw) header, or null.
const char* RawHeaderString(const pmqClientMessage* msg, const char* key) {
    if (msg->amqpHeader == nullptr) return nullptr;
    const auto* b = static_cast<const unsigned char*>(msg->amqpHeader);
    const uint32_t len = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    const char* value = nullptr;
    return FindStringInBsonDocument(msg->amqpHeader, len, key, &value) == BsonLookup::kFound ? value
                                                                                             : nullptr;
}
}  // namespace

// ---- LldpUlvo.

LldpUlvo::LldpUlvo(AsioZemProvider* provider, boost::intrusive_ptr<WorkGroup> workGroup, Options options)
    : provider_(provider), workGroup_(std::move(workGroup)), options_(std::move(options)) {}

LldpUlvo::~LldpUlvo() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    for (pmqClientMessage* msg : responseQueue_) FreeMessage(msg);
    responseQueue_.clear();
}

void LldpUlvo::Init() {
    appType_ = kAppType;
    identity_ = "0";
    {
        std::lock_guard<std::mutex> a(statusMutex_);
        statusLoopRunning_ = true;
    }
    {
        std::lock_guard<std::mutex> b(sendMutex_);
        sendLoopRunning_ = true;
    }
    workGroup_->Post(MakeWorkItem(this, &LldpUlvo::CheckLumoStatusLoop));
    workGroup_->Post(MakeWorkItem(this, &LldpUlvo::SendResponseLoop));
}

void LldpUlvo::Start() {
    Init();
    link_ = LumoLinkPtr(new LumoLink(options_.linkName, nullptr));
    if (auto client = LumoClient::GetInstance()) client->Register(link_);
    boost::intrusive_ptr<LldpUlvo> self(this);
    RegisterVekClient(
        *provider_, [self](pmqClientMessage* msg) { self->OnVekMessage(msg); }, kAppType, "0", 1, 9002,
        30000000, 5000000, VekClient::ErrorCallback());
    auto client = GetVekClient(kAppType);
    {
        // The loops already run: the client is published under the queue mutex.
        std::lock_guard<std::mutex> lock(queueMutex_);
        client_ = client;
    }
    if (client) client->Open(VekClient::TnUuidCallback());
}

void LldpUlvo::Stop() {
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        client.swap(client_);
    }
    if (client) {
        client->Close();
        client.reset();
        UnRegisterVekClient(kAppType);
    }
    if (auto client = LumoClient::GetInstance()) client->Unregister(options_.linkName);
    StopLoops();
}

void LldpUlvo::StopLoops() {
    {
        std::lock_guard<std::mutex> a(statusMutex_);
        statusLoopRunning_ = false;
    }
    {
        std::lock_guard<std::mutex> b(sendMutex_);
        sendLoopRunning_ = false;
    }
    {
        std::lock_guard<std::mutex> a(statusMutex_);
        statusCv_.notify_all();
    }
    {
        std::lock_guard<std::mutex> b(sendMutex_);
        sendCv_.notify_all();
    }
}

void LldpUlvo::OnVekMessage(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    if (msg->messageType == PMQ_MP_RPC_REQUEST) {
        LLDP_LOG(LOG_LEVEL_INFO).put("Received RPC request from MP");
        HandleRpcRequest(msg);
        return;
    }
    LLDP_LOG(LOG_LEVEL_INFO).put("Received other message types from MP");
}

void LldpUlvo::HandleRpcRequest(pmqClientMessage* request) {
    std::string bytes;
    const int n = ExecuteRpc("rpcquery", request->amqpPayload,
                             request->amqpPayload ? request->amqpPayloadLen : 0, &bytes);
    if (n <= 0) {
        LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00202").put("Failed to communicate With lldp Lumo");
        return;
    }
    auto* reply = static_cast<pmqClientMessage*>(std::calloc(1, sizeof(pmqClientMessage)));
    if (reply == nullptr) {
        LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("Failed to allocate response message");
        return;
    }
    reply->messageType = PMQ_CLIENT_RPC_RESPONSE;
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        client = client_;
    }
    reply->cookieId = client ? client->GetCookie() : -1;
    auto* header = static_cast<bsonlegacy::bson*>(std::calloc(1, sizeof(bsonlegacy::bson)));
    if (header == nullptr || bsonlegacy::bson_init(header) != bsonlegacy::BSON_OK) {
        LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("Failed to init response message");
        std::free(header);
        FreeMessage(reply);
        return;
    }
    bsonlegacy::bson_append_string(header, "request_type", "interfaces");
    if (const char* id = RawHeaderString(request, kPmqHeaderCorrelationId)) {
        bsonlegacy::bson_append_string(header, kPmqHeaderCorrelationId, id);
    }
    bsonlegacy::bson_append_string(header, kPmqHeaderTypeId, kReplyTypeId);
    bsonlegacy::bson_finish(header);
    reply->amqpHeader = header;
    if (const char* replyTo = RawHeaderString(request, kPmqHeaderReplyTo)) {
        char* key = ::strdup(replyTo);
        if (key == nullptr) {
            LLDP_LOG(LOG_LEVEL_ERROR)
                .tag("errorCode:OPS00003")
                .put("Failed to allocate memory for amqpRoutingKey");
            FreeMessage(reply);
            return;
        }
        reply->amqpRoutingKey = key;
    }
    reply->amqpContentType = "application/protobuf";
    char* payload = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
    if (payload == nullptr) {
        LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("Failed to allocate response message");
        FreeMessage(reply);
        return;
    }
    std::memcpy(payload, bytes.data(), static_cast<size_t>(n));
    reply->amqpPayload = payload;
    reply->amqpPayloadLen = static_cast<uint64_t>(n);
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        responseQueue_.push_back(reply);
    }
    std::lock_guard<std::mutex> lock(sendMutex_);
    sendCv_.notify_one();
}

void LldpUlvo::FreeMessage(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    std::free(msg->amqpPayload);
    std::free(const_cast<char*>(msg->amqpRoutingKey));
    if (msg->amqpHeader != nullptr) {
        auto* header = static_cast<bsonlegacy::bson*>(msg->amqpHeader);
        bsonlegacy::bson_destroy(header);
        std::free(header);
    }
    std::free(msg);
}

int LldpUlvo::ExecuteRpc(const std::string& command, const char* data, size_t length, std::string* reply) {
    std::lock_guard<std::mutex> lock(rpcMutex_);
    const size_t total = command.size() + 1 + length;
    if (total > kSendBufferSize || (length > 0 && data == nullptr)) {
        // The request would not fit the helper's request buffer: refused, nothing is sent.
        LLDP_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:OPS00207")
            .put("Failed to send cmd: %zu bytes, at most %zu fit", total, kSendBufferSize);
        return -1;
    }
    std::memcpy(sendBuffer_, command.data(), command.size());
    sendBuffer_[command.size()] = '\n';
    if (length > 0) std::memcpy(sendBuffer_ + command.size() + 1, data, length);
    if (!link_ || !link_->Send(sendBuffer_, static_cast<int>(total))) {
        LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00207").put("Failed to send cmd");
        return -1;
    }
    LLDP_LOG(LOG_LEVEL_DEBUG).put("Send data");
    if (!link_->WaitResponse(options_.replyWaitSeconds)) {
        LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00202").put("No data received, timeout");
        return -1;
    }
    uint32_t header[2] = {0, 0};
    if (!link_->Recv(header, sizeof(header))) {
        LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00205").put("Failed to recv data");
        return -1;
    }
    const uint32_t size = header[1];
    LLDP_LOG(LOG_LEVEL_DEBUG).put("Data size = %d", static_cast<int>(size));
    if (size > kRecvBufferSize) {
        // Too large for the reply buffer: read past it so the next exchange starts on a header.
        LLDP_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:OPS00205")
            .put("Failed to recv data: reply of %u bytes, at most %zu fit", size, kRecvBufferSize);
        for (uint32_t left = size; left > 0;) {
            const uint32_t chunk = std::min<uint32_t>(left, kRecvBufferSize);
            if (!link_->Recv(recvBuffer_, static_cast<int>(chunk))) break;
            left -= chunk;
        }
        return -1;
    }
    if (size > 0 && !link_->Recv(recvBuffer_, static_cast<int>(size))) {
        LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00205").put("Failed to recv data");
        return -1;
    }
    LLDP_LOG(LOG_LEVEL_DEBUG).put("Recv data, size=%d", static_cast<int>(size));
    if (size >= std::strlen(kErrorPrefix) &&
        std::memcmp(recvBuffer_, kErrorPrefix, std::strlen(kErrorPrefix)) == 0) {
        LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00005").put("Execute rpc cmd=%s error", command.c_str());
        return -1;
    }
    lastReplyLength_ = static_cast<int>(size);
    // Copied while the exchange's lock is held: a ping may reuse the buffer right after.
    if (reply != nullptr) reply->assign(recvBuffer_, size);
    return static_cast<int>(size);
}

std::string LldpUlvo::LastReply() const {
    std::lock_guard<std::mutex> lock(rpcMutex_);
    return std::string(recvBuffer_, static_cast<size_t>(lastReplyLength_));
}

void LldpUlvo::SetSender(Sender sender) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    sender_ = std::move(sender);
}

bool LldpUlvo::PingLLdpLumo() {
    if (ExecuteRpc("rpcping", nullptr, 0) > 0) return true;
    LLDP_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00207").put("Failed to ping LldpLumo");
    return false;
}

void LldpUlvo::CheckLumoStatusLoop() {
    while (true) {
        std::unique_lock<std::mutex> lock(statusMutex_);
        if (!statusLoopRunning_) break;
        // Only the stop flag ends the loop: a wake-up without it (spurious) waits on until the
        // ping is due.
        const auto due = std::chrono::steady_clock::now() + options_.pingInterval;
        if (statusCv_.wait_until(lock, due, [this] { return !statusLoopRunning_; })) break;
        lock.unlock();
        if (!PingLLdpLumo()) LLDP_LOG(LOG_LEVEL_INFO).put("PingLLdpLumo failed");
    }
    LLDP_LOG(LOG_LEVEL_INFO).put("CheckLumoStatusLoop is stopped");
}

void LldpUlvo::SendResponseLoop() {
    SetCurrentThreadName("lldp:SndRsp");
    while (true) {
        {
            std::unique_lock<std::mutex> lock(sendMutex_);
            if (!sendLoopRunning_) break;
            sendCv_.wait_for(lock, options_.sendWake);
            if (!sendLoopRunning_) break;
        }
        std::lock_guard<std::mutex> queue(queueMutex_);
        while (!responseQueue_.empty()) {
            pmqClientMessage* msg = responseQueue_.front();
            responseQueue_.pop_front();
            const int result = sender_ ? sender_(msg) : client_ ? client_->SendMsg(msg) : -1;
            if (result != 0) {
                LLDP_LOG(LOG_LEVEL_ERROR)
                    .tag("errorCode:VEK00103")
                    .put("Error While Sending to ZEM %d \n", result);
            }
            FreeMessage(msg);
        }
    }
    LLDP_LOG(LOG_LEVEL_INFO).put("SendResponseLoop is stopped");
}

// ---- Lldp.

std::function<void(int, std::function<void(const void*)>)>& Lldp::RegisterHostCfgMsgCallBackSlot() {
    // The host-switch agent hands each host configuration (a HostConfigMsg) to the callback.
    static auto* slot = new std::function<void(int, std::function<void(const void*)>)>(
        [](int moduleId, std::function<void(const void*)> callback) {
            ZemaApp* app = ZemaApp::GetInstance();
            if (app == nullptr) {
                LLDP_LOG(LOG_LEVEL_INFO)
                    .put("Host-configuration callback not registered: no host-switch agent");
                return;
            }
            app->RegisterHostCfgMsgCallBack(
                static_cast<uint32_t>(moduleId),
                [callback = std::move(callback)](const tarvex::zem::switching::HostConfigMsg& msg) {
                    callback(&msg);
                });
        });
    return *slot;
}

Lldp* Lldp::GetInstance(AsioZemProvider* provider) {
    static Lldp* instance = new Lldp(provider);
    return instance;
}

void Lldp::Start() {
    auto group = boost::intrusive_ptr<WorkGroup>(new WorkGroup("lldp", provider_->metrics(), -1));
    workGroup_ = group;
    workGroup_->Start(2);
    worker_ = boost::intrusive_ptr<LldpUlvo>(new LldpUlvo(provider_, workGroup_, options_));
    worker_->Start();
    auto& slot = RegisterHostCfgMsgCallBackSlot();
    if (slot) {
        slot(1, [this](const void* config) { OnHostConfig(config); });
    } else {
        static std::once_flag once;
        std::call_once(once, [] {
            LLDP_LOG(LOG_LEVEL_INFO)
                .put("Host-configuration callback not registered: the host-switch agent's slot is open");
        });
    }
}

void Lldp::Stop() {
    if (worker_) {
        worker_->Stop();
        worker_.reset();
    }
    if (workGroup_) {
        workGroup_->Stop();
        workGroup_.reset();
    }
}

void Lldp::OnHostConfig(const void*) {}

}  // namespace zem::Korvel
