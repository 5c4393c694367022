/*
 * Serves the simulated database over RPC and lets a controller disturb it. Each service handler
 * packs its work into a closure for TarnDbSim::Handle, which records the call, asks the fault
 * plan, and then runs the work, fails the call or delays either. ctl_mu_ guards the transport, the
 * listener and the served and refused services; mu_ guards the store, monitors, call records and
 * delayed answers. Where both are held, ctl_mu_ is taken first. Waiters sleep on cv_, which is
 * notified after call counts or monitors change.
 */
#include "hostsim/tarndb/tarndb_sim.h"

#include <sstream>

#include "hostsim/tarndb/schema_text.h"
#include "hostsim/tarndb/sim_log.h"
#include "platform/rpc/server_builder.h"
#include "platform/rpc/status.h"
#include "proto/daemon.zem.pb.h"
#include "proto/tarndb.zem.pb.h"

namespace zem::hostsim::tarndb {

int sim_log_level = LOG_LEVEL_INFO;

using rpc::AppStatus;
using rpc::ServerCallHandle;
using rpc::ServerContext;
namespace db = tarvex::zem::tarndb;
namespace daemon = tarvex::zem::daemon;

namespace {

// The returned function holds its own copy of the handle, so it can still end the call after the
// handler has returned, as a delayed failure does.
template <class R>
std::function<void(const AppStatus&)> Failer(ServerCallHandle<R> handle) {
    return [handle](const AppStatus& st) { handle.writer()->Error(st); };
}

// Ends the call with exactly one outcome. On a bad status the response is dropped, even if the
// store had filled part of it.
template <class R>
void Answer(const ServerCallHandle<R>& handle, const AppStatus& st, const R& response) {
    if (st.ok())
        handle.writer()->Last(response);
    else
        handle.writer()->Error(st);
}

}  // namespace

// The database service: every handler hands its work to TarnDbSim::Handle.
class TarnDbSim::DbService : public db::TarnDb::Service {
  public:
    explicit DbService(TarnDbSim* sim) : sim_(sim) {}

    void Modify(const ServerContext&, const std::vector<db::ModifyRequestMsg>& requests,
                ServerCallHandle<db::ModifyResponseMsg> handle) override {
        std::string text;
        // Several requests of one call are recorded as one entry, for example "[a | b]".
        for (const auto& r : requests) text += (text.empty() ? "" : " | ") + r.ShortDebugString();
        // The closure copies the requests and the handle because it may run after the handler has
        // returned, when its reference parameters are gone. The other handlers rely on the same
        // copying.
        sim_->Handle(
            "Modify", "[" + text + "]",
            [this, requests, handle] {
                AppStatus st;
                sim_->ApplyAndPublish(requests, &st);
                Answer(handle, st, db::ModifyResponseMsg());
            },
            Failer(handle));
    }

    void Get(const ServerContext&, const db::GetRequestMsg& request,
             ServerCallHandle<db::GetResponseMsg> handle) override {
        sim_->Handle(
            "Get", request.ShortDebugString(),
            [this, request, handle] {
                db::GetResponseMsg response;
                AppStatus st;
                {
                    // The lock covers the store access only; the inner block ends before the
                    // answer is written.
                    std::lock_guard<std::mutex> lock(sim_->mu_);
                    st = sim_->store_.Get(request, &response);
                }
                Answer(handle, st, response);
            },
            Failer(handle));
    }

    void Query(const ServerContext&, const db::QueryRequestMsg& request,
               ServerCallHandle<db::QueryResponseMsg> handle) override {
        sim_->Handle(
            "Query", request.ShortDebugString(),
            [this, request, handle] {
                db::QueryResponseMsg response;
                AppStatus st;
                {
                    std::lock_guard<std::mutex> lock(sim_->mu_);
                    st = sim_->store_.Query(request, &response);
                }
                Answer(handle, st, response);
            },
            Failer(handle));
    }

