/*
 * Keeps a process-wide registry of alarm sources and delivers their config and poll callbacks from
 * one worker thread. The class wrapper, the C-style functions and the control side share the
 * single Library, whose mutex guards the sources, event settings, alarm instances and task queue.
 * Starting a source, changing a setting and polling go through queued tasks; the worker copies the
 * source's callbacks and runs one with the mutex released. Samples and withdrawals skip the queue:
 * they update the instance table and go straight to ProviderReporter. Set the config callback
 * before Start, since a config task that finds none is dropped.
 */
#include "platform/monitoring/event_source.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/monitoring/event_source_control.h"
#include "platform/monitoring/provider_reporter.h"
#include "platform/runtime/platform_log.h"

namespace zem::monitoring {

void StartControlSocket();  // control_socket.cpp

namespace {

constexpr const char* kComp = "monitoring";

// An entry left at its defaults is an enabled event type with threshold 0.
struct EventCfg {
    bool disabled = false;
    uint32_t threshold = 0;
};

// The event types the platform defines per feature: endpoint protection (13) and IDS (33,
// with its poll source's types). The IDS engine's memory alarms (15, 17, 19) come with the
// platform's thresholds in percent, its process-down alarm (13) with 1.
std::map<uint32_t, std::map<uint16_t, EventCfg>> BuiltInEvents() {
    std::map<uint32_t, std::map<uint16_t, EventCfg>> events;
    events[13][3] = {};
    for (uint16_t id : {55, 63, 77}) events[33][id] = {};
    events[33][13].threshold = 1;
    events[33][15].threshold = 75;
    events[33][17].threshold = 85;
    events[33][19].threshold = 95;
    return events;
}

struct Source {
    SourceIdentity identity;
    EventSourceAPI::ConfigCallback config;
    EventSourceAPI::PollCallback poll;
    bool started = false;
};

// (source handle, event id, entity text)
using InstanceKey = std::tuple<EventSourceHandle, uint16_t, std::string>;

// Public methods that touch the state take mu_ themselves; those ending in Locked expect the
// caller to hold it. mu_ is not recursive, so a locking method must not call another one.
// ProviderReporter's mutex is taken while mu_ is held, so code under that mutex must not call back
// into Library.
class Library {
  public:
    static Library& Get() {
        static Library library;
        return library;
    }

    // Returns 0 on failure; real handles count up from 1 and are not reused. The endpoint setup
    // runs before mu_ is taken, because changing an endpoint may have to wait for a thread.
    EventSourceHandle Create(const SourceIdentity& identity) {
        StartControlSocket();
        static std::once_flag fromEnvironment;
        std::call_once(fromEnvironment, [] {
            const char* endpoint = getenv(kMonitoringProviderEnv);
            if (endpoint != nullptr && *endpoint != '\0' && ProviderReporter::Get().Endpoint().empty()) {
                ProviderReporter::Get().SetEndpoint(endpoint);
            }
        });
        std::lock_guard<std::mutex> guard(mu_);
        // The scripted failure is used up by the next create, even one that fails for its empty
        // name.
        if (failNextCreate_ || identity.name.empty()) {
            failNextCreate_ = false;
            zem::platform::Log(2, kComp, "cannot create event source \"%s\"", identity.name.c_str());
            return 0;
        }
        const EventSourceHandle handle = nextHandle_++;
        sources_[handle].identity = identity;
        return handle;
    }

    // Replaces the callback without queueing a delivery. A task already running keeps the copy it
    // took, and an empty std::function is refused like an unknown handle.
    int SetConfig(EventSourceHandle handle, EventSourceAPI::ConfigCallback cb) {
        std::lock_guard<std::mutex> guard(mu_);
        auto it = sources_.find(handle);
        if (it == sources_.end() || !cb) return -1;
        it->second.config = std::move(cb);
        return 0;
    }

    int SetPoll(EventSourceHandle handle, EventSourceAPI::PollCallback cb) {
        std::lock_guard<std::mutex> guard(mu_);
        auto it = sources_.find(handle);
        if (it == sources_.end() || !cb) return -1;
        it->second.poll = std::move(cb);
        return 0;
    }

