// The kernel-NIC migration of a host configuration: the request (VMs on distributed port groups,
// physical NICs to LAG ports, the per-switch map, its validation), the check of the host's
// kernel NICs against it, the move itself and the deferral of port requests during a move.
#include <algorithm>
#include <cstdio>

#include "app/zema/common/options.h"
#include "app/zema/common/synchronizable.h"
#include "app/zema/common/util.h"
#include "app/zema/tarndb/tarndb_handler.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_migration.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/lumo_handler.h"
#include "app/zema/ulvo/trevd_request.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/vif_request.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;

namespace {

constexpr const char* kMigrateOpIdPrefix = "migrate-brak-and-pnic-to-logical-switch";
constexpr int32_t kMigrationRunning = 2;

// The process-wide move state; written and read only under its lock.
struct BrakMigration {
    Synchronizable lock;
    BrakMigrationStatus status;
};

BrakMigration& Migration() {
    static BrakMigration* migration = new BrakMigration();
    return *migration;
}

class MigrationLock {
  public:
    MigrationLock() { Migration().lock.Lock(__FILE__, __LINE__, 0); }
    ~MigrationLock() { Migration().lock.Unlock(); }
    MigrationLock(const MigrationLock&) = delete;
    MigrationLock& operator=(const MigrationLock&) = delete;
};

bool IsVtepEntry(const sw::UlvoMgmtIfToLogicSwitchMsg& e) {
    return e.has_is_vtep() && e.is_vtep();
}

}  // namespace

BrakMigrationStatus GetBrakMigrationStatus() {
    MigrationLock lock;
    return Migration().status;
}

void ResetBrakMigrationStatusForTest() {
    MigrationLock lock;
    Migration().status = BrakMigrationStatus();
}

bool HostConfigTaskUlvo::ShouldDeferVifOperation(const TrevdRequest& request) {
    const uint32_t kind = request.header.opCode;
    const std::string opId = request.OpId();
    MigrationLock lock;
    const BrakMigrationStatus& status = Migration().status;
    if (status.state != kMigrationRunning) return false;
    if (opId.compare(0, status.opId.size(), status.opId) != 0) return false;
    return kind == kVifTrevdAttachPort || kind == kVifTrevdDetachPort || kind == kVifTrevdAttachPortToVifUuid;
}

int AddDvpgVmRecords(const std::string& reply, sw::HostConfigMsg& msg) {
    std::vector<std::string> records;
    SplitString(reply, ';', records);
    int count = 0;
    for (const std::string& record : records) {
        if (record.empty()) continue;
        ++count;
        std::vector<std::string> f;
        SplitString(record, '|', f);
        if (f.size() != 6) {
            // A record without its six fields names no switch: adding it would fail the
            // validation of the whole request later ("host_switch_id  not found").
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("RetrieveVmsConnectedToDvpg unable to parse : %s", record.c_str());
            continue;
        }
        ULVO_LOG(LOG_LEVEL_DEBUG)
            .put("RetrieveVmsConnectedToDvpg add vm : %s to HostConfigMsg", record.c_str());
        sw::UlvoMgmtIfToLogicSwitchMsg* e = msg.mutable_ulvo_if_migration()->add_to_logical_switch();
        e->set_host_switch_id(f[0]);
        e->set_vnic_id(f[1]);
        e->set_logical_switch_id(f[2]);
        e->set_logical_port_id(f[3]);
        if (!f[4].empty() && f[4][0] == '-' && msg.has_transport_node_id() &&
            !msg.transport_node_id().empty()) {
            e->set_vif_id(msg.transport_node_id() + f[4]);
        } else {
            e->set_vif_id(f[4]);
        }
        e->set_pendo_path(f[5]);
    }
    return count;
}

