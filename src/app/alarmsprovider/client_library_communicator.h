// zem::Korvel::ClientLibraryCommunicator: links the alarms provider core with the alarm client
// libraries. It runs the provider's RPC server (ProviderService on "tcp://127.0.0.1:9100", local
// endpoint id "AlarmsProvider") on a one-thread provider of its own and keeps the registry of
// reachable clients, keyed "ALARMSLIB_EP::" + source id: stub clients (a peer that announces such
// an id gets a MonitoringClientLibraryService stub made back over its connection) and stream
// clients (Subscribe). It carries the core's full-sync and sync requests, tells subscribed
// clients the node id, asks the status source for status full syncs (retrying every 10 s) and
// passes the polling configuration to it.
//
// Any local process may connect to the server, announce ids and subscribe: the registry holds
// at most kMaxClients clients and at most kMaxStubCreations stub creations run at once; a
// stream client's requests expire after kRequestExpiry, answered to the collector unanswered.
//
// Threads: the own provider's thread runs the server's handlers, connection events, stub
// results, stream-down hooks and the retry timer; the core calls in from its threads. Locks:
// the registry lock (a reader-writer lock, after the queue manager's mutex and before the core's
// source-sync mutex), then a stream client's mutex; the timer mutex before the service mutex.
// Completion callbacks run with the registry lock held shared at most.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "app/alarmsprovider/alarms_paths.h"
#include "app/alarmsprovider/callback_gate.h"
#include "app/alarmsprovider/client.h"
#include "app/alarmsprovider/contexts.h"
#include "platform/rpc/connection_info.h"
#include "platform/rpc/server.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "proto/monitoring.zem.pb.h"
#include "rpc/stub_creation_status.h"

namespace zem::Korvel {

class ProviderService;
class QueueManager;
class StatusQueueManager;
class SnHostConnMgr;

// What the communicator needs of the alarms provider core.
class ClientLibraryCore {
  public:
    virtual ~ClientLibraryCore() = default;
    virtual void AddSourceForSync(const std::string& sourceId) = 0;
    virtual void GetNodeId(std::string& nodeId) = 0;
    virtual void GetSnicUuid(const std::string& address, std::string& uuid) = 0;
    virtual void GetSnicAlias(const std::string& address, std::string& alias) = 0;
    virtual void GetPollIntervals(std::map<std::string, uint32_t>& intervals) = 0;
    virtual bool IsCollectionEnabled() = 0;
    // A library's leadership change: forwarded to the collector on a unified appliance, else
    // logged as unexpected.
    virtual void SendLeadershipChanged(
        const tarvex::zem::monitoring::LeadershipChangedRequestMsg& request) = 0;
};

// Where the communicator listens and how its own provider runs; the defaults are the agent's.
struct ClientLibraryCommunicatorOptions {
    // The server's listening endpoint ("tcp://127.0.0.1:0" in tests: see ListeningEndpoint).
    std::string endpoint = kDefaultEndpoint;
    // Configuration of the own provider (provider.manual_clock in tests).
    boost::property_tree::ptree providerConfig;
    // Node persona; 0 reads SNUtil.
    int persona = 0;
    std::chrono::milliseconds stubCreationTimeout{30000};
    // The SmartNIC-host proxy's gateway, dialled on persona 1.
    std::string snHostProxyEndpoint = kSnHostProxyEndpoint;
    static constexpr const char* kDefaultEndpoint = "tcp://127.0.0.1:9100";
};

class ClientLibraryCommunicator : public std::enable_shared_from_this<ClientLibraryCommunicator> {
  public:
    static constexpr size_t kMaxClients = 256;
    static constexpr size_t kMaxStubCreations = 32;
    static constexpr std::chrono::seconds kRequestExpiry{120};
    static constexpr int64_t kStatusFullSyncRetryNs = 10000000000LL;

    using Options = ClientLibraryCommunicatorOptions;

    // `queueManager`, `statusQueueManager` and `core` must outlive the communicator.
    ClientLibraryCommunicator(AsioZemProvider& processProvider, QueueManager* queueManager,
                              StatusQueueManager* statusQueueManager, ClientLibraryCore* core,
                              Options options = Options());
    ~ClientLibraryCommunicator();
    ClientLibraryCommunicator(const ClientLibraryCommunicator&) = delete;
    ClientLibraryCommunicator& operator=(const ClientLibraryCommunicator&) = delete;

