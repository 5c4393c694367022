// HostConfigTaskUlvo: one host configuration of the management plane (a HostConfigMsg) applied
// to this host. Run applies it (ApplyHostConfig: validation, persistence, the removed and present
// switches, router ports, realisation, the transport-node id), answers with BuildReply and then
// refills "postHostSyncTaskThread" with the address fetches the apply left pending.
//
// Every failing step records one text in `errorTexts_` and raises `result_` to at least its own
// code (RecordError / RaiseResult); the reply carries all texts, or "ErrorCode=" and the code.
//
// Threads: Run on "hostSyncTaskThread"; the restore after an upgrade calls ApplyHostConfig on its
// own thread. ApplyHostConfig holds the lock of the task's Thread part (never started) from its
// first step to its return. ShouldDeferVifOperation runs on the VIF handler threads and reads the
// kernel-NIC migration state under brakMigrationLock, which is a leaf.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/zema/common/host_config_task.h"
#include "app/zema/common/thread.h"
#include "app/zema/ulvo/kavo_port.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "app/zema/ulvo/smartnic_manager.h"
#include "app/zema/ulvo/uplink_map.h"
#include "platform/pmq/pmq_client.h"
#include "proto/switching.pb.h"

namespace zem::zema {

struct TrevdRequest;

namespace hostcfg {

// Result codes of a host configuration.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kGeneralFailure = 8700;
inline constexpr int32_t kPnicUsedByMgmtInterface = 8701;
inline constexpr int32_t kTnIdToTrevdFailed = 8702;
inline constexpr int32_t kKavoPortError = 8703;
inline constexpr int32_t kRemovedSwitchCleanupFailed = 44302;

// Configuration phases.
inline constexpr int32_t kPhase1Partial = 1;
inline constexpr int32_t kPhase2Combined = 2;

// Node personas (SNUtil::GetNodePersona).
inline constexpr int kPersonaSmartNicHost = 1;

inline constexpr const char* kHostConfigTypeName = "com.tarvex.zem.switching.HostConfigMsg";
inline constexpr const char* kTnDeleteMarker = "-1";

}  // namespace hostcfg

// The kernel-NIC migration plan of one host switch (references into the task's message).
struct MigrationRecord {
    // The management ping address of the switch (empty: none).
    std::string mgmtPingIp;
    // The switch's to_logical_switch entries that name a vnic, in message order.
    std::vector<tarvex::zem::switching::UlvoMgmtIfToLogicSwitchMsg*> brakEntries;
    // The switch's to_mudo entries that name a vnic, in message order.
    std::vector<tarvex::zem::switching::UlvoMgmtIfToMudoMsg*> mudoEntries;
    // The destination for moving only physical NICs out of the switch.
    std::string portGroup;
    // The physical NICs that move with the switch's entries; null when none.
    const google::protobuf::RepeatedPtrField<std::string>* nicList = nullptr;
};

// Host-switch id to its migration record.
using BrakMigrationMap = std::map<std::string, MigrationRecord>;

// What the host reports about one kernel NIC (getBraksInLogicalSwitchesAndBraksOfGivenTypes).
struct BrakRecord {
    std::string name;
    std::string lpId;
    std::string dvsId;
    std::string typeTag;
    std::string sharedMacPnic;
    std::string extra;
    // The to_logical_switch entry that moves this kernel NIC; null until matched.
    tarvex::zem::switching::UlvoMgmtIfToLogicSwitchMsg* entry = nullptr;
};

using BrakRecordMap = std::map<std::string, BrakRecord>;

// Transport-zone id to (switch id, kind label), one entry per zone of every switch.
using TzDvsEntries = std::vector<std::pair<std::string, PortOpsManager::HostSwitchInfo>>;
// Switch id to its physical-NIC/uplink pair list ("dev~uplink,...").
using PnicUplinkMap = std::map<std::string, std::string>;

class HostConfigTaskUlvo : public HostConfigTask, public Thread {
  public:
    // From a received message: the sender, the kept ids and a copy of the request.
    HostConfigTaskUlvo(VekMessageSender* sender, const std::string& correlationId, const std::string& replyTo,
                       const tarvex::zem::switching::HostConfigMsg& msg);
    // A locally made task (restore, vNIC migration, DPU uplink update): no sender.
    HostConfigTaskUlvo();
    // Keeps a bounded copy of the received message, its header included, in place of the
    // re-serialised request (the configuration stored as 114 names the request with it). False,
    // logged, when its header or payload does not hold together; the copy is then empty.
    bool KeepReceivedMessage(const pmqClientMessage& received);
    ~HostConfigTaskUlvo() override;

    // Apply and reply; then the thread name, the post-host-sync queue and the hot swap.
    void Run() override;
    void CancelCleanup() override {}
    bool IsBatchable() override { return true; }
    void ApplyHostConfig(bool upgradeCase, bool reset) override;
    tarvex::zem::switching::HostConfigMsg BuildReply() override;