bool ParseBraknicReport(const std::string& reply, std::map<std::string, std::vector<std::string>>& reported,
                        BrakRecordMap& records) {
    if (reply.rfind("ok|", 0) != 0) return false;
    std::vector<std::string> pieces;
    SplitString(reply, '|', pieces);
    for (size_t i = 1; i < pieces.size(); ++i) {
        std::vector<std::string> f;
        SplitString(pieces[i], ',', f);
        // SplitString drops an empty last field: count the commas the piece holds.
        const size_t commas = static_cast<size_t>(std::count(pieces[i].begin(), pieces[i].end(), ','));
        while (!pieces[i].empty() && f.size() < commas + 1) f.emplace_back();
        if (f.size() == 7) f.emplace_back();
        if (f.size() != 8) {
            ULVO_LOG(LOG_LEVEL_WARNING)
                .put("Invalid getBraksInLogicalSwitchesAndBraksOfGivenTypes reply: [%s]", pieces[i].c_str());
            continue;
        }
        reported[f[0]] = f;
        if (!f[5].empty()) records[f[0]] = BrakRecord{f[0], f[1], f[3], f[5], f[6], f[7], nullptr};
    }
    return true;
}

void HostConfigTaskUlvo::RetrieveVmsConnectedToDvpg(sw::HostConfigMsg& msg) {
    ULVO_LOG(LOG_LEVEL_INFO).put("RetrieveVmsConnectedToDvpg started");
    const std::string data = msg.SerializeAsString();
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("RetrieveVmsConnectedToDvpg HostConfigMsg : %s, size : %d", msg.ShortDebugString().c_str(),
             static_cast<int>(data.size()));
    std::string reply;
    if (InvokeLumoRpc(kLumoVmsOnDvPortGroups, data, reply) != 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("RetrieveVmsConnectedToDvpg failed");
        ULVO_ERROR("44421").put("Data : %s, ErrorStr : %s", msg.ShortDebugString().c_str(), reply.c_str());
        RecordError(hostcfg::kGeneralFailure, reply);
        return;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("RetrieveVmsConnectedToDvpg returned Data of length : %lu",
             static_cast<unsigned long>(reply.size()));
    const int count = AddDvpgVmRecords(reply, msg);
    ULVO_LOG(LOG_LEVEL_INFO).put("RetrieveVmsConnectedToDvpg vm_count : %d", count);
}

bool HostConfigTaskUlvo::MigratePnicToLag(const sw::HostConfigMsg& msg) {
    ULVO_LOG(LOG_LEVEL_INFO).put("Pnic migration to LAG ports initiated");
    std::string reply;
    if (InvokeLumoRpc(kLumoPnicToLag, msg.SerializeAsString(), reply) != 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("PNIC Migration to LAG ports failed");
        ULVO_ERROR("42084").put("Data : %s, ErrorStr : %s", msg.ShortDebugString().c_str(), reply.c_str());
        errorTexts_.push_back(reply);
        return true;
    }
    return false;
}

bool HostConfigTaskUlvo::IsMigrationToSecurityOnlyOrDvpg(const sw::HostConfigMsg& msg) {
    if (!msg.has_ulvo_if_migration()) return true;
    for (const auto& e : msg.ulvo_if_migration().to_logical_switch()) {
        if (e.init_state() == "SECURITY_ONLY") return true;
        if (!e.has_is_vtep() && e.has_logical_switch_id() &&
            e.logical_switch_id().rfind("dvportgroup-", 0) == 0)
            return true;
    }
    return false;
}

bool HostConfigTaskUlvo::ConvertDvsUuidsAndPopulateBrakMigrationMap(sw::HostConfigMsg& msg,
                                                                    BrakMigrationMap& migrationMap) {
    if (!msg.has_ulvo_if_migration() || IsMigrationToSecurityOnlyOrDvpg(msg)) return false;
    sw::UlvoMgmtIfMigrationMsg* m = msg.mutable_ulvo_if_migration();
    for (auto& e : *m->mutable_to_logical_switch()) {
        MigrationRecord& record = migrationMap[e.host_switch_id()];
        if (e.has_vnic_id()) record.brakEntries.push_back(&e);
    }
    for (auto& e : *m->mutable_to_mudo()) {
        MigrationRecord& record = migrationMap[e.host_switch_id()];
        if (e.has_vnic_id()) {
            record.mudoEntries.push_back(&e);
            continue;
        }
        if (e.port_group_name().empty()) {
            const std::string text =
                "Invalid ulvo_if_migration message: DVS/MUDO name is not found in port_group field for "
                "migrating "
                "only PNICs out of host-switch " +
                e.host_switch_id();
            ULVO_ERROR("42015").put("[%s] %s.", "ConvertDvsUuidsAndPopulateBrakMigrationMap", text.c_str());
            RecordError(hostcfg::kGeneralFailure, text);
            return true;
        }
        record.portGroup = e.port_group_name();
    }
    for (const auto& p : m->mgmt_brak_ping_ips()) {
        auto it = migrationMap.find(p.host_switch_id());
        if (!p.ip().empty() && it != migrationMap.end()) it->second.mgmtPingIp = p.ip();
    }
    for (const auto& l : m->pnic_lists()) {
        auto it = migrationMap.find(l.host_switch_id());
        if (l.has_host_switch_id() && l.pnics_size() > 0 && it != migrationMap.end())
            it->second.nicList = &l.pnics();
    }
    return false;
}

bool HostConfigTaskUlvo::ValidateHostConfigMsgForMigration(sw::HostConfigMsg& msg, const BrakMigrationMap&,
                                                           bool reset) {
    if (msg.has_ulvo_if_migration() && !IsMigrationToSecurityOnlyOrDvpg(msg) &&
        !ValidateBrakMigrateMsgAndSetVtepVlan(msg)) {
        return false;
    }
    if (!reset) return true;
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] zemcli -c del zem run on host. Validating the host state for del zem.\n",
             "ValidateHostConfigMsgForMigration");
    std::string reply;
    if (InvokeLumoCommand("validateHostForDelZem()", "ok", reply) == 0) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("%s ValidateHostForDelZem() completed successfully\n", "ValidateHostConfigMsgForMigration");
        return true;
    }
    const std::string text = "ValidateHostForDelZem() failed: [" + reply + "]";
    ULVO_ERROR("42018").put("[%s] %s\n", "ValidateHostConfigMsgForMigration", text.c_str());
    RecordError(hostcfg::kGeneralFailure, text);
    return false;
}

