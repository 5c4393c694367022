#include "app/alarmsprovider/health_status_collector.h"

#include "app/alarmsprovider/alarms_log.h"

namespace zem::Korvel {

HealthStatusCollector::HealthStatusCollector(KorvelMetricPagePtr page, TimerFactory* timers)
    : page_(std::move(page)),
      dispatcher_("alarmsHealth"),
      ownTimers_(dispatcher_),
      timers_(timers != nullptr ? timers : &ownTimers_) {
    AP_LOG(LOG_LEVEL_INFO).put("HealthStatusCollector constructor");
}

HealthStatusCollector::~HealthStatusCollector() {
    gate_.Close();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer_.reset();
    }
    dispatcher_.StopAndWait(true);
    AP_LOG(LOG_LEVEL_INFO).put("HealthStatusCollector destructor");
}

void HealthStatusCollector::Start() {
    if (timers_ == &ownTimers_ && !dispatcher_.IsRunning()) dispatcher_.RunAsync(1);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer_ =
            timers_->ScheduleRepeated(kPeriodNs, gate_.Wrap([this] { UpdateStatus(); }), TimerOptions(true));
    }
    AP_LOG(LOG_LEVEL_INFO).put("HealthStatusCollector started");
}

void HealthStatusCollector::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (timer_) timer_->Cancel();
        timer_.reset();
    }
    AP_LOG(LOG_LEVEL_INFO).put("HealthStatusCollector stopped");
}

void HealthStatusCollector::SetConnectionStatus(bool connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    const char* word = connected ? "CONNECTED" : "NOT_CONNECTED";
    AP_LOG(LOG_LEVEL_DEBUG)
        .put("AlarmsProvider to Phonehome coordinator connectivity status                                %s",
             word);
    if (connected != connected_.load())
        AP_LOG(LOG_LEVEL_INFO)
            .put(
                "AlarmsProvider to Phonehome coordinator connectivity                                   "
                "status "
                "changed to : %s",
                word);
    connected_.store(connected);
}

void HealthStatusCollector::UpdateStatus() {
    AP_LOG(LOG_LEVEL_DEBUG).put("Updating AlarmsProvider status");
    if (page_) page_->alarms_provider_up.store(IsConnected());
}

}  // namespace zem::Korvel
