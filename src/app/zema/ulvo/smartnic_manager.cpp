/*
 * Keeps, per offloaded host switch, which SmartNIC is configured active, which is standby and
 * which carries the switch now, and mirrors that into the local database and a backing file.
 * UpdateHostSwitchSmartNICInfo takes in the configuration and requests a VDB, whose callback
 * stores the id and writes the database record. ProcessFailOverEvent moves a switch to another
 * SmartNIC and rewrites database and file, and ReadHostSwitchSmartNICBackingMap loads the file
 * back. One lock guards the maps; snIdMap_ translates the helper's ids into those of the records
 * and must know an id before a failover to it can succeed.
 */
#include "app/zema/ulvo/smartnic_manager.h"

#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <boost/bind/bind.hpp>

#include "app/zema/common/util.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/tarndb/tarndb_handler.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/ops_manager.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "framework/cli/failover_arguments.h"
#include "framework/util/safe_file.h"
#include "platform/lorx/lorx_control.h"
#include "platform/rpc/status.h"
#include "platform/snutil/sn_util.h"
#include "tarndb/tarndb_client_interface.h"

namespace zem::zema {
namespace db = tarvex::zem::tarndb;
using Korvel::CallSlot;

namespace {

// Set by Init or SetDependencies and not deleted here, which matters because the VDB callbacks are
// bound to a bare this and may run long after the request.
std::atomic<SmartNICManager*> gInstance{nullptr};

// The database's answer to a VDB that exists already.
constexpr int32_t kVdbExists = 4;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts exactly 36 characters with dashes at 8, 13, 18 and 23, and reads two hex digits per byte
// in either case. A failure may come after some bytes were written, so the caller must not use
// them.
bool ParseUuid(const std::string& text, uint8_t bytes[16]) {
    if (text.size() != 36) return false;
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            continue;
        }
        const int hi = HexDigit(text[i]);
        if (hi < 0 || i + 1 >= text.size()) return false;
        const int lo = HexDigit(text[i + 1]);
        if (lo < 0) return false;
        bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
        // Steps over the low digit; the loop's own increment steps over the high one.
        ++i;
    }
    return n == 16;
}

bool IsZeroUuid(const db::UuidMsg& uuid) {
    return uuid.left() == 0 && uuid.right() == 0;
}

// Empty ids are left out of the stored forms, so that a switch without standby reads back
// without one.
void SetUuidField(const std::string& text, db::UuidMsg* field) {
    UuidTextToMsg(text, *field);
}

// Serves both the database record and the backing file, so a field added here reaches both.
// zemEnabled is not carried, so it does not survive a write and read of the file.
db::HostSwitchSmartnicBackingMsg BackingMsg(const std::string& dvsId,
                                            const SmartNICManager::HostSwitchSmartNICInfo& info) {
    db::HostSwitchSmartnicBackingMsg msg;
    msg.set_dvs_id(dvsId);
    if (!info.activeSnicId.empty()) SetUuidField(info.activeSnicId, msg.mutable_active_snic_id());
    if (!info.stbySnicId.empty()) SetUuidField(info.stbySnicId, msg.mutable_stby_snic_id());
    msg.set_vdb_id(info.vdbId);
    if (!info.currentActiveSnicId.empty())
        SetUuidField(info.currentActiveSnicId, msg.mutable_current_active_snic_id());
    msg.set_failover_in_progress(info.failoverInProgress);
    return msg;
}

std::string FailoverArgumentsRejected(const std::string& dvsId, const std::string& failedSn,
                                      const std::string& newActiveSn, const std::string& reason,
                                      const std::string& opId) {
    // The checker takes an argument vector with the command name at index 0, hence a count of 6
    // for five values. An empty result means that the arguments were accepted.
    const char* argv[] = {"ProcessFailOverEvent", dvsId.c_str(),  failedSn.c_str(),
                          newActiveSn.c_str(),    reason.c_str(), opId.c_str()};
    return Korvel::FailoverArgumentError(6, argv);
}

}  // namespace

// Packs the 16 bytes with the most significant first: "00000000-0000-0001-0000-000000000002" gives
// left 1 and right 2. Text that is not a uuid is stored as the zero uuid, without an error to the
// caller.
void UuidTextToMsg(const std::string& text, db::UuidMsg& out) {
    uint8_t bytes[16] = {};
    // ParseUuid may have filled some bytes before it failed, so they are cleared again.
    if (!ParseUuid(text, bytes)) memset(bytes, 0, sizeof(bytes));
    uint64_t left = 0;
    uint64_t right = 0;
    for (int i = 0; i < 8; ++i) left = left << 8 | bytes[i];
    for (int i = 8; i < 16; ++i) right = right << 8 | bytes[i];
    out.set_left(left);
    out.set_right(right);
}

// The inverse of UuidTextToMsg: left 1 and right 2 give back the same text. The buffer holds 36
// characters and the terminator. Letters come out in lower case, so an id stored in upper case
// reads back as a different string.
std::string UuidMsgToText(const db::UuidMsg& uuid) {
    char text[37];
    const uint64_t l = uuid.left();
    const uint64_t r = uuid.right();
    snprintf(text, sizeof(text), "%08llx-%04llx-%04llx-%04llx-%012llx",
             static_cast<unsigned long long>(l >> 32), static_cast<unsigned long long>((l >> 16) & 0xffff),
             static_cast<unsigned long long>(l & 0xffff), static_cast<unsigned long long>(r >> 48),
             static_cast<unsigned long long>(r & 0xffffffffffffULL));
    return text;
}

