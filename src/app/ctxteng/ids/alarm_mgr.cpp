/*
 * Runs a periodic sampling loop that turns measurements into raised or cleared alarms. Each type's
 * live state (configuration, next due time, one sample window per entity) is built from the
 * constructor's table, and the thread begun by Start calls RunSamplingPass, sleeping in between
 * until the next due time. A pass alternates locked and unlocked steps: it copies what is due,
 * samples it, judges full windows, builds the context texts and then sends the results to the
 * event source. PostAlarm and ResetAlarms skip the windows and send to the same source directly.
 * That source exists only between a successful Start and the next Stop. The registry hands out
 * shared pointers, so a manager stays alive while a caller still uses it.
 */
#include "app/ctxteng/ids/alarm_mgr.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "framework/logger.h"
#include "framework/uuid.h"

namespace Ctxt::Alarm {

namespace {

// Component name given to the log lines here.
constexpr const char* kComp = "ctxteng";
// Serves both as the interval of a type without a sampleInterval function and as the longest time
// the thread plans to sleep between passes.
constexpr int kDefaultIntervalSecs = 60;

using Clock = std::chrono::system_clock;

// Due times are kept as plain nanosecond counts, so they can be compared and added to without
// clock types.
int64_t ToNanos(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The clock's own tick may be coarser than a nanosecond, so the cast is needed and may cut off the
// fraction.
Clock::time_point FromNanos(int64_t ns) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Widened before the multiplication: 60 seconds are 60,000,000,000 ns, which does not fit a 32-bit
// int.
int64_t SecsToNanos(int secs) {
    return static_cast<int64_t>(secs) * 1000000000LL;
}

// The stop of the manager whose sampling pass runs on this thread, while its samplers run.
thread_local const std::atomic<bool>* passStop = nullptr;

// A function-local static is built on first use and thread-safely, so the registry works even for
// a caller that runs during static initialisation.
std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

// Callers hold RegistryLock for as long as they use the returned map or an iterator into it.
std::unordered_map<uint16_t, std::shared_ptr<IAlarmMgr>>& Registry() {
    static std::unordered_map<uint16_t, std::shared_ptr<IAlarmMgr>> map;
    return map;
}

// The window judged: raise, and the mean of the samples. False when the window is not full.
bool Judge(const AlarmEventCfg& cfg, std::vector<uint32_t>& samples, bool* raise, uint32_t* mean) {
    // Worked example with 5 samples per window, threshold 75 and sensitivity 80: for 70, 80, 90,
    // 76, 75 four samples count as above, 4 * 100 / 5 = 80 reaches the sensitivity, so it raises,
    // and the mean is 391 / 5 = 78 after integer division.
    const size_t n = samples.size();
    // The zero check also keeps a configured window size of 0 from reaching the divisions below.
    if (n == 0 || n != cfg.samplesPerWindow) return false;
    size_t above = 0;
    uint32_t sum = 0;
    for (uint32_t s : samples) {
        // Compared as signed numbers, so a sampler's -1 carried in the unsigned value counts as
        // below a threshold of 75 and not as 4294967295.
        if (static_cast<int32_t>(s) >= static_cast<int32_t>(cfg.threshold)) ++above;
        sum += s;
    }
    *raise =
        static_cast<double>(above) * 100.0 / static_cast<double>(n) >= static_cast<double>(cfg.sensitivity);
    *mean = sum / static_cast<uint32_t>(n);
    // Windows do not overlap: once judged, the samples are dropped and the entity starts
    // collecting from nothing, so each stored sample counts in one verdict at most.
    samples.clear();
    return true;
}

}  // namespace

// The pointer is per thread, so a sampler must ask on the thread that called it; a helper thread
// it started would get false.
bool SamplingStopRequested() {
    return passStop != nullptr && passStop->load();
}

zem::monitoring::EntityUuid EntityFromText(const std::string& text) {
    ::UUID uuid;
    // AddEntity stores the text without parsing it, so a malformed one first shows up here, when a
    // verdict on it is sent or the entity is removed.
    if (!::UUID::FromString(text, &uuid)) throw std::invalid_argument("not a UUID: " + text);
    return uuid.Bytes();
}

// cfgTable_ stays as given, while states_ takes a copy that UpdateEventConfig may change. No entry
// is added to or removed from states_ after this; only the contents change.
AlarmMgrBase::AlarmMgrBase(uint16_t featureId, std::string name, AlarmCfgTable table)
    : featureId_(featureId), name_(std::move(name)), cfgTable_(std::move(table)) {
    // One reading for the whole table, so types with equal intervals come due together and share a
    // pass.
    const int64_t now = ToNanos(Clock::now());
    for (const auto& [type, cfg] : cfgTable_) {
        AlarmEventState state;
        state.cfg = cfg;
        const int interval = cfg.sampleInterval ? cfg.sampleInterval(0) : kDefaultIntervalSecs;
        // The first sample waits a full interval. With 60 seconds, a manager built at second 0 and
        // started at second 1 runs a pass at once that finds nothing due and returns second 60 as
        // the wake time.
        state.nextSampleTime = now + SecsToNanos(interval);
        states_.emplace(type, std::move(state));
    }
}

AlarmMgrBase::~AlarmMgrBase() {
    // The thread works on this object through a captured this, so it has to be joined before the
    // members are destroyed.
    Stop();
}

// Holds threadLock_ throughout, so a concurrent Stop sees either no start or a complete one. A
// second call while the thread exists does nothing; a failure to set up the source leaves the
// manager without a thread, and Start may be called again.
void AlarmMgrBase::Start() {
    std::lock_guard<std::mutex> life(threadLock_);
    if (thread_) return;
    zem::monitoring::EventSourceHandle source = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        // Normally 0 here, since Stop clears it. It is still set when an earlier Start got its
        // source but creating the thread threw; that source is then used again.
        source = eventSource_;
    }
    if (source == 0) {
        zem::monitoring::SourceIdentity identity;
        identity.name = name_;
        identity.featureId = featureId_;
        // The library calls that set up the source run without stateLock_, because the config
        // callback takes that lock itself. The callback is registered before the source is
        // started, so that changes arriving from the start on have a receiver.
        source = EventSource_CreateEx(identity);
        if (source == 0) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX804")
                .put("AlarmMgr: Failed to create alarm handle for %u ", featureId_);
        } else if (EventSource_SetConfigCallback(source, &AlarmMgr<kIdsFeatureId>::OnEventConfigChange) !=
                   0) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX806")
                .put(
                    "AlarmMgr: Failed to register callback to receive event configuration changes for "
                    "feature %u",
                    featureId_);
            // Each failure after the creation destroys the source and sets it to 0, so a
            // half-configured handle is never stored in eventSource_.
            EventSource_Destroy(source);
            source = 0;
        } else {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put(
                    "AlarmMgr: Successfully registered callback to receive event configuration changes for "
                    "%u",
                    featureId_);
            if (EventSource_Start(source) != 0) {
                ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:CTX805")
                    .put("AlarmMgr: Failed to start alarm service for %u", featureId_);
                EventSource_Destroy(source);
                source = 0;
            } else {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put("AlarmMgr: Successfully started alarm service for %u", featureId_);
            }
        }
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        eventSource_ = source;
    }
    if (source == 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX805")
            .put("AlarmMgr: Alarm service is not started");
        return;
    }
    {
        // A previous Stop left both flags set. They are cleared before the thread is created,
        // otherwise it would end at its first wait.
        std::lock_guard<std::mutex> stop(stopLock_);
        stopFlag_ = false;
        stopping_ = false;
    }
    thread_ = std::make_shared<std::thread>([this] { ThreadMain(); });
}