bool HostConfigTaskUlvo::ValidateBrakMigrateMsgAndSetVtepVlan(sw::HostConfigMsg& msg) {
    static const char* self = "ValidateBrakMigrateMsgAndSetVtepVlan";
    const sw::UlvoMgmtIfMigrationMsg& m = msg.ulvo_if_migration();
    if (m.to_mudo_size() > 0) {
        ULVO_ERROR("42015").put(
            "[%s] Invalid ulvo_if_migration msg. brak migration to MUDO or LORX is not supported.\n", self);
        RecordError(hostcfg::kGeneralFailure,
                    "Invalid ulvo_if_migration msg. Migration to MUDO or LORX is not supported.");
        return false;
    }
    std::map<std::string, sw::HostSwitchMsg*> switches;
    for (auto& hs : *msg.mutable_host_switches()) switches[hs.uuid()] = &hs;
    auto fail = [&](const std::string& text) {
        ULVO_ERROR("42015").put("[%s] %s", self, text.c_str());
        RecordError(hostcfg::kGeneralFailure, text);
        return false;
    };
    for (const auto& e : m.to_logical_switch()) {
        auto it = switches.find(e.host_switch_id());
        if (it == switches.end()) {
            return fail("Invalid ulvo_if_migration msg: host_switch_id " + e.host_switch_id() +
                        " not found in HostConfigMsg.host_switches");
        }
        sw::HostSwitchMsg& hs = *it->second;
        if (IsVtepEntry(e)) {
            if (!e.has_vnic_id()) continue;
            if (!hs.overlay_enabled()) {
                return fail("Cannot migrate VTEP " + e.vnic_id() + " into non-overlay MIROX " +
                            e.host_switch_id());
            }
            bool known = false;
            for (const auto& v : hs.vteps()) known = known || v.device_name() == e.vnic_id();
            if (!known) {
                ULVO_LOG(LOG_LEVEL_WARNING)
                    .put(
                        "[%s] VTEP %s is not in the vteps spec of MIROX [%s]; it will be deleted after "
                        "migration",
                        self, e.vnic_id().c_str(), e.host_switch_id().c_str());
            }
            if (!e.has_logical_switch_id()) {
                ULVO_LOG(LOG_LEVEL_WARNING)
                    .put("[%s] VTEP %s label is not set inside lswitch_id field", self, e.vnic_id().c_str());
            }
            hs.set_vlan(e.logical_switch_vlan_id());
        } else if (e.has_vnic_id() && hs.has_host_switch_type() && hs.host_switch_type() == 2) {
            return fail("Cannot migrate non-VTEP " + e.vnic_id() + " into LORX " + e.host_switch_id());
        }
    }
    return true;
}