// The data is a byte with the number of active entries, a byte with the number of standby ones,
// then entries of fixed size, active first. One active and one standby must make exactly 2 + 2 *
// kFailoverStateEntrySize bytes. Returns the first active entry; an empty `why` marks success.
std::string ParseFailoverStateActive(const uint8_t* data, size_t len, std::string& why) {
    why.clear();
    if (data == nullptr || len <= 1) {
        why = "incorrect result size";
        return {};
    }
    const size_t active = data[0];
    const size_t standby = data[1];
    if (len != 2 + SmartNICManager::kFailoverStateEntrySize * (active + standby)) {
        // RetrieveCurrentActiveSmartNIC compares against this exact text to choose its log line,
        // so the two must change together.
        why = "incorrect result length";
        return {};
    }
    // With a count of zero the first entry would be a standby one, or would lie past the end of a
    // two-byte buffer.
    if (active == 0) {
        why = "no Active DPU";
        return {};
    }
    const char* entry = reinterpret_cast<const char*>(data + 2);
    // An id that fills its entry has no terminator. The bounded search stops at the end of the
    // entry instead of running into the next one.
    const void* end = memchr(entry, '\0', SmartNICManager::kFailoverStateEntrySize);
    return std::string(entry, end == nullptr ? SmartNICManager::kFailoverStateEntrySize
                                             : static_cast<const char*>(end) - entry);
}

std::string BuildFailoverState(const std::vector<std::string>& active,
                               const std::vector<std::string>& standby) {
    return lorx::FailoverStateBytes(active, standby);
}

// --- the instance ---

Synchronizable& SmartNICManager::Lock() {
    // One lock for the class rather than a member, so it can be taken whether or not an instance
    // exists. Besides the maps it covers the replacement of deps_.
    static Synchronizable lock;
    return lock;
}

// Creates the instance on the first call and looks up the switch property function. A later call
// keeps the maps but replaces hostPropGet again, so a function passed through SetDependencies has
// to be set after Init to stay in place.
void SmartNICManager::Init() {
    if (gInstance.load() == nullptr) {
        ULVO_LOG(LOG_LEVEL_INFO).put("Initializing SmartNIC manager");
        gInstance.store(new SmartNICManager());
    }
    SmartNICManager* self = gInstance.load();
    ULVO_LOG(LOG_LEVEL_INFO).put("Initializing SmartNicManager _dvsDlHandle");
    void* handle = OpsManager::LibraryHandle();
    {
        ZEMA_SYNCHRONIZE(Lock());
        // Stays null when the library is not loaded. RetrieveCurrentActiveSmartNIC then gives no
        // answer and its caller falls back to the configured active SmartNIC.
        self->deps_.hostPropGet =
            handle != nullptr
                ? reinterpret_cast<Dependencies::HostPropGet>(dlsym(handle, "DVSBRAK_HostPropGet"))
                : nullptr;
    }
    SNUtil::Init();
}

// Null until Init or SetDependencies has run, so callers have to test it.
SmartNICManager* SmartNICManager::GetInstance() {
    return gInstance.load();
}

// Replaces the whole set at once. A client, command or config function left empty falls back to
// the real one at its point of use; an empty hostPropGet has no such fallback and switches the
// property lookup off.
void SmartNICManager::SetDependencies(const Dependencies& deps) {
    if (gInstance.load() == nullptr) gInstance.store(new SmartNICManager());
    ZEMA_SYNCHRONIZE(Lock());
    gInstance.load()->deps_ = deps;
}

// Empties the records and lets the file be read again, but keeps the instance and its
// dependencies.
void SmartNICManager::ResetForTest() {
    SmartNICManager* self = gInstance.load();
    if (self == nullptr) return;
    ZEMA_SYNCHRONIZE(Lock());
    self->hostSwitchInfoMap_.clear();
    self->snIdMap_.clear();
    self->backingRead_ = false;
}

std::string SmartNICManager::BackingFilePath() const {
    return deps_.backingFilePath.empty() ? std::string(kBackingFilePath) : deps_.backingFilePath;
}

// May return null when there is no database handler or it has no client yet, so each use tests the
// result and leaves out its request.
boost::shared_ptr<tarndb::TarnDbClientInterface> SmartNICManager::Client() const {
    if (deps_.tarnDbClient) return deps_.tarnDbClient();
    auto handler = GetTarnDbHandler();
    return handler ? handler->Client() : boost::shared_ptr<tarndb::TarnDbClientInterface>();
}

// --- records ---

bool SmartNICManager::GetHostSwitchSmartNICInfo(const std::string& dvsId, HostSwitchSmartNICInfo& info) {
    // Hands out a copy, so the caller can read it without the lock. It can be out of date as soon
    // as this returns; code that changes a record must find it again under the lock.
    ZEMA_SYNCHRONIZE(Lock());
    auto it = hostSwitchInfoMap_.find(dvsId);
    if (it == hostSwitchInfoMap_.end()) return false;
    info = it->second;
    return true;
}

