// zem::rpc::TimerFactoryScheduler: the RPC library's timers on a zem::TimerFactory
// (the provider's, or the manual clock in tests). Thread-safe as the factory is.
#pragma once

#include "platform/rpc/scheduler.h"
#include "platform/runtime/timer_factory.h"

namespace zem::rpc {

class TimerFactoryScheduler : public Scheduler {
  public:
    explicit TimerFactoryScheduler(TimerFactory& timers) : timers_(timers) {}
    Handle Schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
        boost::shared_ptr<Timer> t = timers_.ScheduleMs(delay.count(), std::move(fn));
        // Dropping the handle cancels the timer, as with the factory's own handles.
        return Handle(t.get(), [t](void*) mutable {
            t->Cancel();
            t.reset();
        });
    }
    std::chrono::nanoseconds Now() const override { return timers_.Now(); }

  private:
    TimerFactory& timers_;
};

}  // namespace zem::rpc
