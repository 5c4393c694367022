// Construction, the connection state machine, Start and Echo.
#include "tarndb/tarndb_client.h"

#include <utility>

#include "framework/logger.h"
#include "tarndb/log_level.h"

namespace zem::tarndb {

using tarvex::zem::daemon::EchoMsg;

// The switch has no default: a value cast from outside the enum drops out of it to the final
// return.
const char* to_string(TarnDbClient::State state) {
    switch (state) {
        case TarnDbClient::NONE:
            return "NONE";
        case TarnDbClient::INIT:
            return "INIT";
        case TarnDbClient::CONNECTING:
            return "CONNECTING";
        case TarnDbClient::REQUEST_OPS_STUB:
            return "REQUEST_OPS_STUB";
        case TarnDbClient::REQUEST_DAEMON_HEALTH_STUB:
            return "REQUEST_DAEMON_HEALTH_STUB";
        case TarnDbClient::CONNECTED:
            return "CONNECTED";
        case TarnDbClient::DISCONNECTED:
            return "DISCONNECTED";
        case TarnDbClient::ERROR:
            return "ERROR";
    }
    return "<INVALID>";
}

// Collects the echoed text and hands it to the caller's callback; deletes itself
// when the call ends.
class TarnDbClient::EchoResponseObserver : public rpc::CallObserver<EchoMsg> {
  public:
    explicit EchoResponseObserver(EchoCallback callback) : callback_(std::move(callback)) {}
    // A further response would replace the earlier text; a call that ends without a response hands
    // an empty text to the callback.
    void Next(const EchoMsg& response) override {
        TDB_LOG(LOG_LEVEL_DEBUG).put("Received Echo response");
        text_ = response.text();
    }
    // The callback runs before the delete because it reads text_. Nothing may touch the observer
    // after this returns, and the client lock is not taken here.
    void CallStatus(const rpc::Status& status) override {
        if (callback_) callback_(text_, status);
        delete this;
    }

