/*
 * Decides which connections a listener keeps, which it closes to make room, and which have waited
 * too long for a frame. Admit enters a connection in the books; Read, Calls and Closed keep its
 * entry current, and the idle and deadline choices rest on what they record. No clock is read
 * here: the caller passes the time in and does the real closing. Rearm turns the nearest deadline
 * into a scheduled sweep, while RuleLine and AcceptBackoff limit how often closings and failed
 * accepts are logged.
 */
#include "platform/rpc/impl/listener_rules.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <utility>

namespace zem::rpc::impl {

// A bound of 100 gives a user share of 50 and an own headroom of 25; a bound of 0 becomes 1, with
// share 1 and headroom 4. The last two are computed from max_, so max_ has to be declared before
// them.
ListenerRules::ListenerRules(uint32_t max_connections, long own_user, bool own_first_frame)
    : max_(std::max<uint32_t>(1, max_connections)),
      own_user_(own_user),
      own_first_frame_(own_first_frame),
      user_share_(std::max<uint32_t>(1, max_ / 2)),
      own_headroom_(std::max<uint32_t>(4, max_ / 4)) {}

size_t ListenerRules::HeldBy(long user) const {
    auto it = held_.find(user);
    return it == held_.end() ? 0 : it->second;
}

// Connections with calls in progress are passed over, so eviction never cuts one off. 0 means none
// found, which is why 0 can't serve as a connection id.
uint64_t ListenerRules::IdlestOf(long user) const {
    uint64_t best = 0;
    Time since{};
    for (const auto& [id, c] : conns_) {
        if (c.user != user || c.calls != 0) continue;
        if (best == 0 || c.last_active < since) {
            best = id;
            since = c.last_active;
        }
    }
    return best;
}

// The id must be new: a repeated one would overwrite its entry yet raise the user's count again,
// and Closed lowers it only once.
void ListenerRules::Take(uint64_t id, long user, Time now) {
    Conn c;
    c.user = user;
    c.accepted = now;
    c.last_active = now;
    // A connection of the own user exempt from the first-frame deadline counts as framed.
    c.framed = user == own_user_ && !own_first_frame_;
    conns_[id] = c;
    ++held_[user];
}

ListenerRules::Admission ListenerRules::Admit(uint64_t id, long user, Time now) {
    const bool own = user == own_user_;
    // The victim leaves the books here, before the newcomer enters, so a later Closed for it
    // changes nothing.
    auto evicting = [&](uint64_t victim) {
        Closed(victim);
        Take(id, user, now);
        return Admission{Verdict::kTakenEvict, victim};
    };
    // The share holds even while the listener has room. With a bound of 8, a user's fifth
    // connection replaces that user's idlest, or is refused if all four are busy.
    if (!own && user != kUnknownUser && HeldBy(user) >= user_share_) {
        const uint64_t victim = IdlestOf(user);
        if (victim == 0) return Admission{Verdict::kUserShare, 0};
        return evicting(victim);
    }
    if (conns_.size() < max_) {
        Take(id, user, now);
        return Admission{Verdict::kTaken, 0};
    }
    // At the bound: room is made by the user that holds the most, and only by one that holds
    // more than the newcomer's would (the own user's newcomer by any other user).
    std::vector<std::pair<size_t, long>> holders;
    for (const auto& [u, n] : held_)
        if (u != own_user_ && n > 0) holders.emplace_back(n, u);
    std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const size_t mine = HeldBy(user);
    for (const auto& [n, u] : holders) {
        // With mine at 1, a holder of 2 is left alone, since a swap would only reverse the
        // imbalance; a holder of 3 gives one up and both end at 2. The descending order lets the
        // first failure end the search.
        if (!own && n <= mine + 1) break;
        if (u == user) continue;
        if (const uint64_t victim = IdlestOf(u)) return evicting(victim);
    }
    if (own) {
        if (conns_.size() < size_t{max_} + own_headroom_) {
            Take(id, user, now);
            return Admission{Verdict::kTaken, 0};
        }
        if (const uint64_t victim = IdlestOf(own_user_)) return evicting(victim);
    }
    return Admission{Verdict::kFull, 0};
}

// Returns true when a value that NextDeadline depends on has changed, so the caller knows when to
// rearm.
bool ListenerRules::Read(uint64_t id, Time now, uint64_t frames, bool partial, size_t calls) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return false;
    Conn& c = it->second;
    const bool framed = c.framed;
    const std::optional<Time> since = c.partial_since;
    if (frames != c.frames) {
        // A frame read whole: whatever is buffered now is the start of another one.
        c.frames = frames;
        c.framed = true;
        c.last_active = now;
        c.partial_since.reset();
    }
    if (!partial)
        c.partial_since.reset();
    else if (!c.partial_since)
        c.partial_since = now;
    c.calls = calls;
    return framed != c.framed || since != c.partial_since;
}

