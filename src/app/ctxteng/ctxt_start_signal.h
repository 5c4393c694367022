// The context engine's start signal: the core raises it when the engine has started, and the
// application raises "failed" when the start can no longer come (the configuration did not load,
// or there is no core to start). Waiters return on either. One per process
// (`CtxtStartSignal::Instance`); any thread may call it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace Ctxt {

class CtxtStartSignal {
  public:
    static CtxtStartSignal& Instance();

    void NotifyStarted();
    void NotifyFailed();
    // Back to "nothing reported" (a new start attempt).
    void Reset();

    // Blocks until started or failed; true when started.
    bool Wait();
    // Whether started or failed was reported; *started tells which.
    bool Done(bool* started = nullptr) const;

    // Called (without the signal's lock) after every report; replaces the previous one.
    void SetListener(std::function<void()> listener);

  private:
    void Report(bool started);

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool started_ = false;
    bool failed_ = false;
    std::function<void()> listener_;
};

}  // namespace Ctxt