// An enabled switch is added or updated and its VDB requested, unless nothing changed. A disabled
// switch that is known loses its database record, its id mappings and its entry; one that is not
// known is just logged. The backing file is not written here: that takes a call of
// PersistHostSwitchSmartNICBackingMap.
void SmartNICManager::UpdateHostSwitchSmartNICInfo(const std::string& dvsId, const std::string& activeSnicId,
                                                   const std::string& stbySnicId, bool enabled) {
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[SmartNICManager] Updating Active SN UUID  [%s], Stby SN UUID [%s] for dvsId [%s]",
             activeSnicId.c_str(), stbySnicId.c_str(), dvsId.c_str());
    ZEMA_SYNCHRONIZE(Lock());
    std::string currentActive;
    if (enabled) {
        // Both ids must be in snIdMap_ before the switch is asked, because the lookup below
        // translates the answer through that map. For a newly configured SmartNIC it would
        // otherwise find nothing.
        GetUlvoSNIDFromSNID(activeSnicId);
        GetUlvoSNIDFromSNID(stbySnicId);
        RetrieveCurrentActiveSmartNIC(dvsId, currentActive);
        if (currentActive.empty()) {
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put(
                    "[SmartNICManager] Failed retrieving current active SNID for dvsId [%s].Defaulting to "
                    "the "
                    "configured active",
                    dvsId.c_str());
            // With no usable answer from the switch, the configured active SmartNIC is taken to be
            // the one in use.
            currentActive = activeSnicId;
        }
    } else {
        currentActive = activeSnicId;
    }
    auto it = hostSwitchInfoMap_.find(dvsId);
    if (it == hostSwitchInfoMap_.end()) {
        if (!enabled) {
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("[SmartNICManager] Did not find info for dvsId [%s]", dvsId.c_str());
            return;
        }
        HostSwitchSmartNICInfo info;
        info.activeSnicId = activeSnicId;
        info.stbySnicId = stbySnicId;
        info.currentActiveSnicId = currentActive;
        hostSwitchInfoMap_[dvsId] = info;
    } else if (!enabled) {
        it->second.zemEnabled = false;
        // Database record and mappings go first, because they are found through the ids in the
        // entry that the erase destroys.
        UpdateHostSwitchSmartnicBackingInDb(dvsId, it->second, false, "");
        RemoveCachedSNIdMapping(it->second.activeSnicId);
        RemoveCachedSNIdMapping(it->second.stbySnicId);
        hostSwitchInfoMap_.erase(it);
        return;
    } else {
        HostSwitchSmartNICInfo& info = it->second;
        // Avoids a new VDB request for a repeated configuration. A record whose zemEnabled is off
        // does not take this exit even with the same ids.
        if (info.activeSnicId == activeSnicId && info.stbySnicId == stbySnicId &&
            info.currentActiveSnicId == currentActive && info.zemEnabled)
            return;
        info.activeSnicId = activeSnicId;
        info.stbySnicId = stbySnicId;
        info.currentActiveSnicId = currentActive;
    }
    // The database record is not written yet at this point; StoreVdbId does so when the answer
    // brings the VDB id.
    RequestVdb(dvsId, "SmartNICManager");
}

// Asks for the VDB and returns at once; VdbUpdateCB gets the answer. If the switch id cannot be
// converted, the id itself serves as the name, unlike in CreateVDBsForOffloadDVSes, which leaves
// such a switch out.
void SmartNICManager::RequestVdb(const std::string& dvsId, const char* caller) {
    std::string name;
    if (!ConvertDVSIDtoUUID(dvsId, name)) {
        ULVO_LOG(LOG_LEVEL_ERROR).put("[%s] Failed to convert DVS ID [%s] to UUID", caller, dvsId.c_str());
        name = dvsId;
    }
    auto client = Client();
    if (!client) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("[%s] No local database client; VDB of [%s] not requested", caller, dvsId.c_str());
        return;
    }
    client->CreateVDb(name, boost::bind(&SmartNICManager::VdbUpdateCB, this, dvsId, true,
                                        boost::placeholders::_1, boost::placeholders::_2));
}

void SmartNICManager::UpdateDvsEnabledStatus(const std::string& dvsId, bool enabled) {
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[SmartNICManager] Updating Dvs Enabled status %d,  for dvsId [%s]", enabled ? 1 : 0,
             dvsId.c_str());
    ZEMA_SYNCHRONIZE(Lock());
    auto it = hostSwitchInfoMap_.find(dvsId);
    // Changes memory alone: neither the database nor the file is touched, and an unknown switch is
    // ignored.
    if (it != hostSwitchInfoMap_.end()) it->second.zemEnabled = enabled;
}

// Groups enabled switches by their configured active SmartNIC, not by the one in use after a
// failover. Two enabled switches d1 and d2 on A give A: d1, d2. Results are added to whatever the
// caller's map already holds.
bool SmartNICManager::GetSNToEnabledDVSListMap(std::map<std::string, std::vector<std::string>>& snToDvsList) {
    ZEMA_SYNCHRONIZE(Lock());
    for (const auto& [dvsId, info] : hostSwitchInfoMap_) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("GetSNToEnabledDVSListMap: dvsId %s, SNID: %s, zemEnabled %d", dvsId.c_str(),
                 info.activeSnicId.c_str(), info.zemEnabled ? 1 : 0);
        if (info.zemEnabled) snToDvsList[info.activeSnicId].push_back(dvsId);
    }
    return true;
}

bool SmartNICManager::GetActiveSNToStdbySNMap(std::map<std::string, std::string>& activeToStandby) {
    ZEMA_SYNCHRONIZE(Lock());
    for (const auto& [dvsId, info] : hostSwitchInfoMap_) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("GetActiveSNToStdbySNMap: dvsId %s, active SNID: %s, stdby SNID: %s", dvsId.c_str(),
                 info.activeSnicId.c_str(), info.stbySnicId.c_str());
        // Switches without a standby are left out. If two switches share an active SmartNIC, the
        // one with the later switch id decides the standby.
        if (!info.stbySnicId.empty()) activeToStandby[info.activeSnicId] = info.stbySnicId;
    }
    return true;
}

