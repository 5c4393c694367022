/*
 * Turns the handshake's arm and drop requests into scheduled timers and routes each firing back to
 * the attached machine. Callbacks hold the shared Target weakly, so one that fires after the
 * driver is gone finds nothing to call. The target's mutex is held while the machine is being
 * called, and handlesMutex_ covers the retry factory and the stored handles.
 */
#include "vekclient/appinit/app_init_timer_driver.h"

#include <utility>

#include "vekclient/appinit/app_init_machine.h"

namespace zem {

AppInitTimerDriver::AppInitTimerDriver(TimerFactory* answerTimers, TimerFactory* retryTimers)
    : answerTimers_(answerTimers), target_(std::make_shared<Target>()), retryTimers_(retryTimers) {
    target_->clock = answerTimers_;
}

AppInitTimerDriver::~AppInitTimerDriver() {
    // Detach comes first: it waits out a callback in progress and leaves later firings without
    // effect, and the handles are cancelled after that.
    Detach();
    std::lock_guard<std::mutex> lock(handlesMutex_);
    for (TimerHandle& h : handles_) {
        if (h) h->Cancel();
        h.reset();
    }
}

void AppInitTimerDriver::Attach(AppInitMachine* machine) {
    std::lock_guard<std::mutex> lock(target_->mutex);
    target_->machine = machine;
}

void AppInitTimerDriver::SetRetryTimers(TimerFactory* retryTimers) {
    std::lock_guard<std::mutex> lock(handlesMutex_);
    retryTimers_ = retryTimers;
}

void AppInitTimerDriver::ArmTimer(AppInitTimerKind kind, uint64_t generation,
                                  std::chrono::nanoseconds delay) {
    TimerFactory* factory = answerTimers_;
    if (kind == AppInitTimerKind::kRetry) {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        factory = retryTimers_;
    }
    std::weak_ptr<Target> weak = target_;
    TimerHandle handle = factory->Schedule(delay, [weak, kind, generation] {
        std::shared_ptr<Target> target = weak.lock();
        if (!target) return;
        std::lock_guard<std::mutex> lock(target->mutex);
        if (target->machine) target->machine->FireTimer(kind, generation, target->clock->Now());
    });
    TimerHandle previous;
    {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        previous = std::exchange(handles_[static_cast<int>(kind)], std::move(handle));
    }
    // Cancelled after handlesMutex_ is released, so that lock is not held while the timer's own
    // code runs.
    if (previous) previous->Cancel();
}

void AppInitTimerDriver::DropTimer(AppInitTimerKind kind) {
    TimerHandle previous;
    {
        std::lock_guard<std::mutex> lock(handlesMutex_);
        previous = std::move(handles_[static_cast<int>(kind)]);
        handles_[static_cast<int>(kind)].reset();
    }
    if (previous) previous->Cancel();
}

}  // namespace zem
