// The SmartNIC relay registries' operations: the two relay factories (one SmartNIC relay
// client per app type of the five features, by node persona), registration and
// unregistration in SNVekClientRegistry (persona 2) and SNHostVekClientRegistry (persona 1),
// opening a registered client towards the SmartNIC proxy client, the lookup and the check that
// every relay client is connected (the list is GetSNVekClientList, vekclient/cli/). Every operation may be
// called from any thread; each takes VekClientRegistryLock itself (exclusive to change a registry, shared to
// read one), so none may be called with it held. None holds it while calling into a relay client or a
// proxy client: the proxy client calls its clients under its own lock, and they deliver through
// the registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/runtime/asio_zem_provider.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"

namespace zem {

// The relay client of the app type on a SmartNIC (stubs of the host's Mp services) and on a
// host with SmartNICs (stubs of the SmartNICs' Host services). Empty for an app type outside
// the five, and when the SmartNIC proxy client does not exist.
boost::shared_ptr<VekClient> SNVekClientFactory(AsioZemProvider& provider,
                                                VekClient::MessageCallback callback,
                                                const std::string& appType, const std::string& clientName,
                                                int32_t flag, uint16_t agentPort);
boost::shared_ptr<VekClient> SNHostVekClientFactory(AsioZemProvider& provider,
                                                    VekClient::MessageCallback callback,
                                                    const std::string& appType, const std::string& clientName,
                                                    int32_t flag, uint16_t agentPort);

// Build and store the relay client of the persona (2: RegisterSNVekClient, 1:
// RegisterSNHostVekClient; a call on another persona does nothing). A type the factory does
// not build stores nothing and leaves an earlier client in place. A type registered again
// replaces its earlier client, which is released first as by unregistration (its proxy
// callbacks removed, its feature side and service gone). The delays are accepted and not used.
void RegisterSNVekClient(AsioZemProvider& provider, VekClient::MessageCallback callback,
                         const std::string& appType, const std::string& clientName, int32_t flag,
                         int32_t agentPort, int64_t ackWaitUs, int64_t reconnectDelayUs);
void RegisterSNHostVekClient(AsioZemProvider& provider, VekClient::MessageCallback callback,
                             const std::string& appType, const std::string& clientName, int32_t flag,
                             int32_t agentPort, int64_t ackWaitUs, int64_t reconnectDelayUs);
// Remove the type's callbacks from the proxy clients, release its feature side and drop it.
void UnRegisterSNVekClient(const std::string& appType);
void UnRegisterSNHostVekClient(const std::string& appType);

// The registered relay client of the current persona's registry; empty when none.
boost::shared_ptr<VekClient> GetSNVekClient(const std::string& appType);
// True when every relay client of the persona's registry is connected (state 2); true for an
// empty registry.
bool GetVekClientAllSNAppsConnected();
// Registers the relay client of the app type with the SmartNIC proxy client, when it is in the
// persona's registry (what a feature calls after registering).
void OpenSNVekClient(const std::string& appType);

// The clients of one application by node persona, on the usual settings (flag 1, agent port
// 9002, acknowledgement wait 30 s, reconnection 5 s): on a SmartNIC (persona 2) the relay client
// towards the host in `client`; elsewhere the main client in `client`, opened, and on a host with
// SmartNICs (persona 1) also the relay client towards the SmartNICs in `snHostClient`. Each
// registered relay client is opened. A client that was not built stays empty.
void RegisterAppClientsByPersona(AsioZemProvider& provider, VekClient::MessageCallback callback,
                                 const std::string& appType, const std::string& identity, int persona,
                                 boost::shared_ptr<VekClient>& client,
                                 boost::shared_ptr<VekClient>& snHostClient);
// Closes both clients, unregisters what RegisterAppClientsByPersona registered for the persona
// (nothing for an empty app type) and empties both pointers.
void UnregisterAppClientsByPersona(const std::string& appType, int persona,
                                   boost::shared_ptr<VekClient>& client,
                                   boost::shared_ptr<VekClient>& snHostClient);

}  // namespace zem
