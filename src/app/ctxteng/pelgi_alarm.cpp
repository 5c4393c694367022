/*
 * Raises, clears and withdraws per-entity alarms on a monitoring event source, and refuses what
 * the source's configuration has not enabled. Init builds the source and publishes its handle; the
 * source then reports event settings through OnEventConfigChange, which AddEventConfig stores in a
 * file-local table. SetAlarm and ResetAlarm share Sample, which needs a live handle and an enabled
 * event before it calls the source and mirrors the outcome in activeAlarms_. UpdateDeletedEntity
 * and Shutdown consult that mirror, so an entity with no alarm raised here is left alone.
 */
#include "app/ctxteng/pelgi_alarm.h"

#include <exception>
#include <vector>

#include "framework/logger.h"
#include "framework/uuid.h"

namespace {

constexpr const char* kComp = "ctxteng";
constexpr uint32_t kFeatureEndpointProtection = 13;

// Event settings by event id, with the mutex that guards them. It sits outside the class instance
// because the functions that use it, apart from Shutdown, are static and run without `lock_`.
struct EventTable {
    boost::unordered_map<uint16_t, PelgiAlarm::AlarmEventConfig> map;
    Locks::Mutex lock;
};

EventTable& Events() {
    // Built on first use; C++ makes that initialisation thread-safe, so a config callback and a
    // sampling thread may race to be first.
    static EventTable table;
    return table;
}

// {"entity_id":"<id>"}; the id is a UUID text, so it needs no escaping.
std::string Context(const std::string& entityId) {
    return "{\"entity_id\":\"" + entityId + "\"}";
}

// Ignores the parse result, so it must be given valid UUID text. Both callers pass keys of
// activeAlarms_, which Sample adds only after the same parse succeeded.
zem::monitoring::EntityUuid EntityOf(const std::string& entityId) {
    UUID uuid;
    UUID::FromString(entityId, &uuid);
    return uuid.Bytes();
}

}  // namespace

PelgiAlarm& PelgiAlarm::GetInstance() {
    static PelgiAlarm alarm;
    return alarm;
}

PelgiAlarm::PelgiAlarm() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiAlarm: constructor");
}

PelgiAlarm::~PelgiAlarm() {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("PelgiAlarm: destructor");
}

