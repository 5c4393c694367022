/*
 * Buffers reported event instances and sends them to the collector as numbered reports, one for
 * each pass of the loop in BatchAndSend. Write stamps and queues a record and runs BatchAndSend
 * itself once the queue is half full; otherwise the timer's DispatchReadTasks does. A pass resends
 * a kept report first, else builds one from the queue, else sends an empty one if the heartbeat is
 * due. The public methods and the tick take mutex_, which is not recursive, and the private
 * helpers rely on it being held, so neither they nor the sender may call back into the public
 * methods.
 */
#include "app/alarmsprovider/queue_manager.h"

#include <map>
#include <tuple>
#include <vector>

#include "app/alarmsprovider/alarms_log.h"
#include "app/alarmsprovider/correlation_id.h"
#include "framework/util/uuid_msg.h"
#include "platform/pmq/pmq_client.h"

namespace zem::Korvel {

namespace mon = tarvex::zem::monitoring;

QueueManager::QueueManager(CollectorSender& owner, NodeIdentity& identity, AsioZemProvider& provider)
    : owner_(owner), identity_(identity), provider_(provider) {
    AP_LOG(LOG_LEVEL_INFO).put("%s constructed", "QueueManager");
}

QueueManager::~QueueManager() {
    AP_LOG(LOG_LEVEL_INFO).put("%s destructed", "~QueueManager");
    gate_.Close();
    Stop();
}

void QueueManager::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    AP_LOG(LOG_LEVEL_INFO).put("Starting Queue Manager");
    // A second timer would run the heartbeat credit down twice as fast, and Stop could cancel only
    // the newer one.
    if (started_) return;
    // 5 * 1000000000 = 5000000000 ns, more than 32 bits hold, so the product has to be 64-bit.
    timer_ = provider_.timers().ScheduleRepeated(static_cast<int64_t>(interval_) * 1000000000LL,
                                                 gate_.Wrap([this] { DispatchReadTasks(); }),
                                                 TimerOptions::Default);
    AP_LOG(LOG_LEVEL_INFO).put("Queue Manager Started");
    started_ = true;
}

void QueueManager::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    AP_LOG(LOG_LEVEL_INFO).put("%s", "Stop");
    if (!started_) return;
    if (timer_) timer_->Cancel();
    timer_.reset();
    started_ = false;
}

void QueueManager::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    AP_LOG(LOG_LEVEL_INFO).put("Queue Manager resets");
    queue_.Reset();
    // The number is raised before it is used, so 0 makes the next new report 1. A kept report
    // still goes out first, under the number it already has.
    sequenceNumber_ = 0;
}

bool QueueManager::Write(const ReportedEventPtr& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.IsFull()) {
        AP_LOG(LOG_LEVEL_INFO).put("Provider queue is full.");
        return false;
    }
    AP_LOG(LOG_LEVEL_DEBUG)
        .put(
            "%s: sourceId: %s, ulvoioId: %s, featureId: %u, eventTypeId: %u, entityId: %s, status: %d, "
            "context: %s",
            "Write", record->sourceId.c_str(), record->ulvoioId.c_str(), record->featureId,
            record->eventTypeId, record->entityId.c_str(), record->status ? 1 : 0, record->context.c_str());
    // The stamp goes into the shared record and comes from the clock that BatchAndSend compares it
    // with; queueing a record again while it waits would make it look younger.
    record->enqueueTime = provider_.timers().Now();
    queue_.Push(record);
    // With a capacity of 65536, the push that makes the size 32768 sends at once. The result is
    // true even if that send fails, since the events then wait in the queue or in unsentReport_.
    if (static_cast<double>(queue_.Size()) >= static_cast<double>(queue_.Capacity()) * flushRatio_)
        BatchAndSend();
    return true;
}

uint64_t QueueManager::QueuedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.Size();
}

uint32_t QueueManager::SequenceNumber() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sequenceNumber_;
}

bool QueueManager::HasUnsentReport() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hasUnsentReport_;
}

void QueueManager::DispatchReadTasks() {
    std::lock_guard<std::mutex> lock(mutex_);
    AP_LOG(LOG_LEVEL_DEBUG).put("Queue Manager dispatches read tasks");
    // Lowered before the pass, so the credit goes from 12 to 0 on the twelfth tick after a report
    // and that same tick sends the heartbeat.
    --heartbeatCredit_;
    BatchAndSend();
}

