/*
 * Keeps byte counts per user, plus the kept bytes, under one mutex and decides from them whether
 * more may be taken. A refused TryTake or HasRoom leaves the caller's waiter id behind; a release
 * that frees something hands back the registered ids and empties the list, so a waiter still short
 * has to ask again. The ids are returned rather than woken here, so that no waiter's code runs
 * under the lock.
 */
#include "platform/rpc/impl/memory_budget.h"

#include <algorithm>

namespace zem::rpc::impl {

MemoryBudget& MemoryBudget::Process() {
    static MemoryBudget* budget = new MemoryBudget;  // outlives every buffer of the process
    return *budget;
}

// The user asked about counts even when it holds nothing, so the divisor is at least 1. With the
// default limits one user alone gets 32 MiB; with two, 16 MiB each is below the floor, so 24 MiB
// applies.
size_t MemoryBudget::ShareLocked(long user) const {
    std::set<long> users{user};
    for (const auto& [u, n] : used_) users.insert(u);
    for (const auto& [w, u] : waiters_) users.insert(u);
    return std::max(limits_.user_floor, limits_.total / users.size());
}

bool MemoryBudget::FitsLocked(long user, size_t n) const {
    const auto it = used_.find(user);
    const size_t held = it == used_.end() ? 0 : it->second;
    if (held == 0) return true;
    if (held + n > ShareLocked(user)) return false;
    // Up to the floor the sum over the process is ignored, so total_ may pass limits_.total. With
    // the defaults, one user holding 20 MiB and 10 MiB kept: 4 more fit (24, the floor), 5 do not
    // (25, and 35 in all against 32).
    return held + n <= limits_.user_floor || total_ + kept_ + n <= limits_.total;
}

bool MemoryBudget::TryTake(long user, size_t n, uint64_t waiter) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!FitsLocked(user, n)) {
        waiters_[waiter] = user;
        return false;
    }
    used_[user] += n;
    total_ += n;
    return true;
}

void MemoryBudget::Take(long user, size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    used_[user] += n;
    total_ += n;
}

bool MemoryBudget::HasRoom(long user, uint64_t waiter) {
    std::lock_guard<std::mutex> lock(mu_);
    // Room for one more byte: a user at its share waits until some of it is freed.
    if (FitsLocked(user, 1)) return true;
    waiters_[waiter] = user;
    return false;
}

std::vector<uint64_t> MemoryBudget::Release(long user, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = used_.find(user);
    if (it == used_.end() || n == 0) return {};
    n = std::min(n, it->second);
    it->second -= n;
    total_ -= n;
    // An emptied user must leave the map, or ShareLocked would go on dividing by it.
    if (it->second == 0) used_.erase(it);
    return WakeLocked();
}

void MemoryBudget::Forget(uint64_t waiter) {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.erase(waiter);
}

bool MemoryBudget::TryKeep(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_ + n > limits_.kept || total_ + kept_ + n > limits_.total) return false;
    kept_ += n;
    return true;
}

std::vector<uint64_t> MemoryBudget::ReleaseKept(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    if (n == 0) return {};
    kept_ -= std::min(n, kept_);
    return WakeLocked();
}

// Names the waiters of other users too, since a release can lower both the total and the number of
// users sharing it.
std::vector<uint64_t> MemoryBudget::WakeLocked() {
    std::vector<uint64_t> woken;
    woken.reserve(waiters_.size());
    for (const auto& [w, u] : waiters_) woken.push_back(w);
    waiters_.clear();
    return woken;
}

size_t MemoryBudget::Share(long user) const {
    std::lock_guard<std::mutex> lock(mu_);
    return ShareLocked(user);
}

size_t MemoryBudget::used() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
}

size_t MemoryBudget::used(long user) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = used_.find(user);
    return it == used_.end() ? 0 : it->second;
}

size_t MemoryBudget::kept() const {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_;
}

}  // namespace zem::rpc::impl
