// The host-switch agent's options: the tunable settings of "/etc/tarvex/zem-korvel/zema.json"
// (41 keys, each with a default) in one record of four blocks, and three run-time flags that are
// not in the file. Readers take a copy of a block through its getter; nobody holds a reference
// into the record.
//
// A parse reads the file into a copy of the live record and puts the copy in force only when
// the whole file was read and its three rules hold; a failed parse or reload changes nothing.
// Keys that a file may leave "unset" (zema.logLevel, lumo.noVxlanStack) keep the live value.
//
// Threads: every member may be called from any thread. The options lock guards the live record
// and is held only to copy a block or to swap in a new record; parses and reloads are serialised
// by a lock of their own, taken before the options lock. Each run-time flag has its own lock.
#pragma once

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "app/zema/common/synchronizable.h"
#include "app/zema/common/zema_constants.h"

namespace zem::zema {

// The general block (keys 1 to 26).
struct ZemaOptions {
    int32_t resyncIntervalInSec = 3600;
    int32_t resyncIntervalInSecForFasc = 900;
    bool resyncDisabled = false;
    int32_t vmCheckFrequency = 200;
    int32_t lsAckBatchInterval = 0;
    int32_t lsIncomingWaitInBatch = 0;
    int32_t lsMsgBatchInterval = 60;
    int32_t lsMsgIncomingWaitInBatch = 5;
    int32_t lsDbRetryInterval = 30;
    int32_t vifOperationTimeout = 400;
    int32_t hostConfigReplyTimeout = 20;
    int32_t dvsReadyPollTimeout = 90;
    int32_t daxoHotSwapInitDelay = 5;
    int32_t daxoHotSwapRetryInterval = 30;
    std::string brakTypesToCheckOnRemovingPnic = "management";
    int32_t vtepDhcpIpFetchingTimeout = 8;
    int32_t healthUpdateRetryCount = 5;
    int32_t ifupTimeoutInSec = 60;
    bool runAsRoot = false;
    std::string group = "cfgagent";
    bool controllerInfo = false;
    bool preCheckHealth = true;
    int32_t snicHostConfigReplyTimeout = 120;
    int32_t snicVtepOperationsRpcTimeout = 120;
    std::string hostSwitchModeStandardRealization = "auto";
    int32_t hppRetryIntervalSec = 60;
};

// Settings handed to the host-management helper script (keys 27 to 32).
struct LumoOptions {
    std::string logLevel = "info";
    bool noVxlanStack = false;
    int32_t opaqueNetworkApplyMax = 1000;
    int32_t opaqueNetworkDeleteMax = 1000;
    int32_t brakPingTryTimes = 4;
    int32_t maxRetryZemaLumoReady = 60;
};

// The container host interface (keys 33 to 35).
struct RavlinInterfaceOptions {
    std::string deviceName;
    std::string ip;
    std::string netmask;
};

// Scale simulation (keys 36 to 41).
struct ScaleSimOptions {
    std::string state;
    int32_t numLp = 0;
    int32_t batchSize = 0;
    int32_t batchIntervalSec = 0;
    std::string tzUuid;
    std::string lsList;
};

// The whole record, with the values it holds before the file was ever read.
struct ZemaOptionsData {
    ZemaOptions zema;
    LumoOptions lumo;
    RavlinInterfaceOptions ravlin;
    ScaleSimOptions scaleSim;
};

// One options record with its reload machinery. The agent has one (the free functions below);
// tests make their own.
class ZemaOptionsStore {
  public:
    ZemaOptionsStore() = default;
    ZemaOptionsStore(const ZemaOptionsStore&) = delete;
    ZemaOptionsStore& operator=(const ZemaOptionsStore&) = delete;

    // Reads `path`; 0 when it was put in force, -1 after an error line (41006 missing or empty
    // file, 41020 not JSON, 41013/41014/41015 a broken rule) with the record unchanged.
    int Parse(const std::string& path);
    // As Parse, with the reload lines; the empty text on success, else "Failed to reload options
    // from config file".
    std::string Reload(const std::string& path);

    ZemaOptions GetZemaOptions();
    LumoOptions GetLumoOptions();
    RavlinInterfaceOptions GetRavlinInterfaceOptions();
    ScaleSimOptions GetScaleSimOptions();
    ZemaOptionsData GetAll();
    int32_t GetHealthUpdateRetryCount();
    // The live record's resyncDisabled; host configuration may overwrite it until the next
    // parse brings back the file's value.
    bool IsResyncDisabled();
    void SetResyncDisabled(bool disabled);

  private:
    Synchronizable optionsLock_;
    // Serialises Parse and Reload; taken before optionsLock_.
    Synchronizable reloadLock_;
    ZemaOptionsData records_[2];
    ZemaOptionsData* active_ = &records_[0];
    ZemaOptionsData* standby_ = &records_[1];
};

// Parses a file's text into `data` (which holds the values to keep for "unset" keys). 0, or -1
// after an error line; `data` may then be partly written. `path` only names the file in lines.
int ParseOptionsText(const std::string& text, const std::string& path, ZemaOptionsData& data);

// The value for "mp.vifOperationTimeout" from a parsed file: 25 when the host OS version or
// banner is unknown; else the key (default 55 from version 6.5.0 on, unless the banner names
// "6.5.0 Update 1", else 25), at least 25.
int32_t GetVifOperationTimeout(const boost::property_tree::ptree& tree);

// -1, 0 or 1 as dotted version `a` is below, equal to or above `b`, part by part as numbers
// ("10.0" is above "6.5.0"); a missing part counts as 0, a part's non-digit tail is ignored.
int CompareVersions(const std::string& a, const std::string& b);

// The agent's options (one process-wide store).
ZemaOptionsStore& AgentOptions();
int ParseOptions(const std::string& path = kOptionsFile);
std::string ReloadOptions(const std::string& path = kOptionsFile);
ZemaOptions GetZemaOptions();
LumoOptions GetLumoOptions();
RavlinInterfaceOptions GetRavlinInterfaceOptions();
ScaleSimOptions GetScaleSimOptions();
int32_t GetHealthUpdateRetryCount();
bool IsResyncDisabled();
void SetResyncDisabled(bool disabled);

// Run-time flags (false until set), each under its own lock: the resync uses its interval for
// the enhanced network stack; the switch status is kept apart from the agent's health.
bool GetUseFascResyncInterval();
void SetUseFascResyncInterval(bool use);
bool IsLorxStatusDecoupledFromHealth();
void SetLorxStatusDecoupledFromHealth(bool decoupled);

}  // namespace zem::zema