    // Raises `result_` to at least `code` (never lowers it).
    void RaiseResult(int32_t code);
    // Appends `text` to the error texts and raises the result to at least `code`.
    void RecordError(int32_t code, const std::string& text);

    tarvex::zem::switching::HostConfigMsg& Message() { return request_; }
    const tarvex::zem::switching::HostConfigMsg& Message() const { return request_; }
    std::vector<std::string>& Errors() { return errorTexts_; }
    std::set<int32_t>& ReplyCodes() { return resultCodes_; }
    int32_t Result() const { return result_; }
    void SetResult(int32_t code) { result_ = code; }
    std::vector<std::string>& PendingVtepIpv4() { return pendingVtepIpv4_; }
    std::map<std::string, std::string>& PendingVtepIpv6() { return pendingVtepIpv6_; }
    bool HotSwapUnusedDaxo() const { return hotSwapUnusedDaxo_; }
    void SetHotSwapUnusedDaxo(bool value) { hotSwapUnusedDaxo_ = value; }

    // Whether the message is a transport-node delete (its marker is "-1").
    bool IsTnDelete() const;
    // Whether the phase is present and equal to `phase`.
    bool IsPhase(int32_t phase) const;

    // --- Host-switch realisation ---
    // 0 when realised or nothing was to be done, -1 on failure.
    int ConfigureDvses(bool upgrade, bool processStatelessUlvo70NetworkPlugin, bool migrateZvsBraks,
                       BrakMigrationMap& migrationMap, bool hasBraksToMigrate);
    // 0 on success.
    int BuildDvsParams(std::vector<std::string>& dvsParams, PnicUplinkMap& pnicUplinkMap,
                       TzDvsEntries& tzEntries, BrakMigrationMap& migrationMap, bool hasBraksToMigrate);
    // True when every switch was realised.
    bool InvokeApplyHostSwitch(std::vector<std::string>& dvsParams, bool hasBraksToMigrate,
                               PnicUplinkMap& pnicUplinkMap, TzDvsEntries& tzEntries,
                               BrakMigrationMap& migrationMap, bool upgrade);
    bool ApplyHostSwitch(std::vector<std::string>& dvsParams);
    // 0 or -1.
    int PostInstallSuccessEvent(bool migrateZvsBraks, bool hasMigrationSpec);
    bool WaitForDvsReady();

    // --- Tunnel endpoints ---
    void ApplyVTEP(tarvex::zem::switching::HostSwitchMsg& hostSwitch, bool upgrade,
                   const std::string& vtepsMigrated);
    void RemoveNonExistingVteps(tarvex::zem::switching::HostSwitchMsg& hostSwitch);

    // --- Kernel-NIC migration request ---
    void RetrieveVmsConnectedToDvpg(tarvex::zem::switching::HostConfigMsg& msg);
    // True on failure.
    bool MigratePnicToLag(const tarvex::zem::switching::HostConfigMsg& msg);
    static bool IsMigrationToSecurityOnlyOrDvpg(const tarvex::zem::switching::HostConfigMsg& msg);
    // True on failure.
    bool ConvertDvsUuidsAndPopulateBrakMigrationMap(tarvex::zem::switching::HostConfigMsg& msg,
                                                    BrakMigrationMap& migrationMap);
    // True on success.
    bool ValidateHostConfigMsgForMigration(tarvex::zem::switching::HostConfigMsg& msg,
                                           const BrakMigrationMap& migrationMap, bool reset);
    bool ValidateBrakMigrateMsgAndSetVtepVlan(tarvex::zem::switching::HostConfigMsg& msg);
    // Whether a port request of the host daemon waits for the running kernel-NIC move.
    static bool ShouldDeferVifOperation(const TrevdRequest& request);

    // --- Kernel-NIC migration ---
    // False when a pre-check failed.
    bool PrepareAndMigrate(bool migrateZvsBraks, bool* hasBraksToMigrate, bool reset);
    // True on failure.
    bool GetBraksInLogicalSwitches(tarvex::zem::switching::HostConfigMsg& msg, BrakRecordMap& records);
    bool ValidateBrakUplinkTeaming(tarvex::zem::switching::HostConfigMsg& msg, const BrakRecordMap& records);
    // True when the move command failed.
    bool MigrateToLogicalSwitch(const std::string& dvsId, MigrationRecord& record,
                                const std::string& pnicUplinkPairList, std::string& vtepsMigrated,
                                const std::string& switchKind);
    void RemoveVtepsFailedToMigrate(const std::string& dvsId, const std::vector<std::string>& failedVteps);