void AlarmMgrBase::ThreadMain() {
    // Starting with the current time makes the first pass run immediately, which works out the
    // real wake time.
    Clock::time_point wake = Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(stopLock_);
            // The predicate is tested before sleeping and after every wake-up, so a stop requested
            // before the wait is not missed and a spurious wake-up does not start a pass early.
            stopCv_.wait_until(lock, wake, [this] { return stopFlag_; });
            if (stopFlag_) {
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("AlarmMgr: alarmMgr stopped");
                return;
            }
        }
        // Set before the pass as a fallback: if the pass throws, the assignment below does not
        // happen and the loop tries again a minute later instead of spinning.
        wake = Clock::now() + std::chrono::seconds(kDefaultIntervalSecs);
        // An exception leaving a thread function ends the whole process through std::terminate, so
        // it is logged here and the loop goes on.
        try {
            wake = RunSamplingPass(wake);
        } catch (const std::exception& e) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).put("AlarmMgr: sampling pass failed: %s", e.what());
        } catch (...) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).put("AlarmMgr: sampling pass failed");
        }
    }
}

// The order matters: set the flags, wake and join the thread, then take away the event source, so
// a joined thread no longer uses it. Calling it again is harmless, as there is then neither a
// thread nor a source.
void AlarmMgrBase::Stop() {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AlarmMgr: Stop the alarm");
    std::lock_guard<std::mutex> life(threadLock_);
    {
        // Setting the flag under the mutex of the condition variable closes the gap between the
        // thread's test and its sleep, in which a notification would be lost.
        std::lock_guard<std::mutex> stop(stopLock_);
        stopFlag_ = true;
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (thread_) {
        // Reached when Stop is called from the alarm thread itself, for instance from a sampler. A
        // thread cannot join itself, std::thread::join would throw, so it is detached.
        if (thread_->get_id() == std::this_thread::get_id()) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp).put("AlarmMgr: boost thread: trying joining itself");
            thread_->detach();
        } else {
            thread_->join();
        }
        thread_.reset();
    }
    zem::monitoring::EventSourceHandle source = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        source = eventSource_;
        // Cleared before the destruction, so a PostAlarm arriving now finds no source rather than
        // a handle being destroyed.
        eventSource_ = 0;
    }
    // Released outside the state lock: the destruction waits for a config callback of the source
    // that is running, and that callback takes the state lock.
    if (source != 0) EventSource_Destroy(source);
}

