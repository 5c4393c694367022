#include "app/glimra/glimra_app.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "framework/logger.h"
#include "framework/proto_text.h"
#include "framework/uuid.h"
#include "platform/runtime/asio_zem_provider.h"
#include "proto/lcp.pb.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

#define GL_LOG(level) ZEM_LOG(::zem::level, "glimra")

namespace zem::Korvel {

namespace gl = tarvex::zem::glimra;
using tarvex::zem::UuidMsg;

namespace {

std::atomic<GlimraApp*> g_instance{nullptr};
std::mutex g_instanceMutex;

void FreeHeader(void* header) {
    if (header == nullptr) return;
    auto* bson = static_cast<bsonlegacy::bson*>(header);
    bsonlegacy::bson_destroy(bson);
    std::free(bson);
}

// The texts of one published kind: its allocation and its serialisation failure.
struct PublishTexts {
    const char* typeId;
    const char* alloc;
    const char* serialise;
};

constexpr PublishTexts kPublishTexts[] = {
    {GlimraApp::kResponseTypeId, "Failed to allocate payload for response",
     "Failed to serialize response message"},
    {GlimraApp::kBarrierTypeId, "Failed to allocate payload for barrier",
     "Failed to serialize barrier message"},
    {GlimraApp::kInvalidationTypeId, "Failed to allocate payload for invalidation",
     "Failed to serialize invalidation message"},
    {GlimraApp::kOnboardTypeId, "Failed to allocate payload for onboarding",
     "Failed to serialize onboarding message"},
};

const PublishTexts& TextsOf(const char* typeId) {
    for (const PublishTexts& t : kPublishTexts)
        if (std::strcmp(t.typeId, typeId) == 0) return t;
    return kPublishTexts[0];
}

}  // namespace

GlimraSession::GlimraSession() {
    std::memset(&reply, 0, sizeof(reply));
}

GlimraSession::~GlimraSession() {
    FreeHeader(reply.amqpHeader);
    std::free(const_cast<char*>(reply.amqpRoutingKey));
    std::free(reply.amqpPayload);
    WipeGlimraSecret(generateId);
    WipeGlimraSecret(thumbprint);
}

GlimraApp* GlimraApp::CreateInstance(AsioZemProvider* provider, boost::intrusive_ptr<LcpAdapter> adapter) {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (GlimraApp* app = g_instance.load()) {
        GL_LOG(LOG_LEVEL_INFO).put("App instance is already present");
        return app;
    }
    auto* app = new GlimraApp(provider, std::move(adapter));
    g_instance = app;
    return app;
}

GlimraApp* GlimraApp::GetInstance() {
    return g_instance.load();
}

void GlimraApp::DestroyInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    GlimraApp* app = g_instance.exchange(nullptr);
    delete app;
}

GlimraApp::GlimraApp(AsioZemProvider* provider, boost::intrusive_ptr<LcpAdapter> adapter)
    : provider_(provider), lcpAdapter_(std::move(adapter)) {}

GlimraApp::~GlimraApp() {
    Stop();
    // Sessions made without Start (no upload thread may outlive the object).
    ReleaseAll();
}

int64_t GlimraApp::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(provider_->timers().Now()).count();
}

boost::shared_ptr<VekClient> GlimraApp::Client() {
    std::lock_guard<std::mutex> lock(clientMutex_);
    return client_;
}

void GlimraApp::Start() {
    GL_LOG(LOG_LEVEL_INFO).put("%s: Start", name_.c_str());
    running_ = true;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        timerGate_ = std::make_unique<CallbackGate>();
    }
    RegisterVekClient(
        *provider_, [this](pmqClientMessage* msg) { OnVekMessage(msg); }, appType_, identity_, 1, 9002,
        30000000, 5000000, VekClient::ErrorCallback());
    boost::shared_ptr<VekClient> client = GetVekClient(appType_);
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client_ = client;
    }
    if (client) client->Open(VekClient::TnUuidCallback());
    // The registration is acknowledged once the client's app-init handshake completed.
    if (client && client->IsAppInitCompleted()) {
        Init();
        return;
    }
    std::lock_guard<std::mutex> lock(timerMutex_);
    readinessTimer_ = provider_->timers().ScheduleRepeated(
        kTimerPeriodNs, timerGate_->Wrap([this] { ReadinessTick(); }), TimerOptions::Default);
}

void GlimraApp::ReadinessTick() {
    boost::shared_ptr<VekClient> client = Client();
    if (!client || !client->IsAppInitCompleted()) return;
    Init();
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (readinessTimer_) {
        readinessTimer_->Cancel();
        readinessTimer_.reset();
    }
}