    // --- Inventory and removed switches ---
    std::vector<std::string> GetSecurityEnabledNonDaxoSwitches(std::string& errorText);
    std::vector<std::string> GetHostSwitchList(std::string& errorText, bool includeDown);
    // The error text (empty on success).
    std::string GetDvsConfigInfo(KavoPortMap& switchMap, const std::vector<std::string>& dvsIds);
    // 0, or -1 when the shared error text is not empty.
    int ClearRemovedSwitchTeaming(std::string& errorText, const std::vector<std::string>& presentIds);
    int ClearRemovedSwitchRtConfig(std::string& errorText, const std::vector<std::string>& presentIds);
    // Start-up calls of the agent core.
    static void CreateSpfPorts();
    static void EnableVelquist();
    static void RunKavoPortReconnection();
    static void UpdateCacheMap();

    // --- Transport-node state steps ---
    void ResetHostSwitchType(tarvex::zem::switching::HostConfigMsg& msg);
    void ResetVifCollectionStatus(tarvex::zem::switching::HostConfigMsg& msg);
    void PublishSwitchSecurityProperty(tarvex::zem::switching::HostConfigMsg& msg);
    void DisableRuntimeUpdates(tarvex::zem::switching::HostConfigMsg& msg);
    void SetResyncFrequency(tarvex::zem::switching::HostConfigMsg& msg);
    void InitRavlinInterfaceSettings(const std::string& deviceName, const std::string& ipAddress,
                                     const std::string& netMask);
    void MarkOffloadedSwitches(tarvex::zem::switching::HostConfigMsg& msg);
    void PersistHostConfig();
    // 0, or -1 (the apply stops).
    int CheckStatelessUlvoRebootFlags(bool& processStatelessUlvo70NetworkPlugin, bool& migrateZvsBraks);
    void applyOpaqueDataOnPort(tarvex::zem::switching::HostConfigMsg& msg);
    void UpdateTnIdToTrevd(const std::string& tnId);

    // --- Uplinks and DPU backing ---
    // Forwards to FetchHostSwitchSmartNICBackingInfoInternal with `msg`.
    bool FetchHostSwitchSmartNICBackingInfo(const tarvex::zem::switching::HostConfigMsg& msg,
                                            HostSwitchSmartNICInfoMap& backing, std::string& errorText);
    // The task's own message; true without asking in phase 1.
    bool FetchHostSwitchSmartNICBackingInfo(HostSwitchSmartNICInfoMap& backing, std::string& errorText);

  private:
    int32_t result_ = hostcfg::kSuccess;
    std::vector<std::string> pendingVtepIpv4_;
    std::map<std::string, std::string> pendingVtepIpv6_;
    bool hotSwapUnusedDaxo_ = false;
};

// --- Uplinks and teaming (the uplink lists: uplink_map.h) ---
void ApplyUplinkTeaming(HostConfigTaskUlvo& task);
// True on success; works on the host switches of `msg`.
bool FetchHostSwitchSmartNICBackingInfoInternal(HostConfigTaskUlvo& task,
                                                const tarvex::zem::switching::HostConfigMsg& msg,
                                                HostSwitchSmartNICInfoMap& backing, std::string& errorText);

// --- Host-switch mode ---
// True when the mode and the real-time settings were applied.
bool ApplyHostSwitchMode(HostConfigTaskUlvo& task, const tarvex::zem::switching::HostSwitchMsg& hostSwitch);

// --- Router-port disconnect and switch reset ---
// True on failure (the apply stops).
bool DisconnectKavoPortsAndResetHostSwitches(HostConfigTaskUlvo& task, bool reset, const KavoPortMap& prevMap,
                                             std::map<std::string, std::string>& routerMacs,
                                             std::vector<std::string>& macChanging, bool upgrade);
void UnsetDvsSpfProperty(HostConfigTaskUlvo& task, const KavoPortMap& prevMap, const std::string& prevDvsList,
                         const KavoPortMap& newMap);
std::vector<std::string> GetSecurityEnabledDvsIds(HostConfigTaskUlvo& task);
void ApplyDvsList(HostConfigTaskUlvo& task, const std::string& dvsListText, const std::string& prevDvsList);
void ReconnectKavoPorts(HostConfigTaskUlvo& task, const KavoPortMap& prevMap, const KavoPortMap& secondMap,
                        const std::map<std::string, std::string>& routerMacs,
                        std::vector<std::string>& macChanging, bool upgrade);

// Converts an 8-4-4-4-12 switch id in place into the host OS's form; false (unchanged) when
// malformed.
bool ConvertDvsUuidToUlvoFormat(std::string& id);

// The process-wide kernel-NIC migration state (tests read and reset it).
struct BrakMigrationStatus {
    int32_t state = 0;
    int32_t opCounter = 0;
    std::string opId;
};
BrakMigrationStatus GetBrakMigrationStatus();
void ResetBrakMigrationStatusForTest();

// Set by an upgrade apply, cleared by the next phase-2 apply.
bool FirstIterationPostUpgrade();
void SetFirstIterationPostUpgrade(bool value);

}  // namespace zem::zema
