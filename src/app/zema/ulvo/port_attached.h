// PortConfigSpec and PortAttached: the manager's logical-port configuration of a VIF and its
// whole answer to a VIF attach or detach call. Plain values, copied freely.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zem::zema {

struct VlanRange {
    uint32_t first = 0;
    uint32_t last = 0;
};

struct PortConfigSpec {
    // For a VM NIC the VM id, ":" and more; for a security-only port the switch port key.
    std::string attachmentId;
    std::map<std::string, std::string> extraConfig;
    // "PENDING_CONF", "SECURITY_ONLY" or empty.
    std::string initState;
    int32_t vlanId = -1;
    std::vector<VlanRange> vlanRanges;
    std::string teamingName;
};

inline constexpr const char* kInitStatePendingConf = "PENDING_CONF";
inline constexpr const char* kInitStateSecurityOnly = "SECURITY_ONLY";

struct PortAttached : PortConfigSpec {
    std::string opId;
    std::string error;
    std::string vifUuid;
    std::string lpUuid;
    std::string lsUuid;
    std::string tzUuid;
    std::string oldLsUuid;
    std::string oldLpUuid;
    std::string oldTzUuid;
    std::string pendoPath;
    std::string org;
    std::string project;
    std::string vpc;
};

// The manager-call texts the VIF flows test for.
inline constexpr const char* kMpAlreadyAttached = "Already vif attached to port";
inline constexpr const char* kMpTimeoutError =
    "RPC call to ZEM management plane timeout. Please check if the connectivity between Host and ZEM Manager "
    "is "
    "up.";
inline constexpr const char* kMpSendError =
    "Failed to send VIF RPC request. Please check if the connectivity between Host and ZEM Manager is up.";

}  // namespace zem::zema