  private:
    std::string text_;
    EchoCallback callback_;
};

TarnDbClient::TarnDbClient(const std::string& name, const net::Endpoint& endpoint, AsioZemProvider& provider,
                           boost::recursive_mutex* lock, bool createDefaultMonitorSession,
                           bool monitorSessionCreationEnabled, bool checkServerSchema)
    : TarnDbClient(name, endpoint, provider, rpc::StubFactory::ForProvider(provider), lock,
                   createDefaultMonitorSession, monitorSessionCreationEnabled, checkServerSchema) {}

// A null `lock` allocates a mutex, and owns_lock_ records that the destructor has to free it.
// Entering INIT requests no stub, which matters here: weak_from_this gives an empty pointer until
// a shared pointer owns the client, so a callback made now could not reach it.
TarnDbClient::TarnDbClient(const std::string& name, const net::Endpoint& endpoint, AsioZemProvider& provider,
                           rpc::StubFactory& stub_factory, boost::recursive_mutex* lock,
                           bool createDefaultMonitorSession, bool monitorSessionCreationEnabled,
                           bool checkServerSchema)
    : name_(name),
      endpoint_(endpoint),
      timers_(provider.timers()),
      stub_factory_(stub_factory),
      pending_request_counter_(provider.metrics(), kPendingRequestMetric),
      lock_(lock != nullptr ? lock : new boost::recursive_mutex()),
      owns_lock_(lock == nullptr),
      create_default_session_(createDefaultMonitorSession),
      session_creation_enabled_(monitorSessionCreationEnabled),
      check_server_schema_(checkServerSchema),
      modify_retry_policy_(1000, 30000, 2.0, RetryPolicy::kUnlimited) {
    context_.set_name(name_);
    Lock guard(*lock_);
    // Set directly and not through ChangeState, which would first run OnExit for NONE, a state it
    // treats as invalid.
    state_ = INIT;
    OnEnter(INIT);
}

TarnDbClient::~TarnDbClient() {
    // Timers first: a timer callback must not find a half-destroyed client.
    stub_retry_timer_.reset();
    schema_timer_.reset();
    version_timer_.reset();
    modify_retry_timer_.reset();
    // Open monitor streams end with the client; their observers then free themselves.
    for (auto& [vdb_id, handle] : monitor_calls_) {
        if (handle) handle->Cancel();
    }
    monitor_calls_.clear();
    // A mutex passed in by the caller stays the caller's and is left alone.
    if (owns_lock_) {
        boost::lock_guard<boost::recursive_mutex> guard(observer_lock_);
        delete lock_;
        lock_ = nullptr;
    }
}

// Leaves the current state, enters the target, then goes on to the follow-up state that OnEnter
// may have named. From CONNECTED to DISCONNECTED the first pass reports the channel down and drops
// the stubs, and the second enters CONNECTING and requests a new stub, all under one hold of the
// lock. A change to the present state runs neither exit nor entry work.
void TarnDbClient::ChangeState(State target) {
    for (;;) {
        if (target == state_) {
            TDB_LOG(LOG_LEVEL_INFO)
                .put("TarnDbClient: won't change state to %s - already there", to_string(target));
            return;
        }
        OnExit(state_);
        TDB_LOG(LOG_LEVEL_INFO)
            .put("TarnDbClient: changing state %s to %s", to_string(state_), to_string(target));
        // The new state is stored before OnEnter so that callbacks run from there already see it.
        // The follow-up is cleared first, or one left from an earlier change would steer this one.
        state_ = target;
        follow_up_state_ = NONE;
        OnEnter(target);
        if (follow_up_state_ == NONE) return;
        target = follow_up_state_;
    }
}

void TarnDbClient::OnEnter(State state) {
    TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient: entering %s state", to_string(state));
    switch (state) {
        case INIT:
            break;
        case CONNECTING:
            TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient is connecting...");
            stub_retry_timer_.reset();
            // Each connection step starts with a fresh policy, so failures in an earlier step do
            // not count against this one.
            stub_retry_policy_ = RetryPolicy(kStubRetryDelayMs);
            RequestStub();
            break;
        case REQUEST_OPS_STUB:
            stub_retry_timer_.reset();
            stub_retry_policy_ = RetryPolicy(kStubRetryDelayMs);
            RequestOpsStub();
            break;
        case REQUEST_DAEMON_HEALTH_STUB:
            stub_retry_timer_.reset();
            stub_retry_policy_ = RetryPolicy(kStubRetryDelayMs);
            RequestDaemonHealthStub();
            break;
        case CONNECTED:
            TDB_LOG(LOG_LEVEL_INFO).put("TarnDbClient is connected");
            // Wakes a waiting Start. The waiter needs the client lock back before it can go on,
            // and then tests the state again, so it does not return in the middle of this entry.
            connected_.notify_one();
            // A new connection sends what is queued at once.
            modify_retry_timer_.reset();
            modify_retry_policy_.Reset();
            if (check_server_schema_) {
                // With the check on, this entry just starts the schema and version requests; the
                // monitors, the up report and the modification queue are not touched in this
                // branch.
                check_done_ = false;
                GetServerSchemaAndVersion();
            } else {
                // Monitors are set up before the callbacks hear that the channel is up, and the
                // queue is sent last.
                if (session_creation_enabled_) SetupMonitors();
                NotifyChannelStatus(true);
                SendModifyRequest();
            }
            break;
        case DISCONNECTED:
            // All three stubs go together, since reconnecting acquires each of them again. Echo
            // returns false from here until a new daemon-health stub arrives.
            stub_.reset();
            ops_stub_.reset();
            daemon_health_stub_.reset();
            // Named as a follow-up rather than entered by a nested ChangeState, so this entry is
            // finished before the next one begins.
            follow_up_state_ = CONNECTING;
            break;
        // Names no follow-up state and starts no timer, so entering ERROR does not by itself lead
        // to a reconnect.
        case ERROR:
            TDB_LOG(LOG_LEVEL_WARNING).put("TarnDbClient is in ERROR state");
            break;
        default:
            TDB_LOG(LOG_LEVEL_ERROR)
                .tag("TDB101")
                .put("TarnDbClient::OnEnter was called with an invalid state %i", static_cast<int>(state));
            break;
    }
}

void TarnDbClient::OnExit(State state) {
    TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient: exiting %s state", to_string(state));
    switch (state) {
        case INIT:
        case DISCONNECTED:
        case ERROR:
            break;
        case CONNECTING:
        case REQUEST_OPS_STUB:
        case REQUEST_DAEMON_HEALTH_STUB:
            // A retry belongs to the step that scheduled it, so it is dropped when that step ends.
            stub_retry_timer_.reset();
            break;
        case CONNECTED:
            TDB_LOG(LOG_LEVEL_INFO).put("TarnDbClient is disconnected");
            // OnExit runs before state_ is overwritten and before the stubs are dropped: a
            // callback that asks for state() here still gets CONNECTED.
            NotifyChannelStatus(false);
            break;
        default:
            TDB_LOG(LOG_LEVEL_ERROR)
                .tag("TDB102")
                .put("TarnDbClient::OnExit was called with an invalid state %i", static_cast<int>(state));
            break;
    }
}

// First of the three acquisition steps. The callback holds a weak pointer, so a request in flight
// does not keep the client alive; the answer comes back through SetStub_.
void TarnDbClient::RequestStub() {
    TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient: requesting stub to %s", endpoint_.text().c_str());
    WeakPtr self = weak_from_this();
    stub_factory_.create<TarnDbStub>(
        kLogComponent, endpoint_.text(),
        [self](const boost::optional<TarnDbStub>& stub, rpc::StubCreationStatus status) {
            SetStub_(self, stub, status);
        });
}

// Second step, run on entry to REQUEST_OPS_STUB and again by the retry timer; SetOpsStub_ receives
// the answer.
void TarnDbClient::RequestOpsStub() {
    TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient: requesting ops stub to %s", endpoint_.text().c_str());
    WeakPtr self = weak_from_this();
    stub_factory_.create<OpsStub>(
        kLogComponent, endpoint_.text(),
        [self](const boost::optional<OpsStub>& stub, rpc::StubCreationStatus status) {
            SetOpsStub_(self, stub, status);
        });
}

// Last step before CONNECTED; SetDaemonHealthStub_ receives the answer.
void TarnDbClient::RequestDaemonHealthStub() {
    TDB_LOG(LOG_LEVEL_DEBUG)
        .put("TarnDbClient: requesting daemon health stub to %s", endpoint_.text().c_str());
    WeakPtr self = weak_from_this();
    stub_factory_.create<DaemonHealthStub>(
        kLogComponent, endpoint_.text(),
        [self](const boost::optional<DaemonHealthStub>& stub, rpc::StubCreationStatus status) {
            SetDaemonHealthStub_(self, stub, status);
        });
}

// Takes the lock itself because it is reached from the factory's callback. Success moves on to the
// ops stub; failure leaves the state as it is and tries again later.
void TarnDbClient::SetStub(const boost::optional<TarnDbStub>& stub, rpc::StubCreationStatus status) {
    Lock guard(*lock_);
    if (status != rpc::STUB_CREATION_SUCCESS) {
        const int64_t delay = stub_retry_policy_.NextDelay();
        TDB_LOG(LOG_LEVEL_WARNING)
            .put("TarnDbClient: failed to get stub to %s, retrying in %li ms...", endpoint_.text().c_str(),
                 static_cast<long>(delay));
        WeakPtr self = weak_from_this();
        // The timer calls the static RequestStub_, which checks that the client still exists. The
        // handle must be kept in the member so that OnExit and the destructor can drop the retry.
        stub_retry_timer_ = timers_.ScheduleMs(delay, [self] { RequestStub_(self); });
        return;
    }
    TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient: got stub to %s", endpoint_.text().c_str());
    stub_ = stub;
    // The optional is tested even after a success status, because calling through an empty one
    // would be undefined behaviour.
    if (stub_) {
        WeakPtr self = weak_from_this();
        // This handler is what takes the client back through DISCONNECTED. The ops and
        // daemon-health stubs get none, so the database stream alone decides when to reconnect.
        stub_->SetOnStreamDown([self](rpc::CloseReason reason) { OnRpcStreamDown_(self, reason); });
    }
    ChangeState(REQUEST_OPS_STUB);
}

void TarnDbClient::SetOpsStub(const boost::optional<OpsStub>& stub, rpc::StubCreationStatus status) {
    Lock guard(*lock_);
    // An answer may arrive after the stream went down and the client returned to CONNECTING.
    // Taking it would store a stub of the old attempt and skip the database stub, so it is
    // dropped.
    if (state_ != REQUEST_OPS_STUB) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient: not in REQUEST_OPS_STUB state. Ignoring SetOpsStub callback");
        return;
    }
    if (status != rpc::STUB_CREATION_SUCCESS) {
        const int64_t delay = stub_retry_policy_.NextDelay();
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient: failed to get ops stub to %s, retrying in %li ms...",
                 endpoint_.text().c_str(), static_cast<long>(delay));
        WeakPtr self = weak_from_this();
        // The state stays REQUEST_OPS_STUB, so the repeated request's answer passes the state test
        // above.
        stub_retry_timer_ = timers_.ScheduleMs(delay, [self] { RequestOpsStub_(self); });
        return;
    }
    TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient: got ops stub to %s", endpoint_.text().c_str());
    ops_stub_ = stub;
    ChangeState(REQUEST_DAEMON_HEALTH_STUB);
}

