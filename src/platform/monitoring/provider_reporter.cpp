/*
 * Queues alarm instances and sends them in batches to the alarms provider from a thread of its
 * own. Report appends to the queue; the thread takes a batch, makes a stub if it has none, sends
 * and waits for the outcome. A failed batch returns to the front and is sent again after a growing
 * pause, so an instance can reach the provider more than once. When the queue is full, the oldest
 * instances are dropped. SetEndpoint starts, replaces or stops the thread. One mutex guards the
 * queue and counters and is released during a call.
 */
#include "platform/monitoring/provider_reporter.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/platform_log.h"
#include "proto/monitoring.zem.pb.h"
#include "rpc/call_observer.h"
#include "rpc/client_context.h"
#include "rpc/stub_factory.h"

namespace zem::monitoring {

namespace mon = tarvex::zem::monitoring;

namespace {

constexpr const char* kComp = "monitoring";
using Stub = mon::MonitoringProviderService::Stub;
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(30);
// Applies separately to making a stub and to waiting for a report's outcome.
constexpr auto kCallLimit = std::chrono::seconds(30);

// Reads eight bytes, the first being the most significant: 0x00 to 0x07 in order give
// 0x0001020304050607.
uint64_t Half(const EntityUuid& e, size_t from) {
    uint64_t v = 0;
    for (size_t i = from; i < from + 8; ++i) v = (v << 8) | e[i];
    return v;
}

// One call's outcome, waited for by the reporter's thread. The observer deletes itself when
// the call ends, so a call that outlives the wait finds it still there.
struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    bool accepted = false;

    // True when the call ended in time and the provider took the batch.
    bool Wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, kCallLimit, [&] { return done; });
        // If done is false the wait ran out; an ended call still fails when its status is bad or
        // no accepting response came.
        return done && ok && accepted;
    }
};

// Shares the Outcome with the waiting thread, so whichever of the two lets go last frees it. Has
// to be created with new, because CallStatus deletes it.
class OutcomeObserver : public zem::rpc::CallObserver<mon::MonitoringProcessEventReportResponseMsg> {
  public:
    explicit OutcomeObserver(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}
    void Next(const mon::MonitoringProcessEventReportResponseMsg& response) override {
        std::lock_guard<std::mutex> lock(outcome_->mu);
        outcome_->accepted = response.accepted();
    }
    void CallStatus(const zem::rpc::Status& status) override {
        {
            std::lock_guard<std::mutex> lock(outcome_->mu);
            outcome_->ok = status.ok();
            outcome_->done = true;
            outcome_->cv.notify_all();
        }
        // Comes after the lock's scope has ended, since this may release the last reference to the
        // Outcome and its mutex.
        delete this;
    }

  private:
    std::shared_ptr<Outcome> outcome_;
};

// The request of a batch: one feature report per (feature, source), one event-type status per
// event id within it, the instances in the order they were sampled.
mon::MonitoringProcessEventReportRequestMsg Request(const std::vector<ReportedInstance>& batch) {
    mon::MonitoringProcessEventReportRequestMsg request;
    // A new key starts with a null pointer, which marks the first instance of a group. The
    // pointers stay valid while messages are added, because protobuf stores repeated messages as
    // separate objects. Events 15, 17 and 15 from one source give one feature report with two type
    // statuses, the first holding two instances.
    std::map<std::pair<uint32_t, std::string>, mon::MonitoringEventFeatureReportMsg*> features;
    std::map<std::tuple<uint32_t, std::string, uint16_t>, mon::MonitoringEventTypeStatusMsg*> types;
    for (const ReportedInstance& i : batch) {
        auto& feature = features[{i.featureId, i.source}];
        if (feature == nullptr) {
            feature = request.add_feature_reports();
            feature->set_feature_id(i.featureId);
            feature->set_source_id(i.source);
        }
        auto& type = types[{i.featureId, i.source, i.eventId}];
        if (type == nullptr) {
            type = feature->add_event_type_statuses();
            type->set_event_type_id(i.eventId);
        }
        mon::MonitoringEventInstanceStatusMsg* status = type->add_instance_statuses();
        status->mutable_entity_id()->set_left(Half(i.entity, 0));
        status->mutable_entity_id()->set_right(Half(i.entity, 8));
        status->set_status(i.active);
        status->set_context(i.context);
    }
    return request;
}

}  // namespace

// mu guards the members from endpoint to thread. Run uses the ones after them without the lock,
// and SetEndpoint touches those after joining the thread.
struct ProviderReporter::State {
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable idle;
    std::string endpoint;
    std::deque<ReportedInstance> waiting;
    size_t inFlight = 0;
    bool stop = false;
    uint64_t accepted = 0;
    uint64_t dropped = 0;
    std::thread thread;

    // The thread's own: the provider (kept once made), the stub, the pause before the next try.
    std::unique_ptr<AsioZemProvider> provider;
    boost::optional<Stub> stub;
    std::chrono::milliseconds pause{0};
    bool failing = false;

    void Run();
    boost::optional<Stub> MakeStub(const std::string& endpoint);
    void Failed(const std::string& endpoint, const char* what);
};

// Turns the asynchronous creation into a blocking one. The callback shares ownership of both
// pairs, so it may still fire after the time limit. The flag tells an answer without a stub from
// no answer yet.
boost::optional<Stub> ProviderReporter::State::MakeStub(const std::string& to) {
    auto result = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto answer = std::make_shared<std::pair<bool, boost::optional<Stub>>>();
    zem::rpc::StubFactory::ForProvider(*provider).create<Stub>(
        "monitoring", to, [result, answer](const boost::optional<Stub>& made, zem::rpc::StubCreationStatus) {
            std::lock_guard<std::mutex> lock(result->first);
            answer->first = true;
            answer->second = made;
            result->second.notify_all();
        });
    std::unique_lock<std::mutex> lock(result->first);
    if (!result->second.wait_for(lock, kCallLimit, [&] { return answer->first; })) return boost::none;
    return answer->second;
}

