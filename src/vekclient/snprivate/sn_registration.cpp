/*
 * Creates, stores, opens and removes the relay clients that link a feature to its SmartNIC peers,
 * one for each app type in the registry of the node's persona. Registration builds the client
 * first, swaps it into the registry under the lock, and only then releases a replaced client and
 * builds the new feature side with the lock dropped. Calls into the proxy clients are likewise
 * made without the registry lock, since a proxy client holds its own lock when it reaches back
 * into the registry. The two functions by persona combine these steps with the ordinary client's
 * registration.
 */
#include "vekclient/snprivate/sn_registration.h"

#include <boost/make_shared.hpp>
#include <boost/thread/locks.hpp>

#include "platform/snutil/sn_util.h"
#include "proto/context_ids.zem.pb.h"
#include "proto/healthcheck.zem.pb.h"
#include "proto/messaging_services.zem.pb.h"
#include "proto/velquist.zem.pb.h"
#include "vekclient/message/vek_log.h"
#include "vekclient/snprivate/vek_client_sn_private.h"
#include "vekclient/snproxy/snproxy_client_common.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem {

namespace {

namespace tz = tarvex::zem;

template <class Stub>
boost::shared_ptr<VekClient> Make(AsioZemProvider& provider, VekClient::MessageCallback callback,
                                  const std::string& appType, const std::string& clientName, int32_t flag,
                                  uint16_t agentPort) {
    boost::shared_ptr<SNProxyClientCommon> proxy = SNProxyClientCommon::getInstance();
    // A relay client is constructed around the proxy client, so without one the result is null.
    // Register treats that like an unknown app type and stores nothing.
    if (!proxy) {
        VEK_MSG_LOG(LOG_LEVEL_ERROR)
            .put("[%s] No SmartNIC proxy client: relay client not built", appType.c_str());
        return boost::shared_ptr<VekClient>();
    }
    return boost::make_shared<VekClientSNPrivate<Stub>>(provider, proxy, std::move(callback), appType,
                                                        clientName, flag, agentPort);
}

// Both factories: the first matching row builds; host side selects the second stub type.
template <class MpStub, class HostStub>
boost::shared_ptr<VekClient> MakeFor(bool host, AsioZemProvider& provider,
                                     VekClient::MessageCallback callback, const std::string& appType,
                                     const std::string& clientName, int32_t flag, uint16_t agentPort) {
    if (host) return Make<HostStub>(provider, std::move(callback), appType, clientName, flag, agentPort);
    return Make<MpStub>(provider, std::move(callback), appType, clientName, flag, agentPort);
}

// Compares the app type exactly, including case, and gives null when no row matches. It neither
// checks the node's persona nor touches a registry; that is left to Register.
boost::shared_ptr<VekClient> Factory(bool host, AsioZemProvider& provider,
                                     VekClient::MessageCallback callback, const std::string& appType,
                                     const std::string& clientName, int32_t flag, uint16_t agentPort) {
    if (appType == "SwitchingVertical")
        return MakeFor<tz::messaging::L2MpService::Stub, tz::messaging::L2HostService::Stub>(
            host, provider, std::move(callback), appType, clientName, flag, agentPort);
    if (appType == "HealthCheck")
        return MakeFor<tz::healthcheck::HealthCheckMpService::Stub,
                       tz::healthcheck::HealthCheckHostService::Stub>(host, provider, std::move(callback),
                                                                      appType, clientName, flag, agentPort);
    if (appType == "Velquist")
        return MakeFor<tz::velquist::VelquistMpService::Stub, tz::velquist::VelquistHostService::Stub>(
            host, provider, std::move(callback), appType, clientName, flag, agentPort);
    if (appType == "ZEM-IntrusionServices")
        return MakeFor<tz::context::ids::IdsMpService::Stub, tz::context::ids::IdsHostService::Stub>(
            host, provider, std::move(callback), appType, clientName, flag, agentPort);
    // The one row that ignores `host`: the same stub type is used on both sides.
    if (appType == "ZEM-IdsPcapService")
        return Make<tz::context::ids::IdsPcapSecurityDataService::Stub>(provider, std::move(callback),
                                                                        appType, clientName, flag, agentPort);
    return boost::shared_ptr<VekClient>();
}

// The registry of the current persona; null on a regular host. VekClientRegistryLock held.
VekClientMap* PersonaRegistry() {
    // The result points at the shared map itself, so the lock has to be held for as long as the
    // caller uses it, not just for this call.
    if (NodePersona == SNUtil::kPersonaSmartNIC) return &SNVekClientRegistry;
    if (NodePersona == SNUtil::kPersonaHostWithSmartNICs) return &SNHostVekClientRegistry;
    return nullptr;
}

// Without the registry lock: the proxy client calls its clients under its own lock, and they
// deliver through the registry (a proxy-down's close notice, an acknowledgement), so the
// removal below waits for such a call to finish and must not hold what it needs.
void ReleaseRelayClient(const boost::shared_ptr<VekClient>& client, const std::string& appType) {
    // Either proxy client may be absent. `client` itself must not be null, which holds for
    // registry entries because Register stores no empty one.
    if (client->GetTnProxyClient()) client->GetTnProxyClient()->RemoveClient(appType);
    if (client->GetSNProxyClient()) client->GetSNProxyClient()->RemoveClient(appType);
    // Comes last, when both proxy clients have let go of this client and will not call into a
    // feature side that is being taken down.
    client->ReleaseAppSpecificInstance();
}

void Register(bool host, AsioZemProvider& provider, VekClient::MessageCallback callback,
              const std::string& appType, const std::string& clientName, int32_t flag, int32_t agentPort) {
    const int persona = host ? SNUtil::kPersonaHostWithSmartNICs : SNUtil::kPersonaSmartNIC;
    // On any other persona the call has no effect, so neither a client nor a registry entry is
    // made.
    if (NodePersona != persona) return;
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put(host ? "%s Register SN Host vek client" : "%s Register SN vek client", appType.c_str());
    // Built before the lock is taken, which keeps the exclusive section down to a pointer swap.
    // The mask keeps the low 16 bits of the port: 9002 stays 9002, and 74538 (65536 + 9002) also
    // becomes 9002.
    boost::shared_ptr<VekClient> client = Factory(host, provider, std::move(callback), appType, clientName,
                                                  flag, static_cast<uint16_t>(agentPort & 0xffff));
    // A type outside the table stores nothing: an empty entry would be used as a client.
    if (!client) return;
    // Declared outside the locked block so that the replaced client is released, and possibly
    // destroyed, after the lock is gone.
    boost::shared_ptr<VekClient> earlier;
    {
        boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
        // operator[] adds an empty entry for a new type, so `earlier` stays null on a first
        // registration. The entry is filled before the lock is dropped; readers that follow the
        // pointer unchecked, such as GetVekClientAllSNAppsConnected, depend on that.
        boost::shared_ptr<VekClient>& entry = (host ? SNHostVekClientRegistry : SNVekClientRegistry)[appType];
        earlier.swap(entry);
        entry = client;
    }
    // A second registration of the type replaces the first: the earlier client lets go of the
    // proxy clients and of its feature side (its service's name is free again, its open calls
    // end, and its vertical no longer keeps it alive) before the new one builds its own.
    if (earlier) {
        VEK_MSG_LOG(LOG_LEVEL_INFO).put("%s Releasing the earlier relay client", appType.c_str());
        ReleaseRelayClient(earlier, appType);
    }
    // The feature side is built without the registry lock (see UnRegister).
    if (host)
        client->CreateSNHostAppSpecificInstance(client);
    else
        client->CreateAppSpecificInstance(client);
}

// Takes the entry out under the lock and releases the client afterwards. A type that is not
// registered, or is already removed, ends at the lookup, so a repeated call does nothing more than
// log.
void UnRegister(bool host, const std::string& appType) {
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put(host ? "%s UnRegisterSNHost vek client" : "%s UnRegisterSN vek client", appType.c_str());
    boost::shared_ptr<VekClient> client;
    {
        boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
        VekClientMap& registry = host ? SNHostVekClientRegistry : SNVekClientRegistry;
        auto it = registry.find(appType);
        if (it == registry.end()) return;
        // This reference keeps the client alive after its entry is erased, until the release below
        // is done.
        client = it->second;
        registry.erase(it);
    }
    // The lock must be dropped by now. RemoveClient waits for a running proxy call, and that call
    // may itself be waiting for the registry lock; holding it here would leave the two waiting for
    // each other.
    ReleaseRelayClient(client, appType);
}

}  // namespace

