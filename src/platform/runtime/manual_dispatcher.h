// A dispatcher that only queues: nothing runs until the test calls RunPending on its own thread.
// Post is thread-safe and never runs work inline; RunPending from one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/runtime/dispatcher.h"

namespace zem {

class ManualDispatcher : public Dispatcher {
  public:
    void Post(std::function<void()> fn) override;

    // Runs queued work in order, including work posted while it runs, until the queue is
    // empty. Returns how many ran.
    size_t RunPending();
    // Runs at most the first queued item; returns false when the queue was empty.
    bool RunOne();
    size_t PendingCount() const;

  private:
    mutable std::mutex mu_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace zem
