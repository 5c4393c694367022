// zem::tarndb::TarnDbClient: the agent's one client of the host's local
// configuration database. It acquires the database, operations and daemon-health
// stubs one after another, starts again from the beginning when the database
// stream goes down, queues modifications until the server acknowledges them, and
// keeps one monitor stream per virtual database.
//
// Make it with boost::make_shared (its callbacks hold weak pointers to it). Every
// operation may be called from any thread. Channel-status, modification, update and
// barrier callbacks run with the client lock held (recursive: they may call the
// client again on the same thread); read, query and vdb callbacks run without it.
// The client creates no thread: its work runs on the callers' threads, the
// provider's RPC threads and the threads that run its timer factory.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/tuple/tuple.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/weak_ptr.hpp>

#include "framework/metrics/metric.h"
#include "framework/metrics/unit_counter.h"
#include "platform/rpc/close_reason.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/retry_policy.h"
#include "platform/runtime/timer.h"
#include "platform/runtime/timer_factory.h"
#include "platform/runtime/uuid_generator.h"
#include "proto/daemon.zem.pb.h"
#include "proto/tarndb.zem.pb.h"
#include "rpc/client_context.h"
#include "rpc/stub_creation_status.h"
#include "rpc/stub_factory.h"
#include "tarndb/tarndb_client_interface.h"

namespace zem::tarndb {

class TarnDbClient : public TarnDbClientInterface, public boost::enable_shared_from_this<TarnDbClient> {
  public:
    enum State : int32_t {
        NONE = 0,
        INIT = 1,
        CONNECTING = 2,
        REQUEST_OPS_STUB = 3,
        REQUEST_DAEMON_HEALTH_STUB = 4,
        CONNECTED = 5,
        DISCONNECTED = 6,
        ERROR = 7,
    };

    using TarnDbStub = tarvex::zem::tarndb::TarnDb::Stub;
    using OpsStub = tarvex::zem::tarndb::TarnDbOps::Stub;
    using DaemonHealthStub = tarvex::zem::daemon::DaemonHealth::Stub;
    using ObjectType = tarvex::zem::tarndb::ObjectType;
    using VersionConstraintCallback = boost::function<void(const ObjectType&)>;
    // One queued modification: its requests, the callbacks of the Modify calls it
    // holds (in call order) and whether it has been handed to the server.
    using PendingModification =
        boost::tuple<std::list<tarvex::zem::tarndb::ModifyRequestMsg>, std::list<ModifyCallback>, bool>;

    static constexpr const char* kPendingRequestMetric = "/zem/tarndb/client/pending_request/count";
    // Delay between stub requests of each connection step.
    static constexpr int64_t kStubRetryDelayMs = 5000;

    // Opens no connection. The timers and metrics registry come from `provider`, the
    // stubs from the provider's own factory (rpc::StubFactory::ForProvider, on
    // provider.rpc()); the provider must outlive the client. A null `lock` makes the
    // client use a recursive mutex of its own. Throws as provider.rpc() does when no
    // RPC facility is linked in.
    TarnDbClient(const std::string& name, const net::Endpoint& endpoint, AsioZemProvider& provider,
                 boost::recursive_mutex* lock, bool createDefaultMonitorSession,
                 bool monitorSessionCreationEnabled, bool checkServerSchema);
    // The same with the stubs from `stub_factory` (which must outlive the client), for
    // a client whose RPC runs apart from the provider's loop.
    TarnDbClient(const std::string& name, const net::Endpoint& endpoint, AsioZemProvider& provider,
                 rpc::StubFactory& stub_factory, boost::recursive_mutex* lock,
                 bool createDefaultMonitorSession, bool monitorSessionCreationEnabled,
                 bool checkServerSchema);
    // Ends the open monitor streams (each is cancelled; its observer goes with its final
    // status) and drops the timers. Calls still in flight end later, their answers
    // are then dropped.
    ~TarnDbClient() override;
    TarnDbClient(const TarnDbClient&) = delete;
    TarnDbClient& operator=(const TarnDbClient&) = delete;

