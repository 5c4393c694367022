// DaxoHotSwapTask: the low-priority task of "hostSyncTaskThread" that asks the helper to hot-swap
// the unused converged switches a host-configuration apply left behind. One attempt per object;
// a failed attempt sets a successor on the same thread, due after the retry interval, which is
// doubled after every eighth failure up to kMaxRetryIntervalSec. A retry interval of 0 or less
// means one attempt only.
//
// Threads: Run on the thread it is queued on; the helper command blocks that thread until the
// helper answers. The thread owns the task once it is queued.
#pragma once

#include <cstdint>

#include "app/zema/common/runnable.h"

namespace zem::zema {

class TaskThread;

class DaxoHotSwapTask : public Runnable {
  public:
    static constexpr int32_t kMaxRetryIntervalSec = 600;
    // Every this many failures the interval doubles.
    static constexpr int32_t kDoublingPeriod = 8;

    // `thread` is not owned; a successor is queued on it.
    DaxoHotSwapTask(TaskThread* thread, int32_t retryIntervalSec, int32_t attempts)
        : thread_(thread), retryIntervalSec_(retryIntervalSec), attempts_(attempts) {}

    // One "HotSwapUnusedDaxo()" call; on failure the successor as above.
    void Run() override;

    int32_t RetryIntervalSec() const { return retryIntervalSec_; }
    int32_t Attempts() const { return attempts_; }

  private:
    TaskThread* thread_;
    int32_t retryIntervalSec_;
    int32_t attempts_;
};

}  // namespace zem::zema
