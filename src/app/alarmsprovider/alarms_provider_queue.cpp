/*
 * Holds reported events in arrival order and turns new ones away once the capacity is reached, so
 * overload costs the latest reports and keeps those already waiting. Peek lets the caller look at
 * the front record and Pop then removes that same one, provided the caller's lock spans both
 * calls.
 */
#include "app/alarmsprovider/alarms_provider_queue.h"

#include "app/alarmsprovider/alarms_log.h"

namespace zem::Korvel {
namespace {

void LogRecord(const char* op, const ReportedEvent& e) {
    AP_LOG(LOG_LEVEL_DEBUG)
        .put("%s: sourceId: %s, featureId: %u, eventTypeId: %u, entityId: %s, status: %d, context: %s", op,
             e.sourceId.c_str(), e.featureId, e.eventTypeId, e.entityId.c_str(), e.status ? 1 : 0,
             e.context.c_str());
}

}  // namespace

AlarmsProviderQueue::AlarmsProviderQueue() : capacity_(kCapacity) {
    AP_LOG(LOG_LEVEL_INFO).put("AlarmsProviderQueue created");
}

AlarmsProviderQueue::~AlarmsProviderQueue() {
    AP_LOG(LOG_LEVEL_INFO).put("AlarmsProviderQueue destroyed");
}

void AlarmsProviderQueue::Push(const ReportedEventPtr& record) {
    AP_LOG(LOG_LEVEL_DEBUG).put("%s entered", "Push");
    // With 65535 records queued the next one still goes in; at 65536 the incoming record is
    // dropped. Push returns nothing, so the caller cannot see the loss.
    if (IsFull()) {
        AP_LOG(LOG_LEVEL_INFO).put("AlarmsProviderQueue is full");
        return;
    }
    // Dereferences the record, so it must not be null.
    LogRecord("Push", *record);
    events_.push_back(record);
}

std::optional<ReportedEventPtr> AlarmsProviderQueue::Pop() {
    AP_LOG(LOG_LEVEL_DEBUG).put("%s entered", "Pop");
    if (events_.empty()) {
        AP_LOG(LOG_LEVEL_DEBUG).put("AlarmsProviderQueue is empty");
        return std::nullopt;
    }
    // The move leaves a null pointer at the front, so pop_front has to follow before anything else
    // reads the queue.
    ReportedEventPtr record = std::move(events_.front());
    events_.pop_front();
    LogRecord("Pop", *record);
    return record;
}

std::optional<ReportedEventPtr> AlarmsProviderQueue::Peek() const {
    AP_LOG(LOG_LEVEL_DEBUG).put("%s entered", "Peek");
    if (events_.empty()) return std::nullopt;
    LogRecord("Peek", *events_.front());
    return events_.front();
}

void AlarmsProviderQueue::Reset() {
    AP_LOG(LOG_LEVEL_INFO).put("AlarmsProviderQueue resets");
    // Swapping with an empty temporary also gives back the deque's storage, which clear() need not
    // do.
    std::deque<ReportedEventPtr>().swap(events_);
}

}  // namespace zem::Korvel