    void Monitor(const ServerContext&, const db::MonitorRequestMsg& request,
                 ServerCallHandle<db::MonitorResponseMsg> handle) override {
        sim_->Handle(
            "Monitor", request.ShortDebugString(),
            [this, request, handle] {
                uint64_t serial = 0;
                {
                    // Validation and registration share one hold of mu_, so no modification or vdb
                    // deletion can come between the check against the store and the moment the
                    // monitor is registered.
                    std::lock_guard<std::mutex> lock(sim_->mu_);
                    AppStatus st = MonitorRegistry::Validate(request, sim_->store_);
                    if (!st.ok()) {
                        SIM_LOG(LOG_LEVEL_WARNING, "monitor '%s' refused: %s",
                                request.monitor_request_id().c_str(), st.message().c_str());
                        // A refused monitor returns before it gets a serial or a finish hook, so
                        // there is nothing to remove later.
                        handle.writer()->Error(st);
                        return;
                    }
                    // The registry keeps two callbacks, one to send a message and one to end the
                    // stream. Both own a copy of the handle, so they remain usable after this
                    // closure ends.
                    serial = sim_->monitors_.Add(
                        request,
                        [handle](const db::MonitorResponseMsg& m) { return handle.writer()->Next(m); },
                        [handle](const AppStatus& end) {
                            // An OK status closes the stream normally: EndMonitors with code 0
                            // arrives here as Done, any other code as Error.
                            if (end.ok())
                                handle.writer()->Done();
                            else
                                handle.writer()->Error(end);
                        },
                        sim_->store_, sim_->options_.monitor_snapshot);
                }
                // Wakes WaitForMonitors, whose predicate reads the number of registered monitors.
                sim_->cv_.notify_all();
                SIM_LOG(LOG_LEVEL_INFO, "monitor '%s' open on vdb %u with %d statements",
                        request.monitor_request_id().c_str(), request.has_vdb_id() ? request.vdb_id() : 1u,
                        request.statements_size());
                // The finish hook captures the simulator pointer and the serial but not the
                // handle, so the hook stored on the call does not itself hold a reference back to
                // that call.
                TarnDbSim* sim = sim_;
                handle.call()->SetOnFinished([sim, serial](const rpc::Status&) {
                    {
                        std::lock_guard<std::mutex> lock(sim->mu_);
                        // Removal goes by serial rather than by the client's request id, so it
                        // concerns only the registration made by this call.
                        sim->monitors_.Remove(serial);
                    }
                    sim->cv_.notify_all();
                });
            },
            Failer(handle));
    }

    void ConfigureMonitor(const ServerContext&, const db::ConfigureMonitorRequestMsg& request,
                          ServerCallHandle<db::ConfigureMonitorResponseMsg> handle) override {
        sim_->Handle(
            "ConfigureMonitor", request.ShortDebugString(),
            [this, request, handle] {
                db::ConfigureMonitorResponseMsg response;
                AppStatus st;
                {
                    std::lock_guard<std::mutex> lock(sim_->mu_);
                    st = sim_->monitors_.Configure(request, sim_->store_, &response);
                }
                Answer(handle, st, response);
            },
            Failer(handle));
    }

    void CreateVDb(const ServerContext&, const db::CreateVDbRequestMsg& request,
                   ServerCallHandle<db::CreateVDbResponseMsg> handle) override {
        sim_->Handle(
            "CreateVDb", request.ShortDebugString(),
            [this, request, handle] {
                db::CreateVDbResponseMsg response;
                uint32_t id = 0;
                AppStatus st;
                {
                    std::lock_guard<std::mutex> lock(sim_->mu_);
                    st = sim_->store_.CreateVDb(request.name(), &id);
                }
                // The id is copied only on success; on failure Answer sends the status and no
                // response.
                if (st.ok()) response.set_vdb_id(id);
                Answer(handle, st, response);
            },
            Failer(handle));
    }

    void DeleteVDb(const ServerContext&, const db::DeleteVDbRequestMsg& request,
                   ServerCallHandle<db::DeleteVDbResponseMsg> handle) override {
        sim_->Handle(
            "DeleteVDb", request.ShortDebugString(),
            [this, request, handle] {
                uint32_t id = 0;
                AppStatus st;
                {
                    std::lock_guard<std::mutex> lock(sim_->mu_);
                    // Deleting the vdb and ending its monitors happen under one hold of mu_, so no
                    // other handler can see the vdb gone while its monitors are still registered.
                    st = sim_->store_.DeleteVDb(request.name(), &id);
                    // The vdb's monitors cannot go on: they end with FAILED_PRECONDITION.
                    if (st.ok())
                        sim_->monitors_.EndAll(id, AppStatus(rpc::Status::FAILED_PRECONDITION,
                                                             "vdb " + std::to_string(id) + " was deleted"));
                }
                sim_->cv_.notify_all();
                Answer(handle, st, db::DeleteVDbResponseMsg());
            },
            Failer(handle));
    }

