// The process run-time: one asio event loop with its worker threads, the timer factory and the
// dispatcher over it, the metrics registry, and (when the RPC library is linked in) the RPC
// facility. A copyable handle: copies share one run-time, which ends with the last copy (the
// last copy must not be dropped on one of the provider's own threads).
//
// Configuration keys read from the tree given at creation (all optional):
//   provider.stop_on_signals  bool, default false: stop the loop on SIGINT and SIGTERM.
//   provider.manual_clock     bool, default false: timers() is a ManualTimerFactory that tests
//                             advance (manual_timers()); the loop and dispatcher stay real.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer_factory.h"

namespace zem {

namespace metrics {
class MetricRegistry;
}
namespace rpc {
class RpcProvider;
}

class ManualTimerFactory;
class EventLoop;

class AsioZemProvider {
  public:
    // Builds the RPC facility of a provider. The RPC library registers its own at static
    // initialisation (every program that links it gets it, see platform/rpc/provider_rpc.h).
    // The facility must not keep a copy of the provider (that would keep it alive forever);
    // it may keep references to the provider's loop, timers and dispatcher, which outlive it.
    using RpcFactory = std::function<std::shared_ptr<rpc::RpcProvider>(AsioZemProvider&)>;

    // `config` is the agent configuration (keys above); `name` appears in log lines.
    explicit AsioZemProvider(const boost::property_tree::ptree& config = boost::property_tree::ptree(),
                             const std::string& name = "");
    ~AsioZemProvider();
    AsioZemProvider(const AsioZemProvider&) = default;
    AsioZemProvider& operator=(const AsioZemProvider&) = default;

    // Runs the event loop on `threads` threads, the caller being one, until Stop; then returns.
    // A Stop that came before Run makes it return at once.
    void Run(int threads);
    // Starts `threads` worker threads and returns.
    void RunAsync(int threads);
    // Asks the loop to stop and returns at once; see EventLoop::Stop. Safe from any thread and
    // from a signal handler (an atomic store and an eventfd write: no lock, no allocation).
    void Stop(bool immediate = true) noexcept;
    // Stops and joins the worker threads; see EventLoop::StopAndWait. Afterwards the provider
    // may be run again.
    void StopAndWait(bool immediate = true);
    // Runs the handlers that are ready now on the caller's thread (tests, loop not running).
    size_t Poll();
    bool IsRunning() const;
    // Whether the caller is one of the threads that run this provider's loop.
    bool RunningInThisThread() const;

    TimerFactory& timers();
    Dispatcher& dispatcher();
    metrics::MetricRegistry& metrics();
    // The RPC facility, built on first use by the registered RpcFactory; every later call
    // (from any thread, on any copy) returns the same one. Throws std::logic_error when no
    // factory is registered (the RPC library is not linked in) or the factory gave none.
    rpc::RpcProvider& rpc();
    // Replaces the factory used by providers whose rpc() has not run yet; an empty one
    // unregisters. Thread-safe.
    static void SetRpcFactory(RpcFactory factory);

    boost::asio::io_context& io_context();
    EventLoop& loop();
    // The manual clock when the provider was made with provider.manual_clock, else null.
    ManualTimerFactory* manual_timers();
    const std::string& name() const;

    // True when both handles share one run-time.
    bool operator==(const AsioZemProvider& other) const { return impl_ == other.impl_; }

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zem