Clock::time_point AlarmMgrBase::RunSamplingPass(Clock::time_point wake) {
    std::lock_guard<std::mutex> pass(passLock_);
    // Due times are compared with and advanced from this one reading, so the length of a pass does
    // not shift the schedule. If a pass begun at second 0 takes 70 seconds at a 60-second
    // interval, the next due time is already past and the thread continues without sleeping.
    const int64_t now = ToNanos(Clock::now());

    // What is due, gathered under the lock; the samplers then run without it.
    struct Due {
        uint16_t type;
        std::function<uint32_t(const std::string&, bool&)> sampler;
        std::vector<std::string> entities;
    };
    std::vector<Due> due;
    {
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        for (auto& [type, state] : states_) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("AlarmMgr: processing samples for eventTypeId: %u", type);
            if (state.cfg.isDisabled) {
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("AlarmMgr: eventType %u is disabled", type);
                // A disabled type drops the samples it has collected, so after being enabled again
                // it starts with an empty window and old values are not mixed with new ones.
                for (auto& entry : state.entities) entry.second.clear();
                continue;
            }
            if (now < state.nextSampleTime) continue;
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("AlarmMgr: start collecting samples for the number of %d entities",
                     static_cast<int>(state.entities.size()));
            // Sampler and entity names are copied because entities may be added or removed while
            // the samplers run unlocked.
            Due d{type, state.cfg.sampler, {}};
            for (const auto& entry : state.entities) d.entities.push_back(entry.first);
            due.push_back(std::move(d));
        }
    }

    // Samples, taken without any lock of ours (the samplers run host commands).
    struct Sample {
        std::string entity;
        bool recorded;
        uint32_t value;
    };
    std::vector<std::vector<Sample>> samples(due.size());
    bool record = true;
    // Resets the thread's pointer on every way out, also when a sampler throws, so it cannot
    // outlive the pass. It stays set until the function returns, hence context builders see the
    // stop as well.
    struct PassStop {
        explicit PassStop(const std::atomic<bool>* stop) { passStop = stop; }
        ~PassStop() { passStop = nullptr; }
    } passStopScope(&stopping_);
    // The stop is looked at before each sampler: a pass it cuts starts no later host command, and
    // what it sampled is not judged (the killed commands' samples would be wrong).
    for (size_t i = 0; i < due.size(); ++i) {
        for (const auto& entity : due[i].entities) {
            if (stopping_.load()) {
                ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                    .put("AlarmMgr: %s sampling pass ends at the stop", name_.c_str());
                // The due times have not been moved yet, so everything in this pass remains due
                // for a later one.
                return wake;
            }
            uint32_t value = 0;
            if (due[i].sampler) value = due[i].sampler(entity, record);
            // A type without a sampler gives an unrecorded sample, so its windows stay empty and
            // it is never judged.
            samples[i].push_back({entity, due[i].sampler && record, value});
        }
    }

    // Judged under the lock; the contexts are built and sent afterwards.
    struct Verdict {
        uint16_t type;
        std::string entity;
        bool raise;
        uint32_t mean;
        uint32_t threshold;
        std::function<std::string(const std::string&, uint32_t, uint32_t)> builder;
    };
    std::vector<Verdict> verdicts;
    {
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        int interval = kDefaultIntervalSecs;
        for (size_t i = 0; i < due.size(); ++i) {
            auto found = states_.find(due[i].type);
            if (found == states_.end()) continue;
            AlarmEventState& state = found->second;
            for (const Sample& s : samples[i]) {
                // Looked up again because RemoveEntity may have run during the sampling; the
                // sample of a removed entity is discarded.
                auto entity = state.entities.find(s.entity);
                if (entity != state.entities.end()) {
                    if (s.recorded) entity->second.push_back(s.value);
                    bool raise = false;
                    uint32_t mean = 0;
                    // Uses the live configuration, so a threshold changed while the samplers ran
                    // already applies to this verdict. The threshold is copied into the verdict so
                    // that the context text names the value that was judged.
                    if (Judge(state.cfg, entity->second, &raise, &mean)) {
                        verdicts.push_back({due[i].type, s.entity, raise, mean, state.cfg.threshold,
                                            state.cfg.contextBuilder});
                    }
                }
                // Wraps at the modulus: with 3 the counter runs 1, 2, 0, and with the default of 1
                // it stays at 0.
                if (++state.passCounter == state.cfg.passModulus) state.passCounter = 0;
            }
            if (state.cfg.sampleInterval) interval = state.cfg.sampleInterval(state.passCounter);
            state.nextSampleTime = now + SecsToNanos(interval);
        }
    }

    // Entry i belongs to verdict i; the sending loop relies on the two vectors having the same
    // order and length.
    std::vector<std::string> contexts;
    contexts.reserve(verdicts.size());
    for (const Verdict& v : verdicts) {
        contexts.push_back(v.builder ? v.builder(v.entity, v.mean, v.threshold) : std::string());
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("AlarmMgr: featureCtxt: %s for Alarm provider", contexts.back().c_str());
    }

    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    for (size_t i = 0; i < verdicts.size(); ++i) {
        // Without a source the verdicts are dropped; their windows were already emptied, so they
        // are not sent later.
        if (eventSource_ == 0) break;
        // Throws for an entity that is no UUID, which ends the pass and leaves the verdicts after
        // it unsent.
        const zem::monitoring::EntityUuid uuid = EntityFromText(verdicts[i].entity);
        if (EventSource_SetEventInstanceSample(eventSource_, verdicts[i].type, uuid.data(), verdicts[i].raise,
                                               contexts[i].c_str()) != 0) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:ERR_CTXT_ALARM_SET_ALARM_INST")
                .put("AlarmMgr: Cannot set alarm instance for eventTypeId: %u", verdicts[i].type);
        } else {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("AlarmMgr: Event set successfully for eventTypeId: %u", verdicts[i].type);
        }
    }
    for (const auto& [type, state] : states_) {
        // Disabled types are left out, as their due time no longer moves and, once past, would
        // wake the thread again and again.
        if (!state.cfg.isDisabled) wake = std::min(wake, FromNanos(state.nextSampleTime));
    }
    return wake;
}