    void GetVDbId(const ServerContext&, const db::GetVDbIdRequestMsg& request,
                  ServerCallHandle<db::GetVDbIdResponseMsg> handle) override {
        sim_->Handle(
            "GetVDbId", request.ShortDebugString(),
            [this, request, handle] {
                db::GetVDbIdResponseMsg response;
                {
                    std::lock_guard<std::mutex> lock(sim_->mu_);
                    sim_->store_.GetVDbIds(request, &response);
                }
                // The status is a fixed OK: unless the fault plan fails the call, the client gets
                // a response whatever the lookup finds.
                Answer(handle, AppStatus(), response);
            },
            Failer(handle));
    }

  private:
    TarnDbSim* sim_;
};

// Answers from options_ alone, which is filled in the constructor and not changed in this code, so
// the closures need neither mu_ nor the store.
class TarnDbSim::OpsService : public db::TarnDbOps::Service {
  public:
    explicit OpsService(TarnDbSim* sim) : sim_(sim) {}

    void GetSchema(const ServerContext&, const db::GetSchemaRequestMsg& request,
                   ServerCallHandle<db::GetSchemaResponseMsg> handle) override {
        sim_->Handle(
            "GetSchema", request.ShortDebugString(),
            [this, handle] {
                db::GetSchemaResponseMsg response;
                response.set_name("tarndb");
                // Uses the same max_object_type that the store was built with, so the served
                // schema and the store work from one limit.
                response.set_schema(SchemaText(sim_->options_.max_object_type));
                handle.writer()->Last(response);
            },
            Failer(handle));
    }

    void GetSchemaVersion(const ServerContext&, const db::GetSchemaVersionRequestMsg& request,
                          ServerCallHandle<db::GetSchemaVersionResponseMsg> handle) override {
        sim_->Handle(
            "GetSchemaVersion", request.ShortDebugString(),
            [this, handle] {
                db::GetSchemaVersionResponseMsg response;
                response.set_version(sim_->options_.schema_version);
                handle.writer()->Last(response);
            },
            Failer(handle));
    }

  private:
    TarnDbSim* sim_;
};

// Echoes the text and adds the schema version in numeric form, again read from options_ without a
// lock.
class TarnDbSim::HealthService : public daemon::DaemonHealth::Service {
  public:
    explicit HealthService(TarnDbSim* sim) : sim_(sim) {}

    void Echo(const ServerContext&, const daemon::EchoMsg& request,
              ServerCallHandle<daemon::EchoMsg> handle) override {
        sim_->Handle(
            "Echo", request.ShortDebugString(),
            [this, request, handle] {
                daemon::EchoMsg response;
                response.set_text(request.text());
                unsigned major = 0, minor = 0, patch = 0;
                // Two parsed numbers are enough: "3.4" is reported as 3.4.0 and "3.4.5" in full,
                // while "3" leaves the version field unset.
                if (std::sscanf(sim_->options_.schema_version.c_str(), "%u.%u.%u", &major, &minor, &patch) >=
                    2) {
                    response.mutable_version()->set_major(major);
                    response.mutable_version()->set_minor(minor);
                    response.mutable_version()->set_patch(patch);
                }
                handle.writer()->Last(response);
            },
            Failer(handle));
    }

