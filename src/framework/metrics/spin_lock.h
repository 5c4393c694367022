// The one-byte busy-wait lock that guards every metrics counter.
#pragma once

#include <atomic>
#include <cstdint>

namespace zem {

// A lock of one byte taken by atomic exchange. When it is held, the first retry
// follows at once (after a processor pause) and every later retry sleeps one
// microsecond first; there is no limit on the tries. Not recursive, not fair:
// hold it only for a few field updates. Meets the Lockable requirements, so
// std::lock_guard works with it.
class SpinLock {
  public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // Returns once the calling thread holds the lock.
    void lock() {
        if (flag_.exchange(1, std::memory_order_acquire) == 0) return;
        LockContended();
    }

    // Takes the lock when it is free; false, without waiting, when it is held.
    bool try_lock() { return flag_.exchange(1, std::memory_order_acquire) == 0; }

    // Releases the lock; the caller must hold it.
    void unlock() { flag_.store(0, std::memory_order_release); }

  private:
    void LockContended();

    std::atomic<uint8_t> flag_{0};
};

static_assert(sizeof(SpinLock) == 1, "SpinLock must stay one byte");

}  // namespace zem
