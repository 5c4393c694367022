// The time of the support-bundle loops: the wall clock that stamps status requests and the
// pause between passes. The loops and the request handler only see SbundleClock, so tests step
// a ManualSbundleClock instead of sleeping. Every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zem::Korvel {

class SbundleClock {
  public:
    virtual ~SbundleClock() = default;
    // Wall-clock seconds.
    virtual double Now() = 0;
    // Returns after `seconds`, or at once once Wake has been called.
    virtual void Sleep(double seconds) = 0;
    // Ends every Sleep, present and future (the loops are stopping).
    virtual void Wake() = 0;
};

// The system's wall clock; Sleep waits on a condition that Wake raises.
class SystemSbundleClock : public SbundleClock {
  public:
    double Now() override;
    void Sleep(double seconds) override;
    void Wake() override;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;
};

// A clock that moves only when Advance is called. Sleep blocks until the clock has passed the
// sleeper's deadline (or Wake); SleepCalls lets a test see that a loop came back to its pause.
class ManualSbundleClock : public SbundleClock {
  public:
    explicit ManualSbundleClock(double start = 1000000.0) : now_(start) {}

    double Now() override;
    void Sleep(double seconds) override;
    void Wake() override;

    void Advance(double seconds);
    // Sleep calls entered so far.
    uint64_t SleepCalls();
    // Waits (wall time, at most `limitMs`) until at least `calls` Sleep calls have been
    // entered; false on time-out.
    bool WaitForSleepCalls(uint64_t calls, int limitMs = 10000);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    double now_;
    bool woken_ = false;
    uint64_t calls_ = 0;
    int sleeping_ = 0;
};

}  // namespace zem::Korvel
