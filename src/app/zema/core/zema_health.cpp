/*
 * Decides whether the agent counts as healthy and writes the answer to each switch in
 * _dvsKavoMacMap. An event method takes healthLock, changes one flag, then either has the whole
 * rule worked out again (resetZemaHealth) or goes straight for "down" (publishDown). Both ways end
 * in updateZemaHealth, which does the writing. isZemaHealthy changes only after a run in which no
 * write failed, so it can differ from what the flags say. The private helpers rely on their caller
 * for the lock, as healthLock is not recursive.
 */
#include "app/zema/core/zema_health.h"

#include <cstring>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/resync_thread.h"
#include "framework/logger.h"
#include "platform/snutil/sn_util.h"

namespace zem::Korvel {

namespace {

constexpr const char* kComp = "zema";

// Guards the instance pointer alone; the record behind it has its own healthLock.
std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
}
// Returned by reference so that creation can assign the pointer and deletion can swap it out.
ZemaHealth*& Instance() {
    static ZemaHealth* instance = nullptr;
    return instance;
}

void Called(const char* self) {
    ZEM_LOG(LOG_LEVEL_TRACE, kComp).put("[%s] is called", self);
}

}  // namespace

// A second call keeps the existing record and ignores its own retry count.
void ZemaHealth::CreateInstance(int32_t healthUpdateRetryCount) {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (Instance() == nullptr) Instance() = new ZemaHealth(healthUpdateRetryCount);
}

// The lock is released on return, so a caller must not go on using the pointer once DeleteInstance
// may run.
ZemaHealth* ZemaHealth::GetInstance() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return Instance();
}

// The pointer is swapped for null under the lock and the record destroyed outside it. GetInstance
// then answers null, and a repeated call deletes null, which does nothing.
void ZemaHealth::DeleteInstance() {
    ZemaHealth* instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(InstanceMutex());
        std::swap(instance, Instance());
    }
    delete instance;
}

// For "down", bytes 0 to 3 hold the number 2, bytes 4 to 12 hold "zema down", and the zero fill
// behind it terminates the text.
std::string ZemaHealth::OverlayStatusRecord(bool healthy) {
    std::string record(kOverlayStatusRecordSize, '\0');
    const uint32_t status = healthy ? 0 : 2;
    std::memcpy(record.data(), &status, sizeof(status));
    const char* text = healthy ? "zema up" : "zema down";
    std::memcpy(record.data() + 4, text, std::strlen(text));
    return record;
}

ZemaHealth::ZemaHealth(int32_t retryCount) : healthUpdateRetryCount(retryCount) {}

// Each logged value is 1 when its condition favours health, so a 0 in the line names the cause of
// a "down". The socket and the SmartNIC flag share one value because either of them is enough.
bool ZemaHealth::checkZemaHealth() {
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put(
            "[%s] _isVekConnected %d, _isZemaLumoReady %d, !_isZemaShuttingDown %d, "
            "(_isOpaqueSocketConnected || "
            "_isOnSmartNIC) %d, !_isZemaDown %d, !isTnMmode = %d (Note: Any one down sets zema down on all "
            "HostSwitches)",
            "checkZemaHealth", _isVekConnected ? 1 : 0, _isZemaLumoReady ? 1 : 0,
            !_isZemaShuttingDown ? 1 : 0, (_isOpaqueSocketConnected || _isOnSmartNIC) ? 1 : 0,
            !_isZemaDown ? 1 : 0, !isTnMmode ? 1 : 0);
    return _isVekConnected && _isZemaLumoReady && !_isZemaShuttingDown &&
           (_isOpaqueSocketConnected || _isOnSmartNIC) && !_isZemaDown && !isTnMmode;
}

// Writes the result even if it equals the last published state, and can therefore publish "down"
// as well as "up". This is how switches newly put in the map receive their state.
int ZemaHealth::resetZemaHealth() {
    const char* self = "resetZemaHealth";
    const bool healthy = checkZemaHealth();
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] Resetting ZEMA status %s based on current ZEMA health", self, healthy ? "up" : "down");
    std::string errorText;
    if (updateZemaHealth(healthy, errorText)) {
        isZemaHealthy = healthy;
        return 0;
    }
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:VEK42100")
        .put("[%s] Failed to update health status [%s]", self, errorText.c_str());
    return -1;
}