  private:
    TarnDbSim* sim_;
};

// Starts the I/O threads but serves nothing until Start. The work guard keeps io_.run() from
// returning while there is no work. configured_ and store_ read options_, since the parameter has
// been moved from by then.
TarnDbSim::TarnDbSim(TarnDbSimOptions options)
    : options_(std::move(options)),
      guard_(std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      scheduler_(options_.scheduler),
      configured_(options_.endpoint),
      store_(options_.max_object_type) {
    // A scheduler given in the options is used but not owned. Otherwise the simulator owns one on
    // io_.
    if (!scheduler_) {
        own_scheduler_ = std::make_unique<rpc::AsioScheduler>(io_);
        scheduler_ = own_scheduler_.get();
    }
    // Zero or a negative setting still gives one thread; without any, nothing would run io_.
    int n = options_.io_threads < 1 ? 1 : options_.io_threads;
    // Set before the first thread starts, because each thread counts it down on exit and a later
    // assignment could overwrite that.
    running_threads_ = n;
    for (int i = 0; i < n; ++i) {
        threads_.emplace_back([this] {
            io_.run();
            std::lock_guard<std::mutex> lock(threads_mu_);
            // Counted down under threads_mu_, so the destructor cannot miss the change between
            // testing its predicate and going to sleep.
            --running_threads_;
            threads_cv_.notify_all();
        });
    }
    db_service_ = std::make_shared<DbService>(this);
    ops_service_ = std::make_shared<OpsService>(this);
    health_service_ = std::make_shared<HealthService>(this);
}

// Stops serving while the I/O threads still run, then releases the work guard so that run()
// returns once the remaining work is done. The threads are joined last, before the members they
// use are destroyed.
TarnDbSim::~TarnDbSim() {
    Stop();
    // Let the threads run what the stop has left (the connections' own teardown breaks
    // the references between a connection and its calls); stop them only if that hangs.
    guard_.reset();
    {
        std::unique_lock<std::mutex> lock(threads_mu_);
        if (!threads_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return running_threads_ == 0; })) {
            SIM_LOG(LOG_LEVEL_WARNING, "I/O threads still busy after 5 s; stopping them");
            // stop() abandons queued handlers, so the joins below wait only for handlers that are
            // already running.
            io_.stop();
        }
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

// The null result is how RefuseService and DropService recognise an unknown name. The pointers are
// set in the constructor, so no lock is needed to read them.
std::shared_ptr<rpc::ServiceBase> TarnDbSim::ServiceByName(const std::string& name) const {
    if (name == kTarnDb) return db_service_;
    if (name == kTarnDbOps) return ops_service_;
    if (name == kDaemonHealth) return health_service_;
    return nullptr;
}

// Needs ctl_mu_ held and transport_ set. Each service gets its own server object on the shared
// transport, so erasing one entry of served_ withdraws that service and leaves the others running.
// On failure served_ is unchanged.
bool TarnDbSim::StartService(const std::string& name) {
    rpc::ServerBuilder builder(*transport_);
    builder.RegisterService(ServiceByName(name));
    auto server = builder.BuildStarted();
    if (!server) {
        SIM_LOG(LOG_LEVEL_ERROR, "cannot serve %s", name.c_str());
        return false;
    }
    served_[name] = std::move(server);
    return true;
}

bool TarnDbSim::Start() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return StartLocked();
}

// Needs ctl_mu_ held. Services are started before the listener, so they are in place when the
// first client connects. A failure after the transport exists is undone by StopLocked; a second
// start while serving returns false and leaves the running server alone.
bool TarnDbSim::StartLocked() {
    if (listener_) {
        SIM_LOG(LOG_LEVEL_WARNING, "already serving on %s", bound_.text().c_str());
        return false;
    }
    // bound_ outlives a stop, so a restart asks for the address of the previous run. If the
    // configured port is 0 and the system picked 40123, the restart asks for 40123 again and
    // clients can reconnect.
    net::Endpoint ep = bound_.valid() ? bound_ : configured_;
    if (!ep.valid()) {
        SIM_LOG(LOG_LEVEL_ERROR, "cannot serve: endpoint '%s' is not valid", options_.endpoint.c_str());
        return false;
    }
    transport_ = std::make_unique<rpc::Transport>(io_);
    for (const char* name : {kTarnDb, kTarnDbOps, kDaemonHealth}) {
        // Refusals are kept across stop and start, so a refused service stays away until it is
        // accepted.
        if (refused_.count(name)) continue;
        if (!StartService(name)) {
            StopLocked();
            return false;
        }
    }
    rpc::ServerBuilder builder(*transport_);
    builder.AddListeningEndpoint(ep);
    listener_ = builder.BuildStarted();
    if (!listener_ || listener_->listening_endpoints().empty()) {
        SIM_LOG(LOG_LEVEL_ERROR, "cannot listen on %s", ep.text().c_str());
        // Reset before StopLocked, which would otherwise take the simulator for running and log
        // "stopped".
        listener_.reset();
        StopLocked();
        return false;
    }
    bound_ = listener_->listening_endpoints().front();
    SIM_LOG(LOG_LEVEL_INFO, "serving on %s", bound_.text().c_str());
    return true;
}

void TarnDbSim::Stop() {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    StopLocked();
}

// Needs ctl_mu_ held and mu_ free, since it locks mu_ itself. It also runs on a stopped or
// half-started simulator, where the null checks skip what does not exist. The store, call counts
// and refusals are left alone.
void TarnDbSim::StopLocked() {
    bool was_running = listener_ != nullptr;
    // The listener closes first (at once, so that the port can be listened on again),
    // then the connections, as with a daemon that dies: the clients see them lost rather
    // than an orderly close of each channel.
    listener_.reset();
    if (transport_) transport_->Shutdown();
    // The servers were built on the transport, so they are released before it.
    served_.clear();
    transport_.reset();
    std::map<uint64_t, rpc::Scheduler::Handle> dropped;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A call that recorded the old generation in Handle sees the difference and schedules no
        // delayed answer for a connection that is gone.
        ++generation_;
        // Emptying the map under the lock means that a timer firing at this moment finds no entry
        // and returns without answering.
        dropped.swap(delayed_);
        monitors_.Clear();
    }
    cv_.notify_all();
    dropped.clear();  // cancels the delayed answers, outside the lock
    if (was_running) SIM_LOG(LOG_LEVEL_INFO, "stopped");
}