    // Queues one config task with a snapshot of the feature's settings in event id order. With the
    // built-in settings, feature 33 yields seven records: 13, 15, 17, 19, 55, 63 and 77, with
    // thresholds 1, 75, 85, 95, 0, 0 and 0. A feature without settings yields none, and then no
    // callback is queued.
    int Start(EventSourceHandle handle) {
        std::lock_guard<std::mutex> guard(mu_);
        auto it = sources_.find(handle);
        if (it == sources_.end()) return -1;
        it->second.started = true;
        std::vector<EventTypeCfgSampleChg> all;
        for (const auto& [id, cfg] : events_[it->second.identity.featureId]) {
            all.push_back({id, cfg.disabled, cfg.threshold});
        }
        QueueConfigLocked(handle, std::move(all));
        return 0;
    }

    // Keeps the latest state per handle, event id and entity, so a repeated sample overwrites the
    // earlier one and a clear leaves the instance stored as inactive. A non-null entity must point
    // at 16 readable bytes.
    int Sample(EventSourceHandle handle, uint16_t eventId, const uint8_t* entity, bool active,
               const char* context) {
        if (entity == nullptr) return -1;
        EntityUuid uuid;
        std::copy(entity, entity + uuid.size(), uuid.begin());
        std::lock_guard<std::mutex> guard(mu_);
        auto it = sources_.find(handle);
        if (it == sources_.end()) return -1;
        ++samples_;
        instances_[{handle, eventId, EntityToString(uuid)}] = {active, context == nullptr ? "" : context};
        // Reported under mu_, so the reporter's queue receives the samples in the order in which
        // they changed instances_.
        ProviderReporter::Get().Report({it->second.identity.featureId, it->second.identity.name, eventId,
                                        uuid, active, context == nullptr ? "" : context});
        return 0;
    }

    // Null entities are accepted when count is 0. Each entity gets a deletion record and a cleared
    // report even if no instance of it was stored, and samples_ does not change.
    int Delete(EventSourceHandle handle, uint16_t eventId, const EntityUuid* entities, uint32_t count) {
        if (entities == nullptr && count > 0) return -1;
        std::lock_guard<std::mutex> guard(mu_);
        auto it = sources_.find(handle);
        if (it == sources_.end()) return -1;
        for (uint32_t i = 0; i < count; ++i) {
            const std::string entity = EntityToString(entities[i]);
            instances_.erase({handle, eventId, entity});
            // The record carries the size of the whole call: withdrawing 3 entities adds three
            // records, each with batch 3.
            deleted_.push_back({it->second.identity.name, eventId, entity, count});
            // Withdrawn: cleared at the provider.
            ProviderReporter::Get().Report(
                {it->second.identity.featureId, it->second.identity.name, eventId, entities[i], false, ""});
        }
        return 0;
    }

    // Once the source is erased, its queued tasks find nothing in Run and do no work, so what is
    // left to wait for is a callback already running. On the worker thread the wait is skipped,
    // because a callback that destroys its own source would otherwise wait for itself.
    void Destroy(EventSourceHandle handle) {
        std::unique_lock<std::mutex> lock(mu_);
        if (sources_.erase(handle) == 0) return;
        for (auto it = instances_.begin(); it != instances_.end();) {
            it = std::get<0>(it->first) == handle ? instances_.erase(it) : std::next(it);
        }
        // A callback of this source may be running: its owner must not go away under it.
        if (std::this_thread::get_id() != thread_.get_id()) {
            // Lets a callback held in Run go ahead, now that this call is about to wait for it.
            destroying_ = handle;
            destroyed_.notify_all();
            idle_.wait(lock, [&] { return runningHandle_ != handle; });
            // A Destroy on another thread may have stored its own handle here meanwhile, and that
            // one must stay.
            if (destroying_ == handle) destroying_ = 0;
        }
    }

    // Setting and queueing happen under one lock, so a source being started at the same time gets
    // the value either in its Start snapshot or as a later change. Sources not yet started are
    // left out here.
    void Configure(uint32_t feature, uint16_t eventId, bool disabled, uint32_t threshold) {
        std::lock_guard<std::mutex> guard(mu_);
        events_[feature][eventId] = {disabled, threshold};
        for (const auto& [handle, source] : sources_) {
            if (source.started && source.identity.featureId == feature) {
                QueueConfigLocked(handle, {{eventId, disabled, threshold}});
            }
        }
    }