// Goes from the switch's failover property to the first active entry, from there to the helper's
// id form, and through snIdMap_ to the id used in the records. On a failure at any step `snicId`
// is left as it was, so callers pass an empty string and test it afterwards. The caller holds
// Lock().
void SmartNICManager::RetrieveCurrentActiveSmartNIC(const std::string& dvsId, std::string& snicId) {
    static constexpr const char* kFn = "RetrieveCurrentActiveSmartNIC";
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] DVS=[%s]", kFn, dvsId.c_str());
    if (deps_.hostPropGet == nullptr) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put(
                "[%s] Failed to retrieve dvs DPU failover state from DVS:[%s]: DVS interface not initialized",
                kFn, dvsId.c_str());
        return;
    }
    void* data = nullptr;
    uint32_t len = 0;
    const uint32_t status = deps_.hostPropGet(dvsId.c_str(), kFailoverStateProperty, &data, &len);
    // The buffer belongs to this function from here on and is released with free on every return,
    // including those for a failed status or a wrong size.
    std::unique_ptr<void, decltype(&free)> owned(data, &free);
    if (status != 0) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("[%s] Failed to retrieve dvs DPU failover state from DVS:[%s]", kFn, dvsId.c_str());
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The log line below reads the first two bytes, so the size has to be tested here and not just
    // in the parser.
    if (bytes == nullptr || len <= 1) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("[%s] Error Retrieving DPU failover state from DVS[%s]: incorrect result size[%u]", kFn,
                 dvsId.c_str(), len);
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Active DPU UUID length=[%u], Standby DPU UUID length=[%u]", kFn, unsigned{bytes[0]},
             unsigned{bytes[1]});
    std::string why;
    const std::string dvsForm = ParseFailoverStateActive(bytes, len, why);
    if (why == "incorrect result length") {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put(
                "[%s] Error Retrieving DPU failover state from DVS[%s]: incorrect result length.dataLen = "
                "[%u]",
                kFn, dvsId.c_str(), len);
        return;
    }
    // The size was tested above and the length just now, so "no Active DPU" is the one reason
    // left.
    if (!why.empty()) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] Error Retrieving DPU failover state: no Active DPU", kFn);
        return;
    }
    const std::string ulvoId = SNUtil::GetUlvoSNUUIDFromDvsSnUuid(dvsForm);
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Active DPU Ulvo UUID[%s]", kFn, ulvoId.c_str());
    // The map is filled by GetUlvoSNIDFromSNID and from the backing file. An id that came from
    // neither cannot be translated, even though the switch reported it.
    auto it = snIdMap_.find(ulvoId);
    if (it == snIdMap_.end()) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] Failed to get ZEM SNID.", kFn);
        return;
    }
    snicId = it->second;
}

// For callers that do not hold Lock() yet; UpdateHostSwitchSmartNICInfo already does and calls the
// plain form.
void SmartNICManager::RetrieveCurrentActiveSmartNICLocked(const std::string& dvsId, std::string& snicId) {
    ZEMA_SYNCHRONIZE(Lock());
    RetrieveCurrentActiveSmartNIC(dvsId, snicId);
}

// Asks the helper for its form of the id and stores the pair the other way round, reply to
// `snicId`, because lookups start from the helper's form. An empty id, such as a missing standby,
// sends no command. The caller holds Lock().
bool SmartNICManager::GetUlvoSNIDFromSNID(const std::string& snicId) {
    if (snicId.empty()) return false;
    std::string reply;
    const std::string command = "GetUlvoSNIDFromSNID(" + snicId + ")";
    if (deps_.invokeCommand) {
        deps_.invokeCommand(command, "", reply);
    } else {
        InvokeLumoCommand(command, "", reply);
    }
    if (reply.empty()) return false;
    snIdMap_[reply] = snicId;
    return true;
}

// Searches by value, since the map is keyed by the helper's form. It returns straight after the
// erase, which makes the iterator invalid. The caller holds Lock().
bool SmartNICManager::RemoveCachedSNIdMapping(const std::string& snicId) {
    if (snicId.empty()) return false;
    for (auto it = snIdMap_.begin(); it != snIdMap_.end(); ++it) {
        if (it->second != snicId) continue;
        snIdMap_.erase(it);
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[SmartNICManager] successfully removed cached SN ID mapping. zemSNID=[%s]", snicId.c_str());
        return true;
    }
    return false;
}

