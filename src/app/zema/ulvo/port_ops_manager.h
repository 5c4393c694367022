// PortOpsManager: the local ports of the host's distributed switches for the VIFs and kernel NICs
// the agent attaches. It keeps two process-wide structures — the transport-zone-to-switch cache
// and the site-configuration fetch list — and offers port creation and deletion, the port
// properties, the search for a VIF's port (in memory, or restored from the VM's port files) and
// its cleanup. Every library call goes through portOpsTable (ops_manager.h); a null entry fails
// like a failure status. Library statuses reach logs and error texts through DvsStatusToHex.
//
// Threads: any thread (VIF handler threads, the host-configuration task, the start-up thread).
// tzCacheLock guards only the cache pointer: readers copy it and search their copy; a refill
// builds a new map and swaps it in. siteConfigListLock guards the fetch list; it is never held
// while a request is handed to the VIF pool. SwitchStateMutex is held around each port listing
// only. Two operations on one port from two threads are not serialised here (the VIF handler
// pool keeps one VIF on one thread). All three locks are leaves.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/zema/common/synchronizable.h"
#include "app/zema/ulvo/ops_manager.h"

namespace zem::zema {

class VifRequest;

inline constexpr const char* kPropAlias = "com.tarvex.common.port.alias";
inline constexpr const char* kPropConnectId = "com.tarvex.common.port.connectid";
inline constexpr const char* kPropBlock = "com.tarvex.common.port.block";
inline constexpr const char* kPropUnblockedVlan = "com.tarvex.port.unblocked.vlan";
inline constexpr const char* kPropBackingType = "com.tarvex.common.port.backingType";
inline constexpr const char* kPropAttachmentState = "com.tarvex.port.extraConfig.attachment.state";
inline constexpr const char* kPropOrg = "com.tarvex.common.port.org";
inline constexpr const char* kPropProject = "com.tarvex.common.port.project";
inline constexpr const char* kPropVpc = "com.tarvex.common.port.vpc";
inline constexpr const char* kPropVnicExternalId = "com.tarvex.port.extraConfig.vnic.external.id";
inline constexpr const char* kPropOpaqueNetworkId = "com.tarvex.port.extraConfig.opaqueNetwork.id";
inline constexpr const char* kPropVnicYalt = "com.tarvex.port.extraConfig.vnic.yalt";
inline constexpr const char* kPropPersistPath = "com.tarvex.common.port.volatile.persist";
inline constexpr const char* kPropLogicalPortId = "com.tarvex.port.extraConfig.logicalPort.id";
inline constexpr const char* kPropSecurityEnable = "com.tarvex.port.extraConfig.security.enable";
inline constexpr const char* kPropSwsecEnabled = "com.tarvex.vswitch.port.swsec.enabled";
inline constexpr const char* kPropPortVlan = "com.tarvex.vswitch.port.vlan";
inline constexpr const char* kPropPortTeaming = "com.tarvex.vswitch.port.logicalswitch.teaming";

// Flags words of property writes.
inline constexpr uint32_t kFlagsText = 16;
inline constexpr uint32_t kFlagsBytes = 8;

// The six switch-security port properties, in ascending text order.
const std::vector<std::string>& SwitchSecurityPortProperties();
// "{" + the six names joined by ", " + "}".
std::string SwitchSecurityPropertyListToString();

// The port keys of a DvsPortList buffer of `len` bytes: the count is bounded by the entries the
// buffer holds, and an entry whose key has no NUL within its 52 bytes is skipped (logged).
std::vector<std::string> ParsePortList(const void* list, uint32_t len, const std::string& dvsId);
// The DvsPortVlan value: u16 trunk, u16 VLAN, u16 0, u16 count, then u16 pairs.
std::string BuildPortVlan(int32_t vlanId, const std::vector<std::pair<int32_t, int32_t>>& ranges);

class PortOpsManager {
  public:
    struct HostSwitchInfo {
        std::string dvsId;
        std::string dvsType;  // "LORX": a distributed switch of the host platform
    };

