/*
 * Detects blocked dispatchers by posting a small probe to each and timing how long it stays
 * queued. A repeated timer drives Check, which queues the probes and compares the age of those
 * still waiting with the stall limit; the probe, run by the watched dispatcher, clears its marks
 * under the same mutex. The timer callback and the probes hold the shared state weakly, so one
 * that runs after that state is gone does nothing.
 */
#include "platform/runtime/dispatcher_monitor.h"

#include <memory>
#include <mutex>

#include <boost/make_shared.hpp>

#include "platform/runtime/asio_dispatcher.h"
#include "platform/runtime/asio_timer_factory.h"
#include "platform/runtime/platform_log.h"

namespace zem {

namespace {

// What the monitor knows of one dispatcher: whether a probe is queued there, since when, and
// whether the current stall was reported.
struct Watched {
    Dispatcher* dispatcher = nullptr;
    bool probe_queued = false;
    // Time of the check that queued the probe; meaningful only while probe_queued is true.
    std::chrono::nanoseconds probe_posted_at{0};
    bool reported = false;
};

// Check calls shared_from_this, so an instance has to be owned by a shared_ptr.
struct MonitorState : std::enable_shared_from_this<MonitorState> {
    std::mutex mu;
    // Filled before the timer starts and not resized afterwards, so the indexes captured by queued
    // probes stay valid.
    std::vector<Watched> watched;
    DispatcherMonitorFactory::StallCallback on_stall;
    std::chrono::nanoseconds stall_limit{0};
    TimerFactory* timers = nullptr;

    void Check() {
        std::vector<std::pair<Dispatcher*, long>> stalled;
        std::vector<size_t> to_probe;
        auto now = timers->Now();
        {
            std::lock_guard<std::mutex> lock(mu);
            for (size_t i = 0; i < watched.size(); ++i) {
                Watched& w = watched[i];
                // At most one probe per dispatcher is outstanding: a blocked queue does not fill
                // up with probes, and the wait counts from the first one.
                if (!w.probe_queued) {
                    w.probe_queued = true;
                    w.probe_posted_at = now;
                    to_probe.push_back(i);
                    continue;
                }
                auto blocked = now - w.probe_posted_at;
                // With a limit of 900 s and checks every 60 s, a probe queued at t=60 is reported
                // by the check at t=960; the flag then silences later checks until that probe
                // runs.
                if (blocked >= stall_limit && !w.reported) {
                    w.reported = true;
                    stalled.emplace_back(
                        w.dispatcher,
                        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(blocked).count()));
                }
            }
        }
        std::weak_ptr<MonitorState> weak = shared_from_this();
        // Posting happens after mu is released, because the probe takes mu itself on the
        // dispatcher's thread.
        for (size_t i : to_probe) {
            watched[i].dispatcher->Post([weak, i] {
                if (auto self = weak.lock()) {
                    std::lock_guard<std::mutex> lock(self->mu);
                    self->watched[i].probe_queued = false;
                    self->watched[i].reported = false;
                }
            });
        }
        // Logging and the callback also run without mu, so a slow callback does not hold up probes
        // that are clearing their marks.
        for (auto& [d, secs] : stalled) {
            ZEM_PLATFORM_LOG(LOG_LEVEL_WARNING, LOG_LEVEL_WARNING, "zem-runtime",
                             "dispatcher %p has not run its work for %ld seconds", static_cast<void*>(d),
                             secs);
            if (on_stall) on_stall(d, secs);
        }
    }
};

class DispatcherMonitorImpl : public DispatcherMonitor {
  public:
    // `own` holds the monitor's own thread and timers when it has them; declared first so it is
    // destroyed last, after the timer handle.
    struct Own {
        AsioDispatcher dispatcher{"dispatcher-monitor"};
        AsioTimerFactory timers{dispatcher};
    };

    DispatcherMonitorImpl(std::unique_ptr<Own> own, std::shared_ptr<MonitorState> state)
        : own_(std::move(own)), state_(std::move(state)) {}

    void Start(std::chrono::nanoseconds interval) {
        std::weak_ptr<MonitorState> weak = state_;
        timer_ = state_->timers->ScheduleRepeated(interval, [weak] {
            if (auto s = weak.lock()) s->Check();
        });
        if (own_) own_->dispatcher.RunAsync(1);
    }

    ~DispatcherMonitorImpl() override {
        // Cancel comes first so that no further checks are scheduled, and the monitor's own thread
        // is stopped before the timer handle is released.
        if (timer_) timer_->Cancel();
        if (own_) own_->dispatcher.StopAndWait(true);
        timer_.reset();
    }

  private:
    std::unique_ptr<Own> own_;
    std::shared_ptr<MonitorState> state_;
    boost::shared_ptr<Timer> timer_;
};

boost::shared_ptr<DispatcherMonitor> MakeMonitor(const std::vector<Dispatcher*>& dispatchers,
                                                 DispatcherMonitorFactory::StallCallback onStall,
                                                 const DispatcherMonitorOptions& options,
                                                 std::unique_ptr<DispatcherMonitorImpl::Own> own,
                                                 TimerFactory* timers) {
    auto state = std::make_shared<MonitorState>();
    for (Dispatcher* d : dispatchers) {
        if (d != nullptr) state->watched.push_back(Watched{d});
    }
    state->on_stall = std::move(onStall);
    // A negative limit becomes 0, which reports a probe that is still queued at the very next
    // check.
    state->stall_limit = std::chrono::seconds(std::max<int64_t>(0, options.stall_seconds));
    // Taken before own is moved into the monitor; moving the unique_ptr leaves the Own object, and
    // so this address, in place.
    state->timers = own ? &own->timers : timers;
    auto monitor = boost::make_shared<DispatcherMonitorImpl>(std::move(own), state);
    monitor->Start(std::chrono::seconds(std::max<int64_t>(1, options.check_interval_seconds)));
    return monitor;
}

}  // namespace

boost::shared_ptr<DispatcherMonitor> DispatcherMonitorFactory::Create(
    const std::vector<Dispatcher*>& dispatchers, StallCallback onStall,
    const DispatcherMonitorOptions& options) {
    return MakeMonitor(dispatchers, std::move(onStall), options,
                       std::make_unique<DispatcherMonitorImpl::Own>(), nullptr);
}

boost::shared_ptr<DispatcherMonitor> DispatcherMonitorFactory::Create(
    const std::vector<Dispatcher*>& dispatchers, StallCallback onStall,
    const DispatcherMonitorOptions& options, TimerFactory& timers) {
    return MakeMonitor(dispatchers, std::move(onStall), options, nullptr, &timers);
}

}  // namespace zem