// Writes one switch's record: an add puts the full record, a delete carries just the switch id.
// The failure reason is stored only while failoverInProgress is set, so the flag must be raised
// before the call that is to record it.
void SmartNICManager::UpdateHostSwitchSmartnicBackingInDb(const std::string& dvsId,
                                                          const HostSwitchSmartNICInfo& info, bool add,
                                                          const std::string& reason) {
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[SmartNICManager]: Updating HostSwitchSmartnicBackingMsg, dvs %s, VDB %u, op %s", dvsId.c_str(),
             info.vdbId, add ? "add" : "delete");
    db::HostSwitchSmartnicBackingMsg msg;
    if (add) {
        msg = BackingMsg(dvsId, info);
        if (!reason.empty() && info.failoverInProgress) {
            if (reason == "crash") {
                msg.set_failure_reason(db::HostSwitchSmartnicBackingMsg::FAILURE_REASON_CRASH);
            } else if (reason == "linkDown") {
                msg.set_failure_reason(db::HostSwitchSmartnicBackingMsg::FAILURE_REASON_LINK_DOWN);
            } else if (reason == "userInitiated") {
                msg.set_failure_reason(db::HostSwitchSmartnicBackingMsg::FAILURE_REASON_USER_INITIATED);
            } else {
                // The record is still written, just without a failure reason.
                ULVO_LOG(LOG_LEVEL_INFO).put("[SmartNICManager]: failure reason unknown");
            }
        }
    } else {
        msg.set_dvs_id(dvsId);
    }
    db::ModifyRequestMsg request;
    db::TypedObjectMsg* object = add ? request.add_modify()->mutable_put()->mutable_object()
                                     : request.add_modify()->mutable_delete_()->mutable_object();
    object->set_object_type(static_cast<db::ObjectType>(kBackingObjectType));
    object->set_value(msg.SerializeAsString());
    auto client = Client();
    if (!client) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("[SmartNICManager]: no local database client; backing of dvs %s not written", dvsId.c_str());
        return;
    }
    // The callback is empty, so a refused write is neither noticed nor repeated here. The next
    // change of the switch writes the whole record again.
    client->Modify({request}, tarndb::TarnDbClientInterface::ModifyCallback());
}

// --- VDBs ---

void SmartNICManager::CreateVDBsForOffloadDVSes() {
    static constexpr const char* kFn = "CreateVDBsForOffloadDVSes";
    ZEMA_SYNCHRONIZE(Lock());
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Creating VDBs for %lu DVSes", kFn, hostSwitchInfoMap_.size());
    auto client = Client();
    for (const auto& [dvsId, info] : hostSwitchInfoMap_) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Creating VDB for DVS: %s", kFn, dvsId.c_str());
        std::string name;
        if (!ConvertDVSIDtoUUID(dvsId, name)) {
            ULVO_LOG(LOG_LEVEL_ERROR).put("[%s] Failed to convert DVS ID [%s] to UUID", kFn, dvsId.c_str());
            continue;
        }
        if (!client) continue;
        client->CreateVDb(name, boost::bind(&SmartNICManager::VdbUpdateCB, this, dvsId, true,
                                            boost::placeholders::_1, boost::placeholders::_2));
    }
}

// The answer comes later than the request, so the switch may have been removed meanwhile; the id
// is then dropped. Otherwise the id is stored before the write, which sends it to the database
// with the rest of the record. `caller` affects the log wording alone.
void SmartNICManager::StoreVdbId(const std::string& dvsId, uint32_t vdbId, const char* caller) {
    ZEMA_SYNCHRONIZE(Lock());
    auto it = hostSwitchInfoMap_.find(dvsId);
    if (it == hostSwitchInfoMap_.end()) {
        if (std::string(caller) == "create") {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[SmartNICManager] Could not find dvsId [%s] in VDB %s callback", dvsId.c_str(), caller);
        } else {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[SmartNICManager] Could not find dvsId [%s] in %s callback", dvsId.c_str(), caller);
        }
        return;
    }
    it->second.vdbId = vdbId;
    UpdateHostSwitchSmartnicBackingInDb(dvsId, it->second, true, "");
}

// Status 0 brings the new id, which is stored. kVdbExists means the VDB was there already, so its
// id is asked for by name and arrives in GetVdbIdCB. Any other status ends here, and the switch
// keeps the VDB id it had.
void SmartNICManager::VdbUpdateCB(const std::string& dvsId, bool create, unsigned int vdbId,
                                  const rpc::Status& status) {
    const char* op = create ? "create" : "delete";
    if (status.code() != 0) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[SmartNICManager]: Unable to %s vdb for dvsID %s, status %s", op, dvsId.c_str(),
                 status.ToString().c_str());
        std::string name;
        if (!ConvertDVSIDtoUUID(dvsId, name)) {
            ULVO_LOG(LOG_LEVEL_ERROR)
                .put("[%s] Failed to convert DVS ID [%s] to UUID", "VdbUpdateCB", dvsId.c_str());
            return;
        }
        if (status.code() != kVdbExists) return;
        auto client = Client();
        if (client)
            client->GetVDbId(name, boost::bind(&SmartNICManager::GetVdbIdCB, this, dvsId,
                                               boost::placeholders::_1, boost::placeholders::_2));
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[SmartNICManager]: %s vdb for dvsID %s successful, status %s", create ? "Create" : "Delete",
             dvsId.c_str(), status.ToString().c_str());
    StoreVdbId(dvsId, vdbId, "create");
}

void SmartNICManager::GetVdbIdCB(const std::string& dvsId, const std::list<db::VDbMsg>& vdbs,
                                 const rpc::Status& status) {
    if (status.code() != 0) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("%s failed to get VDb id with error = %s", "GetVdbIdCB", status.ToString().c_str());
        return;
    }
    // The list is tested before front() is used, as a good status may come with an empty list.
    // When there are several VDBs the first one counts.
    if (vdbs.empty() || !vdbs.front().has_vdb_id()) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("%s got no VDb id for dvsID %s: the answer holds no VDB", "GetVdbIdCB", dvsId.c_str());
        return;
    }
    const uint32_t vdbId = vdbs.front().vdb_id();
    ULVO_LOG(LOG_LEVEL_INFO).put("[SmartNICManager]: VDB ID %u for dvsID %s", vdbId, dvsId.c_str());
    StoreVdbId(dvsId, vdbId, "GetVdbIdCB");
}

// --- failover ---

