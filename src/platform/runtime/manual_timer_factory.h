// Timers on a manual clock for tests: time stands still until Advance moves it, and Advance runs
// every timer that falls due, in order of due time (ties in scheduling order), on the calling
// thread. Schedule and Cancel may be called from any thread, also from inside callbacks;
// Advance from one thread at a time and not from inside a callback.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/runtime/timer_factory.h"

namespace zem {

class ManualTimerFactory : public TimerFactory {
  public:
    ManualTimerFactory();
    ~ManualTimerFactory() override;  // cancels every timer it made
    ManualTimerFactory(const ManualTimerFactory&) = delete;
    ManualTimerFactory& operator=(const ManualTimerFactory&) = delete;

    std::chrono::nanoseconds Now() const override;

    // Moves the clock forward by `by` (negative counts as zero), running every timer due on the
    // way; Now() reads each timer's due time while its callback runs. Timers armed by callbacks
    // run too when they fall due within the step. Returns how many callbacks ran.
    size_t Advance(std::chrono::nanoseconds by);
    // Runs the timers that are due now without moving the clock.
    size_t RunDue() { return Advance(std::chrono::nanoseconds(0)); }
    // Advances to the next armed timer and runs what is due then; 0 when nothing is armed.
    size_t AdvanceToNext();

    // Armed timers (not cancelled, not yet fired).
    size_t PendingCount() const;
    // Due time of the earliest armed timer.
    std::optional<std::chrono::nanoseconds> NextDue() const;

    struct State;

  protected:
    boost::shared_ptr<Timer> DoSchedule(std::chrono::nanoseconds delay, Callback fn) override;
    boost::shared_ptr<Timer> DoScheduleRepeated(std::chrono::nanoseconds period, Callback fn,
                                                const TimerOptions& options) override;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zem
