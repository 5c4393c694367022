// zem::AppInitTimerDriver: binds an AppInitMachine's two timers to run-time timer factories: the
// answer wait on the client's own provider, the retry pause on the transport-node proxy client's
// forwarding provider. The machine's time axis is the answer factory's clock (Now()).
//
// Ownership: the factories must outlive the driver; Attach a machine made with this driver as
// its sink, and destroy the machine before the driver or Detach first. A timer that fires after
// Detach (or after it was dropped) does nothing.
//
// Threads: every member may be called from any thread; timer callbacks run on the factories'
// threads and call the machine's FireTimer. Neither the driver nor the machine may be destroyed
// from inside one of their own callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/runtime/timer.h"
#include "platform/runtime/timer_factory.h"
#include "vekclient/appinit/app_init_timer_sink.h"

namespace zem {

class AppInitMachine;

class AppInitTimerDriver final : public AppInitTimerSink {
  public:
    AppInitTimerDriver(TimerFactory* answerTimers, TimerFactory* retryTimers);
    // Detaches and cancels both timers.
    ~AppInitTimerDriver() override;

    AppInitTimerDriver(const AppInitTimerDriver&) = delete;
    AppInitTimerDriver& operator=(const AppInitTimerDriver&) = delete;

    // The machine the timers report to; null detaches. Waits for a timer callback that is
    // running on another thread to finish.
    void Attach(AppInitMachine* machine);
    void Detach() { Attach(nullptr); }

    // The machine's clock: the answer factory's Now().
    std::chrono::nanoseconds Now() const { return answerTimers_->Now(); }

    // Moves later retry pauses to `retryTimers` (must outlive the driver); a pause armed
    // already stays where it is. For a client that learns its proxy client after it was built.
    void SetRetryTimers(TimerFactory* retryTimers);

    void ArmTimer(AppInitTimerKind kind, uint64_t generation, std::chrono::nanoseconds delay) override;
    void DropTimer(AppInitTimerKind kind) override;

  private:
    struct Target {
        std::mutex mutex;
        AppInitMachine* machine = nullptr;
        TimerFactory* clock = nullptr;
    };

    TimerFactory* answerTimers_;
    std::shared_ptr<Target> target_;
    // Guards retryTimers_ and handles_.
    std::mutex handlesMutex_;
    TimerFactory* retryTimers_;
    TimerHandle handles_[2];
};

}  // namespace zem
