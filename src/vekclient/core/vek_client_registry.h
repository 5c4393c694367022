// The process-wide registry of messaging clients (one zem::VekClient per application type) and
// the operations with which the program starts and stops the messaging layer and with which
// each feature registers, looks up, lists and unregisters its client.
//
// Threads: registration and unregistration come from the features' start and stop threads,
// lookups from any thread. Every function here may be called from any thread.
//
// Lock order: VekClientRegistryLock is the outermost lock of the messaging layer. It is held
// exclusively by RegisterVekClient, UnRegisterVekClient and VekClient::Open across their calls
// into the client (CreateAppSpecificInstance, CreatePmqClient, ReleasePmqClient, the proxy
// clients' RemoveClient, ReleaseAppSpecificInstance, RegisterWithTnProxyClient), and shared by
// GetVekClient, GetVekClientList, SendErrorToApp, the delivery dispatcher and the relay
// lookups. After it come a client's connectionLock_ and a proxy client's own locks. It is not
// recursive: nothing called under it (application callbacks of the dispatcher and of
// SendErrorToApp included) may register, unregister, open or look up a client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "vekclient/core/vek_client.h"

namespace zem {

using VekClientMap = std::map<std::string, boost::shared_ptr<VekClient>>;

// Guards every map below and the node persona's readers.
extern boost::shared_mutex VekClientRegistryLock;
// Clients registered by RegisterVekClient, by app type.
extern VekClientMap VekClientRegistry;
// SmartNIC relay clients on a SmartNIC (persona 2) and on a host with SmartNICs (persona 1).
extern VekClientMap SNVekClientRegistry;
extern VekClientMap SNHostVekClientRegistry;
// Legacy registration-ACK wait and reconnect delay (microseconds) given at registration; never
// erased, overwritten by the next registration of the app type.
extern std::map<std::string, int64_t> AckWaitByAppType;
extern std::map<std::string, int64_t> ReconnectDelayByAppType;
// 1 host with SmartNICs, 2 on a SmartNIC, 3 regular host; written once by
// StartVekClientEventLoop (3 before it runs).
extern int32_t NodePersona;

// One row of GetVekClientList.
struct VekClientListEntry {
    std::string appType;
    int32_t connectionState;  // 1 not connected, 2 connected
    int32_t cookie;           // -1 without a legacy connection
};

// Called once by start-up before any feature starts: reads the node persona and creates the
// proxy client singletons. No result.
void StartVekClientEventLoop(const std::string& clientId, const std::string& endpoint,
                             const std::string& stubsEndpoint);
// Called by shutdown: stops the proxy clients and the legacy event loop (after every legacy
// client was closed). No result.
void StopVekClientEventLoop();

// Builds the client of `appType` through VekClientFactory, stores it, records both legacy
// delays, and calls CreateAppSpecificInstance(self) and CreatePmqClient on it, all under the
// registry lock. Only the low 16 bits of `agentPort` count. Returns true when the client was
// registered; false, with an error line tagged "errorCode:VEK00104", when `appType` is empty
// or already registered (the registered client stays untouched: a feature must unregister
// first).
bool RegisterVekClient(AsioZemProvider& provider, VekClient::MessageCallback messageCallback,
                       const std::string& appType, const std::string& clientName, int32_t netClientFlag,
                       int32_t agentPort, int64_t ackWaitUs, int64_t reconnectDelayUs,
                       VekClient::ErrorCallback errorCallback);

// Releases the client's legacy transport, removes it from both proxy clients, releases its
// application-specific instance and erases the entry. Unknown app types only log.
void UnRegisterVekClient(const std::string& appType);

// The registered client of `appType`, or an empty pointer.
boost::shared_ptr<VekClient> GetVekClient(const std::string& appType);

// Appends one entry per registered client, in app-type order.
void GetVekClientList(std::vector<VekClientListEntry>& out);

// Starts the transport-node proxy client (may be called more than once).
void StartTNProxy();

// Test support: empties every registry and delay map and sets the node persona. Must not run
// while any other thread uses the registry.
void ResetVekClientRegistryForTest(int32_t persona);

}  // namespace zem
