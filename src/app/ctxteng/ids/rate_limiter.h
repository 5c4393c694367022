// Keeps a storm of equal IDS alerts from flooding the management plane. Alerts are counted per
// (signature and VM, endpoint address) pair in a sliding window of whole seconds; an alert that
// brings its pair above the maximum is reported as limited, and limited alerts keep counting so
// a sustained storm stays limited.
//
// The pairs are chosen by whoever sends the alerts, so the table is bounded: past `maxEntries`
// pairs the least recently seen one makes room. Pairs sit in a recency list, so a purge only
// looks at the pairs that have left the window and a check only at the pair it counts; neither
// walks the table. No lock: the caller serialises every call on one limiter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "app/ctxteng/ids/ids_event.h"

namespace IdsEvtEng {

class RateLimiter {
  public:
    // Reads the current time into its argument; false when the time cannot be read.
    using Clock = std::function<bool(time_t*)>;

    static constexpr size_t kDefaultMaxEntries = 65536;

    // A maximum of 0 switches the limiter off. `clock` defaults to the system's time.
    RateLimiter(uint32_t maxEvents, uint32_t windowSecs, Clock clock = {},
                size_t maxEntries = kDefaultMaxEntries);

    // Forgets the pairs not seen for longer than the window.
    void Purge();

    // 1 the alert is over the limit, 0 it passes, -1 the time cannot be read (nothing counted).
    int32_t Check(const IdsEvent& event);

    // The counted events of a pair inside the window as of the last check (0 when unknown).
    int32_t CountOf(const std::string& sigKey, const std::string& address) const;
    size_t EntryCount() const { return entries_.size(); }
    // Pairs pushed out to make room for a new one since construction.
    uint64_t EvictedCount() const { return evicted_; }

    // "<signature id>:<VM UUID>" and the endpoint address under which `event` is counted.
    static std::string SignatureKey(const IdsEvent& event);
    static const std::string& PickAddress(const IdsEvent& event);

  private:
    struct Entry;
    // A pair in the table: its key and its counts. The recency list points at them (a table's
    // elements stay where they are while it grows), so neither a purge nor a check looks a key up
    // to learn when its pair was last seen.
    using Slot = std::pair<const std::string, Entry>;
    struct Entry {
        time_t lastSeen = 0;
        int32_t count = 0;
        std::deque<std::pair<time_t, int32_t>> perSecond;  // oldest first
        std::list<Slot*>::iterator recency;
    };

    bool Now(time_t* now) const;
    void DropOldSeconds(Entry* entry, time_t now) const;

    uint32_t maxEvents_;
    uint32_t windowSecs_;
    Clock clock_;
    size_t maxEntries_;
    std::unordered_map<std::string, Entry> entries_;  // key: signature key, '\n', address
    std::list<Slot*> recency_;                        // most recently seen first
    std::string sigKey_, key_;                        // Check's, kept for their buffers
    uint64_t evicted_ = 0;
};

}  // namespace IdsEvtEng