void ListenerRules::Calls(uint64_t id, Time now, size_t calls) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    it->second.calls = calls;
    it->second.last_active = now;
}

void ListenerRules::Closed(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    // The user is read from the entry, so the count must be settled before the entry is erased.
    auto held = held_.find(it->second.user);
    if (held != held_.end() && --held->second == 0) held_.erase(held);
    conns_.erase(it);
}

std::vector<ListenerRules::Expired> ListenerRules::TakeExpired(Time now) {
    std::vector<Expired> out;
    for (const auto& [id, c] : conns_) {
        if (!c.framed && now - c.accepted >= kFirstFrameDeadline)
            out.push_back({id, Expiry::kNoFirstFrame});
        else if (c.partial_since && now - *c.partial_since >= kFrameRestDeadline)
            out.push_back({id, Expiry::kFrameRest});
    }
    // Removal waits until the scan is over because Closed erases from the map being iterated.
    for (const Expired& e : out) Closed(e.id);
    return out;
}

// Must pick deadlines by the same cases as TakeExpired, or a sweep would wake with nothing to
// expire or come too late.
std::optional<ListenerRules::Time> ListenerRules::NextDeadline() const {
    std::optional<Time> next;
    for (const auto& [id, c] : conns_) {
        std::optional<Time> due;
        if (!c.framed)
            due = c.accepted + kFirstFrameDeadline;
        else if (c.partial_since)
            due = *c.partial_since + kFrameRestDeadline;
        if (due && (!next || *due < *next)) next = due;
    }
    return next;
}

void SharedListenerRules::Rearm(ListenerRules::Time now) {
    const std::optional<ListenerRules::Time> next = rules.NextDeadline();
    if (!next) {
        sweep.reset();
        sweep_at.reset();
        return;
    }
    // A sweep that has fired must be cleared before this is called, or its past time would count
    // as the earlier one and nothing would be scheduled.
    if (sweep && sweep_at && *sweep_at <= *next) return;  // it comes first and arms again
    // Rounded up so the sweep doesn't wake just short of the deadline; an overdue one gets a delay
    // of zero.
    const auto delay =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(*next - now, ListenerRules::Time{0}));
    sweep = schedule(delay);
    sweep_at = *next;
}

std::optional<std::string> RuleLine::Note(Kind kind, ListenerRules::Time now, const std::string& listener,
                                          const ListenerRules& rules) {
    // Counted before the interval check, so closings that return no line still show up in the next
    // one.
    ++closed_[kind];
    if (last_ && now - *last_ < kInterval) return std::nullopt;
    last_ = now;
    char text[640];
    std::snprintf(
        text, sizeof(text),
        "listener %s (bound %u, %u a user): closed %llu new connections past its bound and %llu past "
        "their user's share, %llu connections idle longest to make room for new ones, %llu that read no "
        "whole frame within %lld s of their accept, %llu whose frame's rest did not come within %lld s",
        listener.c_str(), rules.max_connections(), rules.user_share(),
        static_cast<unsigned long long>(closed_[kRefusedFull]),
        static_cast<unsigned long long>(closed_[kRefusedUserShare]),
        static_cast<unsigned long long>(closed_[kEvicted]),
        static_cast<unsigned long long>(closed_[kNoFirstFrame]),
        static_cast<long long>(ListenerRules::kFirstFrameDeadline.count()),
        static_cast<unsigned long long>(closed_[kFrameRest]),
        static_cast<long long>(ListenerRules::kFrameRestDeadline.count()));
    std::fill(std::begin(closed_), std::end(closed_), 0);
    return std::string(text);
}

bool AcceptBackoff::Exhausted(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The pause starts at kFirstPause and doubles up to kMaxPause. If one failure is logged and five
// more follow within kLogInterval, the next one after it reports 6.
AcceptBackoff::Step AcceptBackoff::Failed(Time now) {
    pause_ = pause_.count() == 0 ? std::chrono::milliseconds(kFirstPause)
                                 : std::min<std::chrono::milliseconds>(pause_ * 2, kMaxPause);
    ++unlogged_;
    Step step;
    step.pause = pause_;
    if (!last_line_ || now - *last_line_ >= kLogInterval) {
        last_line_ = now;
        step.log = true;
        step.failed = std::exchange(unlogged_, 0);
    }
    return step;
}

}  // namespace zem::rpc::impl
