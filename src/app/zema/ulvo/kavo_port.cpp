/*
 * Brings the router connections of the host switches in line with the configuration by comparing
 * an old and a new KavoPortMap and calling the KAVOBRAK library for the differences.
 * DisconnectKavoPorts handles switches that left; ConnectKavoPorts handles new and changed ones,
 * plus those whose MAC changes, as collected by GetDvsIdsChangingKavoMac. Both stop at the first
 * library failure and add its text to `errors`, whereas KavoPortReconnection goes through a whole
 * map, logs failures and carries on. Switches offloaded to a DPU get no library call. The marker
 * path is the one piece of state kept here, under markerMutex.
 */
#include "app/zema/ulvo/kavo_port.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/zema/common/zema_constants.h"
#include "app/zema/ulvo/ulvo_clock.h"
#include "app/zema/ulvo/ulvo_constants.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/ulvo_slots.h"
#include "platform/kavob/kavob.h"
#include "platform/snutil/sn_util.h"

namespace zem::zema {

namespace {

// Guards the string behind MarkerPath, which hands out a reference without locking, so its callers
// must hold this mutex.
std::mutex markerMutex;
std::string& MarkerPath() {
    static std::string path = kDpUpgradeRevertMarker;
    return path;
}

// Returns a copy, so the file check runs outside the lock and a later path change can't alter a
// string in use.
std::string CurrentMarkerPath() {
    std::lock_guard<std::mutex> lock(markerMutex);
    return MarkerPath();
}

std::string Upper(std::string text) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

bool Offloaded(int persona, const std::string& dvsId) {
    // The persona is tested first, so on other hosts the slot isn't called at all.
    return persona == SNUtil::kPersonaHostWithSmartNICs &&
           CallSlot(Slots().isSwitchOffloadedToDpu, "SmartNICManager::GetHostSwitchSmartNICInfo", false,
                    dvsId);
}

std::string WantedMac(const std::map<std::string, std::string>& macs, const std::string& dvsId) {
    auto it = macs.find(dvsId);
    // A switch missing from the map and one with an empty text are treated alike: both get the
    // default MAC.
    return it != macs.end() && !it->second.empty() ? it->second : std::string(kKavoDefaultMac);
}

const char* TeamingName(uint8_t teamType) {
    // The bound check keeps an unexpected type from reading past the table: 2 gives "lacpV2", 9
    // gives an empty name.
    return teamType < kavoTeamingNames.size() ? kavoTeamingNames[teamType] : "";
}

bool RevertInProgress() {
    if (!KavoRevertMarkerPresent(CurrentMarkerPath())) return false;
    ULVO_LOG(LOG_LEVEL_INFO).put("Do not Plumb Kavo Connection as this is revert case");
    return true;
}

}  // namespace

bool KavoRevertMarkerPresent(const std::string& path) {
    struct stat st;
    // lstat doesn't follow links, so a symbolic link fails the regular-file test even if it points
    // to a file of root. If lstat fails for whatever reason, the marker counts as absent.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
        // Anyone can create a file in the marker's directory: only root's marker counts.
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("Ignoring revert marker [%s]: not a regular file owned by root", path.c_str());
        return false;
    }
    return true;
}

void SetKavoRevertMarkerPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(markerMutex);
    MarkerPath() = path;
}

bool IsKavoPortInfoEqual(const KavoPortInfo& a, const KavoPortInfo& b) {
    return a.teamType == b.teamType && a.uplinks == b.uplinks && a.ecmpMode == b.ecmpMode;
}

void MacBytesToString(const uint8_t* mac, std::string& text) {
    // Six pairs of digits and five colons make 17 characters, plus the terminator. `mac` must
    // point to at least six bytes.
    char buf[18];
    std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    text += buf;
}

void GetDvsIdsNewOrChanged(const KavoPortMap& oldMap, const KavoPortMap& newMap,
                           std::vector<std::string>& ids) {
    // With old {A, B} and new {B changed, C} this appends B and C. A, which left, is the business
    // of GetDvsIdsNotInMap.
    for (const auto& [id, info] : newMap) {
        auto it = oldMap.find(id);
        if (it == oldMap.end() || !IsKavoPortInfoEqual(it->second, info)) ids.push_back(id);
    }
}