void GlimraApp::Init() {
    if (initDone_.exchange(true)) return;
    UuidMsg tn;
    GetTransportNodeUuid(&tn);
    GL_LOG(LOG_LEVEL_INFO).put("Glimra App is initialized at transport node: %s", tn.DebugString().c_str());
    // The data path writes capture files here; keep others out of it.
    captureDirReady_ = PrepareGlimraCaptureDir(GetGlimraUploadTools().captureDir);
    if (!lcpAdapter_) {
        GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00006").put("Failed to init due to _lcpAdapter is NULL");
    } else {
        lcpAdapter_->RegisterMsgHandler<gl::GlimraMsg>(
            [this](const google::protobuf::Message& msg) { OnDpMessage(msg); });
    }
    // Swept also without an adapter: request sessions must not pile up until Stop.
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (!timerGate_ || sweepTimer_) return;
    sweepTimer_ = provider_->timers().ScheduleRepeated(
        kTimerPeriodNs, timerGate_->Wrap([this] { SweepSessions(); }), TimerOptions::Default);
}

void GlimraApp::Stop() {
    if (!running_.exchange(false)) return;
    GL_LOG(LOG_LEVEL_INFO).put("%s: Stop", name_.c_str());
    // Timers and the data-path handler first: neither may run on a dropped client or after
    // this object is gone.
    std::unique_ptr<CallbackGate> gate;
    {
        std::lock_guard<std::mutex> lock(timerMutex_);
        for (boost::shared_ptr<Timer>* timer : {&readinessTimer_, &sweepTimer_}) {
            if (*timer) (*timer)->Cancel();
            timer->reset();
        }
        gate = std::move(timerGate_);
    }
    if (gate) gate->Close();
    if (lcpAdapter_) lcpAdapter_->RegisterMsgHandler<gl::GlimraMsg>([](const google::protobuf::Message&) {});
    boost::shared_ptr<VekClient> client;
    {
        std::lock_guard<std::mutex> lock(clientMutex_);
        client.swap(client_);
    }
    if (client) client->Close();
    client.reset();
    UnRegisterVekClient(appType_);
    ReleaseAll();
    initDone_ = false;
}

void GlimraApp::ReleaseAll() {
    Joins joins;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        for (auto& [id, entry] : table_) {
            ReleaseSession(entry->primary, joins);
            ReleaseSession(entry->secondary, joins);
        }
        table_.clear();
        for (auto& [uploader, thread] : orphans_) {
            uploader->RequestStop();
            if (thread.joinable()) joins.push_back(std::move(thread));
        }
        orphans_.clear();
    }
    Join(joins);
}

void GlimraApp::Join(Joins& joins) {
    for (std::thread& thread : joins)
        if (thread.joinable()) thread.join();
    joins.clear();
}

void GlimraApp::OnVekMessage(pmqClientMessage* msg) {
    if (msg == nullptr) return;
    GL_LOG(LOG_LEVEL_INFO)
        .put("Got Message from manager Type: %s", PmqClientMessageTypeName(msg->messageType));
    if (msg->amqpRoutingKey != nullptr) GL_LOG(LOG_LEVEL_DEBUG).put("Routing Key %s", msg->amqpRoutingKey);
    if (msg->amqpContentType != nullptr) GL_LOG(LOG_LEVEL_DEBUG).put("Content Type %s", msg->amqpContentType);
    if (msg->amqpPayload != nullptr)
        GL_LOG(LOG_LEVEL_DEBUG).put("Payload Len %ld", static_cast<long>(msg->amqpPayloadLen));
    if (msg->messageType != PMQ_MP_RPC_REQUEST && msg->messageType != PMQ_MP_PUBLISH) {
        GL_LOG(LOG_LEVEL_DEBUG).put("Unhandled message type: %s", PmqClientMessageTypeName(msg->messageType));
        return;
    }
    gl::GlimraMsg envelope;
    if (!ParsePmqPayload(*msg, envelope)) {
        GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00105").put("Failed to parse request message");
        return;
    }
    if (msg->messageType == PMQ_MP_RPC_REQUEST) {
        if (envelope.has_request() && !HandleMpRequest(envelope.request(), msg)) {
            GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07001").put("Failed to compose RPC response");
            return;
        }
        if (!SendToDp(envelope))
            GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07002").put("Failed to send request msg to DP");
        return;
    }
    if (envelope.has_delete_msg()) {
        const uint64_t id = envelope.delete_msg().metadata().session_id();
        Joins joins;
        {
            std::lock_guard<std::mutex> lock(tableMutex_);
            auto it = table_.find(id);
            if (it != table_.end()) {
                ReleaseSession(it->second->primary, joins);
                ReleaseSession(it->second->secondary, joins);
                table_.erase(it);
                GL_LOG(LOG_LEVEL_INFO).put("Session 0x%lx is deleted", static_cast<unsigned long>(id));
            } else {
                GL_LOG(LOG_LEVEL_WARNING).put("Session 0x%lx not exists", static_cast<unsigned long>(id));
            }
        }
        Join(joins);
    }
    if (!SendToDp(envelope))
        GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07002").put("Failed to send delete msg to DP");
}

