// Closes every metric's period on a schedule and writes the finished periods.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "platform/metrics/metric_registry.h"

namespace zem::metrics {

namespace detail {
inline MetricRegistry& RegistryOf(MetricRegistry& r) {
    return r;
}
inline MetricRegistry& RegistryOf(MetricRegistry* r) {
    return *r;
}
inline MetricRegistry& RegistryOf(const std::shared_ptr<MetricRegistry>& r) {
    return *r;
}
}  // namespace detail

// Every period, collects each value of a registry (collect_impl) and appends
// the closed period of each, one JSON line per value, to the configured file.
// Configuration (the "metrics.collector" sub-tree): "period_ms" (default
// 60000, at least 100) and "file" (the output path; without it periods are
// closed but not written). The collector runs on a thread of its own from
// construction to destruction; CollectNow may also be called from any thread.
// The registry must outlive the collector.
class MetricsCollector {
  public:
    static constexpr long kDefaultPeriodMs = 60000;
    static constexpr long kMinPeriodMs = 100;

    // Starts the collection thread. A bad "period_ms" is reported to syslog and
    // replaced by the default.
    MetricsCollector(MetricRegistry& registry, const boost::property_tree::ptree& config);

    // The same on the metric registry of a run-time provider.
    template <typename Provider>
    requires requires(Provider& p) { detail::RegistryOf(p.metrics()); }
    MetricsCollector(Provider& provider, const boost::property_tree::ptree& config)
        : MetricsCollector(detail::RegistryOf(provider.metrics()), config) {}

    // Stops and joins the collection thread; no collection runs afterwards.
    ~MetricsCollector();

    MetricsCollector(const MetricsCollector&) = delete;
    MetricsCollector& operator=(const MetricsCollector&) = delete;

    // Closes the period of every value and writes them out. Returns the number
    // of values collected; a write failure is reported to syslog once per run
    // of failures and the periods stay closed.
    size_t CollectNow();

    long period_ms() const { return periodMs_; }
    const std::string& file() const { return file_; }

  private:
    void Loop();
    bool Write(const std::string& text);

    MetricRegistry& registry_;
    long periodMs_ = kDefaultPeriodMs;
    std::string file_;

    std::mutex collectMutex_;  // one collection at a time
    bool failing_ = false;     // guarded by collectMutex_

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zem::metrics