// Sends a clear for the nil entity for each type enabled in the construction table. Sample windows
// are left alone, so a later full window can raise the alarm again.
void AlarmMgrBase::ResetAlarms() {
    if (!AlarmMgrRegistry::GetAlarmMgr(featureId_)) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("AlarmMgr: Reset Alarms feature id: %u not found", featureId_);
        return;
    }
    const zem::monitoring::EntityUuid nil = EntityFromText(kNilEntity);
    // The table is const and can be walked without stateLock_.
    for (const auto& [type, cfg] : cfgTable_) {
        if (cfg.isDisabled) continue;
        std::string context;
        // The builder is used for thresholds from 1 to 99: 85 gives a builder text with value 0,
        // while 0 or 100 gives the bare entity JSON.
        if (cfg.threshold == 0 || cfg.threshold > 99 || !cfg.contextBuilder) {
            context = std::string("{\"entity_id\":\"") + kNilEntity + "\"}";
        } else {
            // Built before the lock is taken, because builders must not run under stateLock_.
            context = cfg.contextBuilder(kNilEntity, 0, cfg.threshold);
        }
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        if (eventSource_ == 0) return;
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AlarmMgr: Reset Alarms featureCtxt: %s for feature id: %u event type: %u", context.c_str(),
                 featureId_, type);
        const int status =
            EventSource_SetEventInstanceSample(eventSource_, type, nil.data(), false, context.c_str());
        if (status != 0) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("AlarmMgr: Reset Alarm failed event id: %u status: %d", type, status);
        } else {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AlarmMgr: Reset Alarms succeeded event id: %u", type);
        }
    }
}