    // True means that at least one task was queued, not that a callback has run. Names need not be
    // unique: each source with this name and a poll callback gets its own task, started or not.
    bool Poll(const std::string& name) {
        std::lock_guard<std::mutex> guard(mu_);
        bool any = false;
        for (const auto& [handle, source] : sources_) {
            if (source.identity.name == name && source.poll) {
                QueueLocked({handle, true, {}});
                any = true;
            }
        }
        return any;
    }

    std::vector<SourceInfo> Sources() {
        std::lock_guard<std::mutex> guard(mu_);
        std::vector<SourceInfo> out;
        for (const auto& [handle, s] : sources_) {
            out.push_back({handle, s.identity.name, s.identity.featureId, s.started});
        }
        return out;
    }

    std::vector<AlarmInstance> Instances(bool activeOnly) {
        std::lock_guard<std::mutex> guard(mu_);
        std::vector<AlarmInstance> out;
        for (const auto& [key, state] : instances_) {
            if (activeOnly && !state.first) continue;
            // Destroy removes a source's instances under the same lock, so the empty name is just
            // a fallback.
            auto s = sources_.find(std::get<0>(key));
            out.push_back({s == sources_.end() ? "" : s->second.identity.name, std::get<1>(key),
                           std::get<2>(key), state.first, state.second});
        }
        return out;
    }

    std::vector<DeletedEntity> Deleted() {
        std::lock_guard<std::mutex> guard(mu_);
        return deleted_;
    }

    uint64_t Samples() {
        std::lock_guard<std::mutex> guard(mu_);
        return samples_;
    }

    void FailNextCreate() {
        std::lock_guard<std::mutex> guard(mu_);
        failNextCreate_ = true;
    }

    // Run pops a task and sets runningHandle_ without releasing mu_ in between, so the condition
    // cannot hold in that gap. Called from within a callback, this waits out the full limit, as
    // that callback still counts as running.
    bool WaitIdle(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        return idle_.wait_for(lock, limit, [&] { return queue_.empty() && runningHandle_ == 0; });
    }

    void HoldNextCallback(const std::string& name) {
        std::lock_guard<std::mutex> guard(mu_);
        holdName_ = name;
    }

    bool CallbackHeld() {
        std::lock_guard<std::mutex> guard(mu_);
        return held_;
    }

    // Leaves sources and queue alone: pending tasks still run, handles keep counting up, and
    // started sources get no config callback for the restored settings. A callback already being
    // held goes on waiting.
    void Reset() {
        std::lock_guard<std::mutex> guard(mu_);
        holdName_.clear();
        events_ = BuiltInEvents();
        instances_.clear();
        deleted_.clear();
        samples_ = 0;
        failNextCreate_ = false;
    }

  private:
    struct Task {
        EventSourceHandle handle = 0;
        bool poll = false;
        std::vector<EventTypeCfgSampleChg> changes;
    };

    Library() : events_(BuiltInEvents()) {
        thread_ = std::thread([this] { Run(); });
    }

