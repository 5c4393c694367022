// A watchdog over dispatchers: every check interval it posts a probe to each dispatcher and
// reports one whose probe has waited for the stall limit or longer. The monitor runs on its own
// thread (or on a given timer factory, e.g. a manual clock). Dropping the handle stops it; the
// dispatchers must outlive the handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/runtime/dispatcher.h"
#include "platform/runtime/timer_factory.h"

namespace zem {

struct DispatcherMonitorOptions {
    // stallSeconds: how long a probe may wait before the dispatcher counts as blocked;
    // checkIntervalSeconds: how often the monitor checks and probes (at least 1).
    DispatcherMonitorOptions(int64_t stallSeconds = 900, int64_t checkIntervalSeconds = 60)
        : stall_seconds(stallSeconds), check_interval_seconds(checkIntervalSeconds) {}

    int64_t stall_seconds;
    int64_t check_interval_seconds;
};

class DispatcherMonitor {
  public:
    virtual ~DispatcherMonitor() = default;
};

class DispatcherMonitorFactory {
  public:
    // Called on the monitor's thread with the blocked dispatcher and how long (seconds) its probe
    // has waited. Called once per stall: again only after the dispatcher ran a probe meanwhile.
    using StallCallback = std::function<void(Dispatcher* dispatcher, long blockedSeconds)>;

    // Starts a monitor with its own thread and real timers. Null dispatchers are ignored.
    static boost::shared_ptr<DispatcherMonitor> Create(const std::vector<Dispatcher*>& dispatchers,
                                                       StallCallback onStall,
                                                       const DispatcherMonitorOptions& options);

    // Starts a monitor whose checks run on `timers` (which must outlive the handle).
    static boost::shared_ptr<DispatcherMonitor> Create(const std::vector<Dispatcher*>& dispatchers,
                                                       StallCallback onStall,
                                                       const DispatcherMonitorOptions& options,
                                                       TimerFactory& timers);
};

}  // namespace zem