bool GetDvsIdsChangingKavoMac(const KavoPortMap& a, const std::map<std::string, std::string>& wantedMacs,
                              const KavoPortMap& z, std::vector<std::string>& changing,
                              std::vector<std::string>& errors) {
    const int persona = SNUtil::GetNodePersona();
    for (const auto& [id, wantedText] : wantedMacs) {
        // A MAC can change just for a switch present in both maps; new and departed switches are
        // covered by the connect and disconnect steps.
        if (a.find(id) == a.end() || z.find(id) == z.end() || Offloaded(persona, id)) continue;
        uint8_t mac[6] = {};
        if (KAVOBRAK_GetVMAC(id.c_str(), mac) != 0) {
            // errno is saved at once, since the logging and string building below may overwrite
            // it.
            const int err = errno;
            if (err == ENOENT) {
                ULVO_LOG(LOG_LEVEL_WARNING)
                    .put("[%s] KAVOBRAK_GetVMAC(%s) returned NOT_FOUND.", "GetDvsIdsChangingKavoMac",
                         id.c_str());
                continue;
            }
            const std::string text = "KAVOBRAK_GetVMAC(" + id + ") failed with code: " + std::to_string(err) +
                                     " : " + std::strerror(err);
            ULVO_LOG(LOG_LEVEL_WARNING).put("%s", text.c_str());
            errors.push_back(text);
            // Ends the whole check. Switches found before the failure remain in `changing`.
            return true;
        }
        std::string current;
        MacBytesToString(mac, current);
        const std::string wanted = wantedText.empty() ? std::string(kKavoDefaultMac) : wantedText;
        // MacBytesToString writes lower case while the wanted text may use either, so both are
        // raised first; otherwise "0a" and "0A" would look like a change.
        if (Upper(current) != Upper(wanted)) {
            changing.push_back(id);
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("Dvs [%s] KAVO MAC will change from [%s] to [%s].", id.c_str(), Upper(current).c_str(),
                     Upper(wanted).c_str());
        }
    }
    return false;
}

std::string WaitTillKavoUnloadDone(int32_t timeoutSec, UlvoClock* clockArg) {
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] starts", "WaitTillKavoUnloadDone");
    // One retry per two seconds, and at least one. A time-out of 10 gives 5 retries: a pause of 1
    // s, then up to 6 checks with 2 s between them, so about 11 s in all.
    int retries = timeoutSec < 2 ? 1 : timeoutSec / 2;
    UlvoClock& clock = clockArg != nullptr ? *clockArg : DefaultUlvoClock();
    // A stop returns a non-empty text like other failures, so the caller won't take an interrupted
    // wait for a finished one.
    const auto stopped = [] {
        const std::string text = "WaitTillKavoUnloadDone stopped: the agent is stopping";
        ULVO_LOG(LOG_LEVEL_WARNING).put("%s", text.c_str());
        return text;
    };
    if (PauseUnlessStopped(clock, 1000000)) return stopped();
    // Starts at 1 so that a check that leaves the value untouched isn't read as finished.
    int32_t pending = 1;
    for (;;) {
        const int status = KAVOBRAK_KAVODevCheckConnDeletion(&pending);
        if (status != 0) {
            const std::string text = "WaitTillKavoUnloadDone failed with code " + std::to_string(status);
            ULVO_LOG(LOG_LEVEL_WARNING).put("%s", text.c_str());
            return text;
        }
        if (pending == 0) {
            ULVO_LOG(LOG_LEVEL_INFO).put("[%s] ends", "WaitTillKavoUnloadDone");
            return std::string();
        }
        // Tested after the check, so the last pause is still followed by one more look.
        if (retries == 0) {
            const std::string text =
                "WaitTillKavoUnloadDone timed out after " + std::to_string(timeoutSec) + " seconds";
            ULVO_LOG(LOG_LEVEL_WARNING).put("%s", text.c_str());
            return text;
        }
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("WaitTillKavoUnloadDone sleeps for 2s before next retry; retries left %d", retries);
        --retries;
        if (PauseUnlessStopped(clock, 2000000)) return stopped();
    }
}

void KavoPortReconnection(const KavoPortMap& ports) {
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] reconnection for kavo port in all DVSes.", "KavoPortReconnection");
    // The marker is checked once, before the loop; one that appears later doesn't stop this run.
    if (RevertInProgress()) return;
    const int persona = SNUtil::GetNodePersona();
    const auto macs = CallSlot(Slots().getDvsNameKavoMacs, "ZemaHealth::getDvsNameKavoMacs",
                               std::map<std::string, std::string>());
    for (const auto& [id, info] : ports) {
        const std::string mac = WantedMac(macs, info.dvsId);
        if (Offloaded(persona, info.dvsId)) continue;
        if (KAVOBRAK_PlumbKavoConnection(info.dvsId.c_str(), kKavoPortName, 0, mac.c_str(),
                                         TeamingName(info.teamType), info.uplinks.c_str(),
                                         info.ecmpMode) == -1) {
            ULVO_ERROR("42021").put("[%s] Failed to create connection for kavoPort of dvs [%s].",
                                    "KavoPortReconnection", info.dvsId.c_str());
            // One switch that fails doesn't keep the remaining ones from being reconnected.
            continue;
        }
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("[%s] kavoPort of dvs [%s] connected succesfully.", "KavoPortReconnection",
                 info.dvsId.c_str());
    }
}