    // Tasks still queued are discarded, since Run checks stop_ first, but a callback in progress
    // ends before join returns.
    ~Library() {
        {
            std::lock_guard<std::mutex> guard(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Dropping an empty set here means that a config callback receives at least one record.
    void QueueConfigLocked(EventSourceHandle handle, std::vector<EventTypeCfgSampleChg> changes) {
        if (changes.empty()) return;
        QueueLocked({handle, false, std::move(changes)});
    }

    void QueueLocked(Task task) {
        queue_.push_back(std::move(task));
        wake_.notify_all();
    }

    // Holds mu_ except while waiting or running a callback, and takes the tasks in the order they
    // were queued.
    void Run() {
        pthread_setname_np(pthread_self(), "MonitoringLib");
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Task task = std::move(queue_.front());
            queue_.pop_front();
            auto it = sources_.find(task.handle);
            if (it != sources_.end()) {
                // Copies: the callback runs without the lock and the source may change meanwhile.
                auto config = it->second.config;
                auto poll = it->second.poll;
                const std::string name = it->second.identity.name;
                // Set before mu_ is released, so that a Destroy arriving during the callback sees
                // that it has to wait.
                runningHandle_ = task.handle;
                if (!holdName_.empty() && holdName_ == name) {
                    // The held callback starts only once a Destroy of its source waits for it.
                    holdName_.clear();
                    held_ = true;
                    // Waiting releases mu_, so Destroy can erase the source, set destroying_ and
                    // sleep on idle_. The worker then runs its copied callback and clears
                    // runningHandle_, which lets Destroy return. If no Destroy comes, the callback
                    // starts after 10 seconds.
                    destroyed_.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return destroying_ == task.handle; });
                    held_ = false;
                }
                lock.unlock();
                if (task.poll && poll) {
                    poll();
                } else if (!task.poll && config) {
                    // The records belong to task, so a callback that needs them after it returns
                    // must copy them.
                    const int rc = config(task.changes.data(), static_cast<int>(task.changes.size()));
                    if (rc != 0) {
                        zem::platform::Log(3, kComp, "config callback of source \"%s\" answered %d",
                                           name.c_str(), rc);
                    }
                }
                lock.lock();
                runningHandle_ = 0;
            }
            // Signalled for skipped tasks too, because WaitIdle may be waiting just for the queue
            // to become empty.
            idle_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Task> queue_;
    std::map<EventSourceHandle, Source> sources_;
    std::map<uint32_t, std::map<uint16_t, EventCfg>> events_;
    std::map<InstanceKey, std::pair<bool, std::string>> instances_;
    std::vector<DeletedEntity> deleted_;
    uint64_t samples_ = 0;
    EventSourceHandle nextHandle_ = 1;
    // 0 means that no callback is running, which is unambiguous because handles start at 1.
    EventSourceHandle runningHandle_ = 0;
    std::condition_variable destroyed_;  // a Destroy waits for a running callback
    EventSourceHandle destroying_ = 0;
    std::string holdName_;  // the source whose next callback is held
    bool held_ = false;
    bool failNextCreate_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

// The 37 characters are 32 hex digits, 4 hyphens and the terminating null. Bytes 0x00 to 0x0f in
// order give "00010203-0405-0607-0809-0a0b0c0d0e0f".
std::string EntityToString(const EntityUuid& entity) {
    char text[37];
    snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             entity[0], entity[1], entity[2], entity[3], entity[4], entity[5], entity[6], entity[7],
             entity[8], entity[9], entity[10], entity[11], entity[12], entity[13], entity[14], entity[15]);
    return text;
}

EventSourceAPI::~EventSourceAPI() {
    Destroy();
}

// Releases a source from an earlier call first, so the object owns at most one. After a failure
// handle_ is 0, and the other calls then fail because no source has that handle.
bool EventSourceAPI::CreateEx(const SourceIdentity& identity) {
    Destroy();
    handle_ = Library::Get().Create(identity);
    return handle_ != 0;
}

bool EventSourceAPI::SetConfigCallback(ConfigCallback callback) {
    return Library::Get().SetConfig(handle_, std::move(callback)) == 0;
}

bool EventSourceAPI::SetPollCallback(PollCallback callback) {
    return Library::Get().SetPoll(handle_, std::move(callback)) == 0;
}

bool EventSourceAPI::Start() {
    return Library::Get().Start(handle_) == 0;
}

bool EventSourceAPI::SetEventInstanceSample(uint16_t eventId, const EntityUuid& entity, bool active,
                                            const std::string& context) {
    return Library::Get().Sample(handle_, eventId, entity.data(), active, context.c_str()) == 0;
}

// Clearing handle_ makes a second call, or the destructor after an explicit Destroy, do nothing.
void EventSourceAPI::Destroy() {
    if (handle_ == 0) return;
    Library::Get().Destroy(handle_);
    handle_ = 0;
}

void EventSourceControl::Configure(uint32_t featureId, uint16_t eventId, bool disabled, uint32_t threshold) {
    Library::Get().Configure(featureId, eventId, disabled, threshold);
}

bool EventSourceControl::Poll(const std::string& sourceName) {
    return Library::Get().Poll(sourceName);
}

std::vector<SourceInfo> EventSourceControl::Sources() {
    return Library::Get().Sources();
}

std::vector<AlarmInstance> EventSourceControl::Instances() {
    return Library::Get().Instances(false);
}

std::vector<AlarmInstance> EventSourceControl::ActiveInstances() {
    return Library::Get().Instances(true);
}

std::vector<DeletedEntity> EventSourceControl::Deleted() {
    return Library::Get().Deleted();
}

uint64_t EventSourceControl::SampleCount() {
    return Library::Get().Samples();
}

void EventSourceControl::FailNextCreate() {
    Library::Get().FailNextCreate();
}

bool EventSourceControl::WaitIdle(std::chrono::milliseconds limit) {
    return Library::Get().WaitIdle(limit);
}

void EventSourceControl::HoldNextCallback(const std::string& sourceName) {
    Library::Get().HoldNextCallback(sourceName);
}

bool EventSourceControl::CallbackHeld() {
    return Library::Get().CallbackHeld();
}

// The provider reporter keeps its endpoint, its queue and its counters.
void EventSourceControl::Reset() {
    Library::Get().Reset();
}

void EventSourceControl::SetProviderEndpoint(const std::string& endpoint) {
    ProviderReporter::Get().SetEndpoint(endpoint);
}

bool EventSourceControl::WaitReported(std::chrono::milliseconds limit) {
    return ProviderReporter::Get().WaitIdle(limit);
}

uint64_t EventSourceControl::ReportedCount() {
    return ProviderReporter::Get().Accepted();
}

// Successful answers collect in out and get the closing "." line at the end; errors return early
// without it. For example, "configure 33 15 0 80" enables event 15 of feature 33 with threshold
// 80, queues one record for each started source of that feature and answers with just the "."
// line.
std::string EventSourceControl::Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::ostringstream out;
    if (verb == "list") {
        for (const SourceInfo& s : Sources()) {
            out << s.handle << ' ' << s.name << " feature=" << s.featureId
                << " started=" << (s.started ? 1 : 0) << '\n';
        }
    } else if (verb == "instances") {
        for (const AlarmInstance& i : ActiveInstances()) {
            out << i.source << ' ' << i.eventId << ' ' << i.entity << ' ' << i.context << '\n';
        }
    } else if (verb == "configure") {
        uint32_t feature = 0, event = 0, disabled = 0, threshold = 0;
        // The event is read as 32 bits so that 65536 is refused here; the cast to uint16_t below
        // would turn it into 0.
        if (!(in >> feature >> event >> disabled >> threshold) || event > UINT16_MAX || disabled > 1) {
            return "err usage: configure <feature> <event> <disabled 0|1> <threshold>\n";
        }
        Configure(feature, static_cast<uint16_t>(event), disabled == 1, threshold);
    } else if (verb == "provider") {
        ProviderReporter& reporter = ProviderReporter::Get();
        const std::string endpoint = reporter.Endpoint();
        out << "endpoint=" << (endpoint.empty() ? "-" : endpoint) << " accepted=" << reporter.Accepted()
            << " dropped=" << reporter.Dropped() << '\n';
    } else if (verb == "poll") {
        std::string name;
        if (!(in >> name)) return "err usage: poll <source name>\n";
        if (!Poll(name)) return "err no source \"" + name + "\" with a poll callback\n";
    } else {
        return "err unknown command\n";
    }
    out << ".\n";
    return out.str();
}

}  // namespace zem::monitoring

using zem::monitoring::EntityUuid;
using zem::monitoring::EventSourceHandle;

// The caller owns the returned handle and has to pass it to EventSource_Destroy, as no object
// releases it here.
EventSourceHandle EventSource_CreateEx(const zem::monitoring::SourceIdentity& identity) {
    return zem::monitoring::Library::Get().Create(identity);
}

int EventSource_SetConfigCallback(EventSourceHandle handle, zem::monitoring::EventConfigCallback callback) {
    if (callback == nullptr) return -1;
    return zem::monitoring::Library::Get().SetConfig(handle, callback);
}

int EventSource_Start(EventSourceHandle handle) {
    return zem::monitoring::Library::Get().Start(handle);
}

int EventSource_SetEventInstanceSample(EventSourceHandle handle, uint16_t eventId, const uint8_t* entity,
                                       bool active, const char* context) {
    return zem::monitoring::Library::Get().Sample(handle, eventId, entity, active, context);
}

int EventSource_UpdateDeletedEntities(EventSourceHandle handle, uint16_t eventId, const EntityUuid* entities,
                                      uint32_t count) {
    return zem::monitoring::Library::Get().Delete(handle, eventId, entities, count);
}

void EventSource_Destroy(EventSourceHandle handle) {
    zem::monitoring::Library::Get().Destroy(handle);
}