// Only builds a client. It is not entered in a registry and gets no feature side, and the node's
// persona is not checked.
boost::shared_ptr<VekClient> SNVekClientFactory(AsioZemProvider& provider,
                                                VekClient::MessageCallback callback,
                                                const std::string& appType, const std::string& clientName,
                                                int32_t flag, uint16_t agentPort) {
    return Factory(false, provider, std::move(callback), appType, clientName, flag, agentPort);
}

boost::shared_ptr<VekClient> SNHostVekClientFactory(AsioZemProvider& provider,
                                                    VekClient::MessageCallback callback,
                                                    const std::string& appType, const std::string& clientName,
                                                    int32_t flag, uint16_t agentPort) {
    return Factory(true, provider, std::move(callback), appType, clientName, flag, agentPort);
}

// Takes effect on a SmartNIC only. Nothing is returned, so a caller that wants the client looks it
// up with GetSNVekClient afterwards.
void RegisterSNVekClient(AsioZemProvider& provider, VekClient::MessageCallback callback,
                         const std::string& appType, const std::string& clientName, int32_t flag,
                         int32_t agentPort, int64_t /*ackWaitUs*/, int64_t /*reconnectDelayUs*/) {
    Register(false, provider, std::move(callback), appType, clientName, flag, agentPort);
}