    // Starts the server and the own thread. Always true: a server that could not listen is
    // logged (OPS60003) and ListeningEndpoint() is then empty.
    bool Start();
    // Empties the registry and stops the own thread.
    void Stop();

    // ---- Called by the core.
    void FullSyncAll(const std::shared_ptr<FullSyncCtx>& context);
    void Sync(const std::shared_ptr<SyncCtx>& context);
    void GetSourceIds(std::set<std::string>& ids);
    void BroadcastNodeId(const std::string& nodeId);
    void PostStatusFullSync();
    void PushDataCollectionConfig(const std::map<std::string, uint32_t>& intervals, bool enabled);

    // ---- Called by the provider service.
    // Registers a stream client under `sourceId`; false when a connected client holds it or the
    // registry is full.
    bool SubscribeClient(const CppPythonClient::Handle& handle, const std::string& sourceId);
    // Removes the stream client of `sourceId` when it is the one of `call` (null: whichever).
    void UnsubscribeClient(const std::string& sourceId, const rpc::ServerCall* call = nullptr);
    void HandleClientResponse(const tarvex::zem::monitoring::MonitoringSubClientResponseMsg& response);
    void FullSyncClient(const std::string& id, bool isSourceId);
    void AddNodeIdSubscriber(const std::string& clientId);
    void GetNodeId(std::string& nodeId);
    void GetSnicUuid(const std::string& address, std::string& uuid);
    void GetSnicAlias(const std::string& address, std::string& alias);
    void ForwardSourceSync(const std::string& sourceId);
    std::map<std::string, uint32_t> GetPollIntervals();
    bool IsCollectionEnabled();
    void LeadershipChanged(const tarvex::zem::monitoring::LeadershipChangedRequestMsg& request);

    // ---- Called by a stream client.
    void GetCachedNodeId(std::string& nodeId);

    // ---- Queries (tests, CLI).
    std::string ListeningEndpoint() const;
    size_t ClientCount();
    bool HasClient(const std::string& endpointId);
    bool IsStreamClient(const std::string& endpointId);
    size_t NodeIdSubscriberCount();
    bool StatusFullSyncRetryPending();
    int persona() const { return persona_; }
    // The SmartNIC-host connection (persona 1 connects it).
    SnHostConnMgr& snHostConnMgr() { return *snHostConnMgr_; }
    AsioZemProvider& provider() { return own_; }
    // Expires stream-client requests older than kRequestExpiry now (the periodic sweep's step).
    size_t ExpireStaleRequests();

  private:
    bool StartProviderServices();
    void OnConnectionUp(const rpc::ConnectionInfo& info);
    void OnConnectionDown(const rpc::ConnectionInfo& info);
    void ScheduleStubCreation(const std::string& endpointId);
    void StubCreateDone(const boost::optional<JavaClient::Stub>& stub, rpc::StubCreationStatus status,
                        const std::string& endpointId);
    static void OnStreamDown_(const std::string& endpointId, std::weak_ptr<ClientLibraryCommunicator> weak,
                              rpc::CloseReason reason);
    void OnStreamDown(const std::string& endpointId, rpc::CloseReason reason);
    void SendFullSync(const std::string& endpointId);  // registry lock held
    void StatusFullSync();
    std::shared_ptr<FullSyncCtx> NewFullSyncCtx() { return std::make_shared<FullSyncCtx>(); }

    const Options options_;
    std::shared_ptr<ProviderService> service_;
    std::unique_ptr<rpc::Server> server_;
    AsioZemProvider own_;
    QueueManager* queueManager_;
    StatusQueueManager* statusQueueManager_;
    ClientLibraryCore* core_;

    std::unordered_map<std::string, std::shared_ptr<Client>> registry_;
    boost::shared_mutex registryLock_;
    RetryPolicy stubRetryPolicy_;
    std::atomic<size_t> stubCreations_{0};

    std::mutex timerMutex_;
    boost::shared_ptr<Timer> statusFullSyncTimer_;
    boost::shared_ptr<Timer> expiryTimer_;

    std::unordered_set<std::string> nodeIdSubscribers_;
    std::string nodeId_;
    int persona_ = 3;
    std::shared_ptr<SnHostConnMgr> snHostConnMgr_;
    bool snHostRequested_ = false;
    std::vector<int> connectionHandlers_;
    bool started_ = false;
    CallbackGate gate_;
};

}  // namespace zem::Korvel