// One hold of ctl_mu_ spans the stop and the start, so no other control call can act in between.
// Monitors are lost either way; objects survive if keep_data is true. When the new start fails,
// the simulator stays stopped.
bool TarnDbSim::Restart(bool keep_data) {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    StopLocked();
    if (!keep_data) {
        std::lock_guard<std::mutex> db_lock(mu_);
        store_.Clear();
    }
    return StartLocked();
}

bool TarnDbSim::running() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return listener_ != nullptr;
}

// Empty while stopped, although bound_ still remembers the address for the next start.
net::Endpoint TarnDbSim::endpoint() const {
    std::lock_guard<std::mutex> lock(ctl_mu_);
    return listener_ ? bound_ : net::Endpoint();
}

bool TarnDbSim::RefuseService(const std::string& service, bool refuse) {
    if (!ServiceByName(service)) return false;
    std::lock_guard<std::mutex> lock(ctl_mu_);
    if (refuse) {
        refused_.insert(service);
        // Destroying the server withdraws a service that is being served now; the entry in
        // refused_ keeps a later start from bringing it back.
        served_.erase(service);
        SIM_LOG(LOG_LEVEL_INFO, "refusing %s", service.c_str());
        return true;
    }
    refused_.erase(service);
    SIM_LOG(LOG_LEVEL_INFO, "accepting %s", service.c_str());
    // While stopped only the set changes and the next start serves the service. Accepting one that
    // is already served is a success with no effect.
    if (listener_ && !served_.count(service)) return StartService(service);
    return true;
}

// Destroys the service's server and starts a new one, so clients lose their channels but can open
// them again. False means an unknown name, a service not being served (stopped or refused), or a
// failed start of the new server.
bool TarnDbSim::DropService(const std::string& service) {
    if (!ServiceByName(service)) return false;
    std::lock_guard<std::mutex> lock(ctl_mu_);
    auto it = served_.find(service);
    if (it == served_.end()) return false;
    served_.erase(it);
    SIM_LOG(LOG_LEVEL_INFO, "dropped the channels of %s", service.c_str());
    return StartService(service);
}

size_t TarnDbSim::EndMonitors(uint32_t vdb, int32_t code, const std::string& text) {
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Code 0 becomes a default, OK status and the text is ignored.
        n = monitors_.EndAll(vdb, code == 0 ? AppStatus() : AppStatus(code, text));
    }
    cv_.notify_all();
    SIM_LOG(LOG_LEVEL_INFO, "ended %zu monitor streams with code %d", n, code);
    return n;
}

// Entry for in-process callers. It bypasses Handle, so the modification is not recorded or counted
// and the fault plan does not touch it.
AppStatus TarnDbSim::Modify(const db::ModifyRequestMsg& request) {
    AppStatus st;
    ApplyAndPublish({request}, &st);
    return st;
}

// All or nothing for one call: if the second of three requests is refused, the first is not
// applied either. mu_ is held from the first check to the last publish, so the checked state is
// the one modified. An empty list leaves *status as the caller set it.
void TarnDbSim::ApplyAndPublish(const std::vector<db::ModifyRequestMsg>& requests, AppStatus* status) {
    std::lock_guard<std::mutex> lock(mu_);
    // All requests of one call are checked before any is applied.
    for (const auto& r : requests) {
        *status = store_.Validate(r);
        if (!status->ok()) {
            SIM_LOG(LOG_LEVEL_WARNING, "modification refused (%d): %s", status->code(),
                    status->message().c_str());
            return;
        }
    }
    for (const auto& r : requests) {
        // A fresh list per request, so monitors get each request's changes as a separate batch, in
        // request order.
        std::vector<Change> changes;
        store_.Apply(r, &changes);
        monitors_.Publish(changes);
        SIM_LOG(LOG_LEVEL_DEBUG, "applied %d operations, %zu changes", r.modify_size(), changes.size());
    }
}

