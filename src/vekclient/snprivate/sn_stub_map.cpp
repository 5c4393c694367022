/*
 * Keeps the books on peer stubs as plain sets and counters, and answers each event with the action
 * the caller must take. A peer moves from requested to in flight, then to stored, or to a retry
 * timer during which it still counts as in flight. A peer-list change sets a pending flag that
 * lasts until nothing is in flight; meanwhile creation results mostly just drain that set, and the
 * final rebuild compares the list with the stored stubs.
 */
#include "vekclient/snprivate/sn_stub_map.h"

#include "rpc/stub_factory.h"
#include "vekclient/message/vek_log.h"

namespace zem {

void SNStubMap::RemoveSNUuidFromInflightSet(const std::string& peer) {
    if (inflight_.erase(peer) != 0) return;
    VEK_MSG_LOG(LOG_LEVEL_INFO)
        .put("[%s] RemoveSNUuidFromInflightSet (%s) is not present in inflight set", name_.c_str(),
             peer.c_str());
}

std::vector<std::string> SNStubMap::ClearTimers() {
    std::vector<std::string> cancelled(timers_.begin(), timers_.end());
    // A peer waiting on a timer is also in flight; left there after its timer is cancelled, it
    // would keep Rebuild deferring for a result that never comes.
    for (const std::string& peer : cancelled) RemoveSNUuidFromInflightSet(peer);
    timers_.clear();
    return cancelled;
}

SNStubMap::Update SNStubMap::StartUpdate(const std::set<std::string>& peers) {
    if (update_pending_) {
        Update u;
        u.already_pending = true;
        return u;
    }
    update_pending_ = true;
    std::vector<std::string> cancelled = ClearTimers();
    countdown_ = kFailureCountdown;
    Update u = Rebuild(peers);
    u.cancel_timers = std::move(cancelled);
    return u;
}

SNStubMap::Update SNStubMap::Rebuild(const std::set<std::string>& peers) {
    Update u;
    // Deferral leaves the pending flag set and the listed peers untouched, so the caller can
    // simply run this again.
    if (!inflight_.empty()) {
        u.deferred = true;
        return u;
    }
    update_pending_ = false;
    listed_ = peers;
    for (const std::string& peer : peers) {
        if (stubs_.count(peer)) continue;
        all_created_ = false;
        retry_.try_emplace(peer, rpc::MakeStubMapRetryPolicy());
        inflight_.insert(peer);
        u.request.push_back(peer);
    }
    for (auto it = stubs_.begin(); it != stubs_.end();) {
        if (peers.count(*it)) {
            ++it;
            continue;
        }
        u.removed.push_back(*it);
        retry_.erase(*it);
        it = stubs_.erase(it);
    }
    return u;
}

SNStubMap::Result SNStubMap::OnCreated(const std::string& peer, bool ok, bool usable) {
    Result r;
    if (!ok) {
        if (!usable) {
            RemoveSNUuidFromInflightSet(peer);
            return r;
        }
        // The countdown is shared by all peers and not restored by a success: starting at 100, the
        // 100th counted failure brings it to 0 and skips the back-off.
        if (--countdown_ < 1) {
            countdown_ = kFailureCountdown;
            inflight_.insert(peer);
            r.outcome = Outcome::kRequestNow;
            return r;
        }
        if (!inflight_.count(peer)) return r;
        if (update_pending_) {
            RemoveSNUuidFromInflightSet(peer);
            return r;
        }
        if (timers_.count(peer)) {
            r.outcome = Outcome::kTimerPresent;
            return r;
        }
        auto policy = retry_.try_emplace(peer, rpc::MakeStubMapRetryPolicy()).first;
        timers_.insert(peer);
        r.outcome = Outcome::kRetryArmed;
        r.retry_delay_ms = policy->second.NextDelay();
        return r;
    }
    auto policy = retry_.find(peer);
    if (policy != retry_.end()) policy->second.Reset();
    if (!inflight_.count(peer)) return r;
    RemoveSNUuidFromInflightSet(peer);
    // The new stub is dropped here; the pending rebuild finds the peer without one and requests it
    // again if it is still listed.
    if (update_pending_) return r;
    stubs_.insert(peer);
    r.outcome = Outcome::kStored;
    if (stubs_.size() == expected_) {
        all_created_ = true;
        r.outcome = Outcome::kAllCreated;
    }
    return r;
}

bool SNStubMap::OnRetryDue(const std::string& peer, bool usable) {
    timers_.erase(peer);
    if (!usable || update_pending_) {
        RemoveSNUuidFromInflightSet(peer);
        return false;
    }
    inflight_.insert(peer);
    return true;
}

SNStubMap::StreamDown SNStubMap::OnStreamDown(const std::string& peer, rpc::CloseReason reason, bool usable) {
    StreamDown d;
    timers_.erase(peer);
    stubs_.erase(peer);
    d.last_stub_gone = stubs_.empty();
    countdown_ = kFailureCountdown;
    all_created_ = false;
    if (update_pending_) return d;
    if (reason == rpc::CLOSE_REASON_REMOTE_CLOSE || reason == rpc::CLOSE_REASON_SHUTDOWN) return d;
    // A removed peer is requested again only if the last completed rebuild still listed it.
    if (reason == rpc::CLOSE_REASON_PEER_REMOVED && !listed_.count(peer)) return d;
    if (!usable) return d;
    inflight_.insert(peer);
    d.request_now = true;
    return d;
}

std::vector<std::string> SNStubMap::CleanUp() {
    all_created_ = false;
    // Runs before the in-flight set is emptied, else each timer's peer would log as not present.
    // The pending flag survives, so a deferred rebuild still completes.
    std::vector<std::string> cancelled = ClearTimers();
    stubs_.clear();
    countdown_ = kFailureCountdown;
    inflight_.clear();
    return cancelled;
}

}  // namespace zem
