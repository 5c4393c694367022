// zem::hostsim::tarndb::TarnDbSim: the host's configuration database played on the
// RPC layer: TarnDb, TarnDbOps and DaemonHealth on one endpoint (default
// "tcp://127.0.0.1:2480"), the contents in memory (ObjectStore), the monitor streams
// (MonitorRegistry), and a control interface through which a test refuses a service,
// drops its streams, makes calls fail or wait, ends monitor streams and restarts the
// server. It runs its own I/O threads; every public operation may be called from any
// thread, but not from inside the functions it calls back (none are exposed).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/tarndb/fault_plan.h"
#include "hostsim/tarndb/monitor_registry.h"
#include "hostsim/tarndb/object_store.h"
#include "platform/rpc/net/endpoint.h"
#include "platform/rpc/scheduler.h"
#include "platform/rpc/server.h"
#include "platform/rpc/transport.h"
#include "proto/tarndb.pb.h"

namespace zem::hostsim::tarndb {

struct TarnDbSimOptions {
    std::string endpoint = "tcp://127.0.0.1:2480";  // "tcp://127.0.0.1:0" picks a free port
    std::string schema_version = "3.3.0";           // what GetSchemaVersion answers
    int max_object_type = 250;                      // the last object type served and listed
    int io_threads = 2;
    bool monitor_snapshot = true;  // a new stream starts with what it matches and a barrier
    // Timers of delayed answers (not owned; null: steady-clock timers on the I/O threads).
    rpc::Scheduler* scheduler = nullptr;
};

class TarnDbSim {
  public:
    // The three services by their short names.
    static constexpr const char* kTarnDb = "TarnDb";
    static constexpr const char* kTarnDbOps = "TarnDbOps";
    static constexpr const char* kDaemonHealth = "DaemonHealth";

    explicit TarnDbSim(TarnDbSimOptions options);
    ~TarnDbSim();
    TarnDbSim(const TarnDbSim&) = delete;
    TarnDbSim& operator=(const TarnDbSim&) = delete;

    // Listens and serves the services that are not refused. False (logged) when the
    // endpoint cannot be listened on or the server already runs.
    bool Start();
    // Stops serving: every connection closes (the clients see the connection lost) and
    // the pending delayed answers are dropped. The contents stay. Idempotent.
    void Stop();
    // Stop, then Start on the same endpoint (the same port, also when it was picked);
    // with keep_data false the contents are wiped as a restarted daemon's would be.
    bool Restart(bool keep_data = true);
    bool running() const;
    // The endpoint listened on (the picked port filled in); invalid while stopped.
    net::Endpoint endpoint() const;

    // Control: a refused service turns channel opens away (the client's stub request
    // fails) and loses its open channels; accepting it again serves it anew. False for
    // an unknown service name.
    bool RefuseService(const std::string& service, bool refuse);
    // Closes the open channels of one service (the clients' streams go down with
    // CLOSE_REASON_SHUTDOWN) and serves it again at once. False for an unknown name or
    // a refused service.
    bool DropService(const std::string& service);
    // Calls of a method fail with a chosen code, or are answered late (FaultPlan).
    FaultPlan& faults() { return faults_; }
    // Ends the monitor streams of one vdb (0: all) with the code (0: in order); returns
    // how many ended.
    size_t EndMonitors(uint32_t vdb, int32_t code, const std::string& text = "ended by the operator");
    // Applies a modification as another writer of the database would, with monitor
    // updates; the status tells whether it was valid.
    rpc::AppStatus Modify(const tarvex::zem::tarndb::ModifyRequestMsg& request);

    // Inspection. The calls received, as "<Method> <request in short text form>", in
    // arrival order (the latest kMaxReceived, each cut to kMaxReceivedText characters);
    // the number of calls of one method.
    static constexpr size_t kMaxReceived = 10000;
    static constexpr size_t kMaxReceivedText = 4096;
    std::vector<std::string> Received() const;
    size_t CallCount(const std::string& method) const;
    // Waits (up to timeout) until the method has been called at least n times.
    bool WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const;
    // Waits until exactly n monitor streams are open.
    bool WaitForMonitors(size_t n, std::chrono::milliseconds timeout) const;
    size_t MonitorCount() const;
    std::vector<std::string> MonitorIds() const;
    std::vector<tarvex::zem::tarndb::TypedObjectMsg> Objects(uint32_t vdb, int type) const;
    size_t ObjectCount() const;
    // A short text of the state: running, endpoint, vdbs, objects, monitors.
    std::string Describe() const;

  private:
    class DbService;
    class OpsService;
    class HealthService;

    struct Pending;

    // Records the call, then runs body now or after the method's delay, unless the plan
    // fails the call; then fail() answers with the status.
    void Handle(const std::string& method, const std::string& text, std::function<void()> body,
                std::function<void(const rpc::AppStatus&)> fail);
    void ApplyAndPublish(const std::vector<tarvex::zem::tarndb::ModifyRequestMsg>& requests,
                         rpc::AppStatus* status);
    std::shared_ptr<rpc::ServiceBase> ServiceByName(const std::string& name) const;
    bool StartService(const std::string& name);  // ctl_mu_ held
    bool StartLocked();                          // ctl_mu_ held
    void StopLocked();                           // ctl_mu_ held

    TarnDbSimOptions options_;
    boost::asio::io_context io_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    std::mutex threads_mu_;
    std::condition_variable threads_cv_;
    int running_threads_ = 0;
    std::unique_ptr<rpc::AsioScheduler> own_scheduler_;
    rpc::Scheduler* scheduler_;
    FaultPlan faults_;

    // Serving state, under ctl_mu_.
    mutable std::mutex ctl_mu_;
    std::unique_ptr<rpc::Transport> transport_;
    std::unique_ptr<rpc::Server> listener_;
    std::map<std::string, std::unique_ptr<rpc::Server>> served_;
    std::set<std::string> refused_;
    net::Endpoint bound_;
    net::Endpoint configured_;
    std::shared_ptr<rpc::ServiceBase> db_service_, ops_service_, health_service_;

    // Database state, under mu_ (never held while ctl_mu_ is taken).
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    ObjectStore store_;
    MonitorRegistry monitors_;
    std::deque<std::string> received_;
    std::map<std::string, size_t> counts_;
    std::map<uint64_t, rpc::Scheduler::Handle> delayed_;
    uint64_t next_delayed_ = 1;
    uint64_t generation_ = 1;  // bumped by Stop: answers of an older run are dropped
};

}  // namespace zem::hostsim::tarndb
