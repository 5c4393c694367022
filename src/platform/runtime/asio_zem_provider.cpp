/*
 * Bundles one event loop with a dispatcher, a timer factory, metrics and an RPC facility. The
 * config picks the clock, manual or asio, and whether SIGINT and SIGTERM stop the loop. The RPC
 * facility is built at the first rpc() call by the process-wide factory that SetRpcFactory stores,
 * so a factory must be set before that. The state of a provider lives in Impl, whose destructor
 * stops the loop before it lets go of the rest.
 */
#include "platform/runtime/asio_zem_provider.h"

#include <csignal>
#include <mutex>
#include <stdexcept>

#include <boost/asio/signal_set.hpp>

#include "platform/metrics/metric_registry.h"
#include "platform/runtime/asio_dispatcher.h"
#include "platform/runtime/asio_timer_factory.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/runtime/platform_log.h"

namespace zem {

namespace {
std::mutex g_rpc_factory_mu;
AsioZemProvider::RpcFactory& RpcFactorySlot() {
    // Built at first use, so static initialisers elsewhere may register a factory. Callers hold
    // g_rpc_factory_mu.
    static AsioZemProvider::RpcFactory factory;
    return factory;
}
}  // namespace

// Members are destroyed in reverse order: the RPC facility first, the loop last. The loop's
// threads are joined before any of them goes.
struct AsioZemProvider::Impl {
    Impl(const boost::property_tree::ptree& config, const std::string& n)
        : name(n), loop(n.empty() ? std::string("provider") : n), dispatcher(loop.io_context()) {
        // A missing or unreadable setting counts as false. Exactly one of manual and asio_timers
        // is set, and timers() relies on that.
        if (config.get<bool>("provider.manual_clock", false)) {
            manual = std::make_unique<ManualTimerFactory>();
        } else {
            asio_timers = std::make_unique<AsioTimerFactory>(loop.io_context());
        }
        if (config.get<bool>("provider.stop_on_signals", false)) {
            signals = std::make_unique<boost::asio::signal_set>(loop.io_context(), SIGINT, SIGTERM);
            WatchSignals();
        }
    }

    ~Impl() {
        // The signal handler uses this object, so no loop thread may still run when members go.
        loop.StopAndWait(true);
        rpc.reset();
        signals.reset();
    }

    void WatchSignals() {
        signals->async_wait([this](const boost::system::error_code& ec, int signo) {
            // Cancelling or destroying the set ends the wait with an error, and no new wait may
            // follow.
            if (ec) return;
            ZEM_PLATFORM_LOG(LOG_LEVEL_INFO, LOG_LEVEL_INFO, "zem-runtime", "%s: signal %d, stopping",
                             name.c_str(), signo);
            // One wait takes one signal, so the next is started before the loop stops.
            WatchSignals();
            loop.Stop(true);
        });
    }

    std::string name;
    EventLoop loop;
    IoContextDispatcher dispatcher;
    metrics::MetricRegistry metrics;
    std::unique_ptr<AsioTimerFactory> asio_timers;
    std::unique_ptr<ManualTimerFactory> manual;
    std::unique_ptr<boost::asio::signal_set> signals;
    std::once_flag rpc_once;
    std::shared_ptr<rpc::RpcProvider> rpc;
};

AsioZemProvider::AsioZemProvider(const boost::property_tree::ptree& config, const std::string& name)
    : impl_(std::make_shared<Impl>(config, name)) {}

AsioZemProvider::~AsioZemProvider() {
    // Without another handle Impl goes next, and its destructor waits for the loop's threads, this
    // one among them.
    if (impl_ && impl_.use_count() == 1 && impl_->loop.RunningInThisThread()) {
        ZEM_PLATFORM_LOG(LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, "zem-runtime",
                         "%s: last provider handle dropped on its own thread", impl_->name.c_str());
    }
}

void AsioZemProvider::Run(int threads) {
    impl_->loop.Run(threads);
}
void AsioZemProvider::RunAsync(int threads) {
    impl_->loop.RunAsync(threads);
}
void AsioZemProvider::Stop(bool immediate) noexcept {
    impl_->loop.Stop(immediate);
}
void AsioZemProvider::StopAndWait(bool immediate) {
    impl_->loop.StopAndWait(immediate);
}
size_t AsioZemProvider::Poll() {
    return impl_->loop.Poll();
}
bool AsioZemProvider::IsRunning() const {
    return impl_->loop.IsRunning();
}
bool AsioZemProvider::RunningInThisThread() const {
    return impl_->loop.RunningInThisThread();
}

TimerFactory& AsioZemProvider::timers() {
    if (impl_->manual) return *impl_->manual;
    return *impl_->asio_timers;
}

Dispatcher& AsioZemProvider::dispatcher() {
    return impl_->dispatcher;
}
metrics::MetricRegistry& AsioZemProvider::metrics() {
    return impl_->metrics;
}

rpc::RpcProvider& AsioZemProvider::rpc() {
    // If the factory throws, the next call tries again; if none is registered, the step counts as
    // done and each later call throws too. The factory must not call rpc() on this provider, which
    // would wait for itself.
    std::call_once(impl_->rpc_once, [this] {
        RpcFactory factory;
        {
            // Copied out, so that the lock is not held while the factory runs and it may itself
            // call SetRpcFactory.
            std::lock_guard<std::mutex> lock(g_rpc_factory_mu);
            factory = RpcFactorySlot();
        }
        if (factory) impl_->rpc = factory(*this);
    });
    if (!impl_->rpc) throw std::logic_error("AsioZemProvider::rpc: no RPC facility registered");
    return *impl_->rpc;
}

void AsioZemProvider::SetRpcFactory(RpcFactory factory) {
    std::lock_guard<std::mutex> lock(g_rpc_factory_mu);
    // Providers that have built their facility keep it.
    RpcFactorySlot() = std::move(factory);
}

boost::asio::io_context& AsioZemProvider::io_context() {
    return impl_->loop.io_context();
}
EventLoop& AsioZemProvider::loop() {
    return impl_->loop;
}
// Null unless provider.manual_clock is true.
ManualTimerFactory* AsioZemProvider::manual_timers() {
    return impl_->manual.get();
}
const std::string& AsioZemProvider::name() const {
    return impl_->name;
}

}  // namespace zem