    // The process-wide object ("Initializing port ops manager"); Destroy deletes it.
    static void Create();
    static void Destroy();
    static PortOpsManager* Instance();
    // Copies the library handle and resolves the 25 entry points ("Initializing port ops methods").
    static void InitMethods();
    // Nulls every entry point (after the library is closed).
    static void ResetMethods();

    // --- transport-zone cache and site-configuration fetch list
    void InitTzToDvsCache();
    void SetTzToDvsCache(const std::vector<std::pair<std::string, HostSwitchInfo>>& entries);
    std::string GetDvsIdForTz(const std::string& tzId);
    HostSwitchInfo GetHostSwitchInfo(const std::string& tzId);
    // A copy of the cache pointer (never null).
    std::shared_ptr<const std::map<std::string, HostSwitchInfo>> TzCacheSnapshot();
    void InitSiteConfigFetchList();
    void AddVifToSiteConfigFetchList(const std::string& vifId, const std::shared_ptr<VifRequest>& request);
    void RemoveVifFromSiteConfigFetchList(const std::string& vifId);
    std::shared_ptr<VifRequest> LookupVifRequest(const std::string& vifId);

    // Helper replies parsed (the cache and the list fills); nullopt-like false when the reply
    // does not begin with "ok".
    static bool ParseTzToDvsReply(const std::string& reply, std::map<std::string, HostSwitchInfo>& out);
    struct SiteConfigEntry {
        std::string logicalPortId, logicalSwitchId, dvsId;
    };
    static bool ParseSiteConfigReply(const std::string& reply, std::map<std::string, SiteConfigEntry>& out);

    // --- ports
    // 0 done, -1 failed, -2 the port file directory could not be made.
    int32_t CreatePort(const std::string& portKey, const std::string& lsId, const std::string& tzId,
                       const std::string& dvsId, std::string& dvsType, const std::string& vifId,
                       const std::string& pendoPath, uint32_t block, const std::string& attachState,
                       int32_t vlanId, const std::string& teamingName,
                       const std::vector<std::pair<int32_t, int32_t>>& vlanRanges,
                       const std::map<std::string, std::string>& extraConfigs, const std::string& org,
                       const std::string& project, const std::string& vpc, std::string& error);
    int DeletePort(const std::string& tzId, const std::string& portKey, std::string& error);
    // 0 the port has a connection id, 1 it has none, -1 failure.
    int GetPortConnectionId(const std::string& dvsId, const std::string& portKey, std::string& vifId,
                            std::string& error);

    // --- port properties
    int SetPortExtraConfig(const std::string& dvsId, const std::string& portKey, const std::string& name,
                           const std::string& value, std::string& error);
    int SetPortExtraConfigs(const std::string& dvsId, const std::string& portKey,
                            const std::map<std::string, std::string>& values, std::string& error);
    int ClearPortExtraConfig(const std::string& dvsId, const std::string& portKey, const std::string& name,
                             std::string& error);
    // 0 cleared, 1 not present, -1 failed three times.
    int ClearPortProperty(const std::string& dvsId, const std::string& portKey, const std::string& name);
    void GetPortExtraConfig(const std::string& portKey, const std::string& dvsId, const std::string& name,
                            std::string& value, std::string& error);
    void ClearSecurityExtraConfigs(const std::string& dvsId, const std::string& portKey);
    int ClearSecurityExtraConfigsOnDvs(const std::string& dvsId);
    int ClearSwitchSecurityPortProperties(const std::string& dvsId, const std::string& portKey);
    int ClearSwitchSecurityPortProperties(const std::string& dvsId);
    // VLAN ids and range bounds outside 0-4095 are refused (-1, error "invalid vlan").
    int SetPortVlan(const std::string& dvsId, const std::string& portKey, int32_t vlanId,
                    const std::vector<std::pair<int32_t, int32_t>>& ranges, std::string& error);
    int SetPortUplinkTeamingName(const std::string& dvsId, const std::string& portKey,
                                 const std::string& name, std::string& error);
    std::string GetHostConfigProp(const std::string& dvsId, const std::string& name, std::string& error);