// The counterpart for a host with SmartNICs; on a SmartNIC or a regular host it does nothing.
void RegisterSNHostVekClient(AsioZemProvider& provider, VekClient::MessageCallback callback,
                             const std::string& appType, const std::string& clientName, int32_t flag,
                             int32_t agentPort, int64_t /*ackWaitUs*/, int64_t /*reconnectDelayUs*/) {
    Register(true, provider, std::move(callback), appType, clientName, flag, agentPort);
}

void UnRegisterSNVekClient(const std::string& appType) {
    UnRegister(false, appType);
}

void UnRegisterSNHostVekClient(const std::string& appType) {
    UnRegister(true, appType);
}

// Searches the registry that fits the node's persona, so one call serves both SmartNICs and hosts
// with SmartNICs. The returned pointer shares ownership: the client stays valid after the lock is
// dropped, even if it is unregistered meanwhile. Empty on a regular host or for an unknown type.
boost::shared_ptr<VekClient> GetSNVekClient(const std::string& appType) {
    boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
    VekClientMap* registry = PersonaRegistry();
    if (!registry) return boost::shared_ptr<VekClient>();
    auto it = registry->find(appType);
    return it == registry->end() ? boost::shared_ptr<VekClient>() : it->second;
}

// True as well when there is nothing to wait for, that is, on a regular host or with an empty
// registry.
bool GetVekClientAllSNAppsConnected() {
    boost::shared_lock<boost::shared_mutex> lock(VekClientRegistryLock);
    VekClientMap* registry = PersonaRegistry();
    if (!registry) return true;
    for (const auto& [appType, client] : *registry) {
        // State 2 is the one counted as connected, and the first client in another state ends the
        // search. This runs under the shared registry lock, so GetConnectionState must not
        // register or unregister a client, which would need the lock exclusively.
        if (client->GetConnectionState() != 2) {
            VEK_MSG_LOG(LOG_LEVEL_INFO)
                .put("GetVekClientAllSNAppsConnected: All SN apps not yet connected [%s]", appType.c_str());
            return false;
        }
    }
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("GetVekClientAllSNAppsConnected: All SN apps connected");
    return true;
}