bool SmartNICManager::ProcessFailOverEvent(const std::string& dvsId, const std::string& failedSn,
                                           const std::string& newActiveSn, const std::string& reason,
                                           const std::string& opId, std::string& error) {
    // `newActiveSn` comes in the helper's form: it is looked up in snIdMap_ and goes to the helper
    // unchanged, while the record gets the mapped id. On success the database sees two writes, one
    // with the failover in progress and its reason, one with the new current active SmartNIC and
    // the flag off.
    static constexpr const char* kFn = "ProcessFailOverEvent";
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] dvsId=[%s], failedSN=[%s], newActiveSN=[%s], opId=[%s]", kFn, dvsId.c_str(),
             failedSn.c_str(), newActiveSn.c_str(), opId.c_str());
    if (failedSn.empty() || newActiveSn.empty() || dvsId.empty()) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] Received invalid input.", kFn);
        error = "Received invalid input";
        return false;
    }
    // The arguments go unquoted into the helper's command: none may hold its separators.
    const std::string rejected = FailoverArgumentsRejected(dvsId, failedSn, newActiveSn, reason, opId);
    if (!rejected.empty()) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("[%s] Received invalid input: %s", kFn, rejected.c_str());
        error = "Received invalid input";
        return false;
    }
    HostSwitchSmartNICInfo info;
    // Called before Lock() is taken below, since it takes the lock itself.
    if (!GetHostSwitchSmartNICInfo(dvsId, info)) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Failed to GetHostSwitchSmartNICInfo on DVS : %s", kFn, dvsId.c_str());
        error = "Failed to GetHostSwitchSmartNICInfo on DVS :" + dvsId;
        return false;
    }
    // Held until the return, across the helper's command. That keeps the reference to the record
    // valid and the record unchanged while the switch moves, and makes other users of the maps
    // wait for the helper's answer.
    ZEMA_SYNCHRONIZE(Lock());
    auto mapped = snIdMap_.find(newActiveSn);
    if (mapped == snIdMap_.end()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Failed to get new active DPU ZEM SNID.", kFn);
        error = "Failed to get new active DPU ZEM SNID";
        return false;
    }
    const std::string newActive = mapped->second;
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] newActiveZemSNID[%s]", kFn, newActive.c_str());
    if (info.stbySnicId.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] standby DPU is not configured.", kFn);
        error = "Standby DPU is not configured";
        return false;
    }
    // The record as it stands now: other threads may have changed it since the copy above.
    auto live = hostSwitchInfoMap_.find(dvsId);
    if (live == hostSwitchInfoMap_.end()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Failed to GetHostSwitchSmartNICInfo on DVS : %s", kFn, dvsId.c_str());
        error = "Failed to GetHostSwitchSmartNICInfo on DVS :" + dvsId;
        return false;
    }
    HostSwitchSmartNICInfo& record = live->second;
    // Only logged: the command is sent even when the record already names this SmartNIC, because
    // the switch may differ from the record.
    if (newActive == record.currentActiveSnicId)
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Perform failover while in desired state to  newActiveZemSNID[%s].", kFn,
                 newActive.c_str());
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] mark Failover in progress", kFn);
    // Must precede the write below, which would otherwise leave out the reason.
    record.failoverInProgress = true;
    UpdateHostSwitchSmartnicBackingInDb(dvsId, record, true, reason);

    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] ApplyDPUFailover", kFn);
    // For example "ApplyDPUFailoverOnDvs(dvs1|sn2|linkDown|op7)"; a "|" inside a value would shift
    // the fields after it.
    const std::string command =
        "ApplyDPUFailoverOnDvs(" + dvsId + "|" + newActiveSn + "|" + reason + "|" + opId + ")";
    std::string reply;
    const int rc = deps_.invokeCommand ? deps_.invokeCommand(command, "ok", reply)
                                       : InvokeLumoCommand(command, "ok", reply);
    // Cleared for both outcomes before either write, so the database does not keep showing a
    // failover that has ended.
    record.failoverInProgress = false;
    if (rc == -1) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Failed to apply failover: reply[%s]", kFn, reply.c_str());
        // Withdraws the in-progress mark and the reason; the current active SmartNIC stays as it
        // was.
        UpdateHostSwitchSmartnicBackingInDb(dvsId, record, true, "");
        error = "Failed to apply failover:" + reply;
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] ApplyDPUFailover done", kFn);
    // The configured active and standby ids are left alone, so the record still shows the
    // configuration next to what is in use.
    record.currentActiveSnicId = newActive;
    UpdateHostSwitchSmartnicBackingInDb(dvsId, record, true, "");
    // The backing file is what a restart reads back: without this write the agent would come
    // up with the DPU the switch has just left as its current active one. The failover itself
    // is done either way; a failed write is logged by WriteBackingMap.
    WriteBackingMap();
    return true;
}

// --- the backing-map file ---

bool SmartNICManager::PersistHostSwitchSmartNICBackingMap(std::string* why) {
    // Takes the lock for callers outside the class's own locked paths; ProcessFailOverEvent
    // already holds it and calls WriteBackingMap directly.
    ZEMA_SYNCHRONIZE(Lock());
    return WriteBackingMap(why);
}