// A failing switch does not stop the loop: the others are still written and the error texts are
// joined. An empty map counts as success.
bool ZemaHealth::updateZemaHealth(bool healthy, std::string& errorText) {
    const char* self = "updateZemaHealth";
    const char* state = healthy ? "up" : "down";
    // With SmartNICs on the host the health write carries 0x10 | 0x40 = 0x50 and the overlay write
    // 0x20 | 0x40 = 0x60; otherwise they carry 0x10 and 0x20.
    const uint32_t noReplicate =
        SNUtil::GetNodePersona() == SNUtil::kPersonaHostWithSmartNICs ? kNoReplicateFlag : 0;
    const std::string record = OverlayStatusRecord(healthy);
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] isZemaHealthy = %s.", self, state);
    zema::ConfigOpsManager* ops = zema::ConfigOpsManager::Instance();
    bool ok = true;
    for (const auto& [dvs, mac] : _dvsKavoMacMap) {
        (void)mac;
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("[%s] Setting zema health status for dvs [%s] : %s, noReplicateFlag: 0x%x", self,
                 dvs.c_str(), state, noReplicate);
        // Stays as the error text when ops is null, because the test below then skips the call
        // that is given `error`.
        std::string error = "switch operations are not available";
        // The text with its terminating zero byte.
        if (ops == nullptr || ops->SetHostProperty(dvs, kZemaHealthProperty, state,
                                                   static_cast<uint32_t>(std::strlen(state) + 1),
                                                   kHealthFlag | noReplicate, error) != 0) {
            errorText += "UpdateZemaHealth for DVS[" + dvs + "] failed: " + error;
            ok = false;
        }
        // While decoupled, the overlay property is removed instead of written, and the outcome of
        // the removal does not affect the result.
        if (zema::IsLorxStatusDecoupledFromHealth()) {
            if (ops != nullptr) ops->ClearHostProperty(dvs, kOverlayStatusProperty);
            continue;
        }
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("[%s] Setting health status for security dvs [%s] to %s, noReplicateFlag: 0x%x", self,
                 dvs.c_str(), state, noReplicate);
        // Set again so that a text left by the health write is not reported for the overlay write.
        error = "switch operations are not available";
        if (ops == nullptr || ops->SetHostProperty(dvs, kOverlayStatusProperty, record.data(),
                                                   static_cast<uint32_t>(record.size()),
                                                   kOverlayStatusFlag | noReplicate, error) != 0) {
            errorText += "UpdateDvsHealth for DVS[" + dvs + "] failed: " + error;
            ok = false;
        }
    }
    return ok;
}

// `line` is used as a format whose single %s takes `self`. False means either that "up" was not
// the published state or that a write failed.
bool ZemaHealth::publishDown(const char* line, const char* self) {
    if (!isZemaHealthy) return false;
    if (line != nullptr) ZEM_LOG(LOG_LEVEL_INFO, kComp).put(line, self);
    std::string errorText;
    // After a partial failure isZemaHealthy stays true, so the next "down" event writes to every
    // switch again, including those that already took it.
    if (!updateZemaHealth(false, errorText)) return false;
    isZemaHealthy = false;
    return true;
}

void ZemaHealth::opaqueSocketConnected() {
    std::lock_guard<std::mutex> lock(healthLock);
    Called("opaqueSocketConnected");
    _isOpaqueSocketConnected = true;
    resetZemaHealth();
}

// The rule accepts _isOnSmartNIC in place of the socket, so losing the socket matters only without
// that flag.
void ZemaHealth::opaqueSocketDisconnected() {
    std::lock_guard<std::mutex> lock(healthLock);
    Called("opaqueSocketDisconnected");
    _isOpaqueSocketConnected = false;
    if (!_isOnSmartNIC)
        publishDown("[%s] updating zema health to down on trevd disconnect", "opaqueSocketDisconnected");
}