// Works on a local handle and stores it in handle_ only after all three steps succeed. Until then
// Sample reads 0 and refuses, so no thread can use a source that is half set up.
void PelgiAlarm::Init() {
    const zem::monitoring::EventSourceHandle handle =
        EventSource_CreateEx({"PelgiZemKorvel", kFeatureEndpointProtection});
    if (handle == 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX804")
            .put("PelgiAlarm: Failed to create alarm handle for ENDPOINT_PROTECTION feature");
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("PelgiAlarm: Successfully created alarm handle for ENDPOINT_PROTECTION feature");
    // Registered before the source is started, so that configuration reported from the start on
    // finds its receiver. Without the callback the event table would stay empty and each event
    // would count as disabled.
    if (EventSource_SetConfigCallback(handle, &PelgiAlarm::OnEventConfigChange) != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX806")
            .put(
                "PelgiAlarm: Failed to register callback to receive event configuration changes for "
                "ENDPOINT_PROTECTION alarms. Alarm service cannot be started for this feature");
        // The handle has not reached handle_ yet, so Shutdown could not release it; each failing
        // path after creation has to do so itself.
        EventSource_Destroy(handle);
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put(
            "PelgiAlarm: Successfully registered callback to receive event configuration changes for "
            "ENDPOINT_PROTECTION alarms");
    if (EventSource_Start(handle) != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX805")
            .put("PelgiAlarm: Failed to start alarm service");
        EventSource_Destroy(handle);
        return;
    }
    handle_ = handle;
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("PelgiAlarm: Successfully started alarm service");
}

// An unknown id yields a placeholder text and an extra error line, so the function can be used
// freely as a log argument.
std::string PelgiAlarm::EventIdToString(uint16_t eventId) {
    if (eventId == kPartnerChannelDown) return "ENDPOINT_PROTECTION_PARTNER_CHANNEL_DOWN_EVENT";
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX801")
        .put("PelgiAlarm: Error: Unknown eventId %d", eventId);
    return "*** Unknown Event Id";
}

void PelgiAlarm::AddEventConfig(uint16_t eventId, bool isDisabled, uint32_t thresholdValue) {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put(
            "PelgiAlarm: Adding config values for event: %s with isDisabled : %s  and thresholdValue : %d in "
            "eventCfgMap",
            EventIdToString(eventId).c_str(), isDisabled ? "true" : "false",
            static_cast<int>(thresholdValue));
    EventTable& t = Events();
    Locks::ScopedLock guard(&t.lock);
    // Inserts or overwrites: the latest report for an event wins. Ids are stored unchecked,
    // including ones EventIdToString has no name for.
    t.map[eventId] = {isDisabled, thresholdValue};
}

bool PelgiAlarm::IsEventDisabled(uint16_t eventId) {
    EventTable& t = Events();
    {
        Locks::ScopedLock guard(&t.lock);
        auto it = t.map.find(eventId);
        // Returns from inside the locked block; the error line below is written after the lock is
        // released.
        if (it != t.map.end()) return it->second.isDisabled;
    }
    ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:CTX802")
        .put("PelgiAlarm: No entry found in eventCfgMap for event: %s", EventIdToString(eventId).c_str());
    // An event without settings counts as disabled, which is why Sample refuses everything before
    // the first configuration report and again once Shutdown has emptied the table.
    return true;
}

// Applies the records one by one, each under its own short lock. If the second of three throws,
// the first stays applied, the third is not looked at, and -1 is returned. A count of 0 changes
// nothing and returns 0.
int PelgiAlarm::OnEventConfigChange(const zem::monitoring::EventTypeCfgSampleChg* changes, int count) {
    try {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("PelgiAlarm: Callback called for modifying ENDPOINT_PROTECTION alarm event properties");
        for (int i = 0; i < count; ++i) {
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put("PelgiAlarm: Processing event update [%d] for ENDPOINT_PROTECTION alarm", i);
            AddEventConfig(changes[i].eventId, changes[i].disabled, changes[i].threshold);
        }
        return 0;
    } catch (...) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX803")
            .put("PelgiAlarm: Failed to update event configs with updates from alarm library");
        return -1;
    }
}

// Parses the id, then checks the handle and the event settings, calls the source and finally
// updates activeAlarms_. The parse needs no shared state and so comes before the lock.
bool PelgiAlarm::Sample(uint16_t eventId, const std::string& entityId, bool active) {
    UUID uuid;
    if (!UUID::FromString(entityId, &uuid)) {
        // Refused here rather than thrown: a caller walking several SVMs goes on with the next.
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX807")
            .put("PelgiAlarm: Entity id %s is not a UUID, cannot %s alarm instance for event: %s",
                 entityId.c_str(), active ? "set" : "reset", EventIdToString(eventId).c_str());
        return false;
    }
    // The handle is read once, under the lock that Shutdown takes it away under: a sample either
    // reaches the live source and is recorded before Shutdown withdraws it, or is refused.
    Locks::ScopedLock guard(&lock_);
    const zem::monitoring::EventSourceHandle handle = handle_.load();
    // The handle is tested first, so without a source the table lookup, and its own error line for
    // a missing entry, is skipped. IsEventDisabled takes the table lock while `lock_` is held;
    // keep that order.
    if (handle == 0 || IsEventDisabled(eventId)) {
        if (active) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:ERR_CTXT_ALARM_SET_ALARM_INST")
                .put("PelgiAlarm: Cannot set alarm instance for event: %s", EventIdToString(eventId).c_str());
        } else {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX808")
                .put("PelgiAlarm: Cannot reset alarm instance for event: %s",
                     EventIdToString(eventId).c_str());
        }
        return false;
    }
    // Held in a named variable so that the pointer from data() stays valid throughout the call
    // below.
    const auto bytes = uuid.Bytes();
    EventSource_SetEventInstanceSample(handle, eventId, bytes.data(), active, Context(entityId).c_str());
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put(active ? "PelgiAlarm: Alarm instance successfully set for event: %s"
                    : "PelgiAlarm: Alarm instance successfully reset for event: %s",
             EventIdToString(eventId).c_str());
    if (active) {
        // The presence of the key marks a raised alarm; the bool is not read. Raising the same
        // entity twice leaves one entry.
        activeAlarms_[eventId][entityId] = true;
    } else {
        // Uses find, so clearing an event never raised adds no entry. Erasing the last entity
        // leaves an empty inner map behind, which Shutdown skips.
        auto it = activeAlarms_.find(eventId);
        if (it != activeAlarms_.end()) it->second.erase(entityId);
    }
    return true;
}

