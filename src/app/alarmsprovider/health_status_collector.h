// zem::Korvel::HealthStatusCollector: publishes whether the alarms provider is connected to the
// management plane's collector side. The core records the messaging client's state
// (SetConnectionStatus); once a minute the collector copies it into the metrics page's
// alarms-provider flag, which the health agent reads as "zem-korvel.alarmsProvider.status".
//
// Threads: its timer runs on a dispatcher thread of its own (or, when built with a timer
// factory, on that factory's threads: the manual clock in tests). SetConnectionStatus may be
// called from any thread; IsConnected never blocks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include "app/alarmsprovider/callback_gate.h"
#include "framework/health/korvel_metric_page.h"
#include "platform/runtime/asio_dispatcher.h"
#include "platform/runtime/asio_timer_factory.h"
#include "platform/runtime/timer.h"

namespace zem::Korvel {

class HealthStatusCollector {
  public:
    static constexpr int64_t kPeriodNs = 60000000000LL;

    // `timers` null: its own dispatcher thread and timers. Otherwise `timers` must outlive it.
    explicit HealthStatusCollector(KorvelMetricPagePtr page, TimerFactory* timers = nullptr);
    ~HealthStatusCollector();
    HealthStatusCollector(const HealthStatusCollector&) = delete;
    HealthStatusCollector& operator=(const HealthStatusCollector&) = delete;

    void Start();
    // Harmless without Start.
    void Stop();
    void SetConnectionStatus(bool connected);
    bool IsConnected() const { return connected_.load(); }

  private:
    void UpdateStatus();

    std::mutex mutex_;
    std::atomic<bool> connected_{false};
    KorvelMetricPagePtr page_;
    AsioDispatcher dispatcher_;
    AsioTimerFactory ownTimers_;
    TimerFactory* timers_;
    boost::shared_ptr<Timer> timer_;
    CallbackGate gate_;
};

}  // namespace zem::Korvel