void QueueManager::BatchAndSend() {
    AP_LOG(LOG_LEVEL_DEBUG).put("Queue Manager starts to batch and send events");
    for (;;) {
        mon::CollectorMpMsg fresh;
        fresh.set_msg_type(mon::COLLECTOR_MP_EVENT_REPORT);
        // A report that failed goes again as it is, before anything new.
        const bool resend = hasUnsentReport_;
        if (!resend && !PrepareReports(fresh)) {
            if (heartbeatCredit_ != 0) {
                AP_LOG(LOG_LEVEL_DEBUG).put("Queue manager: Heart beat credit = %d.", heartbeatCredit_);
                return;
            }
            PrepareEmptyReport(fresh);
        }
        const mon::CollectorMpMsg& message = resend ? unsentReport_ : fresh;
        // The credit is below 0 only while a kept report goes on failing: at 0 a tick either sends
        // something or keeps what it could not send.
        if (heartbeatCredit_ < 0)
            AP_LOG(LOG_LEVEL_DEBUG).put("Queue manager: Heart beat credit = %d.", heartbeatCredit_);
        const std::string correlationId = NewCorrelationId();
        AP_LOG(LOG_LEVEL_DEBUG)
            .put("Sending eventReport to MP with sequence number %u and correlationId: %s.",
                 message.event_report_msg().sequence_number(), correlationId.c_str());
        if (!owner_.SendCollectorMpMsg(message, correlationId, PMQ_CLIENT_PUBLISH)) {
            AP_ERROR_LOG("OPS60004")
                .put("Collector is unable to receive reports (correlation id:%s).", correlationId.c_str());
            if (!resend) {
                // The events have already left the queue, so the swap is what preserves them. A
                // failed resend is in unsentReport_ already and needs nothing.
                unsentReport_.Swap(&fresh);
                hasUnsentReport_ = true;
            }
            return;
        }
        // On a resend, message refers to unsentReport_, so it is cleared only after its last use.
        if (resend) {
            unsentReport_.Clear();
            hasUnsentReport_ = false;
        }
        // Goes round again only if the oldest remaining event has waited 5 s or more. With 2500
        // events all 6 s old, reports of 1000, 1000 and 500 go out in one call; with 2500 fresh
        // ones, 1000 go and 1500 wait.
        std::optional<ReportedEventPtr> oldest = queue_.Peek();
        if (!oldest ||
            std::chrono::duration<double>(provider_.timers().Now() - (*oldest)->enqueueTime).count() <
                static_cast<double>(interval_)) {
            heartbeatCredit_ = kHeartbeatCredit;
            AP_LOG(LOG_LEVEL_DEBUG).put("Event batch sent.");
            return;
        }
    }
}

// Writes the current sequence number, so the caller must have raised it first.
void QueueManager::FillIds(mon::MonitoringEventReportMsg& report) {
    report.set_sequence_number(sequenceNumber_);
    Util::StringToUuidMsg(identity_.GetNodeUuid(true), *report.mutable_node_id());
    Util::StringToUuidMsg(identity_.GetEndpointId(), *report.mutable_endpoint_id());
}

// Returns false on an empty queue without raising the sequence number, so an idle tick leaves no
// gap in the numbering.
bool QueueManager::PrepareReports(mon::CollectorMpMsg& message) {
    AP_LOG(LOG_LEVEL_DEBUG).put("%s", "PrepareReports");
    using ByEntity = std::map<std::string, std::vector<ReportedEventPtr>>;
    using ByType = std::map<uint32_t, ByEntity>;
    // Keyed by feature, DPU instance and source, so that every feature report names its own source.
    std::map<std::tuple<uint32_t, std::string, std::string>, ByType> groups;
    uint64_t taken = 0;
    while (taken < maxEventsPerReport_) {
        AP_LOG(LOG_LEVEL_DEBUG).put("Queue Manager reads events");
        std::optional<ReportedEventPtr> record = queue_.Pop();
        if (!record) break;
        ++taken;
        const ReportedEvent& e = **record;
        // Groups come out in key order, but records of one entity under the same keys keep their
        // queue order. Feature 2 entity A true, feature 1 entity B true, feature 2 entity A false
        // becomes feature 1 with B, then feature 2 with A true and A false.
        groups[{e.featureId, e.ulvoioId, e.sourceId}][e.eventTypeId][e.entityId].push_back(*record);
    }
    if (taken == 0) return false;
    ++sequenceNumber_;
    mon::MonitoringEventReportMsg* report = message.mutable_event_report_msg();
    FillIds(*report);
    for (const auto& [key, types] : groups) {
        mon::MonitoringEventFeatureReportMsg* feature = report->add_feature_reports();
        feature->set_feature_id(std::get<0>(key));
        feature->set_source_id(std::get<2>(key));
        if (!std::get<1>(key).empty()) feature->set_ulvoio_id(std::get<1>(key));
        for (const auto& [type, entities] : types) {
            mon::MonitoringEventTypeStatusMsg* typeStatus = feature->add_event_type_statuses();
            typeStatus->set_event_type_id(type);
            for (const auto& [entity, records] : entities) {
                for (const ReportedEventPtr& r : records) {
                    mon::MonitoringEventInstanceStatusMsg* instance = typeStatus->add_instance_statuses();
                    Util::StringToUuidMsg(entity, *instance->mutable_entity_id());
                    instance->set_status(r->status);
                    instance->set_context(r->context);
                }
            }
        }
    }
    return true;
}

// A heartbeat takes a number from the same sequence as the event reports and carries only the ids,
// with no feature reports.
void QueueManager::PrepareEmptyReport(mon::CollectorMpMsg& message) {
    AP_LOG(LOG_LEVEL_DEBUG).put("%s: send report to collector", "PrepareEmptyReport");
    ++sequenceNumber_;
    FillIds(*message.mutable_event_report_msg());
}

}  // namespace zem::Korvel
