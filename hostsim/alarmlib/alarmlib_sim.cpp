/*
 * Plays the clients of a monitoring provider, so that a test or a command line can drive the
 * provider and see what it sends back. Stub clients run a small server of their own that the
 * provider calls; stream clients and the status source open long calls to the provider over one
 * shared stub and are called back with its messages. What arrives becomes a text line in one
 * record list, which WaitFor and CountRecords search by prefix. The mutex guarding that list also
 * guards the client maps and settings, so it must be free whenever something is recorded. Run maps
 * text commands onto these operations.
 */
#include "hostsim/alarmlib/alarmlib_sim.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <thread>

#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/server_builder.h"
#include "rpc/stub_factory.h"

namespace zem::hostsim::alarmlib {

namespace mon = tarvex::zem::monitoring;

namespace {

// A stub client's server is reached at this prefix plus its source: "demo" listens at
// "ALARMSLIB_EP::demo".
constexpr const char* kPrefix = "ALARMSLIB_EP::";

// Prints the two 64-bit halves in the usual 8-4-4-4-12 form. Left 0x0123456789abcdef and right
// 0xfedcba9876543210 give "01234567-89ab-cdef-fedc-ba9876543210". That is 36 characters and the
// terminator, which fits the 40-byte buffer.
std::string UuidText(const tarvex::zem::UuidMsg& m) {
    char text[40];
    const uint64_t l = m.left(), r = m.right();
    std::snprintf(text, sizeof(text), "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%012" PRIx64,
                  l >> 32, (l >> 16) & 0xffff, l & 0xffff, r >> 48,
                  static_cast<uint64_t>(r & 0xffffffffffffULL));
    return text;
}

// Turns the asynchronous stub creation into a blocking call. The result is empty if creation fails
// or does not report within 10 s. Do not call it with a lock held that a callback of the same
// provider may need.
template <typename Stub>
boost::optional<Stub> MakeStub(AsioZemProvider& provider, const std::string& endpoint) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    boost::optional<Stub> result;
    rpc::StubFactory::ForProvider(provider).create<Stub>(
        "alarmlib-sim", endpoint, [&](const boost::optional<Stub>& stub, rpc::StubCreationStatus) {
            std::lock_guard<std::mutex> lock(mu);
            result = stub;
            done = true;
            cv.notify_all();
        });
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return boost::none;
    return result;
}

// For calls whose outcome does not matter. It must be created with new, because it deletes itself
// when the call's status arrives; the caller keeps no pointer to it.
template <typename R>
class IgnoreObserver : public rpc::CallObserver<R> {
  public:
    void Next(const R&) override {}
    void CallStatus(const rpc::Status&) override { delete this; }
};

}  // namespace

// ---- Stub clients.

class LibService : public mon::MonitoringClientLibraryService::Service {
  public:
    // Keeps a reference to the simulator and records through it, so the simulator has to outlive
    // the service.
    LibService(AlarmLibSim& sim, std::string source) : sim_(sim), source_(std::move(source)) {}