// Writes all records and id mappings as one message; the caller holds Lock(). `why` may be null
// and is set only on failure.
bool SmartNICManager::WriteBackingMap(std::string* why) {
    static constexpr const char* kFn = "PersistHostSwitchSmartNICBackingMap";
    db::HostSwitchSmartnicBackingListMsg list;
    for (const auto& [dvsId, info] : hostSwitchInfoMap_) *list.add_backings() = BackingMsg(dvsId, info);
    // The mappings are saved as well, so that after a restart a failover target can be translated
    // without asking the helper first.
    for (const auto& [ulvoId, snicId] : snIdMap_) {
        db::SmartnicIdMappingMsg* mapping = list.add_id_mappings();
        UuidTextToMsg(ulvoId, *mapping->mutable_ulvo_snic_id());
        UuidTextToMsg(snicId, *mapping->mutable_snic_id());
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Writing message: %s", kFn, list.ShortDebugString().c_str());
    const std::string path = BackingFilePath();
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] opening smartnic backing config file [%s]", kFn, path.c_str());
    std::string bytes;
    if (!list.SerializeToString(&bytes)) {
        ULVO_ERROR("44435").put("[%s] Failed to write to smartnic backing file [%s], error [%s].\n", kFn,
                                path.c_str(), "the list cannot be serialised");
        if (why != nullptr) *why = "smartnic backing file [" + path + "]: the list cannot be serialised";
        return false;
    }
    // Replaced whole through a new file beside it (Util::WriteFileWhole): another user's link at
    // the path is refused, never written through.
    std::string error;
    const Util::FileWrite written = Util::WriteFileWhole(path, bytes, 0644, error);
    if (written != Util::FileWrite::kWritten && why != nullptr)
        *why = "smartnic backing file [" + path + "]: " + error;
    if (written == Util::FileWrite::kNotOpened) {
        ULVO_ERROR("44434").put("[%s] Failed to open smartnic backing file to write [%s]: error [%s].\n", kFn,
                                path.c_str(), error.c_str());
        return false;
    }
    if (written == Util::FileWrite::kNotWritten) {
        ULVO_ERROR("44435").put("[%s] Failed to write to smartnic backing file [%s], error [%s].\n", kFn,
                                path.c_str(), error.c_str());
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] persisted smartnic backing info to file.", kFn);
    return true;
}

// With `firstRead` the file replaces both maps, and a repeated call returns at once after one
// success. Without it the file is merged in: entries with the same key are overwritten and the
// others stay.
bool SmartNICManager::ReadHostSwitchSmartNICBackingMap(bool firstRead) {
    static constexpr const char* kFn = "ReadHostSwitchSmartNICBackingMap";
    ZEMA_SYNCHRONIZE(Lock());
    if (firstRead && backingRead_) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] HS SmartNIC backing info already read", kFn);
        return true;
    }
    const std::string path = BackingFilePath();
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        // Saved at once, because later calls may overwrite errno.
        const int err = errno;
        // A host that never persisted an offload (its first start) has no file: nothing to load.
        // Any other failure keeps the agent from starting over a file it cannot read.
        struct stat st {};
        // Opening a link whose target is gone also gives ENOENT, but lstat then finds the link
        // itself. So a dangling link counts as a failure and not as a first start.
        if (firstRead && err == ENOENT && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] No smartnic backing file [%s]; no offloaded switches yet", kFn, path.c_str());
            hostSwitchInfoMap_.clear();
            snIdMap_.clear();
            backingRead_ = true;
            return true;
        }
        ULVO_ERROR("44434").put("[%s] Failed to open smartnic backing file to read.", kFn);
        return false;
    }
    db::HostSwitchSmartnicBackingListMsg list;
    // Parsed into a local message before the maps are cleared, so a damaged file leaves the
    // records in memory as they were.
    if (!list.ParseFromIstream(&in)) {
        ULVO_LOG(LOG_LEVEL_ERROR)
            .tag("errorCode:VEKERR_SMARTNIC_BACKING_FILE_READ")
            .put("[%s] Failed to read smartnic backing info file.", kFn);
        in.close();
        return false;
    }
    in.close();
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Read message: %s", kFn, list.ShortDebugString().c_str());
    if (firstRead) {
        hostSwitchInfoMap_.clear();
        snIdMap_.clear();
    }
    for (const db::HostSwitchSmartnicBackingMsg& backing : list.backings()) {
        if (!backing.has_dvs_id() || backing.dvs_id().empty()) continue;
        HostSwitchSmartNICInfo info;
        if (backing.has_active_snic_id()) info.activeSnicId = UuidMsgToText(backing.active_snic_id());
        // A standby stored as the zero uuid is the form of "no standby" of older files.
        if (backing.has_stby_snic_id() && !IsZeroUuid(backing.stby_snic_id()))
            info.stbySnicId = UuidMsgToText(backing.stby_snic_id());
        // A file without a current active id means that the configured one is in use. The stored
        // VDB id is not read back; the VDB callbacks supply it again.
        info.currentActiveSnicId = backing.has_current_active_snic_id()
                                       ? UuidMsgToText(backing.current_active_snic_id())
                                       : info.activeSnicId;
        info.failoverInProgress = backing.has_failover_in_progress() && backing.failover_in_progress();
        hostSwitchInfoMap_[backing.dvs_id()] = info;
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Saved DVS info: %s", kFn, backing.dvs_id().c_str());
    }
    for (const db::SmartnicIdMappingMsg& mapping : list.id_mappings()) {
        // A mapping with one side missing would create an entry under, or pointing to, the zero
        // uuid.
        if (!mapping.has_ulvo_snic_id() || !mapping.has_snic_id()) continue;
        snIdMap_[UuidMsgToText(mapping.ulvo_snic_id())] = UuidMsgToText(mapping.snic_id());
    }
    // Set only after a successful load, so a failed first read can be tried again.
    backingRead_ = true;
    return true;
}

