/*
 * Counts alerts per pair in a hash table whose slots are also linked in a recency list, newest
 * first. A check finds or inserts the pair's slot, moves it to the front, trims expired seconds
 * and compares the running count with the maximum. Table and list must hold the same slots, since
 * eviction and purge reach the table through the list.
 */
#include "app/ctxteng/ids/rate_limiter.h"

#include <charconv>

#include "framework/logger.h"

namespace IdsEvtEng {

namespace {

constexpr const char* kComp = "ctxteng";

template <typename T>
void AppendNumber(std::string* to, T value) {
    // Room for any 64-bit number (at most 20 characters); to_chars writes no terminator, so its
    // end pointer bounds the append.
    char digits[24];
    to->append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Both keys are made in a buffer the caller keeps: a pair that is known costs no allocation.
void MakeSignatureKey(const IdsEvent& event, std::string* key) {
    key->clear();
    AppendNumber(key, event.signatureId);
    key->append(1, ':').append(event.vmUuid);
}

// The signature key's length leads, so no text of the alert can make two pairs meet.
void MakePairKey(const std::string& sigKey, const std::string& address, std::string* key) {
    // `sigKey` must be another string than `key`, which is cleared first. "7:a" with "b1" gives
    // "3:7:ab1", "7:ab" with "1" gives "4:7:ab1"; without the length both would be "7:ab1".
    key->clear();
    AppendNumber(key, sigKey.size());
    key->append(1, ':').append(sigKey).append(address);
}

}  // namespace

// The bound is at least 1: with 0 the first check would evict from an empty list.
RateLimiter::RateLimiter(uint32_t maxEvents, uint32_t windowSecs, Clock clock, size_t maxEntries)
    : maxEvents_(maxEvents),
      windowSecs_(windowSecs),
      clock_(std::move(clock)),
      maxEntries_(maxEntries == 0 ? 1 : maxEntries) {}

std::string RateLimiter::SignatureKey(const IdsEvent& event) {
    std::string key;
    MakeSignatureKey(event, &key);
    return key;
}

// The result refers into `event` and must not outlive it. A non-empty targetIp that differs from
// the first pick selects the other endpoint, even when it matches neither.
const std::string& RateLimiter::PickAddress(const IdsEvent& event) {
    const std::string* pick = &event.srcIp;
    const std::string* other = &event.destIp;
    if (event.flipEndpoints == 2 || (event.flipEndpoints == 0 && event.direction == 1)) {
        std::swap(pick, other);
    }
    if (!event.targetIp.empty() && event.targetIp != *pick) pick = other;
    return *pick;
}

bool RateLimiter::Now(time_t* now) const {
    if (clock_) return clock_(now);
    *now = time(nullptr);
    return *now != static_cast<time_t>(-1);
}

void RateLimiter::DropOldSeconds(Entry* entry, time_t now) const {
    const int64_t window = static_cast<int64_t>(windowSecs_);
    // With a window of 10 at time 100, second 90 stays and 89 goes, taking its events off the
    // running count.
    while (!entry->perSecond.empty() &&
           static_cast<int64_t>(entry->perSecond.front().first) + window < static_cast<int64_t>(now)) {
        entry->count -= entry->perSecond.front().second;
        entry->perSecond.pop_front();
    }
}

void RateLimiter::Purge() {
    if (entries_.empty()) return;
    time_t now = 0;
    if (!Now(&now)) return;
    const int64_t window = static_cast<int64_t>(windowSecs_);
    while (!recency_.empty()) {
        const Slot* oldest = recency_.back();
        if (static_cast<int64_t>(oldest->second.lastSeen) + window >= static_cast<int64_t>(now)) break;
        recency_.pop_back();
        entries_.erase(entries_.find(oldest->first));
    }
}

int32_t RateLimiter::Check(const IdsEvent& event) {
    if (maxEvents_ == 0) return 0;
    MakeSignatureKey(event, &sigKey_);
    std::string& key = key_;
    MakePairKey(sigKey_, PickAddress(event), &key);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxEntries_) {
            const Slot* oldest = recency_.back();
            recency_.pop_back();
            entries_.erase(entries_.find(oldest->first));
            ++evicted_;
        }
        it = entries_.emplace(key, Entry{}).first;
        try {
            recency_.push_front(&*it);
        } catch (...) {
            // A slot left without its list node would later be spliced through an unset iterator.
            entries_.erase(it);
            throw;
        }
        it->second.recency = recency_.begin();
    } else {
        recency_.splice(recency_.begin(), recency_, it->second.recency);
    }
    Entry& entry = it->second;

    time_t now = 0;
    if (!Now(&now)) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("System time is busy for rate limiting event %s", EventSummary(event).c_str());
        return -1;
    }
    DropOldSeconds(&entry, now);
    entry.count += 1;
    entry.lastSeen = now;
    if (!entry.perSecond.empty() && entry.perSecond.back().first == now) {
        entry.perSecond.back().second += 1;
    } else {
        entry.perSecond.emplace_back(now, 1);
    }
    // With a maximum of 3, the fourth event inside the window is the first to return 1.
    if (entry.count > static_cast<int64_t>(maxEvents_)) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Rate limiting event %s", EventSummary(event).c_str());
        return 1;
    }
    return 0;
}

// Trims nothing, so seconds that expired since the pair's last check still count.
int32_t RateLimiter::CountOf(const std::string& sigKey, const std::string& address) const {
    std::string key;
    MakePairKey(sigKey, address, &key);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.count;
}

}  // namespace IdsEvtEng
