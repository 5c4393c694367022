// zem::Korvel::ZemaHealth: the host-switch agent's health record. It keeps one flag per condition
// the agent depends on (the management-API helper is ready, the host daemon's opaque-network
// socket is connected, the messaging client is connected, the agent is not stopping, not declared
// down, the transport node not in maintenance mode) and publishes "up" or "down" as host
// properties of every switch in its switch map, through the switch library (ConfigOpsManager).
// "Down" events publish only when "up" was the last state published; "up" events evaluate the
// whole rule and publish its result. A failed write keeps the last published state, so the next
// event tries again.
//
// Threads: events come from the host-daemon link thread, the helper link, the messaging client's
// delivering threads, the host-sync task thread, the start-up and the shutdown. healthLock (a
// plain mutex) is held for each event's whole run, the switch-library writes included; under it
// the record takes the switch-status flag's lock and the library's own locks, none of which
// leads back to healthLock. The resync wake-up is written without blocking.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zem::Korvel {

// The published host properties and their flags.
inline constexpr const char* kZemaHealthProperty = "com.tarvex.common.opaqueDvs.status.component.zema";
inline constexpr const char* kOverlayStatusProperty = "com.tarvex.common.host.volatile.overlay.status";
inline constexpr uint32_t kHealthFlag = 0x10;
inline constexpr uint32_t kOverlayStatusFlag = 0x20;
inline constexpr uint32_t kNoReplicateFlag = 0x40;
// The overlay record: u32 status (0 up, 2 down, host order), then a 256-byte zero-filled text.
inline constexpr size_t kOverlayStatusTextSize = 256;
inline constexpr size_t kOverlayStatusRecordSize = 4 + kOverlayStatusTextSize;

class ZemaHealth {
  public:
    // Creates the record with the retry count of "zema.HealthUpdateRetryCount" when there is
    // none; the start-up calls it before the task threads start.
    static void CreateInstance(int32_t healthUpdateRetryCount);
    // The record, or null.
    static ZemaHealth* GetInstance();
    // Destroys the record; at shutdown, once no component reports to it any more.
    static void DeleteInstance();

    // The 260-byte overlay status record for "up" (true) or "down".
    static std::string OverlayStatusRecord(bool healthy);

    explicit ZemaHealth(int32_t healthUpdateRetryCount);
    ZemaHealth(const ZemaHealth&) = delete;
    ZemaHealth& operator=(const ZemaHealth&) = delete;

    // Events (see the class comment). setDvsNameKavoMacs replaces the switch map and, with
    // `reevaluate`, publishes the rule's state: 0, or -1 when a write failed; 0 without.
    void opaqueSocketConnected();
    void opaqueSocketDisconnected();
    void vekConnected();
    void vekDisconnected();
    void setZemaLumoReady();
    void setZemaLumoNotReady();
    void setZemaStatusUp();
    void setZemaStatusDown();
    void enterTnMmode();
    void exitTnMmode();
    void setZemaShuttingDown();
    int setDvsNameKavoMacs(const std::map<std::string, std::string>& dvsKavoMacs, bool reevaluate);

    bool isZemaLumoReady();
    // The state last published successfully ("up": true).
    bool isHealthPublishedUp();
    bool isVekConnected();
    std::map<std::string, std::string> getDvsNameKavoMacs();

  private:
    // With healthLock held.
    bool checkZemaHealth();
    int resetZemaHealth();
    bool updateZemaHealth(bool healthy, std::string& errorText);
    // A "down" event's publication; the line is logged first (null: none). True when written.
    bool publishDown(const char* line, const char* self);

    bool _isZemaLumoReady = false;
    bool isZemaHealthy = false;
    bool _isOpaqueSocketConnected = false;
    bool _isVekConnected = false;
    bool _isZemaShuttingDown = false;
    bool _isZemaDown = false;
    bool isTnMmode = false;
    bool _isOnSmartNIC = false;
    // Kept as read at construction; each publication is attempted once.
    [[maybe_unused]] int32_t healthUpdateRetryCount;
    std::mutex healthLock;
    std::map<std::string, std::string> _dvsKavoMacMap;
};

}  // namespace zem::Korvel
