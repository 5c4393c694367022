// zem::rpc::Scheduler: the one-shot timers the RPC library needs (connect time-outs,
// reconnect back-off, a connection's idle give-back) and the clock they run on. The
// provider hands in its timer factory; AsioScheduler runs on an io_context; tests hand in
// a manual clock. Schedule never runs the function inside itself; dropping the returned
// handle cancels the timer. Thread-safe.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace zem::rpc {

class Scheduler {
  public:
    using Handle = std::shared_ptr<void>;
    virtual ~Scheduler() = default;
    // Runs fn once after delay on a provider thread, unless the handle is dropped first.
    virtual Handle Schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
    // The time of the clock the timers run on (monotonic, from an arbitrary start).
    virtual std::chrono::nanoseconds Now() const = 0;
};

// Steady-clock timers on an io_context.
class AsioScheduler : public Scheduler {
  public:
    explicit AsioScheduler(boost::asio::io_context& io) : io_(io) {}
    Handle Schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    std::chrono::nanoseconds Now() const override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }

  private:
    boost::asio::io_context& io_;
};

}  // namespace zem::rpc