bool GlimraApp::HandleMpRequest(const gl::GlimraRequestMsg& request, pmqClientMessage* msg) {
    if (msg->amqpHeader == nullptr) {
        GL_LOG(LOG_LEVEL_WARNING).put("AMQP header is missing");
        return false;
    }
    auto session = std::make_unique<GlimraSession>();
    if (!BuildRpcStatusResponse(*session, msg)) {
        GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07001").put("Failed to build response message");
        return false;
    }
    const uint64_t id = request.metadata().session_id();
    const auto hex = static_cast<unsigned long>(id);
    session->metadata.set_session_id(id);
    session->created = NowSeconds();
    if (request.has_generate_id() && request.has_upload_target()) {
        if (GlimraSafePathPart(request.generate_id())) {
            session->generateId = request.generate_id();
            session->server = request.upload_target().server();
            session->port = request.upload_target().port();
            session->thumbprint = request.upload_target().thumbprint();
        } else {
            // It becomes part of the upload's URL path: a "/" or ".." would change the path.
            GL_LOG(LOG_LEVEL_WARNING)
                .put("Session 0x%lx: the generate id is not a plain name, nothing will be uploaded", hex);
        }
    }
    Joins joins;
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        Slot* slot = FindSessionSlot(id, request.metadata().secondary(), true);
        if (slot == nullptr) {
            if (table_.size() >= kMaxEntries) {
                GL_LOG(LOG_LEVEL_WARNING)
                    .put("Session table is full (%zu), session 0x%lx refused", table_.size(), hex);
                return false;
            }
            auto entry = std::make_unique<GlimraSessionEntry>();
            if (request.has_session_name()) entry->name = request.session_name();
            (request.metadata().secondary() ? entry->secondary : entry->primary) = std::move(session);
            table_.emplace(id, std::move(entry));
        } else if (!*slot) {
            *slot = std::move(session);
        } else if (!(*slot)->isOnboard()) {
            GL_LOG(LOG_LEVEL_WARNING).put("Session 0x%lx exists", hex);
            ok = false;
        } else {
            GL_LOG(LOG_LEVEL_INFO).put("Session 0x%lx will be overridden by a request from MP", hex);
            if (!(*slot)->observations.empty()) PublishObservations((*slot)->observations);
            ReleaseSession(*slot, joins);
            *slot = std::move(session);
        }
    }
    Join(joins);
    if (ok) GL_LOG(LOG_LEVEL_DEBUG).put("RPC response inserted for session 0x%lx", hex);
    return ok;
}

bool GlimraApp::BuildRpcStatusResponse(GlimraSession& session, pmqClientMessage* msg) {
    pmqClientMessage& reply = session.reply;
    reply.messageType = PMQ_CLIENT_RPC_RESPONSE;
    boost::shared_ptr<VekClient> client = Client();
    reply.cookieId = client ? client->GetCookie() : -1;
    reply.amqpContentType = "application/protobuf";

    auto* header = static_cast<bsonlegacy::bson*>(std::calloc(1, sizeof(bsonlegacy::bson)));
    if (header == nullptr || bsonlegacy::bson_init(header) != bsonlegacy::BSON_OK) {
        std::free(header);
        return false;
    }
    reply.amqpHeader = header;
    // The delivered header is a raw document, walked within its own length.
    const auto* raw = static_cast<const unsigned char*>(msg->amqpHeader);
    const uint32_t rawLength = static_cast<uint32_t>(raw[0]) | static_cast<uint32_t>(raw[1]) << 8 |
                               static_cast<uint32_t>(raw[2]) << 16 | static_cast<uint32_t>(raw[3]) << 24;
    const char* replyTo = nullptr;
    bsonlegacy::bson_iterator it;
    if (rawLength >= 5 && rawLength <= INT32_MAX &&
        bsonlegacy::bson_iterator_from_data(&it, raw, rawLength)) {
        while (bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
            if (bsonlegacy::bson_iterator_type(&it) != bsonlegacy::BSON_STRING) continue;
            const char* key = bsonlegacy::bson_iterator_key(&it);
            if (std::strcmp(key, kPmqHeaderCorrelationId) == 0)
                bsonlegacy::bson_append_string(header, key, bsonlegacy::bson_iterator_string(&it));
            if (std::strcmp(key, kPmqHeaderReplyTo) == 0) replyTo = bsonlegacy::bson_iterator_string(&it);
        }
    }
    bsonlegacy::bson_append_string(header, kPmqHeaderTypeId, kStatusTypeId);
    bsonlegacy::bson_finish(header);
    if (replyTo != nullptr) {
        reply.amqpRoutingKey = ::strdup(replyTo);
        if (reply.amqpRoutingKey == nullptr) {
            GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("Failed to allocate routing key");
            return false;
        }
    }
    GL_LOG(LOG_LEVEL_DEBUG)
        .put(
            "build rpc status response, rpcStatusMsg->cookieId: %d, rpcStatusMsg->messageType: %d, "
            "rpcStatusMsg->amqpContentType: %s, rpcStatusMsg->amqpRoutingKey: %s",
            reply.cookieId, reply.messageType, reply.amqpContentType,
            reply.amqpRoutingKey != nullptr ? reply.amqpRoutingKey : "");
    return true;
}