    // TarnDbClientInterface.
    bool RegisterMonitorCallback(uint32_t module_id, const UpdateCallback& update,
                                 const BarrierCallback& barrier, uint16_t vdb_id) override;
    void AddChannelStatusCallback(const ChannelStatusCallback& callback) override;
    bool AddMonitorSession(uint16_t vdb_id) override;
    bool RemoveMonitorSession(uint16_t vdb_id) override;
    bool EnableMonitorSessionCreation() override;
    bool ConfigureMonitor(const Statements& add, const Statements& remove, uint32_t module_id,
                          uint16_t vdb_id) override;
    bool UpdateMonitor(const StatementUpdates& updates, uint16_t vdb_id) override;
    bool GetServerSchemaVersion(const SchemaVersionCallback& callback) override;
    bool GetServerSchema(const SchemaCallback& callback) override;
    void Modify(const std::list<tarvex::zem::tarndb::ModifyRequestMsg>& requests,
                const ModifyCallback& callback) override;
    bool Get(const std::list<tarvex::zem::tarndb::ObjectRequestMsg>& objects, const ObjectsCallback& callback,
             uint16_t vdb_id) override;
    bool Query(const tarvex::zem::tarndb::StatementMsg& statement, const ObjectsCallback& callback,
               uint16_t vdb_id) override;
    bool CreateVDb(const std::string& name, const CreateVDbCallback& callback) override;
    bool DeleteVDb(const std::string& name, const DeleteVDbCallback& callback, uint16_t vdb_id) override;
    bool GetVDbId(const std::string& name, const VDbIdCallback& callback) override;
    bool Echo(const std::string& text, const EchoCallback& callback) override;
    // From INIT: connects and waits until the client is connected. In any other
    // state: a warning, and it returns at once.
    void Start() override;
    // Start without waiting.
    void StartAsync();

    // Time-out of the client's own schema and version requests (300 s at first);
    // takes effect for the next check.
    void SetVersionResponseTimeout(std::chrono::seconds timeout);
    // Requires a minimum server version for modifications of `type`; false (and the
    // old entry kept) when the type already has one.
    bool SetVersionConstraint(ObjectType type, const std::string& minimum,
                              const VersionConstraintCallback& cb);
    // True when the server's schema knows `type`; false while the count is unknown.
    bool IsObjectInServerSchema(ObjectType type);
    // True when the type has no constraint or the server version meets it;
    // otherwise calls the constraint's callback and returns false.
    bool CheckVersionConstraint(ObjectType type);
    // True when no modification is queued. Takes no lock.
    bool IsPendingModificationReqEmpty() const { return pending_modification_requests.empty(); }

    // Observations for tests and the CLI; each takes the client lock.
    State state() const;
    int server_object_count() const;
    std::string server_schema_version() const;
    size_t pending_modification_count() const;
    boost::optional<boost::uuids::uuid> monitor_id(uint16_t vdb_id) const;
    bool session_creation_enabled() const;

  private:
    class EchoResponseObserver;
    class GetSchemaVersionResponseObserver;
    class GetSchemaResponseObserver;
    class ModifyResponseObserver;
    class CreateVDbResponseObserver;
    class DeleteVDbResponseObserver;
    class GetVDbIdResponseObserver;
    class MonitorResponseObserver;
    class ConfigureMonitorResponseObserver;

    using Lock = boost::unique_lock<boost::recursive_mutex>;
    using WeakPtr = boost::weak_ptr<TarnDbClient>;

    // Connection state machine; all run with the client lock held.
    void ChangeState(State target);
    void OnEnter(State state);
    void OnExit(State state);
    void RequestStub();
    void RequestOpsStub();
    void RequestDaemonHealthStub();
    void SetStub(const boost::optional<TarnDbStub>& stub, rpc::StubCreationStatus status);
    void SetOpsStub(const boost::optional<OpsStub>& stub, rpc::StubCreationStatus status);
    void SetDaemonHealthStub(const boost::optional<DaemonHealthStub>& stub, rpc::StubCreationStatus status);
    void NotifyChannelStatus(bool up);
    void StartConnecting(bool wait);

    static void RequestStub_(const WeakPtr& client);
    static void RequestOpsStub_(const WeakPtr& client);
    static void RequestDaemonHealthStub_(const WeakPtr& client);
    static void SetStub_(const WeakPtr& client, const boost::optional<TarnDbStub>& stub,
                         rpc::StubCreationStatus status);
    static void SetOpsStub_(const WeakPtr& client, const boost::optional<OpsStub>& stub,
                            rpc::StubCreationStatus status);
    static void SetDaemonHealthStub_(const WeakPtr& client, const boost::optional<DaemonHealthStub>& stub,
                                     rpc::StubCreationStatus status);
    static void OnRpcStreamDown_(const WeakPtr& client, rpc::CloseReason reason);

