// The distributed-router port ("kavoPort") of each host switch: the helpers with which the
// host-configuration apply chain plumbs it into new or changed switches, unplumbs it from
// switches that left, waits for the kernel module to finish deleting connections and reconnects
// every switch at start-up, over the router library (platform/kavob). Switches offloaded to a
// DPU on a host with SmartNICs are left to the DPU. While a root-owned revert marker
// "/tmp/zem2/.zem_dp_upgrade_revert" exists nothing is plumbed.
//
// Threads: the helpers keep no state and take no lock; they run on the host-configuration task
// thread and the start-up thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zem::zema {

struct KavoPortInfo {
    std::string dvsId;
    std::string uplinks;
    uint8_t teamType = 0;
    int32_t ecmpMode = 0;
};

using KavoPortMap = std::map<std::string, KavoPortInfo>;

// Equal when teamType, uplinks and ecmpMode are; dvsId takes no part.
bool IsKavoPortInfoEqual(const KavoPortInfo& a, const KavoPortInfo& b);

// The teaming name handed to the library, by teamType (0 to 5).
inline const std::array<const char*, 6> kavoTeamingNames = {"", "srcIp", "lacpV2", "srcMac", "srcPort", ""};

// Appends, in A's key order, every key of A that B lacks.
template <typename A, typename B>
void GetDvsIdsNotInMap(const A& a, const B& b, std::vector<std::string>& ids) {
    for (const auto& entry : a) {
        if (b.find(entry.first) == b.end()) ids.push_back(entry.first);
    }
}

void GetDvsIdsNewOrChanged(const KavoPortMap& oldMap, const KavoPortMap& newMap,
                           std::vector<std::string>& ids);
// True when a library error other than ENOENT stopped the check (its text in `errors`).
bool GetDvsIdsChangingKavoMac(const KavoPortMap& a, const std::map<std::string, std::string>& wantedMacs,
                              const KavoPortMap& z, std::vector<std::string>& changing,
                              std::vector<std::string>& errors);
// The empty text once no deletion is pending, else the failure or time-out text.
// `clock` null: the wall clock.
class UlvoClock;
std::string WaitTillKavoUnloadDone(int32_t timeoutSec, UlvoClock* clock = nullptr);
void KavoPortReconnection(const KavoPortMap& ports);
// 0, or -1 at the first failure (its text in `errors`).
int DisconnectKavoPorts(const KavoPortMap& oldMap, const KavoPortMap& newMap,
                        std::vector<std::string>& errors);
int ConnectKavoPorts(const KavoPortMap& oldMap, const KavoPortMap& newMap,
                     const std::map<std::string, std::string>& routerMacs,
                     std::vector<std::string>& macChanging, std::vector<std::string>& errors,
                     bool connectAll);
// Appends the six bytes as "xx:xx:xx:xx:xx:xx" (lower case).
void MacBytesToString(const uint8_t* mac, std::string& text);

// Whether plumbing is held back by the revert marker (a file owned by root at `path`).
bool KavoRevertMarkerPresent(const std::string& path);
// The marker path the helpers check (tests point it elsewhere).
void SetKavoRevertMarkerPath(const std::string& path);

}  // namespace zem::zema
