#include "app/ctxteng/ctxt_channel.h"

#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/idfw.h"
#include "app/ctxteng/vek_channel.h"
#include "framework/logger.h"
#include "framework/startup/agent_context.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/message/pmq_message.h"

namespace Ctxt {
namespace {

constexpr const char* kComp = "ctxteng";

// Health reports are not sent from a SmartNIC nor from a host with SmartNICs.
bool HealthSupportedOnNode() {
    const int persona = SNUtil::GetNodePersona();
    return persona != SNUtil::kPersonaHostWithSmartNICs && persona != SNUtil::kPersonaSmartNIC;
}

bool SupportedOnNode(const std::string& appId) {
    if (appId == "8888") return Idfw::IsSupportedOnNode();
    if (appId == "7777") return HealthSupportedOnNode();
    return true;  // the IDS apps and any other
}

}  // namespace

CtxtChannel& CtxtChannel::GetInstance() {
    static CtxtChannel channel;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtChannel: GetInstance");
    return channel;
}

void CtxtChannel::Initialize(zem::AgentContext* context) {
    Initialize(context != nullptr ? &context->provider : nullptr);
}

void CtxtChannel::Initialize(zem::AsioZemProvider* provider) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtChannel: Initialize");
    VekChannel::GetInstance().StartReceiveThread();
    boost::unique_lock<boost::shared_mutex> lock(clientMapLock_);
    provider_ = provider;
}

void CtxtChannel::Shutdown() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtChannel: Shutdown");
    VekChannel::GetInstance().Stop();
    ClearClientMap();
    boost::unique_lock<boost::shared_mutex> lock(clientMapLock_);
    provider_ = nullptr;
}

void CtxtChannel::Reset() {
    Shutdown();
}

CtxtChannel::Transport CtxtChannel::SetTransport(Transport transport) {
    boost::unique_lock<boost::shared_mutex> lock(clientMapLock_);
    std::swap(transport, transport_);
    return transport;
}

std::shared_ptr<CtxtChannel::ClientInfo> CtxtChannel::FindClient(const std::string& appId) {
    boost::shared_lock<boost::shared_mutex> lock(clientMapLock_);
    auto it = clients_.find(appId);
    return it == clients_.end() ? nullptr : it->second;
}

bool CtxtChannel::IsClientRegistered(const std::string& appId) {
    return FindClient(appId) != nullptr;
}

size_t CtxtChannel::ClientCount() {
    boost::shared_lock<boost::shared_mutex> lock(clientMapLock_);
    return clients_.size();
}

void CtxtChannel::RegisterClient(const std::string& appId, const std::string& appType, Receive receive) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtChannel: RegisterClient");
    // Held across the check and the insert: two registrations of one id must not both reach
    // the messaging client.
    std::lock_guard<std::mutex> registering(registerLock_);
    if (IsClientRegistered(appId)) throw CtxtChannelError("PMQ client already registered");
    zem::AsioZemProvider* provider = nullptr;
    {
        boost::shared_lock<boost::shared_mutex> lock(clientMapLock_);
        provider = provider_;
    }
    VekChannel::GetInstance().RegisterClient(appId.c_str(), appType.c_str(), &CtxtChannel::CallbackWrapper,
                                             nullptr, provider);
    AddClient(appId, appType, std::move(receive));
    DumpClientMap();
}

void CtxtChannel::AddClient(const std::string& appId, const std::string& appType, Receive receive) {
    auto info = std::make_shared<ClientInfo>();
    info->appType = appType;
    info->receive = std::move(receive);
    boost::unique_lock<boost::shared_mutex> lock(clientMapLock_);
    auto it = clients_.find(appId);
    if (it != clients_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put(
                "CtxtChannel: Resetting existing entry with appId: %s, appType: %s in the CtxtChannel "
                "ClientMap",
                appId.c_str(), it->second->appType.c_str());
        clients_.erase(it);
    }
    clients_.emplace(appId, std::move(info));
}

void CtxtChannel::DumpClientMap() {
    boost::shared_lock<boost::shared_mutex> lock(clientMapLock_);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("CtxtChannel: Dump ClientMap. No of connections: %zu", clients_.size());
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("%s", std::string(46, '-').c_str());
    for (const auto& [id, info] : clients_) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tClientInfo");
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("\tAppId: %s, AppType: %s", id.c_str(), info->appType.c_str());
    }
}

void CtxtChannel::ClearClientMap() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtChannel: Acquiring write clientMapLock");
    boost::unique_lock<boost::shared_mutex> lock(clientMapLock_);
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("CtxtChannel: Clearing ClientInfoMap. No of connections: %zu", clients_.size());
    clients_.clear();
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtChannel: ClientMap cleared successfully");
}

int CtxtChannel::SendMsg(const std::shared_ptr<CtxtMsg>& msg, bool request) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtChannel: SendMsg");
    // Nothing to send ends the call at once, as handed over.
    if (!SupportedOnNode(msg->GetAppId())) {
        msg->EndCall(true);
        return 0;
    }
    std::shared_ptr<ClientInfo> info = FindClient(msg->GetAppId());
    if (!info) {
        msg->EndCall(true);
        return 0;
    }
    const std::string appType = info->appType;
    int32_t type = request ? PMQ_CLIENT_RPC_REQUEST : PMQ_CLIENT_RPC_RESPONSE;
    if (appType == "ZEM-IntrusionServices" || appType == "ZEM-IdsPcapService") type = PMQ_CLIENT_PUBLISH;
    Transport transport;
    {
        boost::shared_lock<boost::shared_mutex> lock(clientMapLock_);
        transport = transport_;
    }
    int result = 0;
    if (transport) {
        // A transport's answer is its call's end.
        result = transport(*msg, request);
        if (result == 0) msg->EndCall(true);
    } else {
        result = VekChannel::GetInstance().SendMsg(msg, type, appType);
    }
    if (result != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX251")
            .put("CtxtChannel: Failed to send message to ZEM Manager, error: %d", result);
    }
    return result;
}

void CtxtChannel::CallbackWrapper(std::shared_ptr<CtxtMsg> msg, const char* appId) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtChannel: CallbackWrapper");
    GetInstance().RecvMsg(std::move(msg), appId != nullptr ? appId : "");
}

void CtxtChannel::RecvMsg(std::shared_ptr<CtxtMsg> msg, const std::string& appId) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("CtxtChannel: RecvMsg with appId %s", appId.c_str());
    std::shared_ptr<ClientInfo> info = FindClient(appId);
    if (info && info->receive) info->receive(std::move(msg));
}

void CtxtChannel::Deliver(const std::string& appType, std::shared_ptr<CtxtMsg> msg) {
    std::string appId;
    {
        boost::shared_lock<boost::shared_mutex> lock(clientMapLock_);
        for (const auto& [id, info] : clients_) {
            if (info->appType == appType) appId = id;
        }
    }
    if (appId.empty()) return;
    msg->SetAppId(appId);
    RecvMsg(std::move(msg), appId);
}

}  // namespace Ctxt
