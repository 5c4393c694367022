// zem::zema::UlvoClock: the one clock of the host-daemon link. Every sleep and every pause that
// waits for the shutdown pipe goes through it, so that tests run the reconnect, admission and
// retirement timings without waiting for them.
//
// Threads: any thread may call any member at any time.
#pragma once

#include <cstdint>

namespace zem::zema {

class UlvoClock {
  public:
    virtual ~UlvoClock() = default;
    // Pauses the calling thread for `usec` microseconds.
    virtual void SleepUsec(uint64_t usec);
    // The same pause, ended early once `fd` is readable (a stop pipe); -1 is a plain pause.
    virtual void SleepUsecUnlessReadable(uint64_t usec, int fd);
    // The same pause, ended early once either descriptor is readable; -1 is left out.
    virtual void SleepUsecUnlessEitherReadable(uint64_t usec, int fd, int otherFd);
    // Waits up to `seconds` for the process-wide shutdown pipe; true once shutdown has begun.
    virtual bool WaitForShutdown(int seconds);
    // Waits up to `seconds` for `fd` to become readable: 1 readable, 0 time-out, -1 failure
    // (errno set).
    virtual int WaitReadable(int fd, int seconds);
    // Seconds on the wall clock.
    virtual int64_t NowSec();
};

// The wall clock used when a component is given none.
UlvoClock& DefaultUlvoClock();

// Whether a wait of the caller should end: the agent is shutting down, or the task thread that
// runs the caller (TaskThread::Current) has been asked to stop.
bool StopOfTheCallerAsked();
// A pause of `usec` on `clock` that the agent's shutdown (the shutdown pipe) and the stop of the
// caller's task thread (its StopFd) end at once, and that is skipped once StopOfTheCallerAsked. True when
// StopOfTheCallerAsked after it: the caller's wait should end.
bool PauseUnlessStopped(UlvoClock& clock, uint64_t usec);

}  // namespace zem::zema
