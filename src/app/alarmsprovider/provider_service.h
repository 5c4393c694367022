// zem::Korvel::ProviderService: the alarms provider's MonitoringProviderService, which the alarm
// client libraries call on the communicator's server. Event reports go into the queue manager;
// Subscribe makes a stream client; RegisterStatusSource makes the one status source, whose
// stream of status messages is handled one message at a time as it arrives and which receives
// full-sync requests and the polling configuration; the other calls answer host data, source
// syncs and leadership changes.
//
// Who may call: a call on a connection that a local process made is served only when the
// process's user (the uid of the peer's socket in the kernel's TCP table, /proc/net/tcp or
// tcp6, found by the connection's address pair, trusted only while that socket is established
// and held by a process) is root or one of the users named in the agent configuration's
// kAllowedUsersKey; any other, or an unknown user, is answered PERMISSION_DENIED, with one
// error line per connection. The verdict is taken when the connection comes up and kept for
// it. The same check decides whether the communicator makes stub clients to the endpoints a
// connection announces. Connections this process dialled (the SmartNIC-host proxy's gateway)
// are not checked.
//
// Threads: handlers run on the communicator's provider thread. The service mutex guards the
// status-source slot and every write to its stream; SendDataCollectionConfig and
// RequestStatusFullSync may come from any thread (after the communicator's timer mutex).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/rpc/server_call.h"
#include "proto/monitoring.zem.pb.h"

namespace zem::Korvel {

class QueueManager;
class StatusQueueManager;
class ClientLibraryCommunicator;

class ProviderService : public tarvex::zem::monitoring::MonitoringProviderService::Service,
                        public std::enable_shared_from_this<ProviderService> {
  public:
    // The configuration key ("config.korvel" sub-tree) naming the users besides root that may
    // call: names or numeric ids, separated by commas or blanks. Read when the service is made.
    static constexpr const char* kAllowedUsersKey = "alarmsProvider.allowedUsers";

    // The three must outlive the service's calls.
    ProviderService(QueueManager* queueManager, StatusQueueManager* statusQueueManager,
                    ClientLibraryCommunicator* communicator);
    ~ProviderService() override;

    // RegisterStatusSource is served message by message; every other method as generated.
    void Dispatch(size_t index, const std::shared_ptr<rpc::ServerCall>& call,
                  const array_view& request) override;

    void SourceSync(const rpc::ServerContext& context,
                    const tarvex::zem::monitoring::MonitoringSourceSyncMsg& request,
                    rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) override;
    void ReportVersion(const rpc::ServerContext& context, const tarvex::zem::VoidMsg& request,
                       rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) override;
    void GetSmartNicInfo(
        const rpc::ServerContext& context,
        const tarvex::zem::monitoring::MonitoringHostDataRequestMsg& request,
        rpc::ServerCallHandle<tarvex::zem::monitoring::MonitoringHostDataResponseMsg> handle) override;
    void ProcessEventReport(
        const rpc::ServerContext& context,
        const tarvex::zem::monitoring::MonitoringProcessEventReportRequestMsg& request,
        rpc::ServerCallHandle<tarvex::zem::monitoring::MonitoringProcessEventReportResponseMsg> handle)
        override;
    void SubClientResponse(const rpc::ServerContext& context,
                           const tarvex::zem::monitoring::MonitoringSubClientResponseMsg& request,
                           rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) override;
    void Subscribe(
        const rpc::ServerContext& context,
        const tarvex::zem::monitoring::MonitoringSubscribeRequestMsg& request,
        rpc::ServerCallHandle<tarvex::zem::monitoring::MonitoringSubClientRequestMsg> handle) override;
    void Heartbeat(const rpc::ServerContext& context, const tarvex::zem::VoidMsg& request,
                   rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) override;
    void LeadershipChanged(const rpc::ServerContext& context,
                           const tarvex::zem::monitoring::LeadershipChangedRequestMsg& request,
                           rpc::ServerCallHandle<tarvex::zem::VoidMsg> handle) override;

    // Writes the polling configuration to the status source; false when none is registered.
    bool SendDataCollectionConfig(const std::map<std::string, uint32_t>& intervals, bool enabled);
    // Asks the status source for a full sync; false when none is registered.
    bool RequestStatusFullSync();
    bool HasStatusSource();

    // Takes the verdict on an accepted connection now, when it has none yet. Called when the
    // connection comes up (on its first frame, its announcement, before any call on it is read),
    // so that what its peer does afterwards (closing at once, above all) cannot change it.
    void DecideConnection(const rpc::ConnectionInfo& connection);
    // Whether `connection` may be served, or reached through the endpoints it announces (see
    // the class comment): the verdict kept for the connection, taken now when it has none. A
    // refusal is logged once per connection, naming `what` (the method, or what was announced).
    bool ConnectionAllowed(const rpc::ConnectionInfo& connection, const std::string& what);

    // One message of the status source's stream (its parsed payload).
    void OnStatusSourceMessage(const tarvex::zem::monitoring::MonitoringStatusSourceMsg& message);

  private:
    struct PeerVerdict {
        bool allowed = false;
        long uid = -1;        // -1: unknown
        bool logged = false;  // the refusal has been logged
    };

    // Whether the call's connection may be served (see the class comment).
    bool PeerAllowed(const rpc::ServerContext& context);
    // The connection's kept verdict, taken (and kept) now when there is none.
    PeerVerdict Verdict(const rpc::ConnectionInfo& connection);
    void ServeStatusSource(const std::shared_ptr<rpc::ServerCall>& call);
    tarvex::zem::monitoring::MonitoringStatusProviderMsg ConfigurationMessage(uint32_t kind);

    QueueManager* queueManager_;
    StatusQueueManager* statusQueueManager_;
    ClientLibraryCommunicator* communicator_;
    size_t registerStatusSourceIndex_ = 0;

    std::mutex mutex_;
    // The accepted status source's call; meaningful while registered_ is set.
    std::shared_ptr<rpc::ServerCall> statusSource_;
    bool registered_ = false;

    static constexpr size_t kMaxPeerVerdicts = 4096;
    std::set<long> allowedUsers_;                   // besides root; fixed after construction
    std::mutex peerMutex_;                          // guards peerVerdicts_; taken alone
    std::map<uint64_t, PeerVerdict> peerVerdicts_;  // by connection id
};

}  // namespace zem::Korvel