    void Sync(const rpc::ServerContext&, const mon::MonitoringSyncRequestMsg& request,
              rpc::ServerCallHandle<mon::MonitoringSyncResponseMsg> handle) override {
        const std::string line = "stub " + source_ + " Sync feature=" + std::to_string(request.feature_id()) +
                                 " type=" + std::to_string(request.event_type_id()) +
                                 " entity=" + UuidText(request.entity_id());
        mon::MonitoringSyncResponseMsg response;
        bool withhold = false;
        {
            // Guards the answer settings, which SetAnswer may change from another thread, and the
            // list of withheld calls. It is released before Record, so the two locks are not
            // nested here.
            std::lock_guard<std::mutex> lock(mu_);
            switch (answer_) {
                case SyncAnswer::kTrue:
                    response.set_result(true);
                    if (!message_.empty()) response.set_message(message_);
                    break;
                case SyncAnswer::kFalse:
                    response.set_result(false);
                    if (!message_.empty()) response.set_message(message_);
                    break;
                // The response still goes out, but with its result field unset, unlike kWithhold,
                // which sends nothing for now.
                case SyncAnswer::kNoResult:
                    break;
                case SyncAnswer::kWithhold:
                    // Kept before it is recorded, so that a waiter that saw the record finds it kept.
                    if (!dropped_) withheld_.push_back(handle);
                    withhold = true;
                    break;
            }
        }
        sim_.Record(line);
        // The copy of the handle in withheld_ keeps the call open; DropWithheld lets go of it.
        if (withhold) return;
        handle.writer()->Last(response);
    }
    void FullSync(const rpc::ServerContext&, const tarvex::zem::VoidMsg&,
                  rpc::ServerCallHandle<mon::MonitoringFullSyncResponseMsg> handle) override {
        // A full sync is answered with true whatever SetAnswer chose; that setting applies to Sync
        // alone.
        sim_.Record("stub " + source_ + " FullSync");
        mon::MonitoringFullSyncResponseMsg response;
        response.set_result(true);
        handle.writer()->Last(response);
    }
    // Drops the withheld calls (they end with the connection).
    void DropWithheld() {
        std::lock_guard<std::mutex> lock(mu_);
        // A Sync that arrives after this is no longer kept, so the list stays empty while the
        // server shuts down.
        dropped_ = true;
        withheld_.clear();
    }
    void SetAnswer(SyncAnswer answer, const std::string& message) {
        std::lock_guard<std::mutex> lock(mu_);
        answer_ = answer;
        message_ = message;
    }

  private:
    AlarmLibSim& sim_;
    const std::string source_;
    std::mutex mu_;
    SyncAnswer answer_ = SyncAnswer::kTrue;
    std::string message_;
    std::vector<rpc::ServerCallHandle<mon::MonitoringSyncResponseMsg>> withheld_;
    bool dropped_ = false;
};

// Everything one stub client owns: a provider of its own, the server for incoming calls and a stub
// towards the monitoring provider. Destroying it disconnects the client.
struct AlarmLibSim::StubClient {
    AsioZemProvider provider;
    std::shared_ptr<LibService> service;
    std::unique_ptr<rpc::Server> server;
    boost::optional<ProviderStub> stub;
    ~StubClient() {
        // The order matters: the open call handles are let go first, then the server that issued
        // them stops, and last the provider underneath both.
        if (service) service->DropWithheld();
        if (server) server->Stop();
        provider.rpc().Shutdown();
        provider.StopAndWait(true);
    }
};

// Starts the client's server before making its stub, so the server is there by the time the
// provider hears from this client. Blocks for up to 10 s while the stub is made.
bool AlarmLibSim::AddStubClient(const std::string& source) {
    auto client = std::make_shared<StubClient>();
    client->provider.RunAsync(1);
    client->service = std::make_shared<LibService>(*this, source);
    rpc::RpcProvider& rpc = client->provider.rpc();
    std::unique_ptr<rpc::ServerBuilder> builder = rpc.NewServerBuilder();
    builder->AddLocalEndpointId(kPrefix + source);
    builder->RegisterService(std::static_pointer_cast<rpc::ServiceBase>(client->service));
    client->server = builder->BuildStarted();
    client->stub = MakeStub<ProviderStub>(client->provider, endpoint_);
    // On failure the local shared pointer is the last owner, so returning tears down whatever was
    // started. Nothing is recorded or stored.
    if (!client->server || !client->stub) return false;
    Record("stub " + source + " connected");
    std::lock_guard<std::mutex> lock(mutex_);
    stubClients_[source] = client;
    return true;
}

// Takes the client out of the map under the lock and destroys it outside. An unknown source is
// ignored and leaves no record.
void AlarmLibSim::RemoveStubClient(const std::string& source) {
    std::shared_ptr<StubClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubClients_.find(source);
        if (it == stubClients_.end()) return;
        client = std::move(it->second);
        stubClients_.erase(it);
    }
    // Stopping the server can coincide with a call that is about to Record, which needs mutex_;
    // destroying the client under that lock could block both. The "disconnected" line is written
    // once this reference is gone.
    client.reset();
    Record("stub " + source + " disconnected");
}

