#include "platform/metrics/metrics_collector.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/metrics/json_line_serializer.h"

namespace zem::metrics {

MetricsCollector::MetricsCollector(MetricRegistry& registry, const boost::property_tree::ptree& config)
    : registry_(registry) {
    file_ = config.get<std::string>("file", "");
    if (auto text = config.get_optional<std::string>("period_ms")) {
        long period = 0;
        try {
            size_t used = 0;
            period = std::stol(*text, &used);
            if (used != text->size()) period = 0;
        } catch (const std::exception&) {
            period = 0;
        }
        if (period < kMinPeriodMs) {
            syslog(
                LOG_ERR,
                "zem-metrics: metrics.collector period_ms \"%s\" is not a number of at least %ld; using %ld",
                text->c_str(), kMinPeriodMs, kDefaultPeriodMs);
        } else {
            periodMs_ = period;
        }
    }
    thread_ = std::thread([this] { Loop(); });
}

MetricsCollector::~MetricsCollector() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void MetricsCollector::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs_);
    while (!stopping_) {
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
        lock.unlock();
        CollectNow();
        lock.lock();
        next += std::chrono::milliseconds(periodMs_);
        auto now = std::chrono::steady_clock::now();
        if (next < now) next = now + std::chrono::milliseconds(periodMs_);
    }
}

size_t MetricsCollector::CollectNow() {
    std::lock_guard<std::mutex> lock(collectMutex_);
    size_t count = 0;
    std::string text;
    registry_.for_each([&](const std::string& name, const std::string& tags, MetricValue& value) {
        value.collect_impl();
        ++count;
        if (file_.empty()) return;
        JsonLineSerializer line(name, tags, value.type());
        value.serialize_impl(line, false);
        text += line.line();
        text += '\n';
    });
    if (!text.empty()) {
        bool ok = Write(text);
        if (ok && failing_) syslog(LOG_INFO, "zem-metrics: writing metrics to %s works again", file_.c_str());
        failing_ = !ok;
    }
    return count;
}

bool MetricsCollector::Write(const std::string& text) {
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        if (!failing_)
            syslog(LOG_ERR, "zem-metrics: cannot open %s: %s", file_.c_str(), std::strerror(errno));
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!failing_)
                syslog(LOG_ERR, "zem-metrics: cannot write %s: %s", file_.c_str(), std::strerror(errno));
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

}  // namespace zem::metrics