GlimraApp::Slot* GlimraApp::FindSessionSlot(uint64_t id, bool secondary, bool forInsertion) {
    auto it = table_.find(id);
    if (it == table_.end()) return nullptr;
    GlimraSessionEntry& entry = *it->second;
    if (secondary && (forInsertion || entry.secondary)) return &entry.secondary;
    return &entry.primary;
}

void GlimraApp::ReleaseSession(Slot& slot, Joins& joins) {
    if (!slot) return;
    GlimraSession& session = *slot;
    if (session.uploader) session.uploader->RequestStop();
    if (session.uploadThread.joinable()) joins.push_back(std::move(session.uploadThread));
    session.uploader.reset();
    session.waitingUploads.clear();
    slot.reset();
}

bool GlimraApp::StartUpload(GlimraSession& session, boost::intrusive_ptr<GlimraUploader> uploader) {
    std::thread thread;
    try {
        thread = std::thread([uploader] { uploader->Run(); });
    } catch (const std::system_error& e) {
        GL_LOG(LOG_LEVEL_ERROR)
            .put("Failed to start the upload of session 0x%lx: %s", static_cast<unsigned long>(session.id()),
                 e.what());
        return false;
    }
    session.uploader = std::move(uploader);
    session.uploadThread = std::move(thread);
    session.completed = false;
    return true;
}

void GlimraApp::SweepSessions() {
    Joins joins;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        const int64_t now = NowSeconds();
        for (auto it = table_.begin(); it != table_.end();) {
            CheckSession(it->second->primary, now, joins);
            CheckSession(it->second->secondary, now, joins);
            it = it->second->empty() ? table_.erase(it) : std::next(it);
        }
        for (auto it = orphans_.begin(); it != orphans_.end();) {
            if (!it->first->Finished()) {
                ++it;
                continue;
            }
            joins.push_back(std::move(it->second));
            it = orphans_.erase(it);
        }
    }
    Join(joins);
}

void GlimraApp::CheckSession(Slot& slot, int64_t now, Joins& joins) {
    if (!slot) return;
    const int64_t age = now - slot->created;
    const auto hex = static_cast<unsigned long>(slot->id());
    if (!slot->statusSent && age >= kStatusTimeoutS) {
        GL_LOG(LOG_LEVEL_INFO).put("Evict session 0x%lx due to timeout for RPC", hex);
        SendTimeoutStatus(*slot);
        ReleaseSession(slot, joins);
    } else if (slot->completed || age >= kMaxAgeS) {
        GL_LOG(LOG_LEVEL_INFO).put("Evict session 0x%lx for completion or aging", hex);
        ReleaseSession(slot, joins);
    }
}

bool GlimraApp::SetReplyPayload(GlimraSession& session, const google::protobuf::Message& msg) {
    pmqClientMessage& reply = session.reply;
    std::free(reply.amqpPayload);
    reply.amqpPayload = nullptr;
    reply.amqpPayloadLen = 0;
    const size_t size = msg.ByteSizeLong();
    char* bytes = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (bytes == nullptr || !msg.SerializeToArray(bytes, static_cast<int>(size))) {
        std::free(bytes);
        return false;
    }
    reply.amqpPayload = bytes;
    reply.amqpPayloadLen = size;
    return true;
}