// ---- Stream clients.

struct AlarmLibSim::StreamClient : public rpc::CallObserver<mon::MonitoringSubClientRequestMsg> {
    AlarmLibSim* sim = nullptr;
    std::string source;
    std::mutex mu;
    StreamMode mode = StreamMode::kAtOnce;
    SyncAnswer answer = SyncAnswer::kTrue;
    std::vector<mon::MonitoringSubClientRequestMsg> held;
    rpc::CallHandlePtr<mon::MonitoringSubscribeRequestMsg> handle;
    // -1 until the call has ended, then its status code. It is atomic because CallStatus writes it
    // without taking a lock.
    std::atomic<int> status{-1};
    std::shared_ptr<StreamClient> self;  // kept until CallStatus

    // Replies in a separate SubClientResponse call, not on the stream; the correlation id copied
    // from the request ties the two together. Without a stub the request goes unanswered.
    void Answer(const mon::MonitoringSubClientRequestMsg& request, SyncAnswer how) {
        boost::optional<ProviderStub> stub = sim->MainStub();
        if (!stub) return;
        mon::MonitoringSubClientResponseMsg response;
        // Next lets only kinds 2 and 3 get this far: kind 2 is answered with type 1, kind 3 with
        // type 2.
        response.set_type(request.kind() == 2 ? 1 : 2);
        response.set_source_id(source);
        response.set_correlation_id(request.correlation_id());
        // Only kind 3 carries a sync response. kTrue gives true, kNoResult leaves the whole
        // sub-message out, and the remaining answers are sent as false.
        if (request.kind() == 3 && how != SyncAnswer::kNoResult)
            response.mutable_sync_response()->set_result(how == SyncAnswer::kTrue);
        stub->SubClientResponse(rpc::ClientContext(), response, new IgnoreObserver<tarvex::zem::VoidMsg>());
    }
    void Next(const mon::MonitoringSubClientRequestMsg& request) override {
        std::string line = "stream " + source + " kind=" + std::to_string(request.kind());
        if (request.has_sync())
            line += " feature=" + std::to_string(request.sync().feature_id()) +
                    " type=" + std::to_string(request.sync().event_type_id());
        if (request.has_node_id()) line += " node=" + UuidText(request.node_id().node_id());
        // Other kinds are recorded but neither held nor answered, whatever the mode.
        if (request.kind() != 2 && request.kind() != 3) {
            sim->Record(line);
            return;
        }
        std::unique_lock<std::mutex> lock(mu);
        // Held before it is recorded, so that a waiter that saw the record finds it held.
        if (mode == StreamMode::kHold) held.push_back(request);
        // Mode and answer are copied under the lock, so one request is handled with one consistent
        // pair even if a setter runs meanwhile. With kNever the request is only recorded.
        const StreamMode how = mode;
        const SyncAnswer with = answer;
        // Record takes the simulator's mutex_, and SetStreamMode takes mutex_ first and then this
        // lock. Keeping `mu` across Record would reverse that order and could deadlock.
        lock.unlock();
        sim->Record(line);
        if (how == StreamMode::kAtOnce) Answer(request, with);
    }
    void CallStatus(const rpc::Status& s) override {
        status = s.code();
        sim->Record("stream " + source + " ended code=" + std::to_string(s.code()));
        // Ends the object's ownership of itself. The local reference keeps it alive to the end of
        // this method, even if Unsubscribe has already removed it from the map.
        std::shared_ptr<StreamClient> keep = std::move(self);
    }
};

// Applies to a stub client and a stream client of the same source, whichever exist; an unknown
// source changes nothing. The message reaches only the stub client. Requests already held by a
// stream are not affected, since ReleaseHeld brings its own answer.
void AlarmLibSim::SetSyncAnswer(const std::string& source, SyncAnswer answer, const std::string& message) {
    std::shared_ptr<StubClient> stub;
    std::shared_ptr<StreamClient> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stubClients_.find(source);
        if (it != stubClients_.end()) stub = it->second;
        auto st = streamClients_.find(source);
        if (st != streamClients_.end()) stream = st->second;
    }
    // The clients' locks come before the record lock: never both at once from here.
    if (stub) stub->service->SetAnswer(answer, message);
    if (stream) {
        std::lock_guard<std::mutex> clientLock(stream->mu);
        stream->answer = answer;
    }
}