    // --- VIF port lookup and cleanup
    int FindPortByVifUuid(const std::string& vifId, const std::string& lsId, const std::string& sameDirFlag,
                          std::string& pendoPath, std::string& dvsId, std::string& portKey);
    int FindPortToFetchVMTags(const std::string& vifId, const std::string& lsId, const std::string& pendoPath,
                              const std::string& newTzId, std::string& dvsId, std::string& portKey);
    void FindAndClearExistingPortWithVifId(const std::string& vifId, const std::string& skipPortKey,
                                           const std::string& lsId);
    int ClearVifFromPort(const std::string& tzId, const std::string& dvsId, const std::string& lportId,
                         const std::string& skipPortKey, const std::string& vifId, uint32_t searchAll,
                         const std::string& lsId, std::string& error);
    int UpdatePendoPath(const std::string& tzId, const std::string& portKey, const std::string& newPendoPath,
                        std::string& error);
    int UpdateDvportRpcOp(const std::string& dvsId, const std::string& portKey, const std::string& name,
                          const std::string& op, const std::string& done);
    void read_directory(const std::string& path, std::vector<std::string>& names);

    // --- port files
    std::string GetPortFilePath(const std::string& dvsId, const std::string& portKey);
    int SavePortDataFile(const std::string& path, const std::string& dvsId, const std::string& portKey);

  private:
    // One property read: the status, the value bytes (empty without a value) and whether a
    // buffer came back. A null entry reads as a failure.
    struct Read {
        uint32_t status = 0;
        std::string value;
        bool hasValue = false;
        bool ok() const { return status == kDvsStatusOk; }
    };
    Read ReadProp(const std::string& dvsId, const std::string& portKey, const char* name);
    uint32_t WriteProp(const std::string& dvsId, const std::string& portKey, const char* name,
                       const void* data, uint32_t len, uint32_t flags);
    uint32_t ClearProp(const std::string& dvsId, const std::string& portKey, const char* name);
    // Lists a switch's ports under SwitchStateMutex; the status, the keys in `keys`.
    uint32_t ListPorts(const std::string& dvsId, std::vector<std::string>& keys, bool& hadList);
    // Whether the port carries `vifId` on logical switch `lsId` (logs as the scans do).
    bool PortMatches(const std::string& dvsId, const std::string& portKey, const std::string& vifId,
                     const std::string& lsId, bool logMatch);
    // Writes one extraConfig property: 0, or -1 with the status text in `error` (logged).
    int WriteExtraConfig(const std::string& dvsId, const std::string& portKey, const std::string& name,
                         const void* data, uint32_t len, uint32_t flags, std::string& error);
    // Adds a port to a switch from its port file at `path`: the file's read result (< 0: not
    // read, nothing added) and the switch library's status in `added`.
    int AddPortFromFile(const std::string& dvsId, const std::string& portKey, const std::string& path,
                        uint32_t& added);
    // Points the port's persistence property at its port file; a failure is logged (44204).
    void SetPersistencePath(const std::string& dvsId, const std::string& portKey, const std::string& path);
    // Restores the port files below `vmDir` (FindPortByVifUuid step 5).
    int RestoreFromPortFiles(const std::string& vmDir, const std::string& vifId, const std::string& lsId,
                             std::string& dvsId, std::string& portKey);
    void PostPersistenceEvent(const std::string& dvsId, const std::string& portKey, std::string& error);

    Synchronizable tzCacheLock_;
    std::shared_ptr<const std::map<std::string, HostSwitchInfo>> tzIdToDvsId_ =
        std::make_shared<const std::map<std::string, HostSwitchInfo>>();
    Synchronizable siteConfigListLock_;
    std::shared_ptr<std::map<std::string, std::shared_ptr<VifRequest>>> siteConfigFetchList_ =
        std::make_shared<std::map<std::string, std::shared_ptr<VifRequest>>>();
};

}  // namespace zem::zema
