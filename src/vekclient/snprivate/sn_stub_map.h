// zem::SNStubMap: the stub-map state of one SmartNIC relay client, with no I/O inside. It
// knows which peers have a stub, which have a creation outstanding or a retry waiting, each
// peer's back-off, the failure countdown and whether a peer-list rebuild is pending; its
// caller (the relay client) makes the stubs, arms the timers on the forwarding provider and
// hands every result, stream-down and timer expiry in, with the time in milliseconds. Each
// operation answers what the caller must do next (request stubs, arm a retry, re-run the
// rebuild, report the client connected or disconnected).
//
// Not thread-safe: the relay client calls it under its stub lock. Time never goes backwards
// between calls.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/rpc/close_reason.h"
#include "platform/runtime/retry_policy.h"

namespace zem {

class SNStubMap {
  public:
    // Failed creations (over all peers) before the next creation is started at once.
    static constexpr int kFailureCountdown = 100;
    // Delay of a rebuild deferred while creations are in flight.
    static constexpr int64_t kUpdateRetryMs = 500;

    // What a creation result asks of the caller.
    enum class Outcome {
        kDropped,       // nothing to do (result dropped, or no retry while the proxy is unusable)
        kStored,        // the stub is kept; the expected count is not reached
        kAllCreated,    // the stub is kept and the stub count equals the expected count
        kRetryArmed,    // arm a retry timer for the peer after retry_delay_ms
        kTimerPresent,  // a retry for the peer is armed already: nothing more
        kRequestNow,    // request the peer's stub again at once (the countdown ran out)
    };
    struct Result {
        Outcome outcome = Outcome::kDropped;
        int64_t retry_delay_ms = 0;
    };

    // What a rebuild asks of the caller.
    struct Update {
        bool already_pending = false;      // a rebuild is under way: nothing to do
        bool deferred = false;             // creations in flight: run Rebuild again after kUpdateRetryMs
        std::vector<std::string> request;  // peers whose stub to request now
        std::vector<std::string> removed;  // peers whose stub was dropped (no longer listed)
        std::vector<std::string> cancel_timers;  // peers whose retry timer to cancel
    };

    // What a stream-down asks of the caller.
    struct StreamDown {
        bool last_stub_gone = false;  // no stub is left: report the client disconnected
        bool request_now = false;     // request the peer's stub again at once
    };

    // `name` (the relay client's application type) heads the map's own log lines.
    explicit SNStubMap(uint32_t expected, std::string name = std::string())
        : expected_(expected), name_(std::move(name)) {}

    // The peer-list callback: starts a rebuild unless one is pending (pending timers are
    // cancelled), then runs it (Rebuild).
    Update StartUpdate(const std::set<std::string>& peers);
    // Runs a started rebuild against the peer list: deferred while creations are in flight,
    // else new peers are requested and stubs of peers no longer listed removed.
    Update Rebuild(const std::set<std::string>& peers);

    // A peer's stub is about to be requested: it is in flight from now on.
    void Requested(const std::string& peer) { inflight_.insert(peer); }
    // A creation result. usable: the SmartNIC proxy is connected and forwarding is up.
    Result OnCreated(const std::string& peer, bool ok, bool usable);
    // A retry timer expired: true when the caller must request the stub now (the peer stays
    // in flight); false when the retry is given up (proxy unusable or rebuild pending).
    bool OnRetryDue(const std::string& peer, bool usable);
    // The stream of a stored stub went down; the stub is gone. usable as above.
    StreamDown OnStreamDown(const std::string& peer, rpc::CloseReason reason, bool usable);
    // The proxy went away: every stub, timer and creation is forgotten. Returns the peers
    // whose timers to cancel.
    std::vector<std::string> CleanUp();

    bool HasStub(const std::string& peer) const { return stubs_.count(peer) > 0; }
    bool AllCreated() const { return all_created_; }
    bool UpdatePending() const { return update_pending_; }
    bool InFlight(const std::string& peer) const { return inflight_.count(peer) > 0; }
    bool TimerArmed(const std::string& peer) const { return timers_.count(peer) > 0; }
    size_t StubCount() const { return stubs_.size(); }
    size_t InFlightCount() const { return inflight_.size(); }
    int FailureCountdown() const { return countdown_; }
    uint32_t Expected() const { return expected_; }
    const std::set<std::string>& Listed() const { return listed_; }

  private:
    std::vector<std::string> ClearTimers();
    // Takes `peer` out of the in-flight set; one INFO line, and no change, when it is not there.
    void RemoveSNUuidFromInflightSet(const std::string& peer);

    const uint32_t expected_;
    const std::string name_;
    bool all_created_ = false;
    int countdown_ = kFailureCountdown;
    std::set<std::string> stubs_;
    std::unordered_set<std::string> inflight_;
    std::set<std::string> timers_;
    std::unordered_map<std::string, RetryPolicy> retry_;
    std::set<std::string> listed_;
    bool update_pending_ = false;
};

}  // namespace zem