bool HostConfigTaskUlvo::PrepareAndMigrate(bool migrateZvsBraks, bool* hasBraksToMigrate, bool reset) {
    sw::HostConfigMsg& msg = request_;
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("Processing ulvo_if_migration migrateZvsBraks = %s, HostConfigMsg hasMigrationSpec = %s",
             migrateZvsBraks ? "true" : "false", msg.has_ulvo_if_migration() ? "true" : "false");
    if (IsPhase(hostcfg::kPhase2Combined)) {
        BrakRecordMap records;
        if (GetBraksInLogicalSwitches(msg, records)) return false;
        if (ValidateBrakUplinkTeaming(msg, records)) return false;
    }
    if (msg.has_ulvo_if_migration() && migrateZvsBraks && hasBraksToMigrate != nullptr) {
        *hasBraksToMigrate = msg.ulvo_if_migration().to_logical_switch_size() > 0;
    }
    if (!reset) return true;
    if (auto handler = GetTarnDbHandler()) handler->FlushDesiredConfig();
    if (auto handler = GetTarnDbHandler()) handler->FlushTransportNodeConfigDeleteMsg();
    ULVO_LOG(LOG_LEVEL_INFO)
        .put(
            "%s FlushDesiredConfig() and FlushTransportNodeConfigDeleteMsg() completed successfully for del "
            "zem\n",
            "PrepareAndMigrate");
    return true;
}

bool HostConfigTaskUlvo::GetBraksInLogicalSwitches(sw::HostConfigMsg& msg, BrakRecordMap& records) {
    int requested = 0;
    if (msg.has_ulvo_if_migration()) {
        auto* m = msg.mutable_ulvo_if_migration();
        if (m->to_logical_switch_size() > 0) {
            for (auto& e : *m->mutable_to_logical_switch()) {
                if (!e.has_vnic_id()) continue;
                e.clear_prev_vif_id();
                e.clear_prev_logical_port_id();
                ++requested;
            }
        } else {
            for (auto& e : *m->mutable_to_mudo()) {
                if (!e.has_vnic_id()) continue;
                e.clear_vif_id();
                ++requested;
            }
        }
    }
    std::string reply;
    InvokeLumoCommand("getBraksInLogicalSwitchesAndBraksOfGivenTypes(" +
                          GetZemaOptions().brakTypesToCheckOnRemovingPnic + ")",
                      "", reply);
    ULVO_LOG(LOG_LEVEL_DEBUG).put("getBraksInLogicalSwitchesAndBraksOfGivenTypes reply: [%s]", reply.c_str());
    std::map<std::string, std::vector<std::string>> reported;
    if (!ParseBraknicReport(reply, reported, records)) {
        ULVO_ERROR("42017").put("getBraksInLogicalSwitchesAndBraksOfGivenTypes reply %s", reply.c_str());
        RecordError(hostcfg::kGeneralFailure, reply);
        return true;
    }
    if (requested == 0) return false;
    bool failed = false;
    auto* m = msg.mutable_ulvo_if_migration();
    for (auto& e : *m->mutable_to_logical_switch()) {
        if (!e.has_vnic_id()) continue;
        const std::string& name = e.vnic_id();
        auto it = reported.find(name);
        auto rec = records.find(name);
        if (it == reported.end() || it->second[1].empty()) {
            if (rec != records.end()) rec->second.entry = &e;
            continue;
        }
        const std::string& lp = it->second[1];
        const std::string& dvs = it->second[3];
        const std::string& vif = it->second[4];
        e.set_prev_vif_id(vif);
        e.set_prev_logical_port_id(lp);
        const bool sameLp = lp == e.logical_port_id();
        const bool sameVif = vif == e.vif_id();
        std::string text;
        if (sameLp && sameVif) continue;
        if (sameLp) {
            text = "The brak " + name + " is already connected to logical port " + lp +
                   "; changing its VIF-id from " + vif + " to " + e.vif_id() + " is not supported";
        } else if (sameVif) {
            text = "Migrating brak " + name + " from logical port " + lp + " to port " + e.logical_port_id() +
                   " does not support keeping the same VIF-id " + vif;
        } else if (dvs == e.host_switch_id()) {
            if (rec != records.end()) rec->second.entry = &e;
            continue;
        } else {
            text = "Migrating brak " + name + " from host-switch " + dvs + " to host-switch " +
                   e.host_switch_id() + " is not support.";
        }
        ULVO_ERROR("42017").put("%s", text.c_str());
        RecordError(hostcfg::kGeneralFailure, text);
        failed = true;
        break;
    }
    for (auto& e : *m->mutable_to_mudo()) {
        if (!e.has_vnic_id()) continue;
        auto it = reported.find(e.vnic_id());
        if (it != reported.end()) {
            e.set_vif_id(it->second[4]);
            if (!it->second[1].empty()) e.set_logical_port_id(it->second[1]);
        }
        auto rec = records.find(e.vnic_id());
        if (rec != records.end()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("Skip checking uplink teaming for %s because it will be migrated to [%s]",
                     e.vnic_id().c_str(), e.port_group_name().c_str());
            records.erase(rec);
        }
    }
    for (auto it = records.begin(); it != records.end();) {
        if (it->second.entry == nullptr && it->second.lpId.empty()) {
            it = records.erase(it);
        } else {
            ++it;
        }
    }
    return failed;
}