// Opens the stream and returns without waiting for the provider to accept it; a refusal shows up
// later through SubscribeStatus. False means only that no stub could be made.
bool AlarmLibSim::Subscribe(const std::string& source, StreamMode mode) {
    boost::optional<ProviderStub> stub = MainStub();
    if (!stub) return false;
    auto client = std::make_shared<StreamClient>();
    client->sim = this;
    client->source = source;
    client->mode = mode;
    // Set before the call starts, because the call gets a raw pointer and its first callback may
    // come before Subscribe returns.
    client->self = client;
    mon::MonitoringSubscribeRequestMsg request;
    request.set_source_id(source);
    client->handle = stub->Subscribe(rpc::ClientContext(), request, client.get());
    std::lock_guard<std::mutex> lock(mutex_);
    streamClients_[source] = client;
    return true;
}

// Forgets the client at once, so SubscribeStatus gives -2 from here on. The object itself lives on
// through `self` until the cancelled call reports its status.
void AlarmLibSim::Unsubscribe(const std::string& source) {
    std::shared_ptr<StreamClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streamClients_.find(source);
        if (it == streamClients_.end()) return;
        client = it->second;
        streamClients_.erase(it);
    }
    // Cancelled outside the lock, since the end of the call is recorded under mutex_.
    if (client->handle) client->handle->Cancel();
}

void AlarmLibSim::SetStreamMode(const std::string& source, StreamMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streamClients_.find(source);
    if (it == streamClients_.end()) return;
    // Nested locks, always mutex_ first and the client's second. Requests held so far stay held
    // when the mode changes; ReleaseHeld is what answers them.
    std::lock_guard<std::mutex> clientLock(it->second->mu);
    it->second->mode = mode;
}

// Answers what a kHold stream has collected and returns how many requests that was, 0 for an
// unknown source. The mode is left alone, so later requests are held again.
size_t AlarmLibSim::ReleaseHeld(const std::string& source, SyncAnswer answer) {
    std::shared_ptr<StreamClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = streamClients_.find(source);
        if (it == streamClients_.end()) return 0;
        client = it->second;
    }
    std::vector<mon::MonitoringSubClientRequestMsg> held;
    {
        std::lock_guard<std::mutex> lock(client->mu);
        // Swapping empties the list in one step, so a request arriving now waits for the next
        // release and none is answered twice.
        held.swap(client->held);
    }
    // Newest first: requests held as 1, 2, 3 are answered 3, 2, 1, so the provider has to match
    // the answers by correlation id and not by order.
    for (auto it = held.rbegin(); it != held.rend(); ++it) client->Answer(*it, answer);
    return held.size();
}

// -2 means no such subscription, -1 a stream that has not ended, and other values are the final
// status code. An ended stream stays in the map, so its code can still be read.
int AlarmLibSim::SubscribeStatus(const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streamClients_.find(source);
    return it == streamClients_.end() ? -2 : it->second->status.load();
}

// ---- The status source.

struct AlarmLibSim::StatusSource : public rpc::CallObserver<mon::MonitoringStatusProviderMsg> {
    AlarmLibSim* sim = nullptr;
    rpc::CallHandlePtr<mon::MonitoringStatusSourceMsg> handle;
    std::atomic<int> status{-1};
    // Keeps the object alive while the call holds a raw pointer to it; CallStatus clears it.
    std::shared_ptr<StatusSource> self;

