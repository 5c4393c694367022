#include "app/alarmsprovider/collector_sync_machine.h"

#include "app/alarmsprovider/alarms_log.h"
#include "app/alarmsprovider/correlation_id.h"

namespace zem::Korvel {

CollectorSyncMachine::CollectorSyncMachine(CollectorSyncPort* port)
    : port_(port), resetPolicy_(625, 60000, 2.0, RetryPolicy::kUnlimited) {}

void CollectorSyncMachine::Start(Clock now) {
    std::lock_guard<std::mutex> lock(resetMutex_);
    if (started_) return;
    started_ = true;
    if (resetDone_) {
        StartSourceSyncLocked(now);
        return;
    }
    AP_LOG(LOG_LEVEL_INFO).put("Starting Reset timer");
    ArmResetLocked(now);
}

void CollectorSyncMachine::Stop() {
    std::lock_guard<std::mutex> lock(resetMutex_);
    started_ = false;
    resetDue_.reset();
    std::lock_guard<std::mutex> sourceLock(sourceSyncMutex_);
    sourceSyncDue_.reset();
}

void CollectorSyncMachine::ArmResetLocked(Clock now) {
    lastResetDelay_ = std::chrono::milliseconds(resetPolicy_.NextDelay());
    resetDue_ = now + lastResetDelay_;
}

int CollectorSyncMachine::Run(Clock now) {
    int fired = 0;
    std::lock_guard<std::mutex> lock(resetMutex_);
    if (!started_) return 0;
    if (resetDue_ && *resetDue_ <= now) {
        ++fired;
        SendResetLocked(now);
    }
    std::lock_guard<std::mutex> sourceLock(sourceSyncMutex_);
    if (sourceSyncDue_ && *sourceSyncDue_ <= now) {
        ++fired;
        // The next tick is one period after this one was due, as a repeating timer's.
        while (*sourceSyncDue_ <= now) *sourceSyncDue_ += kSourceSyncPeriod;
        SendSourceSyncLocked();
    }
    return fired;
}

std::optional<CollectorSyncMachine::Clock> CollectorSyncMachine::NextWakeup() const {
    std::lock_guard<std::mutex> lock(resetMutex_);
    std::lock_guard<std::mutex> sourceLock(sourceSyncMutex_);
    if (resetDue_ && sourceSyncDue_) return std::min(*resetDue_, *sourceSyncDue_);
    return resetDue_ ? resetDue_ : sourceSyncDue_;
}

void CollectorSyncMachine::SendResetLocked(Clock now) {
    resetDue_.reset();
    if (resetDone_) return;
    const std::string node = port_->NodeUuid();
    const std::string endpoint = node.empty() ? std::string() : port_->EndpointId();
    if (!node.empty() && !endpoint.empty()) {
        pendingResetId_ = NewCorrelationId();
        if (port_->SendResetRequest(node, endpoint, pendingResetId_))
            AP_LOG(LOG_LEVEL_INFO).put("Sent reset msg with correlation-id: %s", pendingResetId_.c_str());
        else
            AP_LOG(LOG_LEVEL_INFO).put("Error sending reset msg");
    }
    ArmResetLocked(now);
}

bool CollectorSyncMachine::OnResetResponse(const std::string& correlationId, bool success, Clock now) {
    std::lock_guard<std::mutex> lock(resetMutex_);
    if (resetDone_ || pendingResetId_.empty() || correlationId != pendingResetId_) return false;
    AP_LOG(LOG_LEVEL_INFO).put("Reset result: %s", success ? "true" : "false");
    if (!success) return false;
    resetDue_.reset();
    resetDone_ = true;
    pendingResetId_.clear();
    port_->OnResetSucceeded();
    if (started_) StartSourceSyncLocked(now);
    return true;
}

void CollectorSyncMachine::StartSourceSyncLocked(Clock now) {
    AP_LOG(LOG_LEVEL_INFO).put("Starting Source Sync request timer");
    std::set<std::string> ids;
    port_->CollectSourceIds(ids);
    std::lock_guard<std::mutex> sourceLock(sourceSyncMutex_);
    newSourceIds_.insert(ids.begin(), ids.end());
    SendSourceSyncLocked();
    sourceSyncDue_ = now + kSourceSyncPeriod;
}

void CollectorSyncMachine::SendSourceSyncLocked() {
    AP_LOG(LOG_LEVEL_DEBUG).put("SourceSync callback invoked");
    inFlightSourceIds_.insert(newSourceIds_.begin(), newSourceIds_.end());
    newSourceIds_.clear();
    if (inFlightSourceIds_.empty()) return;
    std::vector<std::string> ids(inFlightSourceIds_.begin(), inFlightSourceIds_.end());
    std::string list;
    for (const std::string& id : ids) list += id + " ";
    pendingSourceSyncId_ = NewCorrelationId();
    if (port_->SendSourceSyncRequest(ids, pendingSourceSyncId_))
        AP_LOG(LOG_LEVEL_INFO)
            .put("Sent SourceSync req with correlation-id: %s for source-ids: %s",
                 pendingSourceSyncId_.c_str(), list.c_str());
    else
        AP_LOG(LOG_LEVEL_INFO).put("Error sending source sync req for source-ids: %s", list.c_str());
}

void CollectorSyncMachine::OnSourceSyncResponse(const std::string& correlationId, bool success) {
    std::lock_guard<std::mutex> sourceLock(sourceSyncMutex_);
    if (success && !pendingSourceSyncId_.empty() && correlationId == pendingSourceSyncId_)
        inFlightSourceIds_.clear();
}

void CollectorSyncMachine::AddSource(const std::string& sourceId) {
    std::lock_guard<std::mutex> sourceLock(sourceSyncMutex_);
    newSourceIds_.insert(sourceId);
}

bool CollectorSyncMachine::resetDone() const {
    std::lock_guard<std::mutex> lock(resetMutex_);
    return resetDone_;
}

std::string CollectorSyncMachine::pendingResetId() const {
    std::lock_guard<std::mutex> lock(resetMutex_);
    return pendingResetId_;
}

std::string CollectorSyncMachine::pendingSourceSyncId() const {
    std::lock_guard<std::mutex> sourceLock(sourceSyncMutex_);
    return pendingSourceSyncId_;
}

std::set<std::string> CollectorSyncMachine::inFlightSources() const {
    std::lock_guard<std::mutex> sourceLock(sourceSyncMutex_);
    return inFlightSourceIds_;
}

std::set<std::string> CollectorSyncMachine::newSources() const {
    std::lock_guard<std::mutex> sourceLock(sourceSyncMutex_);
    return newSourceIds_;
}

CollectorSyncMachine::Clock CollectorSyncMachine::lastResetDelay() const {
    std::lock_guard<std::mutex> lock(resetMutex_);
    return lastResetDelay_;
}

}  // namespace zem::Korvel