// Common path of all service calls. It must be entered without mu_, which it locks itself and
// which most bodies lock again.
void TarnDbSim::Handle(const std::string& method, const std::string& text, std::function<void()> body,
                       std::function<void(const AppStatus&)> fail) {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A long-running server keeps only the latest calls, each cut to a bounded length.
        std::string entry = method + " " + text;
        if (entry.size() > kMaxReceivedText) entry = entry.substr(0, kMaxReceivedText) + "...";
        received_.push_back(std::move(entry));
        // One entry is added at a time, so removing one restores the limit. counts_ is not trimmed
        // and goes on counting calls whose text has been dropped.
        if (received_.size() > kMaxReceived) received_.pop_front();
        ++counts_[method];
        generation = generation_;
    }
    // Waiters are woken on receipt, before the call is answered, so WaitForCalls returning does
    // not mean that the work is done.
    cv_.notify_all();
    SIM_LOG(LOG_LEVEL_INFO, "received %s %s", method.c_str(), text.c_str());
    // The fault is taken once, on arrival. A delayed call keeps this action even if the plan is
    // cleared while it waits.
    FaultPlan::Action action = faults_.Take(method);
    auto run = [method, action, body = std::move(body), fail = std::move(fail)] {
        if (action.fail) {
            SIM_LOG(LOG_LEVEL_INFO, "failing %s with %d", method.c_str(), action.fail->code());
            fail(*action.fail);
        } else {
            body();
        }
    };
    // Without a delay the work runs on the calling thread, with mu_ released.
    if (action.delay.count() <= 0) {
        run();
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A stop since the call was recorded has raised generation_, and the call is dropped without
    // an answer.
    if (generation != generation_) return;
    uint64_t id = next_delayed_++;
    // Scheduling happens under mu_. A timer that fires at once on another thread blocks on the
    // lock until its handle is stored in delayed_, and so finds its entry.
    delayed_[id] = scheduler_->Schedule(action.delay, [this, id, generation, run] {
        rpc::Scheduler::Handle self;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = delayed_.find(id);
            if (it == delayed_.end() || generation != generation_) return;
            // Moved into a local so that the handle outlives the erase and is destroyed only after
            // run() has finished and mu_ has been released.
            self = std::move(it->second);
            delayed_.erase(it);
        }
        run();
    });
}

std::vector<std::string> TarnDbSim::Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<std::string>(received_.begin(), received_.end());
}

size_t TarnDbSim::CallCount(const std::string& method) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = counts_.find(method);
    return it == counts_.end() ? 0 : it->second;
}

// Waits for a total of at least n calls since construction, not n further ones. If two were
// counted before, waiting for one more means passing 3.
bool TarnDbSim::WaitForCalls(const std::string& method, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        auto it = counts_.find(method);
        return it != counts_.end() && it->second >= n;
    });
}

// Waits for exactly n, so it serves for streams closing as well as opening; with 3 open, waiting
// for 2 lasts until one ends. False on timeout.
bool TarnDbSim::WaitForMonitors(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return monitors_.size() == n; });
}

size_t TarnDbSim::MonitorCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return monitors_.size();
}

std::vector<std::string> TarnDbSim::MonitorIds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return monitors_.Ids();
}

std::vector<db::TypedObjectMsg> TarnDbSim::Objects(uint32_t vdb, int type) const {
    std::lock_guard<std::mutex> lock(mu_);
    return store_.Objects(vdb, type);
}

size_t TarnDbSim::ObjectCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return store_.ObjectCount();
}

// The two mutexes are taken one after the other, not nested, so the serving state and the database
// figures may come from slightly different moments. The second part reads like "vdbs=a:1,b:2
// objects=3 monitors=0".
std::string TarnDbSim::Describe() const {
    std::ostringstream out;
    {
        std::lock_guard<std::mutex> lock(ctl_mu_);
        out << (listener_ ? "running " + bound_.text() : std::string("stopped"));
        for (const auto& r : refused_) out << " refusing=" << r;
    }
    std::lock_guard<std::mutex> lock(mu_);
    db::GetVDbIdResponseMsg vdbs;
    store_.GetVDbIds(db::GetVDbIdRequestMsg(), &vdbs);
    out << " vdbs=";
    for (int i = 0; i < vdbs.vdbs_size(); ++i)
        out << (i ? "," : "") << vdbs.vdbs(i).name() << ":" << vdbs.vdbs(i).vdb_id();
    out << " objects=" << store_.ObjectCount() << " monitors=" << monitors_.size();
    return out.str();
}

}  // namespace zem::hostsim::tarndb