bool PelgiAlarm::SetAlarm(uint16_t eventId, const std::string& entityId) {
    return Sample(eventId, entityId, true);
}

bool PelgiAlarm::ResetAlarm(uint16_t eventId, const std::string& entityId) {
    return Sample(eventId, entityId, false);
}

void PelgiAlarm::UpdateDeletedEntity(uint16_t eventId, const std::string& entityId, int count) {
    Locks::ScopedLock guard(&lock_);
    auto it = activeAlarms_.find(eventId);
    if (it == activeAlarms_.end()) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("PelgiAlarm:: No active alarms found for event: %s", EventIdToString(eventId).c_str());
        return;
    }
    if (it->second.count(entityId) == 0) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put(
                "PelgiAlarm:: Resetting no alarm as no entry is found for event: %s corresponding to entity: "
                "%s",
                EventIdToString(eventId).c_str(), entityId.c_str());
        return;
    }
    // `count` sets the array length, not which entities are withdrawn: the id goes in slot 0 and
    // further slots stay zeroed. A count of 0 or less still gives one slot, which keeps the write
    // to entities[0] in bounds.
    std::vector<zem::monitoring::EntityUuid> entities(count > 0 ? static_cast<size_t>(count) : 1u,
                                                      zem::monitoring::EntityUuid{});
    entities[0] = EntityOf(entityId);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("PelgiAlarm: Calling updateDeletedEntities for event: %s with deleteEntity array size %d",
             EventIdToString(eventId).c_str(), static_cast<int>(entities.size()));
    EventSource_UpdateDeletedEntities(handle_, eventId, entities.data(),
                                      static_cast<uint32_t>(entities.size()));
    it->second.erase(entityId);
}

// Withdraws alarms while the handle is still live, then empties both tables and takes the handle
// away, all under `lock_`. A concurrent Sample therefore runs either wholly before this or sees
// handle 0.
void PelgiAlarm::Shutdown() {
    zem::monitoring::EventSourceHandle handle = 0;
    {
        Locks::ScopedLock guard(&lock_);
        for (const auto& [eventId, entities] : activeAlarms_) {
            if (entities.empty()) continue;
            // One call per event carries all its entities: two partners with event 3 raised give a
            // single call with two ids.
            std::vector<zem::monitoring::EntityUuid> uuids;
            for (const auto& entry : entities) uuids.push_back(EntityOf(entry.first));
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put(
                    "PelgiAlarm: Calling updateDeletedEntities for event: %s with deleteEntity array size %d",
                    EventIdToString(eventId).c_str(), static_cast<int>(uuids.size()));
            EventSource_UpdateDeletedEntities(handle_, eventId, uuids.data(),
                                              static_cast<uint32_t>(uuids.size()));
        }
        {
            EventTable& t = Events();
            Locks::ScopedLock tableGuard(&t.lock);
            t.map.clear();
        }
        activeAlarms_.clear();
        // Reads and zeroes the handle in one step; the local copy is what gets released after the
        // lock is gone.
        handle = handle_.exchange(0);
    }
    // Released outside the lock: the release waits for a running config callback.
    EventSource_Destroy(handle);
}

bool PelgiAlarm::IsActive(uint16_t eventId, const std::string& entityId) {
    Locks::ScopedLock guard(&lock_);
    auto it = activeAlarms_.find(eventId);
    return it != activeAlarms_.end() && it->second.count(entityId) != 0;
}
