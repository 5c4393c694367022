// zem::rpc::impl::MemoryBudget: the one budget of the process for the memory its peers make
// it hold: the room of large frames being read, the answers queued for a peer and the
// buffers connections keep between uses. Counted per peer user, so that one user's
// connections cannot take another's share: a user holding nothing always gets its first
// frame's room, and within kUserFloor it is never refused for what others hold. A holder
// that is refused waits (registered with a waiter id) and is named again once room comes
// back. No I/O and no clock; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace zem::rpc::impl {

class MemoryBudget {
  public:
    // What the process holds for its peers in all (within which the users share), what
    // each user may hold whatever the others do, and what connections keep between uses.
    static constexpr size_t kTotal = 32u << 20;
    static constexpr size_t kUserFloor = 24u << 20;
    static constexpr size_t kKept = 32u << 20;
    // The user of a peer that could not be told (not local, or its socket already gone).
    static constexpr long kUnknownUser = -1;

    explicit MemoryBudget(size_t total = kTotal, size_t user_floor = kUserFloor, size_t kept = kKept)
        : limits_{total, user_floor, kept} {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // The budget every connection of the process counts against.
    static MemoryBudget& Process();

    // Counts n more bytes for the user and returns true when its share has room for them;
    // else counts nothing, registers `waiter` (named by a later Release) and returns false.
    bool TryTake(long user, size_t n, uint64_t waiter);
    // Counts n bytes for the user whatever it holds (memory already taken, as an answer).
    void Take(long user, size_t n);
    // True when the user is within its share (it may read on); else registers `waiter`.
    bool HasRoom(long user, uint64_t waiter);
    // Counts n bytes of the user, counted before, as freed. Returns the waiters to look
    // again (each named once; one still short registers again).
    std::vector<uint64_t> Release(long user, size_t n);
    // The waiter has gone (closed): it is named no more.
    void Forget(uint64_t waiter);

    // Kept buffers: n more bytes counted as kept and true while the kept bytes stay within
    // `kept` and everything counted within `total`; else false, nothing counted.
    bool TryKeep(size_t n);
    std::vector<uint64_t> ReleaseKept(size_t n);

    // What the user may hold now: kUserFloor, or its part of kTotal among the users that
    // hold something or wait, when that is more.
    size_t Share(long user) const;
    size_t used() const;
    size_t used(long user) const;
    size_t kept() const;

  private:
    size_t ShareLocked(long user) const;
    bool FitsLocked(long user, size_t n) const;
    std::vector<uint64_t> WakeLocked();

    struct Limits {
        size_t total, user_floor, kept;
    };
    const Limits limits_;
    mutable std::mutex mu_;
    std::map<long, size_t> used_;       // users holding something
    size_t total_ = 0;                  // the sum of used_
    size_t kept_ = 0;                   // kept buffers, of no user
    std::map<uint64_t, long> waiters_;  // waiter -> its user
};

// Names each waiter's connection to look at the budget again (on its own strand, later).
// Defined by the transport; any thread.
void WakeBudgetWaiters(const std::vector<uint64_t>& waiters);

}  // namespace zem::rpc::impl
