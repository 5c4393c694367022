// Stand-in for the platform's monitoring library: the event sources through which features raise
// and clear alarms. A working model, one per process (event_source_control.h is its control
// side). A source is created for a feature, told the configuration of that feature's event types
// (disabled flag, threshold) through its config callback once started and on every change, asked
// for its state through its poll callback, and reports alarm instances per entity (a UUID) with
// a JSON context text. Callbacks run on the library's own thread ("MonitoringLib"), one at a
// time, never under the library's lock: a callback may call the library again.
// Every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace zem::monitoring {

// The identity of an event source: a name and the feature it raises alarms for.
struct SourceIdentity {
    std::string name;
    uint32_t featureId = 0;
};

// One event type's configuration, as the config callback receives it.
struct EventTypeCfgSampleChg {
    uint16_t eventId = 0;
    bool disabled = false;
    uint32_t threshold = 0;
};

using EntityUuid = std::array<uint8_t, 16>;
using EventSourceHandle = uintptr_t;

// Receives `count` records; 0 when they were taken, non-zero otherwise (the library logs it).
using EventConfigCallback = int (*)(const EventTypeCfgSampleChg* changes, int count);

}  // namespace zem::monitoring

// A new source for the identity, 0 when none could be made (an empty name or a scripted failure).
zem::monitoring::EventSourceHandle EventSource_CreateEx(const zem::monitoring::SourceIdentity& identity);
// 0 on success; non-zero for an unknown handle or a null callback.
int EventSource_SetConfigCallback(zem::monitoring::EventSourceHandle handle,
                                  zem::monitoring::EventConfigCallback callback);
// Starts the source: its config callback soon receives the configuration of all its feature's
// event types. 0 on success; non-zero for an unknown handle.
int EventSource_Start(zem::monitoring::EventSourceHandle handle);
// Reports the alarm instance of `entity` for `eventId` as raised (`active`) or cleared, with the
// context text (may be null). 0 on success; non-zero for an unknown handle or a null entity.
int EventSource_SetEventInstanceSample(zem::monitoring::EventSourceHandle handle, uint16_t eventId,
                                       const uint8_t* entity, bool active, const char* context);
// Withdraws the instances of `count` entities for `eventId`. 0 on success.
int EventSource_UpdateDeletedEntities(zem::monitoring::EventSourceHandle handle, uint16_t eventId,
                                      const zem::monitoring::EntityUuid* entities, uint32_t count);
// Releases the source and its instances; an unknown handle is ignored. Waits for a callback of
// the source that is running on another thread.
void EventSource_Destroy(zem::monitoring::EventSourceHandle handle);

namespace zem::monitoring {

// The same operations as a class that owns one source, plus the poll callback. Not thread-safe
// as an object: one owner sets it up; the callbacks run on the library's thread.
class EventSourceAPI {
  public:
    using ConfigCallback = std::function<int(const EventTypeCfgSampleChg* changes, int count)>;
    using PollCallback = std::function<void()>;

    EventSourceAPI() = default;
    // Destroys the source.
    ~EventSourceAPI();
    EventSourceAPI(const EventSourceAPI&) = delete;
    EventSourceAPI& operator=(const EventSourceAPI&) = delete;

    // Each returns true on success, as the C functions' 0.
    bool CreateEx(const SourceIdentity& identity);
    bool SetConfigCallback(ConfigCallback callback);
    // Called whenever the library (or its control side) wants the source's current state.
    bool SetPollCallback(PollCallback callback);
    bool Start();
    bool SetEventInstanceSample(uint16_t eventId, const EntityUuid& entity, bool active,
                                const std::string& context);
    void Destroy();
    EventSourceHandle Handle() const { return handle_; }

  private:
    EventSourceHandle handle_ = 0;
};

// Text form of an entity (lower-case, hyphenated).
std::string EntityToString(const EntityUuid& entity);

}  // namespace zem::monitoring
