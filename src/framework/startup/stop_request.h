// The agent's stop request: set once by the shutdown-signal watcher, read by the start-up
// thread. Start-up waits are written against it so that a SIGTERM or SIGINT that arrives while
// the agent is still coming up ends them, and the agent then goes straight to its take-down.
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zem {

class StopRequest {
  public:
    StopRequest() = default;
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // Marks the stop as asked for and wakes every waiter. Later calls change nothing.
    void Request();

    // Whether Request has been called.
    bool IsRequested() const;

    // Sleeps for `duration`, or less when a stop is asked for meanwhile. True when the
    // sleep ended because of a stop request (also when one came before the call).
    bool SleepFor(std::chrono::nanoseconds duration);

    // Blocks until `done()` returns true or a stop is asked for. `done` is evaluated at once
    // and again after every Notify, on the waiting thread, without the request's lock held.
    // True when `done()` held; false when the wait ended on a stop request.
    bool WaitUntil(const std::function<bool()>& done);

    // Tells waiters in WaitUntil that what they wait for may have changed.
    void Notify();

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    unsigned long generation_ = 0;  // bumped by Notify
};

}  // namespace zem
