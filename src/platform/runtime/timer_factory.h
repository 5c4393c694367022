// Source of one-shot and repeating timers. Implementations: AsioTimerFactory (real steady clock,
// callbacks on the event-loop threads) and ManualTimerFactory (time moves only when a test
// advances it). Every method may be called from any thread. A callback never runs inside the
// call that scheduled it, and never after its handle was cancelled or dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/shared_ptr.hpp>

#include "platform/runtime/timer.h"
#include "platform/runtime/timer_options.h"

namespace zem {

class TimerFactory {
  public:
    using Callback = std::function<void()>;

    virtual ~TimerFactory() = default;

    // Arms a one-shot timer that runs `fn` once after `delay` (negative counts as zero).
    // Returns the handle; dropping it cancels the timer. Never fails.
    boost::shared_ptr<Timer> Schedule(std::chrono::nanoseconds delay, Callback fn) {
        return DoSchedule(delay, std::move(fn));
    }
    // Same, with the delay in nanoseconds.
    boost::shared_ptr<Timer> Schedule(int64_t delayNs, Callback fn) {
        return DoSchedule(std::chrono::nanoseconds(delayNs), std::move(fn));
    }
    // Same, with the delay in milliseconds.
    boost::shared_ptr<Timer> ScheduleMs(int64_t delayMs, Callback fn) {
        return DoSchedule(std::chrono::milliseconds(delayMs), std::move(fn));
    }
    // The millisecond form on a given factory: the delay is multiplied by 1,000,000.
    static boost::shared_ptr<Timer> Schedule(TimerFactory& factory, int64_t delayMs, Callback fn) {
        return factory.ScheduleMs(delayMs, std::move(fn));
    }

    // Arms a repeating timer that runs `fn` every `period` until cancelled. Runs of one timer
    // never overlap; the next run is due one period after the previous one was due. A period
    // that is not positive is refused: the error is logged and the returned handle is done.
    boost::shared_ptr<Timer> ScheduleRepeated(std::chrono::nanoseconds period, Callback fn,
                                              const TimerOptions& options = TimerOptions::Default) {
        return DoScheduleRepeated(period, std::move(fn), options);
    }
    boost::shared_ptr<Timer> ScheduleRepeated(int64_t periodNs, Callback fn,
                                              const TimerOptions& options = TimerOptions::Default) {
        return DoScheduleRepeated(std::chrono::nanoseconds(periodNs), std::move(fn), options);
    }
    boost::shared_ptr<Timer> ScheduleRepeatedMs(int64_t periodMs, Callback fn,
                                                const TimerOptions& options = TimerOptions::Default) {
        return DoScheduleRepeated(std::chrono::milliseconds(periodMs), std::move(fn), options);
    }

    // The factory's clock: monotonic time since an arbitrary origin.
    virtual std::chrono::nanoseconds Now() const = 0;

  protected:
    virtual boost::shared_ptr<Timer> DoSchedule(std::chrono::nanoseconds delay, Callback fn) = 0;
    virtual boost::shared_ptr<Timer> DoScheduleRepeated(std::chrono::nanoseconds period, Callback fn,
                                                        const TimerOptions& options) = 0;
};

}  // namespace zem