bool HostConfigTaskUlvo::ValidateBrakUplinkTeaming(sw::HostConfigMsg& msg, const BrakRecordMap& records) {
    if (records.empty()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("No need of checking uplink teaming for braks in MIROX");
        return false;
    }
    if (msg.host_switches_size() == 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("No host-switch to check uplink teaming for braks");
        return false;
    }
    std::string failure;
    for (const auto& [name, record] : records) {
        const std::string target = record.entry != nullptr ? record.entry->host_switch_id() : record.dvsId;
        const char* pnic = record.sharedMacPnic.empty() ? "no pnic" : record.sharedMacPnic.c_str();
        const sw::HostSwitchMsg* found = nullptr;
        for (const auto& hs : msg.host_switches()) {
            if (hs.uuid() == target) {
                found = &hs;
                break;
            }
        }
        if (found == nullptr) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put(
                    "Skip checking uplink teaming for %s because it is not (won't be) in any MIROX; it "
                    "shares the "
                    "MAC of %s",
                    name.c_str(), pnic);
        } else if (!found->has_host_switch_type() || found->host_switch_type() == 1) {
            failure = "Found MIROX in the TN config";
        } else {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put(
                    "Skip checking uplink teaming for %s because it is in LORX [%s] that is not a MIROX; it "
                    "shares "
                    "the MAC of %s",
                    name.c_str(), target.c_str(), pnic);
        }
    }
    if (failure.empty()) return false;
    ULVO_LOG(LOG_LEVEL_ERROR)
        .tag("errorCode:VEKERR_ERR_ULVO_HOSTCFG_PNICS_VALIDATE")
        .put("%s", failure.c_str());
    RecordError(hostcfg::kGeneralFailure, failure);
    return true;
}

std::string BuildMigrateToLsCommand(const std::string& dvsId, const std::string& opId,
                                    const std::string& pnicUplinkPairList, int32_t brakPingTryTimes,
                                    const MigrationRecord& record, std::string& vtepsMigrated) {
    std::string cmd = "migrateToLS(dvsUuid=" + dvsId + "|opId=" + opId +
                      "|pnicUplinkPairList=" + pnicUplinkPairList +
                      "|brakPingTryTimes=" + std::to_string(brakPingTryTimes);
    if (!record.mgmtPingIp.empty()) cmd += "|mgmtBrakPingIp=" + record.mgmtPingIp;
    for (const sw::UlvoMgmtIfToLogicSwitchMsg* e : record.brakEntries) {
        if (e->vnic_id().find(':') == std::string::npos) {
            const bool vtep = IsVtepEntry(*e);
            if (vtep) vtepsMigrated += (vtepsMigrated.empty() ? "" : ",") + e->vnic_id();
            const std::string a = vtep ? e->logical_switch_id() : e->vif_id();
            const std::string b = vtep ? std::to_string(e->logical_switch_vlan_id()) : e->logical_switch_id();
            cmd += "|brakToLs=" + e->vnic_id() + "," + a + "," + b + "," + e->ping_ip() + "," +
                   (vtep ? "is_vtep" : "not_vtep") + "," + e->group_id();
        } else {
            cmd += "|vmuuiddevicepair=" + e->vnic_id() + "," + e->vif_id() + "," + e->logical_switch_id() +
                   "," + e->logical_port_id() + "," + e->group_id();
        }
    }
    return cmd + ")";
}