// Runs on the reporter's thread with mu released, so it may touch just the thread's own fields.
// Successive failures give pauses of 1, 2, 4, 8, 16 and then 30 seconds, as 32 is capped. Dropping
// the stub makes the next try create a new one.
void ProviderReporter::State::Failed(const std::string& to, const char* what) {
    if (!failing) {
        zem::platform::Log(3, kComp, "alarms provider %s: %s; instances wait and are sent again", to.c_str(),
                           what);
    }
    failing = true;
    stub = boost::none;
    pause = pause.count() == 0 ? std::chrono::milliseconds(kFirstPause)
                               : std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
}

void ProviderReporter::State::Run() {
    pthread_setname_np(pthread_self(), "MonitoringRpt");
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        wake.wait(lock, [&] { return stop || !waiting.empty(); });
        if (stop) return;
        if (pause.count() > 0 && failing) {
            // A pause after a failure; a stop ends it at once.
            if (wake.wait_for(lock, pause, [&] { return stop; })) return;
        }
        const std::string to = endpoint;
        const size_t n = std::min(waiting.size(), kMaxBatch);
        std::vector<ReportedInstance> batch(waiting.begin(), waiting.begin() + static_cast<long>(n));
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(n));
        // Set before mu is released, so WaitIdle does not mistake the emptied queue for finished
        // work.
        inFlight = n;
        // Report has to get through while a call runs, because the event library calls it with its
        // own mutex held.
        lock.unlock();
        if (!stub) stub = MakeStub(to);
        bool sent = false;
        if (!stub) {
            Failed(to, "cannot be reached");
        } else {
            auto outcome = std::make_shared<Outcome>();
            stub->ProcessEventReport(zem::rpc::ClientContext(), Request(batch), new OutcomeObserver(outcome));
            sent = outcome->Wait();
            if (!sent) Failed(to, "refused or did not answer an event report");
        }
        lock.lock();
        inFlight = 0;
        // If sending A and B fails while C and D are queued, the queue becomes A, B, C, D, and any
        // excess over kMaxWaiting is removed from A onwards.
        if (sent) {
            accepted += n;
            if (failing)
                zem::platform::Log(5, kComp, "alarms provider %s: reports go through again", to.c_str());
            failing = false;
            pause = std::chrono::milliseconds(0);
        } else {
            // Back to the front, in their order; the oldest go when there is no room.
            waiting.insert(waiting.begin(), batch.begin(), batch.end());
            while (waiting.size() > kMaxWaiting) {
                waiting.pop_front();
                ++dropped;
            }
        }
        idle.notify_all();
    }
}

ProviderReporter& ProviderReporter::Get() {
    // Never destroyed: sources may report until the process ends.
    static ProviderReporter* reporter = [] {
        auto* r = new ProviderReporter;
        r->state_ = new State;
        return r;
    }();
    return *reporter;
}

// Setting the current endpoint again changes nothing. Otherwise the old thread first finishes a
// call in progress and puts back a failed batch, so this can block for as long as that takes.
// Waiting instances pass on to a new endpoint, while an empty endpoint discards them and counts
// them as dropped.
void ProviderReporter::SetEndpoint(const std::string& endpoint) {
    State& s = *state_;
    std::thread old;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.endpoint == endpoint) return;
        s.stop = true;
        // Moved out so that join can run without mu, which Run needs in order to leave its loop.
        old = std::move(s.thread);
    }
    s.wake.notify_all();
    if (old.joinable()) old.join();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stop = false;
    s.stub = boost::none;
    s.pause = std::chrono::milliseconds(0);
    s.failing = false;
    s.endpoint = endpoint;
    if (endpoint.empty()) {
        s.dropped += s.waiting.size();
        s.waiting.clear();
        s.idle.notify_all();
    } else {
        if (!s.provider) {
            s.provider = std::make_unique<AsioZemProvider>();
            s.provider->RunAsync(1);
        }
        s.thread = std::thread([&s] { s.Run(); });
        zem::platform::Log(6, kComp, "alarm instances are reported to the alarms provider at %s",
                           endpoint.c_str());
    }
}

std::string ProviderReporter::Endpoint() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->endpoint;
}

// Without an endpoint the instance is discarded and not counted as dropped.
void ProviderReporter::Report(ReportedInstance instance) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.endpoint.empty()) return;
    s.waiting.push_back(std::move(instance));
    if (s.waiting.size() > kMaxWaiting) {
        s.waiting.pop_front();
        // Logs when the count before this drop is a multiple of 1000, as for the 1st and the
        // 1001st, which limits the messages while the queue stays full.
        if (s.dropped++ % 1000 == 0) {
            zem::platform::Log(3, kComp,
                               "alarms provider %s: more than %zu instances wait; the oldest are dropped",
                               s.endpoint.c_str(), kMaxWaiting);
        }
    }
    s.wake.notify_all();
}

// Returns true at once when no endpoint is set, since nothing is queued then.
bool ProviderReporter::WaitIdle(std::chrono::milliseconds limit) {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mu);
    return s.idle.wait_for(lock, limit, [&] { return s.waiting.empty() && s.inFlight == 0; });
}

uint64_t ProviderReporter::Accepted() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->accepted;
}

// Counts instances pushed out of a full queue and those still waiting when the endpoint was
// cleared.
uint64_t ProviderReporter::Dropped() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->dropped;
}

}  // namespace zem::monitoring