    // Schema and version check.
    void GetServerSchemaAndVersion();
    void TarnDbServerSchemaResponseHandler(const std::string& first, const std::string& schema,
                                           const rpc::Status& status);
    void TarnDbServerSchemaVersionHandler(const std::string& version, const rpc::Status& status);
    void GetServerSchemaTimeoutHandler();
    void GetServerSchemaVersionTimeoutHandler();
    bool CheckSchemaCallbackStates();
    bool CheckServerSchemaState();
    bool CheckServerSchemaVersionState();
    void PreProcessServerSchema();
    void SetupMonitorsAndSendModify();
    void SchemaRequestEnded(bool version);

    // Modifications.
    void SendModifyRequest();
    void ModifyMsgVersionCheck(std::list<tarvex::zem::tarndb::ModifyRequestMsg>* requests);
    void OnModifyAnswer(const std::list<ModifyCallback>& callbacks, const rpc::Status& status);
    void ScheduleModifyRetry();
    void SetPendingCount(size_t count);

    // Monitors.
    void GenerateMonitorId(uint16_t vdb_id);
    void SetupMonitor(uint16_t vdb_id, const boost::uuids::uuid& monitor_id);
    void SetupMonitors();
    void OnMonitorUpdate(uint16_t vdb_id, const tarvex::zem::tarndb::MonitorResponseMsg& response);
    void OnMonitorEnd(uint16_t vdb_id, const MonitorResponseObserver* observer, const rpc::Status& status);
    bool HoldsAllStubs() const { return stub_ && ops_stub_ && daemon_health_stub_; }

    boost::optional<OpsStub> ops_stub_;
    std::string name_;
    net::Endpoint endpoint_;
    rpc::ClientContext context_;
    std::unordered_map<uint16_t, boost::uuids::uuid> sessions_;
    uuids::UuidGenerator<policy::threading::Lockless> uuid_generator_;
    TimerFactory& timers_;
    rpc::StubFactory& stub_factory_;
    boost::optional<TarnDbStub> stub_;
    boost::optional<DaemonHealthStub> daemon_health_stub_;
    TimerHandle stub_retry_timer_;
    RetryPolicy stub_retry_policy_;
    std::unordered_map<uint16_t, std::unordered_map<uint32_t, UpdateCallback>> update_callbacks_;
    std::unordered_map<uint16_t, std::unordered_map<uint32_t, BarrierCallback>> barrier_callbacks_;
    std::vector<ChannelStatusCallback> channel_status_callbacks_;
    std::unordered_map<uint16_t, std::unordered_map<int, std::string>> statements_;
    std::unordered_map<uint16_t, std::unordered_map<int, std::set<uint32_t>>> interests_;
    std::unordered_map<uint16_t, std::set<uint32_t>> barrier_pending_;
    std::list<PendingModification> pending_modification_requests;
    metrics::Metric<metrics::UnitCounterT<unsigned long>> pending_request_counter_;
    size_t pending_counted_ = 0;
    boost::recursive_mutex* lock_;
    bool owns_lock_;
    mutable boost::recursive_mutex observer_lock_;
    bool create_default_session_;
    bool session_creation_enabled_;
    boost::condition_variable_any connected_;
    bool check_server_schema_;

    TimerHandle version_timer_;
    std::string server_schema_version_;
    std::chrono::seconds version_response_timeout_{300};
    std::unordered_map<int, std::pair<std::string, VersionConstraintCallback>> version_constraints_;
    std::string server_schema_;
    TimerHandle schema_timer_;
    uint32_t schema_callback_state_ = 0;
    uint32_t schema_version_callback_state_ = 0;
    bool schema_request_idle_ = true;
    bool version_request_idle_ = true;
    bool check_done_ = false;
    int server_object_count_ = 0;

    State state_ = NONE;
    State follow_up_state_ = NONE;

    // A failed modification is sent again after the delays of this policy; it
    // starts over after a success and on every new connection.
    RetryPolicy modify_retry_policy_;
    TimerHandle modify_retry_timer_;
    // The open monitor stream of each session, cancelled when the session goes.
    std::unordered_map<uint16_t, rpc::CallHandlePtr<tarvex::zem::tarndb::MonitorRequestMsg>> monitor_calls_;
    std::unordered_map<uint16_t, const MonitorResponseObserver*> monitor_observers_;
};

// "NONE", "INIT", ... for the values of TarnDbClient::State; "<INVALID>" otherwise.
const char* to_string(TarnDbClient::State state);

}  // namespace zem::tarndb