void TarnDbClient::SetDaemonHealthStub(const boost::optional<DaemonHealthStub>& stub,
                                       rpc::StubCreationStatus status) {
    Lock guard(*lock_);
    // The same guard as in SetOpsStub: an answer that belongs to an abandoned attempt must not
    // declare the client connected.
    if (state_ != REQUEST_DAEMON_HEALTH_STUB) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put(
                "TarnDbClient: not in REQUEST_DAEMON_HEALTH_STUB state. Ignoring SetDaemonHealthStub "
                "callback");
        return;
    }
    if (status != rpc::STUB_CREATION_SUCCESS) {
        const int64_t delay = stub_retry_policy_.NextDelay();
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient: failed to get daemon health stub to %s, retrying in %li ms...",
                 endpoint_.text().c_str(), static_cast<long>(delay));
        WeakPtr self = weak_from_this();
        stub_retry_timer_ = timers_.ScheduleMs(delay, [self] { RequestDaemonHealthStub_(self); });
        return;
    }
    TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient: got daemon health stub to %s", endpoint_.text().c_str());
    // Stored before the change of state: entering CONNECTED can run channel callbacks at once, and
    // an Echo from one of them needs this stub.
    daemon_health_stub_ = stub;
    ChangeState(CONNECTED);
}

