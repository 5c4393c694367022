// zem::Korvel::AlarmsProvider: the host end of the alarm and monitoring framework. Alarm client
// libraries report events and status over the local RPC service (ClientLibraryCommunicator and
// ProviderService); the provider forwards them to the management plane's alarms collector
// through the messaging client (application type "AlarmsProvider") and answers the collector's
// requests: the reset handshake and source sync (CollectorSyncMachine), sync and full-sync
// requests relayed to the libraries, status full syncs, leadership changes. It owns and wires
// the node identity, the queue managers, the health status collector, the communicator and the
// database event handler.
//
// Threads: OnMessage on the messaging client's thread; the sync machine's timer and posted
// calls on the provider's threads; the communicator's callbacks on its own thread; Start and
// Stop on the start-up thread. Lock order, outermost first: the sync machine's reset mutex, the
// queue manager's mutex, the communicator's registry lock, the source-sync mutex, the node
// identity's mutex (the status queue manager's mutex before the node identity's).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/callback_gate.h"
#include "app/alarmsprovider/client_library_communicator.h"
#include "app/alarmsprovider/collector_sender.h"
#include "app/alarmsprovider/collector_sync_machine.h"
#include "app/alarmsprovider/contexts.h"
#include "app/alarmsprovider/health_status_collector.h"
#include "app/alarmsprovider/node_identity.h"
#include "app/alarmsprovider/queue_manager.h"
#include "app/alarmsprovider/status_queue_manager.h"
#include "app/alarmsprovider/tarndb_event_handler.h"
#include "framework/health/korvel_metric_page.h"
#include "platform/pmq/pmq_client.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/timer.h"
#include "tarndb/tarndb_client_interface.h"

namespace zem {
class VekClient;
}

namespace zem::Korvel {

class AlarmsProvider : public CollectorSender, public CollectorSyncPort, public ClientLibraryCore {
  public:
    // What a test or a special node changes; the defaults are the agent's.
    struct Options {
        NodeIdentity::Sources identity;
        ClientLibraryCommunicator::Options communicator;
        TarndbEventHandler::Paths database;
        // Register with the messaging client (false: only `send` carries messages out).
        bool messaging = true;
        // Replaces the messaging client's SendMsg (0 accepted); the message is the caller's.
        std::function<int(pmqClientMessage*)> send;
        // The node-type code (Util::GetNodeType); -1 reads it.
        int nodeType = -1;
        // The health status collector's timers; null: its own thread.
        TimerFactory* healthTimers = nullptr;
    };

    AlarmsProvider(AsioZemProvider& provider, boost::shared_ptr<tarndb::TarnDbClientInterface> database,
                   KorvelMetricPagePtr page);
    AlarmsProvider(AsioZemProvider& provider, boost::shared_ptr<tarndb::TarnDbClientInterface> database,
                   KorvelMetricPagePtr page, Options options);
    ~AlarmsProvider() override;
    AlarmsProvider(const AlarmsProvider&) = delete;
    AlarmsProvider& operator=(const AlarmsProvider&) = delete;

    // True when the communicator started.
    bool Start();
    void Stop();

    // ---- The send path (CollectorSender).
    bool SendCollectorMpMsg(const tarvex::zem::monitoring::CollectorMpMsg& message,
                            const std::string& correlationId, int32_t pmqType) override;
    bool SendMessage(const std::string& typeName, const std::string& payload,
                     const std::string& correlationId, int32_t pmqType);

    // ---- The messaging client's receive callback (its thread); the message stays the caller's.
    void OnMessage(pmqClientMessage* msg);
    void DispatchCollectorMsg(const std::string& correlationId,
                              const tarvex::zem::monitoring::CollectorHostMsg& msg);
    // The transport-node uuid after each proxy-hub update.
    void OnNodeIdChange(const std::string& nodeId);

    // ---- For the communicator (ClientLibraryCore).
    void AddSourceForSync(const std::string& sourceId) override;
    void GetNodeId(std::string& nodeId) override;
    void GetSnicUuid(const std::string& address, std::string& uuid) override;
    void GetSnicAlias(const std::string& address, std::string& alias) override;
    void GetPollIntervals(std::map<std::string, uint32_t>& intervals) override;
    bool IsCollectionEnabled() override;
    void SendLeadershipChanged(const tarvex::zem::monitoring::LeadershipChangedRequestMsg& request) override;
    // ---- For the database event handler.
    void ForwardDataCollectionConfig(const std::map<std::string, uint32_t>& intervals, bool enabled);

    // ---- Parts, for tests and the CLI.
    NodeIdentity& identity() { return identity_; }
    QueueManager& queueManager() { return queueManager_; }
    StatusQueueManager& statusQueueManager() { return statusQueueManager_; }
    const std::shared_ptr<ClientLibraryCommunicator>& communicator() { return communicator_; }
    HealthStatusCollector& health() { return *health_; }
    CollectorSyncMachine& syncMachine() { return syncMachine_; }
    TarndbEventHandler* databaseHandler() { return database_.get(); }

  private:
    // CollectorSyncPort.
    std::string NodeUuid() override;
    std::string EndpointId() override;
    bool SendResetRequest(const std::string& nodeUuid, const std::string& endpointId,
                          const std::string& correlationId) override;
    bool SendSourceSyncRequest(const std::vector<std::string>& sourceIds,
                               const std::string& correlationId) override;
    void OnResetSucceeded() override;
    void CollectSourceIds(std::set<std::string>& ids) override;

    void OnFullSyncRequest(const std::string& correlationId);
    void OnFullSyncDone(const std::shared_ptr<FullSyncCtx>& context);
    void OnStatusFullSyncRequest(const std::string& correlationId);
    void OnSyncRequest(const std::string& correlationId,
                       const tarvex::zem::monitoring::MonitoringSyncRequestMsg& request);
    void OnSyncDone(const std::shared_ptr<SyncCtx>& context);
    bool RunsDatabaseHandler() const;
    // Runs the sync machine's due work and arms one timer for its next wakeup.
    void RunSyncMachine();
    void ArmSyncTimer();

    AsioZemProvider provider_;
    Options options_;
    NodeIdentity identity_;
    QueueManager queueManager_;
    StatusQueueManager statusQueueManager_;
    std::shared_ptr<ClientLibraryCommunicator> communicator_;
    std::unique_ptr<TarndbEventHandler> database_;
    boost::shared_ptr<VekClient> client_;
    std::mutex clientMutex_;
    CollectorSyncMachine syncMachine_;
    std::mutex syncTimerMutex_;
    boost::shared_ptr<Timer> syncTimer_;
    std::shared_ptr<HealthStatusCollector> health_;
    const std::string appType_ = kAlarmsAppType;
    const std::string appIdentity_ = kAlarmsAppIdentity;
    bool started_ = false;
    // Timers and posted calls; the completion of pending requests has a gate of its own, which
    // comes after every other lock of the provider.
    CallbackGate gate_;
    CallbackGate contextGate_;
};

}  // namespace zem::Korvel
