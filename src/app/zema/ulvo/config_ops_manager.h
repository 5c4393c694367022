// ConfigOpsManager: the properties of a whole distributed switch on this host (uplink teaming,
// named teaming, PRP, the real-time settings of the enhanced network stack), the reads of the
// teaming and LACP names for the distributed-router port, and the ECMP mode remembered per
// switch. Every access goes through the switch library's global and host-member property calls,
// resolved by InitMethods; a few PRP steps call the helper (functions 24-27).
//
// Threads: any thread. The library calls run on the caller's thread; the ECMP cache has its own
// mutex (a leaf lock). A missing entry point fails the operation with "Config ops manager
// methods are not initialized." and -1.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "app/zema/ulvo/ops_manager.h"
#include "proto/switching.pb.h"

namespace zem::zema {

// Byte layouts of the switch-wide records (host byte order, zero-filled).
inline constexpr size_t kTeamUplinkSlots = 32;
inline constexpr size_t kTeamUplinkNameSize = 81;
inline constexpr size_t kVSTeamPolicySize = 2616;
inline constexpr size_t kLSTeamEntrySize = 2748;
inline constexpr size_t kLSTeamNameSize = 136;
inline constexpr size_t kLacpRecordSize = 93;
inline constexpr size_t kLacpNameSize = 89;
inline constexpr size_t kPrpTeamingSize = 4 + 2 * kLSTeamEntrySize;  // 5500
inline constexpr size_t kPrpTunablesSize = 14;
inline constexpr size_t kUserMcastKeysSize = 13;
// Result of the calls that hand back a library status, when the entry point is missing.
inline constexpr uint32_t kConfigOpsNotBound = 0xffffffff;
// GetLacpPolicy: the value is shorter than its count says.
inline constexpr uint32_t kLacpInvalidSize = 22;

inline constexpr const char* kPropTeaming = "com.tarvex.vswitch.teaming";
inline constexpr const char* kPropNamedTeaming = "com.tarvex.vswitch.logicalswitch.teaming";
inline constexpr const char* kPropPrpTeaming = "com.tarvex.vswitch.prp.teaming";
inline constexpr const char* kPropLacp = "com.tarvex.etherswitch.lacp";
inline constexpr const char* kPropPrpConfig = "com.tarvex.zemData.fasc.prp.config";
inline constexpr const char* kPropPrpTunables = "com.tarvex.zemData.fasc.prp.tunables";
inline constexpr const char* kPropUserMcast = "com.tarvex.vswitch.mcast.user.addresses";
inline constexpr const char* kPropRTvswitch = "com.tarvex.zemData.fasc.RTvswitch";
inline constexpr const char* kPropLatency = "com.tarvex.zemData.fasc.latencyMeasurement";
inline constexpr const char* kPropVelquistEnabled = "com.tarvex.zemData.velquist.enabled";

class ConfigOpsManager {
  public:
    // The process-wide object ("Initializing config ops manager"); Destroy deletes it.
    static void Create();
    static void Destroy();
    static ConfigOpsManager* Instance();
    // Resolves the five entry points from the library handle ("Initializing config ops
    // methods"); a missing name leaves its entry null. ResetMethods nulls them all.
    static void InitMethods();
    static void ResetMethods();

    // Writes a global property (flags 16). 0; -1 with error = status text.
    static int SetGlobalProperty(const std::string& dvsId, const std::string& propName, const void* data,
                                 uint32_t len, std::string& error);

    // The switch's uplink teaming (VSTeamPolicy). More than 32 uplinks are refused (-1).
    int SetTeamingPolicy(const std::string& dvsId, uint32_t teamingType,
                         const std::vector<std::string>& active, const std::vector<std::string>& standby,
                         std::string& error, bool rollingOrder);
    // The named teamings of `profile` (LSTeamTable); with naming mode 2 each uplink name is
    // replaced by its value in `uplinkMap` (absent: empty). No teamings: cleared, 0.
    int SetNamedTeamingPolicy(const ::tarvex::zem::switching::UplinkProfileMsg& profile,
                              const std::string& dvsId, uint32_t namingMode,
                              const std::map<std::string, std::string>& uplinkMap, std::string& error);
    // The library status (0 and 0xbad0003 both mean cleared); kConfigOpsNotBound.
    uint32_t ClearNamedTeamingPolicy(const std::string& dvsId, std::string& error);
    // The two-entry PRP teaming table ("LAN1", "LAN2") as a host property.
    int SetPrpTeamingPolicy(const std::string& dvsId, const std::vector<std::string>& lanAActive,
                            const std::vector<std::string>& lanAStandby,
                            const std::vector<std::string>& lanBActive,
                            const std::vector<std::string>& lanBStandby, std::string& error);
    // 0 with the stored teaming (type = the stored loadBalance); else the library status, 22 for
    // a value too short to hold a teaming; kConfigOpsNotBound.
    uint32_t GetTeamingPolicy(const std::string& dvsId, std::vector<std::string>& active,
                              std::vector<std::string>& standby, uint32_t& teamingType);
    // 0 with the active LACP names; 0xbad0003 none; 22 invalid size; else the status.
    uint32_t GetLacpPolicy(const std::string& dvsId, std::vector<std::string>& names);
    int SetHostProperty(const std::string& dvsId, const std::string& propName, const void* data, uint32_t len,
                        uint32_t noReplicateFlag, std::string& error);
    // 0 when cleared or absent, -1 otherwise.
    int ClearHostProperty(const std::string& dvsId, const std::string& propName);
    int ClearGlobalProperty(const std::string& dvsId, const std::string& propName);
    // 0 with the value in `buffer` (`len` bytes); -1.
    int GetGlobalProperty(const std::string& dvsId, const std::string& propName, DvsBuffer& buffer,
                          uint32_t& len);
    bool IsPrpConfigured(const std::string& dvsId);
    // The switch left the configuration: PRP teaming, teaming, named teaming.
    uint32_t ClearTeamingPolicy(const std::string& dvsId, std::string& error);
    int ClearRtVswitchConfig(const std::string& dvsId);
    int ApplyPrpAndRtVswitchConfig(const std::string& dvsId,
                                   const ::tarvex::zem::switching::FascRTConfigMsg& config,
                                   std::string& error);

    // The ECMP-mode cache.
    bool SetHostSwitchAttribute(const std::string& dvsId, int32_t ecmpMode);
    int32_t GetEcmpMode(const std::string& dvsId);
    bool DeleteHostSwitchAttribute(const std::string& dvsId);

    // The records, as they are written (exposed for their readers and tests).
    static std::string BuildVSTeamPolicy(uint32_t teamingType, const std::vector<std::string>& active,
                                         const std::vector<std::string>& standby, bool rollingOrder);
    static std::string BuildPrpTunables(const ::tarvex::zem::switching::PrpConfigMsg& prp);
    static std::string BuildLatencyValue(
        const ::tarvex::zem::switching::LatencyMeasurementConfigMsg& latency);
    static uint32_t LoadBalanceOf(uint32_t teamingType);
    // Readers of the stored teaming and LACP values; false (and 22) when the bytes are too short.
    static bool ParseVSTeamPolicy(const void* data, size_t len, std::vector<std::string>& active,
                                  std::vector<std::string>& standby, uint32_t& loadBalance);
    static bool ParseLacpNames(const void* data, size_t len, std::vector<std::string>& names);
};

}  // namespace zem::zema
