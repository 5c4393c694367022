// Cancellation of the host-daemon link's threads. Their owners stop them by cancelling them
// (zem::zema::Thread::Stop), but a cancellation that lands inside a log line would be swallowed
// by the logger's catch-all and abort the process. So these threads run with cancellation
// disabled and enable it only around waits that do nothing else: CancellableScope. The waits
// that are not cancellable (a manager call, the resync entries, admission) end on the stop
// request their owner makes before it cancels (TrevdHandler's stop, ZemManager::StopWaitsOf).
//
// Threads: each object belongs to the thread that made it.
#pragma once

#include <pthread.h>

namespace zem::zema {

// Cancellation enabled for the scope (a pending one fires at the next cancellation point in
// it); the previous state is back at its end, also when a cancellation unwinds through it.
class CancellableScope {
  public:
    CancellableScope() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous_); }
    ~CancellableScope() { pthread_setcancelstate(previous_, nullptr); }
    CancellableScope(const CancellableScope&) = delete;
    CancellableScope& operator=(const CancellableScope&) = delete;

  private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

// Disables cancellation of the calling thread for good (the first line of a thread body).
inline void DisableCancellation() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

}  // namespace zem::zema