    void Next(const mon::MonitoringStatusProviderMsg& message) override {
        std::string line = "status kind=" + std::to_string(message.kind());
        if (message.has_collection_enabled())
            line += std::string(" enabled=") + (message.collection_enabled() ? "1" : "0");
        for (const auto& cfg : message.data_collection_configs())
            line += " " + cfg.feature_stack_name() + "=" + std::to_string(cfg.poll_interval());
        sim->Record(line);
        // Kind 1 without the enabled flag is taken as a request for a full sync and answered on
        // the same stream. Messages with the flag are only recorded.
        if (message.kind() == 1 && !message.has_collection_enabled()) {
            bool success;
            uint32_t verticals;
            {
                // Copies the settings and releases the lock before writing, so nothing is sent
                // with mutex_ held.
                std::lock_guard<std::mutex> lock(sim->mutex_);
                success = sim->fullSyncSuccess_;
                verticals = sim->fullSyncVerticals_;
            }
            mon::MonitoringStatusSourceMsg reply;
            reply.set_type(2);
            reply.mutable_full_sync_response()->set_success(success);
            // Names the reports by index: a setting of 2 gives "full-0" and "full-1", and 0 sends
            // a response without reports.
            for (uint32_t i = 0; i < verticals; ++i)
                reply.mutable_full_sync_response()->add_vertical_reports()->set_vertical("full-" +
                                                                                         std::to_string(i));
            handle->writer()->Next(reply);
        }
    }
    void CallStatus(const rpc::Status& s) override {
        status = s.code();
        sim->Record("status ended code=" + std::to_string(s.code()));
        std::shared_ptr<StatusSource> keep = std::move(self);
    }
};

bool AlarmLibSim::RegisterStatusSource() {
    boost::optional<ProviderStub> stub = MainStub();
    if (!stub) return false;
    auto source = std::make_shared<StatusSource>();
    source->sim = this;
    // The source owns itself before the call starts, so its callbacks find it alive even if
    // EndStatusSource drops the other reference.
    source->self = source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        statusSource_ = source;
    }
    source->handle = stub->RegisterStatusSource(rpc::ClientContext(), source.get());
    return true;
}

// Moving the pointer out makes the Send methods do nothing and StatusSourceStatus return -2 from
// now on. The cancel runs after the lock is released because the call's end is recorded under it.
void AlarmLibSim::EndStatusSource() {
    std::shared_ptr<StatusSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = std::move(statusSource_);
    }
    if (source && source->handle) source->handle->Cancel();
}

// Sends nothing itself; the values are used when the provider next asks for a full sync.
void AlarmLibSim::SetStatusFullSync(bool success, uint32_t verticalReports) {
    std::lock_guard<std::mutex> lock(mutex_);
    fullSyncSuccess_ = success;
    fullSyncVerticals_ = verticalReports;
}

// Sends one message per report rather than one message with them all: a count of 3 writes three
// messages, "report-0" to "report-2". Without a registered source it does nothing.
void AlarmLibSim::SendStatusReports(uint32_t count) {
    std::shared_ptr<StatusSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = statusSource_;
    }
    if (!source) return;
    for (uint32_t i = 0; i < count; ++i) {
        mon::MonitoringStatusSourceMsg message;
        message.set_type(3);
        message.mutable_status_report()->add_vertical_reports()->set_vertical("report-" + std::to_string(i));
        source->handle->writer()->Next(message);
    }
}

// The same message type as a status report, but marked kind 1 and without vertical reports.
void AlarmLibSim::SendStatusHeartbeat() {
    std::shared_ptr<StatusSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = statusSource_;
    }
    if (!source) return;
    mon::MonitoringStatusSourceMsg message;
    message.set_type(3);
    message.mutable_status_report()->set_kind(1);
    source->handle->writer()->Next(message);
}

// Only sends the question. Whatever the provider replies arrives in StatusSource::Next and is
// recorded there.
void AlarmLibSim::AskConfiguration() {
    std::shared_ptr<StatusSource> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        source = statusSource_;
    }
    if (!source) return;
    mon::MonitoringStatusSourceMsg message;
    message.set_type(1);
    source->handle->writer()->Next(message);
}

// Same convention as SubscribeStatus: -2 without a source, -1 while the call is open, otherwise
// its final code.
int AlarmLibSim::StatusSourceStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statusSource_ ? statusSource_->status.load() : -2;
}

// ---- Event reports and the small calls.

