#include "vekclient/core/vek_client_registry.h"

#include <boost/thread/lock_types.hpp>

#include "platform/snutil/sn_util.h"
#include "vekclient/core/proxy_links.h"
#include "vekclient/core/vek_client_factory.h"
#include "vekclient/legacy/legacy_transport.h"
#include "vekclient/message/vek_log.h"

namespace zem {

boost::shared_mutex VekClientRegistryLock;
VekClientMap VekClientRegistry;
VekClientMap SNVekClientRegistry;
VekClientMap SNHostVekClientRegistry;
std::map<std::string, int64_t> AckWaitByAppType;
std::map<std::string, int64_t> ReconnectDelayByAppType;
int32_t NodePersona = SNUtil::kPersonaRegularHost;

void StartVekClientEventLoop(const std::string& clientId, const std::string& endpoint,
                             const std::string& stubsEndpoint) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("Starting VEK client event loop thread...");
    SNUtil::Init();
    NodePersona = SNUtil::GetNodePersona();
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("VEK Client Got Node Persona %d", NodePersona);
    proxy_links::InitProxyClients(clientId, endpoint, stubsEndpoint, NodePersona);
}

void StopVekClientEventLoop() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("Stopping VEK client event loop thread...");
    proxy_links::StopProxyClients(NodePersona);
    StopLegacyEventLoop();
}

bool RegisterVekClient(AsioZemProvider& provider, VekClient::MessageCallback messageCallback,
                       const std::string& appType, const std::string& clientName, int32_t netClientFlag,
                       int32_t agentPort, int64_t ackWaitUs, int64_t reconnectDelayUs,
                       VekClient::ErrorCallback errorCallback) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("%s Register vek client", appType.c_str());
    if (appType.empty()) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00104")
            .put("Register vek client refused: empty app type");
        return false;
    }
    boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
    if (VekClientRegistry.count(appType) != 0) {
        // Replacing the entry would leak the registered client's transport, proxy callbacks
        // and vertical; the feature must unregister first.
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEK00104")
            .put("%s Register vek client refused: app type already registered", appType.c_str());
        return false;
    }
    const uint16_t port = static_cast<uint16_t>(static_cast<uint32_t>(agentPort) & 0xFFFFu);
    boost::shared_ptr<VekClient> client =
        VekClientFactory(provider, std::move(messageCallback), appType, clientName, netClientFlag, port,
                         std::move(errorCallback));
    VekClientRegistry[appType] = client;
    AckWaitByAppType[appType] = ackWaitUs;
    ReconnectDelayByAppType[appType] = reconnectDelayUs;
    client->CreateAppSpecificInstance(client);
    VekClientRegistry[appType]->CreatePmqClient();
    return true;
}

void UnRegisterVekClient(const std::string& appType) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("%s UnRegister vek client", appType.c_str());
    boost::shared_ptr<VekClient> client;
    {
        boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
        auto it = VekClientRegistry.find(appType);
        if (it == VekClientRegistry.end()) return;
        client = it->second;
        VekClientRegistry.erase(it);
    }
    // Without the registry lock: a proxy client calls its clients under its own lock and they
    // deliver through the registry, so the removal, which waits for such a call, must not hold
    // the registry meanwhile. The last reference may go here too.
    client->ReleasePmqClient();
    proxy_links::RemoveFromProxyClients(*client, appType);
    client->ReleaseAppSpecificInstance();
    client.reset();
}

boost::shared_ptr<VekClient> GetVekClient(const std::string& appType) {
    boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
    auto it = VekClientRegistry.find(appType);
    if (it == VekClientRegistry.end()) return boost::shared_ptr<VekClient>();
    return it->second;
}

void GetVekClientList(std::vector<VekClientListEntry>& out) {
    boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
    for (const auto& [appType, client] : VekClientRegistry) {
        const int32_t cookie = client->GetCookie();
        const int32_t state = client->GetConnectionState();
        out.push_back(VekClientListEntry{client->GetAppType(), state, cookie});
    }
}

void StartTNProxy() {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("StartTNProxy: Starting TN Proxy");
    proxy_links::StartTnProxyClient();
}

void VekClient::Open(const TnUuidCallback& callback) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Starting VEK client thread...\n", appType_.c_str());
    if (NodePersona == SNUtil::kPersonaSmartNIC) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] Running on SN. Nothing to do...\n", appType_.c_str());
        return;
    }
    boost::shared_ptr<VekClient> self;
    {
        boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
        SetTnUuidCallback(callback);
        auto it = VekClientRegistry.find(appType_);
        if (it != VekClientRegistry.end()) {
            VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] Calling RegisterWithTnProxyClient\n", appType_.c_str());
            RegisterWithTnProxyClient();
            // Only the registered instance of the app type may connect under its name.
            if (it->second.get() == this) self = it->second;
        }
    }
    if (self && !IsZemRpcEnabled()) {
        // The connect step reads the registry itself, so it runs after the lock is released.
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] Opening legacy connection\n", appType_.c_str());
        if (!OpenLegacyConnection(self)) {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("[%s] Legacy connection not open yet, reconnect timer armed\n", appType_.c_str());
        }
    }
}

void VekClient::SetTnUuidCallback(const TnUuidCallback& callback) {
    boost::lock_guard<boost::mutex> lock(tnUuidCallbackMutex_);
    tnUuidCallback_ = callback;
}

VekClient::TnUuidCallback VekClient::GetTnUuidCallback() const {
    boost::lock_guard<boost::mutex> lock(tnUuidCallbackMutex_);
    return tnUuidCallback_;
}

void VekClient::SendErrorToApp(VekClientStatusCode code, const std::string& detail,
                               const std::string& appType, bool forSN) {
    if (forSN) {
        if (NodePersona == SNUtil::kPersonaHostWithSmartNICs) {
            VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] SN host, No error callback registered\n", appType.c_str());
        } else if (NodePersona == SNUtil::kPersonaSmartNIC) {
            VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] SN, No error callback registered\n", appType.c_str());
        } else {
            VEK_MSG_LOG(LOG_LEVEL_WARNING)
                .put("[%s] Message forSN on regular Host undelivered [%d]\n", appType.c_str(), NodePersona);
        }
        return;
    }
    boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
    auto it = VekClientRegistry.find(appType);
    if (it == VekClientRegistry.end()) return;
    if (it->second->errorCallback_) {
        it->second->errorCallback_(code, detail);
    } else {
        VEK_MSG_LOG(LOG_LEVEL_DEBUG).put("[%s] No error callback registered\n", appType.c_str());
    }
}

void ResetVekClientRegistryForTest(int32_t persona) {
    VekClientMap drop;
    {
        boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
        drop.swap(VekClientRegistry);
        SNVekClientRegistry.clear();
        SNHostVekClientRegistry.clear();
        AckWaitByAppType.clear();
        ReconnectDelayByAppType.clear();
        NodePersona = persona;
    }
}

}  // namespace zem
