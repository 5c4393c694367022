/*
 * Merges queued status reports into one numbered report per timer tick and passes heartbeats
 * straight through. Write sorts by kind: 0 is queued for SendReport, anything else goes out at
 * once through SendHeartbeat. Both draw on one sequence number and give it back when a send fails.
 * mutex_ is held across each send, so Write, Reset and Stop wait for it, and the sender must not
 * call back into this class.
 */
#include "app/alarmsprovider/status_queue_manager.h"

#include <vector>

#include "app/alarmsprovider/alarms_log.h"
#include "app/alarmsprovider/correlation_id.h"
#include "framework/util/uuid_msg.h"
#include "platform/pmq/pmq_client.h"

namespace zem::Korvel {

namespace mon = tarvex::zem::monitoring;

StatusQueueManager::StatusQueueManager(CollectorSender& owner, NodeIdentity& identity,
                                       AsioZemProvider& provider)
    : provider_(provider), owner_(owner), identity_(identity) {}

StatusQueueManager::~StatusQueueManager() {
    gate_.Close();
    std::lock_guard<std::mutex> lock(mutex_);
    timer_.reset();
}

void StatusQueueManager::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    AP_LOG(LOG_LEVEL_INFO).put("Status Queue Manager Starting");
    // A second schedule would replace timer_, and Stop could then cancel only the newer timer.
    if (started_) {
        AP_LOG(LOG_LEVEL_INFO).put("Status Queue Manager already started. Nothing to do.");
        return;
    }
    timer_ = provider_.timers().ScheduleRepeated(kPeriodNs, gate_.Wrap([this] { SendReport(); }),
                                                 TimerOptions::Default);
    AP_LOG(LOG_LEVEL_INFO).put("StatusQueueManager timer created");
    started_ = true;
}

void StatusQueueManager::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
        AP_LOG(LOG_LEVEL_INFO).put("Status Queue Manager already stopped. Nothing to do.");
        return;
    }
    if (timer_) timer_->Cancel();
    AP_LOG(LOG_LEVEL_INFO).put("StatusQueueManager timer cancelled");
    timer_.reset();
    started_ = false;
    AP_LOG(LOG_LEVEL_INFO).put("Status Queue Manager Stopped");
}

// No batch can be half sent here, because SendReport holds the mutex until its reports are either
// sent or back in the queue. Without withSequence the numbering runs on; with it the next report
// carries 1.
void StatusQueueManager::Reset(bool withSequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    AP_LOG(LOG_LEVEL_INFO).put("Status Queue Manager Reset");
    reports_.clear();
    if (withSequence) sequenceNumber_ = 0;
}

bool StatusQueueManager::Write(const mon::MonitoringStatusReportMsg& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A heartbeat overtakes the queued reports and gets through even when the queue is full. The
    // result is true even if its send fails, which is only logged.
    if (report.kind() != 0) {
        SendHeartbeat(report);
        return true;
    }
    if (reports_.size() >= capacity_) {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("Dropping update as status queue is full. Size: %lu. Will initiate full-sync.",
                 static_cast<unsigned long>(reports_.size()));
        // The report is not kept. Nothing in this class asks for the full sync; the false result
        // leaves that to the caller.
        return false;
    }
    reports_.push_back(std::make_shared<mon::MonitoringStatusReportMsg>(report));
    return true;
}

size_t StatusQueueManager::QueuedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
}

uint32_t StatusQueueManager::SequenceNumber() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequenceNumber_;
}

bool StatusQueueManager::IsStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

// Overwrites the number and ids of the report, so sequenceNumber_ must be raised before the call.
void StatusQueueManager::FillIds(mon::MonitoringStatusReportMsg& report) {
    report.set_sequence_number(sequenceNumber_);
    Util::StringToUuidMsg(identity_.GetNodeUuid(true), *report.mutable_node_id());
    Util::StringToUuidMsg(identity_.GetEndpointId(), *report.mutable_endpoint_id());
}

void StatusQueueManager::SendReport() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;  // a tick that fired while Stop ran
    if (reports_.empty()) {
        AP_LOG(LOG_LEVEL_DEBUG).put("Status-source queue empty. Nothing to do.");
        return;
    }
    mon::CollectorMpMsg message;
    message.set_msg_type(mon::COLLECTOR_MP_STATUS_REPORT);
    ++sequenceNumber_;
    mon::MonitoringStatusReportMsg* report = message.mutable_status_report_msg();
    FillIds(*report);
    std::vector<std::shared_ptr<mon::MonitoringStatusReportMsg>> taken;
    // The limit counts queued reports, not the vertical reports inside them. One batch goes per
    // tick; the rest wait for the next.
    while (!reports_.empty() && taken.size() < batchSize_) {
        taken.push_back(reports_.front());
        reports_.pop_front();
    }
    // Only the vertical reports are carried over, in queue order: three queued reports with 2, 1
    // and 3 of them become one report with 6.
    for (const auto& r : taken)
        for (const auto& vertical : r->vertical_reports()) *report->add_vertical_reports() = vertical;
    const std::string correlationId = NewCorrelationId();
    if (!owner_.SendCollectorMpMsg(message, correlationId, PMQ_CLIENT_PUBLISH)) {
        AP_ERROR_LOG("OPS60004")
            .put("Failed to send status-source report to collector (correlation id:%s)",
                 correlationId.c_str());
        // Put back at the front in their old order: with A and B taken and C waiting, the queue is
        // A, B, C again. No Write can have come in between, so the capacity still holds.
        reports_.insert(reports_.begin(), taken.begin(), taken.end());
        // Raised from 7 to 8 for this attempt, the number returns to 7 so that the next one is 8
        // again. That attempt builds a new batch, which may hold more reports than this one.
        --sequenceNumber_;
        return;
    }
    AP_LOG(LOG_LEVEL_DEBUG)
        .put("Sent AggSvc status report with %u members to collector with seq no %u",
             static_cast<unsigned>(taken.size()), sequenceNumber_);
    AP_LOG(LOG_LEVEL_TRACE).put("AggSvc status report: %s", ShortText(message).c_str());
}

void StatusQueueManager::SendHeartbeat(const mon::MonitoringStatusReportMsg& report) {
    mon::CollectorMpMsg message;
    message.set_msg_type(mon::COLLECTOR_MP_STATUS_REPORT);
    *message.mutable_status_report_msg() = report;
    ++sequenceNumber_;
    // Comes after the copy, which would otherwise put the source's own number and ids back; the
    // other fields go out as received.
    FillIds(*message.mutable_status_report_msg());
    const std::string correlationId = NewCorrelationId();
    if (!owner_.SendCollectorMpMsg(message, correlationId, PMQ_CLIENT_PUBLISH)) {
        AP_ERROR_LOG("OPS60004")
            .put("Failed to send status-source heartbeat to collector (correlation id:%s)",
                 correlationId.c_str());
        // The failed heartbeat is dropped, not queued, and the next report takes its number.
        --sequenceNumber_;
        return;
    }
    AP_LOG(LOG_LEVEL_INFO).put("Sent status-source heartbeat to collector with seq no: %u", sequenceNumber_);
}

}  // namespace zem::Korvel