namespace {

// Lets SendEvents start many calls and collect their results afterwards. Next stores the answer,
// but only CallStatus marks the call as done.
class WaitObserver : public rpc::CallObserver<mon::MonitoringProcessEventReportResponseMsg> {
  public:
    void Next(const mon::MonitoringProcessEventReportResponseMsg& response) override {
        std::lock_guard<std::mutex> lock(mu);
        accepted = response.accepted();
    }
    void CallStatus(const rpc::Status&) override {
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_all();
    }
    // True only if the call ended within 30 s and its response said accepted. A call that ends
    // without a response leaves `accepted` false and counts as refused.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
        return done && accepted;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool accepted = false;
};

}  // namespace

// Splits `count` events into calls of at most `perCall`: 250 events at 100 per call make three
// calls of 100, 100 and 50. All calls are started before the first wait, so the provider may work
// on several at once. The result counts accepted calls, not events.
size_t AlarmLibSim::SendEvents(const std::string& source, uint32_t count, uint32_t perCall,
                               uint32_t featureId, uint32_t eventTypeId) {
    boost::optional<ProviderStub> stub = MainStub();
    // With zero events per call `sent` would never advance and the loop below would not end.
    if (!stub || perCall == 0) return 0;
    std::vector<std::unique_ptr<WaitObserver>> observers;
    for (uint32_t sent = 0; sent < count;) {
        mon::MonitoringProcessEventReportRequestMsg request;
        mon::MonitoringEventFeatureReportMsg* feature = request.add_feature_reports();
        feature->set_feature_id(featureId);
        feature->set_source_id(source);
        mon::MonitoringEventTypeStatusMsg* type = feature->add_event_type_statuses();
        type->set_event_type_id(eventTypeId);
        for (uint32_t i = 0; i < perCall && sent < count; ++i, ++sent) {
            mon::MonitoringEventInstanceStatusMsg* instance = type->add_instance_statuses();
            // The id's left half is shared by the feature, 0x1005 for feature 5, and the right
            // half counts from 1 across all calls. Events of one SendEvents therefore have
            // distinct entities, while a second SendEvents for the same feature reuses the ids.
            instance->mutable_entity_id()->set_left(0x1000 + featureId);
            instance->mutable_entity_id()->set_right(sent + 1);
            instance->set_status(true);
            instance->set_context("event " + std::to_string(sent));
        }
        // Each observer is allocated separately, so the pointer given to the call stays valid when
        // the vector grows.
        observers.push_back(std::make_unique<WaitObserver>());
        stub->ProcessEventReport(rpc::ClientContext(), request, observers.back().get());
    }
    size_t accepted = 0;
    for (auto& o : observers) accepted += o->Wait() ? 1 : 0;
    Record("events " + source + " calls=" + std::to_string(observers.size()) +
           " accepted=" + std::to_string(accepted));
    return accepted;
}

// Blocks until the call ends, for up to 10 s, and returns the answer as one line of text. The
// string is empty without a stub, on a timeout, or if the call ended without a response.
std::string AlarmLibSim::GetSmartNicInfo(const std::string& address) {
    boost::optional<ProviderStub> stub = MainStub();
    if (!stub) return std::string();
    struct Observer : rpc::CallObserver<mon::MonitoringHostDataResponseMsg> {
        void Next(const mon::MonitoringHostDataResponseMsg& r) override {
            std::lock_guard<std::mutex> lock(mu);
            text = "snic=" + UuidText(r.smartnic_uuid()) + " node=" + UuidText(r.node_uuid()) +
                   " alias=" + r.smartnic_alias();
        }
        void CallStatus(const rpc::Status&) override {
            std::lock_guard<std::mutex> lock(mu);
            done = true;
            cv.notify_all();
        }
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::string text;
    } observer;
    mon::MonitoringHostDataRequestMsg request;
    // An empty address leaves the field unset, so the provider can tell "not given" from a value.
    if (!address.empty()) request.set_smartnic_ip(address);
    stub->GetSmartNicInfo(rpc::ClientContext(), request, &observer);
    std::unique_lock<std::mutex> lock(observer.mu);
    observer.cv.wait_for(lock, std::chrono::seconds(10), [&] { return observer.done; });
    if (!observer.done) return std::string();
    return observer.text;
}

