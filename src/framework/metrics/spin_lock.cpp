/*
 * Slow path of the lock, entered once lock()'s inline exchange has failed: it returns only when an
 * exchange reads back 0, meaning this thread set the flag.
 */
#include "framework/metrics/spin_lock.h"

#include <chrono>
#include <thread>

namespace zem {

namespace {
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}  // namespace

void SpinLock::LockContended() {
    CpuPause();
    if (flag_.exchange(1, std::memory_order_acquire) == 0) return;
    do {
        std::this_thread::sleep_for(std::chrono::nanoseconds(1000));
    } while (flag_.exchange(1, std::memory_order_acquire) != 0);
}

}  // namespace zem