// Goes through the registry by app type instead of using this object, so the client that gets
// opened is the one registered under that type.
void VekClient::OpenSN() {
    OpenSNVekClient(GetAppType());
}

void OpenSNVekClient(const std::string& appType) {
    VEK_MSG_LOG(LOG_LEVEL_INFO).put("[%s] OpenSN: Starting VEK client thread...\n", appType.c_str());
    // The lookup takes and drops the registry lock itself. A type without a relay client ends
    // quietly on the next line.
    boost::shared_ptr<VekClient> client = GetSNVekClient(appType);
    if (!client) return;
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put(NodePersona == SNUtil::kPersonaSmartNIC ? "[%s] SN: Calling RegisterWithSNProxyClient\n"
                                                     : "[%s] SNHost: Calling RegisterWithSNProxyClient\n",
             appType.c_str());
    // Without the registry lock: the proxy client's lock comes first (see UnRegister).
    client->RegisterWithSNProxyClient();
}

// A SmartNIC gets its relay client alone, in `client`; a regular host gets the ordinary client
// alone; a host with SmartNICs gets both, the relay client in `snHostClient`. The callback is
// copied into each registration, as the last case needs it twice.
void RegisterAppClientsByPersona(AsioZemProvider& provider, VekClient::MessageCallback callback,
                                 const std::string& appType, const std::string& identity, int persona,
                                 boost::shared_ptr<VekClient>& client,
                                 boost::shared_ptr<VekClient>& snHostClient) {
    constexpr int32_t kFlag = 1;
    constexpr int32_t kAgentPort = 9002;
    constexpr int64_t kAckWaitUs = 30000000;
    constexpr int64_t kReconnectDelayUs = 5000000;
    // The relay functions called below go by the global NodePersona, not by this argument, so the
    // two have to agree; otherwise Register returns without building a client.
    if (persona == SNUtil::kPersonaSmartNIC) {
        RegisterSNVekClient(provider, callback, appType, identity, kFlag, kAgentPort, kAckWaitUs,
                            kReconnectDelayUs);
        // Null when no relay client could be built. OpenSNVekClient does its own lookup and copes
        // with that.
        client = GetSNVekClient(appType);
        OpenSNVekClient(appType);
        return;
    }
    RegisterVekClient(provider, callback, appType, identity, kFlag, kAgentPort, kAckWaitUs, kReconnectDelayUs,
                      VekClient::ErrorCallback());
    client = GetVekClient(appType);
    // Opened only after it is registered and found; a failed registration leaves `client` null.
    if (client) client->Open(VekClient::TnUuidCallback());
    if (persona == SNUtil::kPersonaHostWithSmartNICs) {
        RegisterSNHostVekClient(provider, callback, appType, identity, kFlag, kAgentPort, kAckWaitUs,
                                kReconnectDelayUs);
        // On this persona the lookup searches the SmartNIC-host registry, so it finds the relay
        // client and not the ordinary one registered above under the same app type.
        snHostClient = GetSNVekClient(appType);
        OpenSNVekClient(appType);
    }
}

// Undoes the registration in three steps: close the clients, remove them from their registries,
// then drop the caller's references. Each reference may be null, so this also works after a
// partial registration or when called twice.
void UnregisterAppClientsByPersona(const std::string& appType, int persona,
                                   boost::shared_ptr<VekClient>& client,
                                   boost::shared_ptr<VekClient>& snHostClient) {
    if (client) client->Close();
    if (snHostClient) snHostClient->Close();
    // With an empty app type there is no registry entry to look for, but the clients are still
    // closed and the references dropped.
    if (!appType.empty()) {
        if (persona == SNUtil::kPersonaSmartNIC) {
            UnRegisterSNVekClient(appType);
        } else {
            UnRegisterVekClient(appType);
            if (persona == SNUtil::kPersonaHostWithSmartNICs) UnRegisterSNHostVekClient(appType);
        }
    }
    // These are the caller's own variables, and clearing them gives up its share of the clients.
    // One is destroyed once nobody else holds it.
    client.reset();
    snHostClient.reset();
}

}  // namespace zem
