// zem::rpc::impl::ListenerRules: what the connections accepted on one listener may hold, and
// when one of them is closed. A state object with no I/O, driven by handed-in time: the
// accept handler asks it whether (and at whose cost) a new connection is taken, the
// connections tell it what they read, and a sweep asks it which deadlines have passed.
// ListenerSlot and AcceptBackoff beside it are the pieces the transport holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zem::rpc::impl {

class ListenerRules {
  public:
    using Time = std::chrono::nanoseconds;
    // A connection that has read no whole frame this long after its accept is closed.
    static constexpr std::chrono::seconds kFirstFrameDeadline{5};
    // A frame whose first byte has come must be whole within this long.
    static constexpr std::chrono::seconds kFrameRestDeadline{30};
    // The user of the connections whose peer's user cannot be read (a remote peer, or one
    // whose socket was already let go): counted as one user, but not held to a user's share.
    static constexpr long kUnknownUser = -1;

    // `max_connections` (at least 1) is the listener's bound. `own_user` is the process's own
    // user (the agent's own peers): its connections are never held to one user's share and
    // may pass the bound by own_headroom() when nothing can make room. `own_first_frame`: the
    // first-frame deadline holds for the own user's connections too.
    ListenerRules(uint32_t max_connections, long own_user, bool own_first_frame = true);

    // The most connections one known user other than the own user holds at once: half the
    // bound (at least 1), so that another user never holds what a second one needs.
    uint32_t user_share() const { return user_share_; }
    uint32_t own_headroom() const { return own_headroom_; }

    enum class Verdict {
        kTaken,       // a free slot
        kTakenEvict,  // taken; `evict` is closed to make room
        kUserShare,   // refused: its user holds its share, with a call open on each
        kFull,        // refused: the bound is reached and nothing can make room
    };
    struct Admission {
        Verdict verdict = Verdict::kTaken;
        uint64_t evict = 0;
        bool taken() const { return verdict == Verdict::kTaken || verdict == Verdict::kTakenEvict; }
    };
    // A new connection `id` of `user`. At the user's share the connection of that user idle
    // longest with no call open makes room; at the bound, the connection idle longest with no
    // call open of the user that holds the most (more than the newcomer's user would); the own
    // user takes the headroom when none can. A connection evicted is forgotten at once.
    Admission Admit(uint64_t id, long user, Time now);
    // After a read of connection `id`: `frames` is the count of whole frames it has read in
    // all, `partial` whether a frame is buffered in part, `calls` the calls open on it. True
    // when its deadline came or went (NextDeadline may have changed).
    bool Read(uint64_t id, Time now, uint64_t frames, bool partial, size_t calls);
    // A call of connection `id` has ended; `calls` are still open.
    void Calls(uint64_t id, Time now, size_t calls);
    void Closed(uint64_t id);

    enum class Expiry { kNoFirstFrame, kFrameRest };
    struct Expired {
        uint64_t id;
        Expiry why;
    };
    // The connections whose deadline has passed by `now`; forgotten at once.
    std::vector<Expired> TakeExpired(Time now);
    // The earliest deadline running (a first frame or a frame's rest), if any.
    std::optional<Time> NextDeadline() const;

    size_t size() const { return conns_.size(); }
    uint32_t max_connections() const { return max_; }
    size_t HeldBy(long user) const;

  private:
    struct Conn {
        long user = kUnknownUser;
        Time accepted{};
        Time last_active{};
        bool framed = false;  // a whole frame read
        uint64_t frames = 0;
        std::optional<Time> partial_since;
        size_t calls = 0;
    };
    // The connection of `user` idle longest with no call open; 0 when none.
    uint64_t IdlestOf(long user) const;
    void Take(uint64_t id, long user, Time now);

    const uint32_t max_;
    const long own_user_;
    const bool own_first_frame_;
    const uint32_t user_share_;
    const uint32_t own_headroom_;
    std::map<uint64_t, Conn> conns_;
    std::map<long, uint32_t> held_;
};

// A listener's rules as its accept handler and its connections' strands share them, under a
// mutex of their own (taken with nothing else held; `schedule` must neither block nor run its
// function inside itself), and the one timer of their sweep, armed for the earliest deadline
// while there is one and dropped when none is left, so that a connection that has read its
// first frame whole leaves no timer armed.
struct SharedListenerRules {
    using Handle = std::shared_ptr<void>;
    // The first-frame deadline holds for other users only: a process of the agent's own user
    // (root's peers on a host) may connect before the loop that sends its HELLO runs, while it
    // is still bringing itself up, and is never cut for that.
    SharedListenerRules(uint32_t max_connections, long own_user,
                        std::function<Handle(std::chrono::milliseconds)> sweep_after)
        : rules(max_connections, own_user, /*own_first_frame=*/false), schedule(std::move(sweep_after)) {}
    // Under mu: the sweep is armed for the earliest deadline, or dropped.
    void Rearm(ListenerRules::Time now);