void ZemaHealth::vekConnected() {
    std::lock_guard<std::mutex> lock(healthLock);
    Called("vekConnected");
    _isVekConnected = true;
    // The resync thread's pipe is written without blocking: a full pipe already holds a wake-up.
    zema::WakeResyncThread('r');
    resetZemaHealth();
}

// One lost condition already makes the rule false, so "down" is published without evaluating the
// rest.
void ZemaHealth::vekDisconnected() {
    std::lock_guard<std::mutex> lock(healthLock);
    Called("vekDisconnected");
    _isVekConnected = false;
    publishDown("[%s] updating zema health to down on vek disconnect", "vekDisconnected");
}

void ZemaHealth::setZemaLumoReady() {
    std::lock_guard<std::mutex> lock(healthLock);
    _isZemaLumoReady = true;
    resetZemaHealth();
}

void ZemaHealth::setZemaLumoNotReady() {
    std::lock_guard<std::mutex> lock(healthLock);
    _isZemaLumoReady = false;
    publishDown("[%s] Updating zema health to down on zemalumo shutdown", "setZemaLumoNotReady");
}

// Withdraws only the declared "down"; the published state still depends on the other conditions.
void ZemaHealth::setZemaStatusUp() {
    std::lock_guard<std::mutex> lock(healthLock);
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Setting ZEMA status to UP", "setZemaStatusUp");
    _isZemaDown = false;
    resetZemaHealth();
}

// The flag is set before the early return, so a "down" declared while health is not up still holds
// back later "up" events until setZemaStatusUp.
void ZemaHealth::setZemaStatusDown() {
    const char* self = "setZemaStatusDown";
    std::lock_guard<std::mutex> lock(healthLock);
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Setting ZEMA status to DOWN", self);
    _isZemaDown = true;
    if (!isZemaHealthy) return;
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Updating zema health to down", self);
    std::string errorText;
    if (!updateZemaHealth(false, errorText)) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK42100")
            .put("[%s] Failed to update health status", self);
        return;
    }
    isZemaHealthy = false;
}

void ZemaHealth::enterTnMmode() {
    std::lock_guard<std::mutex> lock(healthLock);
    isTnMmode = true;
    publishDown("[%s] Updating zema health to down on enterTnMmode", "enterTnMmode");
}

void ZemaHealth::exitTnMmode() {
    std::lock_guard<std::mutex> lock(healthLock);
    isTnMmode = false;
    resetZemaHealth();
}

// Nothing sets this flag back, so the rule stays false for the rest of the record's life.
void ZemaHealth::setZemaShuttingDown() {
    std::lock_guard<std::mutex> lock(healthLock);
    _isZemaShuttingDown = true;
    publishDown(nullptr, "setZemaShuttingDown");
}

// The map is replaced whole: a switch no longer in it gets no further writes, and its properties
// are not cleared here. Without `reevaluate`, a new switch has no state until the next
// publication.
int ZemaHealth::setDvsNameKavoMacs(const std::map<std::string, std::string>& dvsKavoMacs, bool reevaluate) {
    std::lock_guard<std::mutex> lock(healthLock);
    _dvsKavoMacMap = dvsKavoMacs;
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] Updating _dvsKavoMacMap = %s", "setDvsNameKavoMacs",
             zema::MapToString(_dvsKavoMacMap).c_str());
    return reevaluate ? resetZemaHealth() : 0;
}

bool ZemaHealth::isZemaLumoReady() {
    std::lock_guard<std::mutex> lock(healthLock);
    return _isZemaLumoReady;
}

// Can differ from the rule: if entering maintenance mode fails to write "down", this still answers
// true.
bool ZemaHealth::isHealthPublishedUp() {
    std::lock_guard<std::mutex> lock(healthLock);
    return isZemaHealthy;
}

bool ZemaHealth::isVekConnected() {
    std::lock_guard<std::mutex> lock(healthLock);
    return _isVekConnected;
}

// Returns a copy, so the caller can walk it without the lock.
std::map<std::string, std::string> ZemaHealth::getDvsNameKavoMacs() {
    std::lock_guard<std::mutex> lock(healthLock);
    return _dvsKavoMacMap;
}

}  // namespace zem::Korvel