int DisconnectKavoPorts(const KavoPortMap& oldMap, const KavoPortMap& newMap,
                        std::vector<std::string>& errors) {
    std::vector<std::string> ids;
    GetDvsIdsNotInMap(oldMap, newMap, ids);
    const int persona = SNUtil::GetNodePersona();
    for (const std::string& id : ids) {
        // Comes before the offload test, so the attribute is deleted for offloaded switches too,
        // and it stays deleted if the unplumbing below fails.
        CallSlot(Slots().deleteHostSwitchAttribute, "ConfigOpsManager::DeleteHostSwitchAttribute", id);
        if (Offloaded(persona, id)) continue;
        if (KAVOBRAK_UnPlumbKavoConnection(id.c_str()) != 0) {
            ULVO_ERROR("42022").put("[%s] Failed to disconnect kavo port of dvs [%s]", "DisconnectKavoPorts",
                                    id.c_str());
            errors.push_back(std::string(kKavoDisconnectPrefix) + id + "] failed");
            // The switches after the failed one are left connected, and those already handled are
            // not restored.
            return -1;
        }
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Disconnected kavo port of dvs [%s] successfully", "DisconnectKavoPorts", id.c_str());
    }
    return 0;
}

int ConnectKavoPorts(const KavoPortMap& oldMap, const KavoPortMap& newMap,
                     const std::map<std::string, std::string>& routerMacs,
                     std::vector<std::string>& macChanging, std::vector<std::string>& errors,
                     bool connectAll) {
    const int persona = SNUtil::GetNodePersona();
    // Returns success without plumbing and leaves `macChanging` as it came.
    if (RevertInProgress()) return 0;
    std::vector<std::string> ids;
    if (connectAll) {
        for (const auto& entry : newMap) ids.push_back(entry.first);
    } else {
        GetDvsIdsNewOrChanged(oldMap, newMap, ids);
        // Removes ids already due for plumbing, so that no switch is plumbed twice. With ids [A,
        // B] and macChanging [B, C], macChanging shrinks to [C] and ids ends as [A, B, C].
        for (auto it = ids.begin(); it != ids.end() && !macChanging.empty(); ++it) {
            auto found = std::find(macChanging.begin(), macChanging.end(), *it);
            if (found != macChanging.end()) macChanging.erase(found);
        }
        ids.insert(ids.end(), macChanging.begin(), macChanging.end());
        // The caller's list is used up here; with connectAll it is neither read nor changed.
        macChanging.clear();
    }
    for (const std::string& id : ids) {
        auto entry = newMap.find(id);
        // A MAC-only change for a switch that is not in the configuration has nothing to plumb.
        if (entry == newMap.end()) continue;
        const KavoPortInfo& info = entry->second;
        const std::string mac = WantedMac(routerMacs, info.dvsId);
        if (Offloaded(persona, info.dvsId)) continue;
        if (KAVOBRAK_PlumbKavoConnection(info.dvsId.c_str(), kKavoPortName, 0, mac.c_str(),
                                         TeamingName(info.teamType), info.uplinks.c_str(),
                                         info.ecmpMode) == -1) {
            ULVO_ERROR("42021").put(
                "[%s] Failed to connect kavoPort of dvs [%s] with vmac [%s], teaming %u, uplinks [%s] "
                "ecmp_mode [%d].",
                "ConnectKavoPorts", info.dvsId.c_str(), mac.c_str(), static_cast<unsigned>(info.teamType),
                info.uplinks.c_str(), info.ecmpMode);
            errors.push_back("Failed to create connection for kavoPort of dvs [" + info.dvsId + "]");
            // Switches plumbed earlier in the loop stay connected; the later ones are not tried.
            return -1;
        }
        ULVO_LOG(LOG_LEVEL_INFO)
            .put(
                "[%s] kavoPort of dvs [%s] connected with vmac [%s], teaming %u, uplinks [%s] ecmp_mode "
                "[%d].",
                "ConnectKavoPorts", info.dvsId.c_str(), mac.c_str(), static_cast<unsigned>(info.teamType),
                info.uplinks.c_str(), info.ecmpMode);
    }
    return 0;
}

}  // namespace zem::zema