void AlarmMgrBase::AddEntity(const std::string& entity, uint16_t eventType) {
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    // The nil entity with event type 0 means every type of the table. If a type already tracks it,
    // its collected samples are cleared, whereas adding any other entity twice keeps them.
    if (entity == kNilEntity && eventType == 0) {
        for (auto& entry : states_) entry.second.entities[entity].clear();
        return;
    }
    auto state = states_.find(eventType);
    if (state == states_.end() || state->second.entities.count(entity) != 0) return;
    // The subscript alone creates the entry with an empty window.
    state->second.entities[entity];
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("AlarmMgr: entity id %s is added to event type %u", entity.c_str(), eventType);
}

void AlarmMgrBase::RemoveEntity(const std::string& entity, uint16_t eventType) {
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    auto state = states_.find(eventType);
    if (state == states_.end() || state->second.entities.count(entity) == 0) return;
    // Parsed before the erase, so a text that is no UUID throws and leaves the entity tracked.
    const zem::monitoring::EntityUuid uuid = EntityFromText(entity);
    state->second.entities.erase(entity);
    // The local entry goes in any case; the library is told only while there is a source.
    if (eventSource_ != 0) {
        EventSource_UpdateDeletedEntities(eventSource_, eventType, &uuid, 1);
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("AlarmMgr: entity id %s is removed from event type %u", entity.c_str(), eventType);
    }
}

// The event type is not looked up in states_, so types outside the sampled table, such as the
// Kafka transmission alarm, can be posted too. It must fit 16 bits, as it is narrowed for the
// library. A failed post is only logged and the caller gets no result.
void AlarmMgrBase::PostAlarm(const std::string& entity, uint32_t eventType, const std::string& context,
                             bool raise) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("AlarmMgr: entity id %s event type %u context: %s raised: %s", entity.c_str(), eventType,
             context.c_str(), raise ? "Yes" : "No");
    // Done before locking; a text that is no UUID throws to the caller with nothing sent.
    const zem::monitoring::EntityUuid uuid = EntityFromText(entity);
    int status = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(stateLock_);
        if (eventSource_ != 0) {
            status = EventSource_SetEventInstanceSample(eventSource_, static_cast<uint16_t>(eventType),
                                                        uuid.data(), raise, context.c_str());
            if (status == 0) {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("AlarmMgr: Raise Alarm succeeded");
                return;
            }
        } else {
            status = 4;
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("%s: %d: Event Source Handle Null", "PostAlarm", 725);
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp).put("AlarmMgr: Raise Alarm failed, status: %d", status);
}

// Does not wake the thread or move the due time. A type that was disabled past its due time is
// therefore sampled in the first pass after it is enabled.
void AlarmMgrBase::UpdateEventConfig(uint16_t eventType, uint8_t disabled, uint32_t threshold) {
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    auto state = states_.find(eventType);
    if (state == states_.end()) return;
    state->second.cfg.threshold = threshold;
    state->second.cfg.isDisabled = disabled != 0;
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("AlarmMgr: Event config update for eventTypeId %u", eventType);
}

bool AlarmMgrBase::HasEventType(uint16_t eventType) const {
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    return states_.count(eventType) != 0;
}