// Sent without waiting: returning does not mean that the provider has handled it, and a failure is
// not reported.
void AlarmLibSim::SourceSync(const std::string& source) {
    boost::optional<ProviderStub> stub = MainStub();
    if (!stub) return;
    mon::MonitoringSourceSyncMsg request;
    request.set_source_id(source);
    stub->SourceSync(rpc::ClientContext(), request, new IgnoreObserver<tarvex::zem::VoidMsg>());
}

// Like SourceSync, sent without waiting for the outcome. An empty list of event types sends the
// request with no type ids.
void AlarmLibSim::LeadershipChanged(const std::string& source, uint32_t featureId, bool leader,
                                    const std::vector<uint32_t>& eventTypes) {
    boost::optional<ProviderStub> stub = MainStub();
    if (!stub) return;
    mon::LeadershipChangedRequestMsg request;
    request.set_source_id(source);
    request.set_feature_id(featureId);
    request.set_is_leader(leader);
    for (uint32_t type : eventTypes) request.add_event_type_ids(type);
    stub->LeadershipChanged(rpc::ClientContext(), request, new IgnoreObserver<tarvex::zem::VoidMsg>());
}

// ---- Common.

AlarmLibSim::AlarmLibSim(std::string providerEndpoint) : endpoint_(std::move(providerEndpoint)) {
    // The provider endpoint is only stored here. The first MainStub call connects to it, so the
    // simulator may be created before the provider listens.
    main_.RunAsync(2);
}

// Stub clients go first, since their services record into this object. The main provider is then
// stopped before the stream clients and the status source are released, because its calls hold raw
// pointers to them.
AlarmLibSim::~AlarmLibSim() {
    std::map<std::string, std::shared_ptr<StubClient>> stubs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out so that the clients are destroyed without mutex_, which their last callbacks
        // may need for Record.
        stubs.swap(stubClients_);
    }
    stubs.clear();
    main_.rpc().Shutdown();
    main_.StopAndWait(true);
    std::lock_guard<std::mutex> lock(mutex_);
    streamClients_.clear();
    statusSource_.reset();
}

// Makes the shared stub on first use and returns the stored one afterwards. A failure is not
// remembered, so the next call tries again; wait-provider relies on this. Creation may block for
// up to 10 s and runs without mutex_, so the caller must not hold it either.
boost::optional<AlarmLibSim::ProviderStub> AlarmLibSim::MainStub() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mainStub_) return mainStub_;
    }
    boost::optional<ProviderStub> stub = MakeStub<ProviderStub>(main_, endpoint_);
    std::lock_guard<std::mutex> lock(mutex_);
    // Two threads may both have found no stub and made one. The first to store it wins, and both
    // return the stored one.
    if (stub && !mainStub_) mainStub_ = stub;
    return mainStub_;
}

// Appends under mutex_ and wakes the waiters in WaitFor. Callers must not hold mutex_, which is
// not recursive.
void AlarmLibSim::Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(line);
    cv_.notify_all();
}

std::vector<std::string> AlarmLibSim::Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

// Matches plain text from the start of the line, so "stub a" also counts the lines of a source
// named "ab". An empty prefix counts every record.
size_t AlarmLibSim::CountRecords(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : records_) n += r.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

// Lines recorded before the call count as well, so it returns at once if enough are there already.
// To wait for something new, ask for the earlier count plus one.
bool AlarmLibSim::WaitFor(const std::string& prefix, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        // Counts in place instead of calling CountRecords, which would lock mutex_ a second time
        // on this thread.
        for (const auto& r : records_) n += r.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n >= count;
    });
}

std::string AlarmLibSim::Help() {
    return "stub SOURCE | unstub SOURCE | answer SOURCE true|false|none|withhold [MESSAGE]\n"
           "subscribe SOURCE [now|hold|never] | unsubscribe SOURCE | release SOURCE\n"
           "status-source | end-status-source | status-full-sync true|false N | status N | heartbeat\n"
           "events SOURCE COUNT [PER_CALL] | hostdata [ADDRESS] | source-sync SOURCE | records | help\n"
           "wait-provider (up to 30 s) | wait-file PATH (up to 60 s) | sleep MS\n";
}