bool ParseFailedMoveReply(const std::string& reply, std::string& listText,
                          std::vector<std::string>& failedVteps, std::string& message) {
    listText.clear();
    failedVteps.clear();
    const size_t p = reply.find('|');
    message = p == std::string::npos ? reply : reply.substr(p + 1);
    // The names sit between position 13 and the first "|"; a shorter reply holds none.
    const size_t end = p == std::string::npos ? reply.size() : p;
    if (end <= 13) return false;
    listText = reply.substr(13, end - 13);
    SplitString(listText, ',', failedVteps);
    failedVteps.erase(std::remove(failedVteps.begin(), failedVteps.end(), std::string()), failedVteps.end());
    return !failedVteps.empty();
}

bool HostConfigTaskUlvo::MigrateToLogicalSwitch(const std::string& dvsId, MigrationRecord& record,
                                                const std::string& pnicUplinkPairList,
                                                std::string& vtepsMigrated, const std::string& switchKind) {
    static const char* self = "MigrateToLogicalSwitch";
    int created = 0;
    PortOpsManager* ports = PortOpsManager::Instance();
    for (sw::UlvoMgmtIfToLogicSwitchMsg* e : record.brakEntries) {
        if (IsVtepEntry(*e)) continue;
        std::vector<std::pair<int32_t, int32_t>> ranges;
        for (const auto& r : e->vlan_trunk_ranges()) ranges.emplace_back(r.first(), r.last());
        std::map<std::string, std::string> extra;
        for (const auto& kv : e->extra_configs()) extra[kv.key()] = kv.value();
        std::string kind = switchKind;
        std::string error;
        const int32_t rc =
            ports == nullptr
                ? -1
                : ports->CreatePort(
                      e->logical_port_id(), e->logical_switch_id(), "", dvsId, kind, e->vif_id(),
                      kKernelNicPendo, e->has_init_state() ? 1 : 0, e->init_state(),
                      e->has_logical_switch_vlan_id() ? static_cast<int32_t>(e->logical_switch_vlan_id())
                                                      : -1,
                      e->uplink_teaming_name(), ranges, extra, "", "", "", error);
        if (rc < 0) {
            const std::string text = "MigrateToLS(" + dvsId + ") failed to create port: [" + error + "]";
            ULVO_ERROR("42010").put("[%s] %s, cmd=[%s]\n", self, text.c_str(), error.c_str());
            RecordError(hostcfg::kGeneralFailure, text);
            return false;
        }
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] created dvport [%s] on DVS [%s] attached to vif [%s]", self,
                 e->logical_port_id().c_str(), dvsId.c_str(), e->vif_id().c_str());
        ++created;
    }
    if (created > 0) {
        ULVO_LOG(LOG_LEVEL_INFO).put("%s %d ports created in dvs [%s]\n", self, created, dvsId.c_str());
    } else {
        ULVO_LOG(LOG_LEVEL_INFO).put("%s No port to create in dvs [%s]\n", self, dvsId.c_str());
    }
    std::string opId;
    {
        MigrationLock lock;
        BrakMigrationStatus& status = Migration().status;
        status.state = kMigrationRunning;
        opId = kMigrateOpIdPrefix + std::to_string(status.opCounter++);
        status.opId = opId;
    }
    const std::string cmd = BuildMigrateToLsCommand(dvsId, opId, pnicUplinkPairList,
                                                    GetLumoOptions().brakPingTryTimes, record, vtepsMigrated);
    std::string reply;
    const int rc = InvokeLumoCommand(cmd, "", reply);
    {
        MigrationLock lock;
        Migration().status.state = 0;
    }
    if (rc != -1 && reply.rfind("ok", 0) == 0) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("%s braks/vm into dvs [%s] completed. Reply:%s\n", self, dvsId.c_str(), reply.c_str());
        sw::UlvoMgmtIfToLogicSwitchMsg* lastVm = nullptr;
        for (sw::UlvoMgmtIfToLogicSwitchMsg* e : record.brakEntries) {
            if (IsVtepEntry(*e)) continue;
            if (e->vnic_id().find(':') != std::string::npos) lastVm = e;
            if (e->has_prev_logical_port_id()) {
                if (e->logical_port_id() != e->prev_logical_port_id()) {
                    std::string lp = e->logical_port_id();
                    e->set_logical_port_id(e->prev_logical_port_id());
                    e->set_prev_logical_port_id(lp);
                }
                if (e->vif_id() != e->prev_vif_id()) {
                    std::string vif = e->vif_id();
                    e->set_vif_id(e->prev_vif_id());
                    e->set_prev_vif_id(vif);
                }
            } else {
                e->set_prev_logical_port_id(e->logical_port_id());
                e->set_prev_vif_id(e->vif_id());
            }
        }
        const size_t colon = reply.find(':');
        if (lastVm != nullptr && colon != std::string::npos) {
            const std::string path = reply.substr(colon + 1);
            ULVO_LOG(LOG_LEVEL_INFO).put("%s PENDO Path is:%s\n", self, path.c_str());
            lastVm->set_pendo_path(path);
        }
        return false;
    }
    std::vector<std::string> failedVteps;
    std::string listText;
    std::string message = reply;
    // -1 is the link's own failure: its text ("socket read failed") is no list of VTEPs.
    if (rc != -1 && ParseFailedMoveReply(reply, listText, failedVteps, message)) {
        ULVO_ERROR("42017").put("[%s] failed to migrate VTEPs %s", self, listText.c_str());
        RemoveVtepsFailedToMigrate(dvsId, failedVteps);
    }
    const std::string text = "MigrateToLS(" + dvsId + ") failed: [" + message + "]";
    ULVO_ERROR("42017").put("[%s] %s", self, text.c_str());
    RecordError(hostcfg::kGeneralFailure, text);
    return true;
}

