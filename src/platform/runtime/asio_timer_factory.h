// Timers on asio steady timers over one io_context: callbacks run on the threads that run that
// context. The factory must not outlive the io_context; destroying the factory cancels every
// timer it made (their handles then stay valid and do nothing). Thread-safe.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "platform/runtime/asio_dispatcher.h"
#include "platform/runtime/timer_factory.h"

namespace zem {

class AsioTimerFactory : public TimerFactory {
  public:
    explicit AsioTimerFactory(boost::asio::io_context& ioc);
    explicit AsioTimerFactory(AsioDispatcher& dispatcher) : AsioTimerFactory(dispatcher.io_context()) {}
    ~AsioTimerFactory() override;
    AsioTimerFactory(const AsioTimerFactory&) = delete;
    AsioTimerFactory& operator=(const AsioTimerFactory&) = delete;

    std::chrono::nanoseconds Now() const override;

    struct State;

  protected:
    boost::shared_ptr<Timer> DoSchedule(std::chrono::nanoseconds delay, Callback fn) override;
    boost::shared_ptr<Timer> DoScheduleRepeated(std::chrono::nanoseconds period, Callback fn,
                                                const TimerOptions& options) override;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace zem