    std::mutex mu;
    ListenerRules rules;
    std::function<Handle(std::chrono::milliseconds)> schedule;
    Handle sweep;                                 // under mu
    std::optional<ListenerRules::Time> sweep_at;  // under mu
};

// One accepted connection's place in its listener's rules, while the connection holds it;
// forgotten when it goes.
class ListenerSlot {
  public:
    ListenerSlot(std::shared_ptr<SharedListenerRules> rules, uint64_t id)
        : rules_(std::move(rules)), id_(id) {}
    ~ListenerSlot() {
        std::lock_guard<std::mutex> lock(rules_->mu);
        rules_->rules.Closed(id_);
        if (!rules_->rules.NextDeadline()) {
            rules_->sweep.reset();
            rules_->sweep_at.reset();
        }
    }
    ListenerSlot(const ListenerSlot&) = delete;
    ListenerSlot& operator=(const ListenerSlot&) = delete;

    void Read(ListenerRules::Time now, uint64_t frames, bool partial, size_t calls) {
        std::lock_guard<std::mutex> lock(rules_->mu);
        if (rules_->rules.Read(id_, now, frames, partial, calls)) rules_->Rearm(now);
    }
    void Calls(ListenerRules::Time now, size_t calls) {
        std::lock_guard<std::mutex> lock(rules_->mu);
        rules_->rules.Calls(id_, now, calls);
    }
    // The connection stops being read (the memory budget or its unread answers hold it): a
    // frame it holds in part waits for the agent, not for its peer, so its deadline runs anew
    // from the next read.
    void Held(ListenerRules::Time now, uint64_t frames, size_t calls) { Read(now, frames, false, calls); }

  private:
    std::shared_ptr<SharedListenerRules> rules_;
    const uint64_t id_;
};

// The line about the connections a listener's rules closed: at most one each kInterval, which
// counts each kind since the last line. Driven by handed-in time.
class RuleLine {
  public:
    enum Kind { kRefusedFull, kRefusedUserShare, kEvicted, kNoFirstFrame, kFrameRest, kKinds };
    static constexpr std::chrono::seconds kInterval{10};
    static Kind Of(ListenerRules::Verdict refused) {
        return refused == ListenerRules::Verdict::kUserShare ? kRefusedUserShare : kRefusedFull;
    }
    static Kind Of(ListenerRules::Expiry expiry) {
        return expiry == ListenerRules::Expiry::kNoFirstFrame ? kNoFirstFrame : kFrameRest;
    }
    // Counts one of `kind` at `now`: the text of the line when one is due, naming `listener`.
    std::optional<std::string> Note(Kind kind, ListenerRules::Time now, const std::string& listener,
                                    const ListenerRules& rules);

  private:
    std::optional<ListenerRules::Time> last_;
    uint64_t closed_[kKinds] = {};
};

// The pause of an accept loop after an accept that failed for want of descriptors or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM), and its log line: the pause doubles from kFirstPause up
// to kMaxPause while accepts keep failing, and goes back once one succeeds; a line is due at
// most once each kLogInterval, counting the failures since the last. Driven by handed-in time.
class AcceptBackoff {
  public:
    using Time = std::chrono::nanoseconds;
    static constexpr std::chrono::milliseconds kFirstPause{10};
    static constexpr std::chrono::milliseconds kMaxPause{1000};
    static constexpr std::chrono::seconds kLogInterval{10};

    // Whether the error number is one of want of descriptors or memory.
    static bool Exhausted(int error);

    struct Step {
        std::chrono::milliseconds pause;
        bool log = false;     // a line is due now
        uint64_t failed = 0;  // the failures it counts (this one included)
    };
    // An accept failed for want of descriptors or memory at `now`.
    Step Failed(Time now);
    // An accept succeeded: the next failure pauses kFirstPause again.
    void Succeeded() { pause_ = std::chrono::milliseconds(0); }

  private:
    std::chrono::milliseconds pause_{0};
    std::optional<Time> last_line_;
    uint64_t unlogged_ = 0;
};

}  // namespace zem::rpc::impl