void HostConfigTaskUlvo::RemoveVtepsFailedToMigrate(const std::string& dvsId,
                                                    const std::vector<std::string>& failedVteps) {
    for (auto& hs : *request_.mutable_host_switches()) {
        if (hs.uuid() != dvsId) continue;
        google::protobuf::RepeatedPtrField<sw::VtepMsg> kept;
        for (const auto& v : hs.vteps()) {
            if (!v.device_name().empty() &&
                std::find(failedVteps.begin(), failedVteps.end(), v.device_name()) != failedVteps.end()) {
                continue;
            }
            sw::VtepMsg* k = kept.Add();
            if (v.has_device_name()) k->set_device_name(v.device_name());
            if (v.has_ip_address()) k->set_ip_address(v.ip_address());
            if (v.has_ipv6_address()) k->set_ipv6_address(v.ipv6_address());
            if (v.has_mac()) k->set_mac(v.mac());
            if (v.has_state()) k->set_state(v.state());
        }
        if (kept.size() < hs.vteps_size()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] removed [%d] VTEPs that were not migrated\n", "RemoveVtepsFailedToMigrate",
                     hs.vteps_size() - kept.size());
            hs.mutable_vteps()->Swap(&kept);
        }
        return;
    }
}

bool ConvertDvsUuidToUlvoFormat(std::string& id) {
    const bool wellFormed = id.find(' ') == std::string::npos && id.size() == 36 && id[8] == '-' &&
                            id[13] == '-' && id[18] == '-' && id[23] == '-';
    if (!wellFormed) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("[%s] Malformed host_switch ID: [%s]", "ConvertDvsUuidToUlvoFormat", id.c_str());
        return false;
    }
    std::string digits;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i != 8 && i != 13 && i != 18 && i != 23) digits.push_back(id[i]);
    }
    std::string out;
    for (size_t pair = 0; pair < 16; ++pair) {
        if (pair > 0) out.push_back(pair == 8 ? '-' : ' ');
        out.append(digits, pair * 2, 2);
    }
    ULVO_LOG(LOG_LEVEL_DEBUG)
        .put("[%s] Dvs ID [%s] converted to [%s]", "ConvertDvsUuidToUlvoFormat", id.c_str(), out.c_str());
    id = out;
    return true;
}

}  // namespace zem::zema