// Copies the whole state under the lock, so the caller can read it while passes go on; out is
// untouched when the result is false.
bool AlarmMgrBase::StateOf(uint16_t eventType, AlarmEventState* out) const {
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    auto state = states_.find(eventType);
    if (state == states_.end()) return false;
    *out = state->second;
    return true;
}

bool AlarmMgrBase::HasThread() const {
    // Waits while a Stop is joining the thread, so it must not be called from a sampler.
    std::lock_guard<std::mutex> life(threadLock_);
    return thread_ != nullptr;
}

bool AlarmMgrBase::HasEventSource() const {
    std::lock_guard<std::recursive_mutex> guard(stateLock_);
    return eventSource_ != 0;
}

int ApplyEventConfigChanges(const zem::monitoring::EventTypeCfgSampleChg* changes, int count) {
    // The shared pointer keeps the manager alive through the loop even if it is removed meanwhile.
    // Once it is out of the registry, changes are refused with -1.
    std::shared_ptr<IAlarmMgr> mgr = AlarmMgrRegistry::GetAlarmMgr(kIdsFeatureId);
    if (!mgr) return -1;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("AlarmMgr: Config change for featureID %u", mgr->GetFeatureId());
    // A null array is treated as an empty one and still returns 0.
    for (int i = 0; changes != nullptr && i < count; ++i) {
        mgr->UpdateEventConfig(changes[i].eventId, changes[i].disabled ? 1 : 0, changes[i].threshold);
    }
    return 0;
}

void AlarmMgrRegistry::Add(uint16_t featureId, std::shared_ptr<IAlarmMgr> mgr) {
    // Declared before the guard so that it is destroyed after the mutex is released: dropping the
    // last reference runs the manager's destructor, which joins its thread.
    std::shared_ptr<IAlarmMgr> previous;
    std::lock_guard<std::mutex> guard(RegistryLock());
    previous = std::move(Registry()[featureId]);
    Registry()[featureId] = std::move(mgr);
}

void AlarmMgrRegistry::Remove(uint16_t featureId) {
    // Holds the manager past the erase, so that it can be stopped after the mutex is released.
    std::shared_ptr<IAlarmMgr> mgr;
    {
        std::lock_guard<std::mutex> guard(RegistryLock());
        auto found = Registry().find(featureId);
        if (found == Registry().end()) return;
        mgr = std::move(found->second);
        Registry().erase(found);
    }
    // Stopped once out of the registry: a post or a config change never waits for the join of
    // a pass that is running host commands.
    mgr->Stop();
}

std::shared_ptr<IAlarmMgr> AlarmMgrRegistry::GetAlarmMgr(uint16_t featureId) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto found = Registry().find(featureId);
    // The pointer is copied under the lock, so the caller's manager stays valid after a Remove,
    // though it may already be stopped.
    return found == Registry().end() ? nullptr : found->second;
}

void AlarmMgrRegistry::AddEntity(uint16_t featureId, const std::string& entity, uint16_t eventType) {
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto found = Registry().find(featureId);
    // Runs under the registry mutex and then takes stateLock_, which is the fixed order of the
    // two. An unknown feature id is ignored.
    if (found != Registry().end()) found->second->AddEntity(entity, eventType);
}

void AlarmMgrRegistry::PostAlarm(uint16_t featureId, const std::string& entity, uint32_t eventType,
                                 const std::string& context, bool raise) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("AlarmMgr: %d, %s, %d, %s, %s", featureId, entity.c_str(), static_cast<int>(eventType),
             context.c_str(), raise ? "Raised" : "Down");
    // The manager is called outside the registry lock: a post never waits for a Remove's join.
    std::shared_ptr<IAlarmMgr> mgr = GetAlarmMgr(featureId);
    // With no manager registered the post is dropped, leaving only the trace line above.
    if (mgr) mgr->PostAlarm(entity, eventType, context, raise);
}

void ResetAllAlarms() {
    std::shared_ptr<IAlarmMgr> mgr = AlarmMgrRegistry::GetAlarmMgr(kIdsFeatureId);
    if (!mgr) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("AlarmMgr: ResetAllAlarms feature id: %u not found", kIdsFeatureId);
        return;
    }
    mgr->ResetAlarms();
}

}  // namespace Ctxt::Alarm