// --- uplink update ---

bool SmartNICManager::ProcessUplinkUpdateEvent(const std::string& dvsId, const std::string& /*opId*/) {
    static constexpr const char* kFn = "ProcessUplinkUpdateEvent";
    // Hosts without SmartNICs get false before any file is read.
    if (SNUtil::GetNodePersona() != SNUtil::kPersonaHostWithSmartNICs) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Non supported event for Non Smart NIC Host", kFn);
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Event handling for SmartNIC Host", kFn);
    tarvex::zem::switching::HostConfigMsg msg;
    std::string error;
    const bool read = deps_.readHostConfig ? deps_.readHostConfig(msg, error)
                                           : Korvel::RetrieveHostConfigMsgFromFile(msg, &error);
    if (!read) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] HostConfig retrieval from bin file failure. ", kFn);
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] HostConfig retrieval from bin file successful. ", kFn);
    // Gives no result back, so true means that the configuration was read and handed on, not that
    // a change was applied.
    ReconfigureOnUplinkUpdate(msg, dvsId);
    return true;
}

// Handles one transition, from no standby to having one. It fetches the current backing from the
// helper, updates the records and applies the configuration to the SmartNIC. A switch that already
// has a standby is left as it is.
void SmartNICManager::ReconfigureOnUplinkUpdate(const tarvex::zem::switching::HostConfigMsg& msg,
                                                const std::string& dvsId) {
    static constexpr const char* kFn = "ReconfigureOnUplinkUpdate";
    if (deps_.reconfigureOnUplinkUpdate) {
        deps_.reconfigureOnUplinkUpdate(msg, dvsId);
        return;
    }
    HostConfigTaskUlvo task;
    // Declared after the task, so the lock is released before the task is destroyed.
    Thread::ScopedLock held(task);
    HostSwitchSmartNICInfo stored;
    if (SNUtil::GetNodePersona() != SNUtil::kPersonaHostWithSmartNICs ||
        !GetHostSwitchSmartNICInfo(dvsId, stored))
        return;
    const bool ha = !stored.stbySnicId.empty();
    if (ha) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Current state HA mode. Check for Non-HA transition.", kFn);
    } else {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Current state Non-HA mode. Check for HA transition.", kFn);
    }
    HostSwitchSmartNICInfoMap fetched;
    std::string error;
    task.FetchHostSwitchSmartNICBackingInfo(msg, fetched, error);
    if (!error.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("FetchHostSwitchSmartNICBackingInfo for( DVS  [%s] failed", dvsId.c_str());
        return;
    }
    auto entry = fetched.find(dvsId);
    // The report says nothing about this switch, so there is nothing to compare with.
    if (entry == fetched.end()) return;
    // Ends here whether the standby is still reported or not; a lost one is logged and the stored
    // record keeps it.
    if (ha) {
        if (entry->second.stbySnicId.empty())
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Current state HA mode. Transition to non-HA via Update Uplink not allowed.", kFn);
        return;
    }
    // Takes in every switch of the report, not just the one named in the event. Unchanged switches
    // normally drop out early in the update.
    for (const auto& [id, backing] : fetched)
        UpdateHostSwitchSmartNICInfo(id, backing.activeSnicId, backing.stbySnicId, true);
    bool inMessage = false;
    for (const auto& hs : msg.host_switches())
        if (hs.uuid() == dvsId) inMessage = true;
    // The apply step works from the message, so a switch that is not in it has nothing to apply.
    if (!inMessage) return;
    // The message is copied in first and then marked, so the marks land on the task's copy and the
    // caller's message stays unchanged.
    task.Message() = msg;
    task.MarkOffloadedSwitches(task.Message());
    CallSlot(HostConfigRealisationSlots().invokeApplyHostSwitchOnSmartNic, "InvokeApplyHostSwitchOnSmartNIC",
             false, task);
}

// --- the VDB creation task ---

void SmartNICVDBCreateTask::Run() {
    if (SNUtil::GetNodePersona() != SNUtil::kPersonaHostWithSmartNICs) return;
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] Creating VDB for DVS:", "Run");
    SmartNICManager* manager = SmartNICManager::GetInstance();
    // The manager may not have been created yet; the task then ends without doing anything.
    if (manager != nullptr) manager->CreateVDBsForOffloadDVSes();
}

// --- copies ---

std::map<std::string, SmartNICManager::HostSwitchSmartNICInfo> SmartNICManager::HostSwitchInfoMapCopy() {
    // The copy is made under the lock, so callers can loop over it while other threads go on
    // changing the records.
    ZEMA_SYNCHRONIZE(Lock());
    return hostSwitchInfoMap_;
}

std::map<std::string, std::string> SmartNICManager::SnIdMapCopy() {
    ZEMA_SYNCHRONIZE(Lock());
    return snIdMap_;
}

// Takes the helper's form of the id. When it is not known, `snicId` keeps its old value and the
// result is false.
bool SmartNICManager::LookupSnId(const std::string& ulvoSnId, std::string& snicId) {
    ZEMA_SYNCHRONIZE(Lock());
    auto it = snIdMap_.find(ulvoSnId);
    if (it == snIdMap_.end()) return false;
    snicId = it->second;
    return true;
}

// True after a successful read, and also after a first start that found no file.
bool SmartNICManager::BackingRead() {
    ZEMA_SYNCHRONIZE(Lock());
    return backingRead_;
}

}  // namespace zem::zema