// Entry point of the retry timer. Locking the weak pointer keeps the client alive for the whole
// call, or shows that it is gone and there is nothing to do.
void TarnDbClient::RequestStub_(const WeakPtr& client) {
    boost::shared_ptr<TarnDbClient> self = client.lock();
    if (!self) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient::RequestStub: ignoring callback, client is already destroyed");
        return;
    }
    // Declared after `self` on purpose of order: locals are destroyed in reverse, so the mutex is
    // released before the last reference can destroy the client and, with it, a mutex it owns.
    Lock guard(*self->lock_);
    self->RequestStub();
}

void TarnDbClient::RequestOpsStub_(const WeakPtr& client) {
    boost::shared_ptr<TarnDbClient> self = client.lock();
    if (!self) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient::RequestOpsStub: ignoring callback, client is already destroyed");
        return;
    }
    // As in RequestStub_, the guard has to be declared after `self`.
    Lock guard(*self->lock_);
    self->RequestOpsStub();
}

void TarnDbClient::RequestDaemonHealthStub_(const WeakPtr& client) {
    boost::shared_ptr<TarnDbClient> self = client.lock();
    if (!self) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient::RequestDaemonHealthStub: ignoring callback, client is already destroyed");
        return;
    }
    Lock guard(*self->lock_);
    self->RequestDaemonHealthStub();
}

// Turns the factory's answer into a member call if the client still exists. It takes no lock,
// since SetStub does so.
void TarnDbClient::SetStub_(const WeakPtr& client, const boost::optional<TarnDbStub>& stub,
                            rpc::StubCreationStatus status) {
    boost::shared_ptr<TarnDbClient> self = client.lock();
    if (!self) {
        TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient::SetStub: ignoring callback, client is already destroyed");
        return;
    }
    self->SetStub(stub, status);
}

void TarnDbClient::SetOpsStub_(const WeakPtr& client, const boost::optional<OpsStub>& stub,
                               rpc::StubCreationStatus status) {
    boost::shared_ptr<TarnDbClient> self = client.lock();
    if (!self) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient::SetOpsStub: ignoring callback, client is already destroyed");
        return;
    }
    self->SetOpsStub(stub, status);
}

void TarnDbClient::SetDaemonHealthStub_(const WeakPtr& client, const boost::optional<DaemonHealthStub>& stub,
                                        rpc::StubCreationStatus status) {
    boost::shared_ptr<TarnDbClient> self = client.lock();
    if (!self) {
        TDB_LOG(LOG_LEVEL_DEBUG)
            .put("TarnDbClient::SetDaemonHealthStub: ignoring callback, client is already destroyed");
        return;
    }
    self->SetDaemonHealthStub(stub, status);
}