// Runs one command and returns its output as text. At most four words are read and the rest of the
// line is ignored, so an answer's message is a single word. A blank line gives an empty string.
std::string AlarmLibSim::Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, a, b, c;
    in >> cmd >> a >> b >> c;
    if (cmd.empty()) return std::string();
    auto ok = [](bool done) { return std::string(done ? "ok\n" : "error: failed\n"); };
    auto mode = [](const std::string& m) {
        return m == "hold" ? StreamMode::kHold : m == "never" ? StreamMode::kNever : StreamMode::kAtOnce;
    };
    // An unknown or missing word falls back to kTrue, just as an unknown stream mode falls back to
    // kAtOnce.
    auto answer = [](const std::string& m) {
        return m == "false"      ? SyncAnswer::kFalse
               : m == "none"     ? SyncAnswer::kNoResult
               : m == "withhold" ? SyncAnswer::kWithhold
                                 : SyncAnswer::kTrue;
    };
    try {
        if (cmd == "help") return Help();
        if (cmd == "stub" && !a.empty()) return ok(AddStubClient(a));
        // The comma runs the void method first and then returns "ok", which is also the reply when
        // the source is unknown.
        if (cmd == "unstub" && !a.empty()) return RemoveStubClient(a), ok(true);
        if (cmd == "answer" && !a.empty()) return SetSyncAnswer(a, answer(b), c), ok(true);
        if (cmd == "subscribe" && !a.empty()) return ok(Subscribe(a, mode(b)));
        if (cmd == "unsubscribe" && !a.empty()) return Unsubscribe(a), ok(true);
        if (cmd == "release" && !a.empty()) return std::to_string(ReleaseHeld(a)) + "\n";
        if (cmd == "status-source") return ok(RegisterStatusSource());
        if (cmd == "end-status-source") return EndStatusSource(), ok(true);
        // Anything but "false" counts as success, and a missing number means one report.
        if (cmd == "status-full-sync")
            return SetStatusFullSync(a != "false", std::stoul(b.empty() ? "1" : b)), ok(true);
        if (cmd == "status") return SendStatusReports(std::stoul(a.empty() ? "1" : a)), ok(true);
        if (cmd == "heartbeat") return SendStatusHeartbeat(), ok(true);
        // The defaults are one event and 100 per call. The reply is the number of accepted calls,
        // so "events demo 250" can print at most 3.
        if (cmd == "events" && !a.empty())
            return std::to_string(
                       SendEvents(a, std::stoul(b.empty() ? "1" : b), std::stoul(c.empty() ? "100" : c))) +
                   "\n";
        if (cmd == "hostdata") return GetSmartNicInfo(a) + "\n";
        if (cmd == "source-sync" && !a.empty()) return SourceSync(a), ok(true);
        if (cmd == "wait-provider") {
            // The provider's server may not listen yet: try for up to 30 s.
            for (int i = 0; i < 300; ++i) {
                if (MainStub()) return ok(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return ok(false);
        }
        if (cmd == "wait-file" && !a.empty()) {
            // Waits (up to 60 s) until a file exists: a test's go-ahead.
            for (int i = 0; i < 600; ++i) {
                // Checks only that the path exists, not that it can be read or has any content.
                if (access(a.c_str(), F_OK) == 0) return ok(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return ok(false);
        }
        if (cmd == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(a.empty() ? "0" : a)));
            return ok(true);
        }
        if (cmd == "records") {
            std::string out;
            for (const auto& r : Records()) out += r + "\n";
            return out;
        }
    } catch (const std::exception& e) {
        // Mostly a number that std::stoul could not parse or that was out of range; the session
        // goes on with an error line instead of ending.
        return std::string("error: ") + e.what() + "\n";
    }
    // A known command whose required word is missing also ends up here, because its test above
    // includes the check for that word.
    return "error: unknown command (try help)\n";
}

}  // namespace zem::hostsim::alarmlib