int GlimraApp::SendReply(GlimraSession& session) {
    // An onboard session has no prepared reply: the messaging client refuses it.
    boost::shared_ptr<VekClient> client = Client();
    if (!client || session.reply.messageType == 0) return -1;
    return client->SendMsg(&session.reply);
}

void GlimraApp::SendTimeoutStatus(GlimraSession& session) {
    gl::GlimraStatusMsg status;
    status.mutable_metadata()->set_session_id(session.id());
    status.set_status(kTimeoutStatus);
    if (!SetReplyPayload(session, status)) {
        GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07004").put("Failed to serialize timeout message");
        return;
    }
    const int rc = SendReply(session);
    if (rc != 0) GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00103").put("Error to send msg to MP: %d", rc);
}

int GlimraApp::Publish(const google::protobuf::Message& msg, const char* typeId) {
    const PublishTexts& texts = TextsOf(typeId);
    const size_t size = msg.ByteSizeLong();
    char* payload = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (payload == nullptr) {
        GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS00003").put("%s", texts.alloc);
        return -1;
    }
    if (!msg.SerializeToArray(payload, static_cast<int>(size))) {
        std::free(payload);
        GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:OPS07004").put("%s", texts.serialise);
        return -1;
    }
    bsonlegacy::bson header{};
    bsonlegacy::bson_init(&header);
    bsonlegacy::bson_append_string(&header, kPmqHeaderTypeId, typeId);
    bsonlegacy::bson_finish(&header);

    boost::shared_ptr<VekClient> client = Client();
    pmqClientMessage out;
    std::memset(&out, 0, sizeof(out));
    out.messageType = PMQ_CLIENT_PUBLISH;
    out.appType = kName;
    out.appId = "unused";
    out.cookieId = client ? client->GetCookie() : -1;
    out.amqpHeader = &header;
    out.amqpRoutingKey = kPublishRoutingKey;
    out.amqpContentType = "application/protobuf";
    out.amqpPayload = payload;
    out.amqpPayloadLen = size;
    const int rc = client ? client->SendMsg(&out) : -1;
    if (rc != 0) {
        GL_LOG(LOG_LEVEL_ERROR).tag("errorCode:VEK00103").put("Failed to send message to MP: %d", rc);
    } else {
        GL_LOG(LOG_LEVEL_DEBUG).put("Sent message to MP: %s", ProtoMsgToString(msg, 2, 0).c_str());
    }
    std::free(payload);
    bsonlegacy::bson_destroy(&header);
    return rc;
}

int GlimraApp::PublishObservations(const std::vector<gl::GlimraObservationMsg>& observations) {
    gl::GlimraResponseMsg response;
    gl::GlimraTraceActionResponseMsg* trace = response.mutable_trace_response();
    for (const gl::GlimraObservationMsg& obs : observations) *trace->add_observations() = obs;
    return Publish(response, kResponseTypeId);
}

bool GlimraApp::SendToDp(const gl::GlimraMsg& envelope) {
    if (!lcpAdapter_) return false;
    tarvex::zem::lcp::LcpDpMsg dp;
    dp.set_valid(true);
    *dp.mutable_glimra_msg() = envelope;
    return lcpAdapter_->SendMsg(LcpAdapter::kLcpDpMsgType, dp);
}

bool GlimraApp::GetTransportNodeUuid(UuidMsg* uuid) {
    boost::shared_ptr<VekClient> client = Client();
    boost::shared_ptr<TnProxyClientCommon> proxy = client ? client->GetTnProxyClient() : nullptr;
    if (!proxy) proxy = TnProxyClientCommon::getInstance();
    if (!proxy) return false;
    UUID parsed;
    if (!UUID::FromString(proxy->getTnUuidStr(), &parsed)) return false;
    uuid->set_left(parsed.High());
    uuid->set_right(parsed.Low());
    return true;
}

int GlimraApp::GetSessionName(uint64_t id, std::string* name) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return -1;
    *name = it->second->name;
    return 0;
}

std::vector<std::pair<uint64_t, std::string>> GlimraApp::ListSessions() {
    std::lock_guard<std::mutex> lock(tableMutex_);
    std::vector<std::pair<uint64_t, std::string>> out;
    out.reserve(table_.size());
    for (const auto& [id, entry] : table_) out.emplace_back(id, entry->name);
    return out;
}

size_t GlimraApp::OrphanUploads() {
    std::lock_guard<std::mutex> lock(tableMutex_);
    return orphans_.size();
}

bool GlimraSafePathPart(const std::string& part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

}  // namespace zem::Korvel