// Called by the database stub when its stream closes. The reason is just logged: whatever it is,
// the client disconnects and starts connecting again.
void TarnDbClient::OnRpcStreamDown_(const WeakPtr& client, rpc::CloseReason reason) {
    boost::shared_ptr<TarnDbClient> self = client.lock();
    if (!self) {
        TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient is already destroyed");
        return;
    }
    Lock guard(*self->lock_);
    TDB_LOG(LOG_LEVEL_DEBUG).put("TarnDbClient::OnRpcStreamDown: %s", rpc::CloseReasonToCStr(reason));
    // Returns with the client already in CONNECTING or further, because ChangeState follows the
    // follow-up state in the same call.
    self->ChangeState(DISCONNECTED);
}

// Runs the callbacks in the order they were added and skips empty ones. The caller holds the
// client lock, so a slow callback delays other users of the client.
void TarnDbClient::NotifyChannelStatus(bool up) {
    for (const auto& callback : channel_status_callbacks_) {
        if (callback) callback(up);
    }
}

void TarnDbClient::AddChannelStatusCallback(const ChannelStatusCallback& callback) {
    Lock guard(*lock_);
    channel_status_callbacks_.push_back(callback);
    // The new callback is told the present status at once, under the lock, so a late subscriber
    // need not wait for the next change.
    if (callback) callback(static_cast<bool>(stub_));
}

void TarnDbClient::StartConnecting(bool wait) {
    Lock guard(*lock_);
    // Leaving INIT marks the connection as begun; a second Start or StartAsync gets the warning
    // and does not wait, even if the first is still connecting.
    if (state_ != INIT) {
        TDB_LOG(LOG_LEVEL_WARNING)
            .put("TarnDbClient is already trying to connect (state: %s)", to_string(state_));
        return;
    }
    ChangeState(CONNECTING);
    if (!wait) return;
    // The wait gives up one level of the recursive lock. A thread that already holds the client
    // lock must not call Start, or the stub callbacks could not get in to finish the connection.
    // There is no time limit, and the predicate covers spurious wake-ups and a connection made
    // before the wait.
    connected_.wait(guard, [this] { return state_ == CONNECTED; });
}

void TarnDbClient::Start() {
    StartConnecting(true);
}

void TarnDbClient::StartAsync() {
    StartConnecting(false);
}

// False means that no call was started and the callback will not run; after true the result comes
// through EchoResponseObserver.
bool TarnDbClient::Echo(const std::string& text, const EchoCallback& callback) {
    Lock guard(*lock_);
    if (!daemon_health_stub_) return false;
    EchoMsg request;
    request.set_text(text);
    // Ownership depends on the result below: a started call leaves the observer to delete itself
    // in CallStatus, so it must not be used here after a true return.
    auto* observer = new EchoResponseObserver(callback);
    if (!daemon_health_stub_->Echo(context_, request, observer)) {
        // No channel: the observer will never be called.
        delete observer;
        return false;
    }
    return true;
}

// lock_ is a pointer, so a const method can lock the mutex it points to without a mutable member.
TarnDbClient::State TarnDbClient::state() const {
    Lock guard(*lock_);
    return state_;
}

int TarnDbClient::server_object_count() const {
    Lock guard(*lock_);
    return server_object_count_;
}

// Returns a copy made under the lock, so the caller's string does not change when a later check
// stores another version.
std::string TarnDbClient::server_schema_version() const {
    Lock guard(*lock_);
    return server_schema_version_;
}

// Counts queue entries, not Modify calls: one entry can hold the callbacks of several calls.
size_t TarnDbClient::pending_modification_count() const {
    Lock guard(*lock_);
    return pending_modification_requests.size();
}

boost::optional<boost::uuids::uuid> TarnDbClient::monitor_id(uint16_t vdb_id) const {
    Lock guard(*lock_);
    // Looked up with find, so asking about a vdb without a session does not create one.
    auto it = sessions_.find(vdb_id);
    if (it == sessions_.end()) return boost::none;
    return it->second;
}

bool TarnDbClient::session_creation_enabled() const {
    Lock guard(*lock_);
    return session_creation_enabled_;
}

}  // namespace zem::tarndb
