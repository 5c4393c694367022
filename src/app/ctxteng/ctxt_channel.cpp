#include "app/ctxteng/ctxt_channel.h"

#include <cstring>

#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/idfw.h"
#include "framework/logger.h"
#include "framework/startup/agent_context.h"
#include "vekclient/core/random_uuid.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/bson_header.h"
#include "vekclient/message/legacy_bson.h"
#include "vekclient/message/pmq_message.h"

namespace Ctxt {
namespace {

constexpr const char* kComp = "ctxteng";
constexpr size_t kMaxPayload = 16 * 1024 * 1024;
constexpr size_t kWireIds = 256;

std::string HeaderString(const pmqClientMessage* msg, const char* key) {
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

CtxtChannel& CtxtChannel::GetInstance() {
    static CtxtChannel channel;
    return channel;
}

void CtxtChannel::Initialize(zem::AgentContext* context) {
    Initialize(context != nullptr ? &context->provider : nullptr);
}

void CtxtChannel::Initialize(zem::AsioZemProvider* provider) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtChannel: Initialize");
    std::map<std::string, App> apps;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        provider_ = provider;
        apps = apps_;
    }
    // Applications registered before a restart of the engine reach the messaging client again.
    for (const auto& [type, app] : apps) Open(type, app.appId);
}

void CtxtChannel::Shutdown() {
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("CtxtChannel: Shutdown");
    std::map<std::string, App> apps;
    zem::AsioZemProvider* provider = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        apps = apps_;
        std::swap(provider, provider_);
    }
    if (provider == nullptr) return;
    for (const auto& [type, app] : apps) zem::UnRegisterVekClient(type);
}

void CtxtChannel::Reset() {
    Shutdown();
    std::lock_guard<std::mutex> guard(mutex_);
    apps_.clear();
}

CtxtChannel::Transport CtxtChannel::SetTransport(Transport transport) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::swap(transport, transport_);
    return transport;
}

void CtxtChannel::RegisterClient(const std::string& appId, const std::string& appType, Receive receive) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (apps_.count(appType) != 0) throw CtxtChannelError("PMQ client already registered");
        apps_[appType] = App{appId, std::move(receive)};
    }
    Open(appType, appId);
}

void CtxtChannel::Open(const std::string& appType, const std::string& appId) {
    zem::AsioZemProvider* provider = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        provider = provider_;
    }
    if (provider == nullptr) return;
    auto callback = [appType](pmqClientMessage* msg) {
        if (msg == nullptr) return;
        const int t = msg->messageType;
        if (t != PMQ_CLIENT_PAYLOAD && t != PMQ_MP_RPC_REQUEST && t != PMQ_MP_RPC_RESPONSE &&
            t != PMQ_MP_PUBLISH) {
            return;
        }
        if (msg->amqpPayloadLen > kMaxPayload) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .put("CtxtChannel: Dropping a message of %llu bytes for %s",
                     static_cast<unsigned long long>(msg->amqpPayloadLen), appType.c_str());
            return;
        }
        auto in = std::make_shared<CtxtMsg>();
        in->SetAppType(appType);
        in->SetPayloadType(HeaderString(msg, zem::kPmqHeaderTypeId));
        in->SetCorrelationId(GetInstance().AppCorrelationId(HeaderString(msg, zem::kPmqHeaderCorrelationId)));
        in->SetReplyTo(HeaderString(msg, zem::kPmqHeaderReplyTo));
        if (msg->amqpPayload != nullptr)
            in->SetPayloadBytes(std::string(msg->amqpPayload, msg->amqpPayloadLen));
        in->SetPayloadLen(msg->amqpPayloadLen);
        GetInstance().Deliver(appType, in);
    };
    zem::RegisterVekClient(*provider, callback, appType, appId, 1, 9002, 30000000, 5000000,
                           zem::VekClient::ErrorCallback());
    if (auto client = zem::GetVekClient(appType)) client->Open(zem::VekClient::TnUuidCallback());
}

void CtxtChannel::Deliver(const std::string& appType, std::shared_ptr<CtxtMsg> msg) {
    Receive receive;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = apps_.find(appType);
        if (it == apps_.end()) return;
        receive = it->second.receive;
        msg->SetAppId(it->second.appId);
    }
    if (receive) receive(std::move(msg));
}

int CtxtChannel::SendMsg(const std::shared_ptr<CtxtMsg>& msg, bool request) {
    if (msg->GetAppId() == "8888" && !Idfw::IsSupportedOnNode()) return -1;
    Transport transport;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        transport = transport_;
    }
    const int result = transport ? transport(*msg, request) : SendThroughMessagingClient(*msg, request);
    if (result != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX251")
            .put("CtxtChannel: Failed to send message to ZEM Manager, error: %d", result);
    }
    return result;
}

std::string CtxtChannel::AppCorrelationId(const std::string& wire) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [w, app] : wireIds_) {
        if (w == wire) return app;
    }
    return wire;
}

int CtxtChannel::SendThroughMessagingClient(const CtxtMsg& msg, bool request) {
    auto client = zem::GetVekClient(msg.GetAppType());
    if (!client) return -1;
    // The messaging client carries UUIDs; the application's own id comes back with the answer.
    const std::string wire = zem::NewCorrelationId();
    if (wire.empty()) return -3;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        wireIds_.emplace_back(wire, msg.GetCorrelationId());
        if (wireIds_.size() > kWireIds) wireIds_.pop_front();
    }
    std::string payload;
    if (!msg.GetPayload() || !msg.GetPayload()->SerializeToString(&payload)) return -2;
    zem::bsonlegacy::bson header{};
    zem::bsonlegacy::bson_init(&header);
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderCorrelationId,
                                        msg.GetCorrelationId().c_str());
    zem::bsonlegacy::bson_append_string(&header, zem::kPmqHeaderTypeId, msg.GetPayloadType().c_str());
    zem::bsonlegacy::bson_finish(&header);
    pmqClientMessage out{};
    // A request expects the management plane's answer (the acknowledgement); otherwise one way.
    out.messageType = request ? PMQ_CLIENT_RPC_REQUEST : PMQ_CLIENT_PUBLISH;
    out.cookieId = client->GetCookie();
    out.amqpContentType = "application/protobuf";
    out.amqpHeader = &header;
    out.amqpPayload = payload.data();
    out.amqpPayloadLen = payload.size();
    const int result = client->SendMsg(&out, wire);
    zem::bsonlegacy::bson_destroy(&header);
    return result;
}

}  // namespace Ctxt
