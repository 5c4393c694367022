// A component's own executor: an asio io_context with its own threads. Post queues work on it;
// AsioTimerFactory and the network library can be built over io_context(). Post is thread-safe;
// Run/RunAsync/StopAndWait are for the owner's thread (Stop is also signal-safe).
#pragma once

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/event_loop.h"

namespace zem {

// A Dispatcher over someone else's io_context; posts run on whatever threads run that context.
class IoContextDispatcher : public Dispatcher {
  public:
    explicit IoContextDispatcher(boost::asio::io_context& ioc) : ioc_(ioc) {}
    void Post(std::function<void()> fn) override;
    boost::asio::io_context& io_context() { return ioc_; }

  private:
    boost::asio::io_context& ioc_;
};

class AsioDispatcher : public Dispatcher {
  public:
    explicit AsioDispatcher(std::string name = "dispatcher");
    ~AsioDispatcher() override;  // StopAndWait(true)

    void Post(std::function<void()> fn) override;

    // See EventLoop: Run blocks until stopped; RunAsync starts `threads` threads and returns.
    // Both return false when already running.
    bool Run(int threads);
    bool RunAsync(int threads);
    // immediate=false lets work posted before the call finish first; see EventLoop::Stop.
    void Stop(bool immediate = true) noexcept;
    void StopAndWait(bool immediate = true);
    // Runs ready work on the caller's thread (tests of a dispatcher that is not running).
    size_t Poll();
    bool IsRunning() const;
    bool RunningInThisThread() const;

    boost::asio::io_context& io_context();
    EventLoop& loop() { return loop_; }

  private:
    EventLoop loop_;
};

}  // namespace zem
