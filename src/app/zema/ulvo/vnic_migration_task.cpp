#include "app/zema/ulvo/vnic_migration_task.h"

#include <pthread.h>

#include <boost/property_tree/json_parser.hpp>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "app/zema/common/options.h"
#include "app/zema/common/util.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/ulvo/owned_file.h"
#include "app/zema/ulvo/port_attached.h"
#include "app/zema/ulvo/trevd_handler.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "app/zema/ulvo/vif_request.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;
namespace pt = boost::property_tree;

namespace {

constexpr const char* kUnblockedVlan = "UNBLOCKED_VLAN";

std::string NowSecondsText() {
    return std::to_string(static_cast<long long>(std::time(nullptr)));
}

// The optional member `key` as text ("" when absent).
std::string OptionalText(const pt::ptree& node, const std::string& key) {
    return node.get<std::string>(key, "");
}

// The optional integer member `key`; false when absent. A present value that does not convert
// throws (the caller's part ends).
bool OptionalInt(const pt::ptree& node, const std::string& key, int& value) {
    const auto child = node.get_child_optional(key);
    if (!child) return false;
    value = child->get_value<int>();
    return true;
}

bool OptionalBool(const pt::ptree& node, const std::string& key, bool fallback) {
    return node.get<bool>(key, fallback);
}

}  // namespace

VnicMigrationTask* VnicMigrationTask::Create(bool vmPorts, bool brakPnic) {
    return new VnicMigrationTask(vmPorts, brakPnic, VnicMigrationPaths());
}

VnicMigrationTask::VnicMigrationTask(bool vmPorts, bool brakPnic, VnicMigrationPaths paths,
                                     TrevdHandler* link)
    : vmPorts_(vmPorts), brakPnic_(brakPnic), paths_(std::move(paths)), link_(link) {}

void VnicMigrationTask::RecordFailure(const char* function, const std::string& text) {
    errorTexts_.push_back(text);
    ULVO_ERROR("41020").put("[%s] %s", function, text.c_str());
}

bool VnicMigrationTask::GetStringValue(const pt::ptree& node, const std::string& key, std::string& value) {
    try {
        value = node.get_child(key).get_value<std::string>();
        return false;
    } catch (const pt::ptree_error& e) {
        RecordFailure("GetStringValue", "Failed to get [" + key + "], ptree_error: " + e.what());
        return true;
    }
}

bool VnicMigrationTask::GetIntValue(const pt::ptree& node, const std::string& key, int& value) {
    try {
        value = node.get_child(key).get_value<int>();
        return false;
    } catch (const pt::ptree_error& e) {
        RecordFailure("GetIntValue", "Failed to get [" + key + "], ptree_error: " + e.what());
        return true;
    }
}

VnicMigrationTask::Load VnicMigrationTask::LoadJson(const std::string& path, const char* function,
                                                    pt::ptree& tree) {
    std::string text;
    std::string error;
    const OwnedFileRead read = ReadOwnedFile(path, text, error);
    if (read == OwnedFileRead::kMissing) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] File %s is empty or does not exist", function, path.c_str());
        return Load::kMissing;
    }
    if (read == OwnedFileRead::kRefused) {
        RecordFailure(function, "Refused to read " + path + ": " + error);
        return Load::kFailed;
    }
    try {
        std::istringstream in(text);
        pt::read_json(in, tree);
    } catch (const pt::json_parser_error& e) {
        RecordFailure(function, path + " json_parser_error: " + e.message());
        return Load::kFailed;
    }
    return Load::kLoaded;
}

std::string VnicMigrationTask::WriteJson(const std::string& path, const pt::ptree& tree) {
    std::ostringstream out;
    pt::write_json(out, tree, true);
    std::string error;
    if (!ReplaceOwnedFile(path, out.str(), error)) return error;
    return std::string();
}

bool VnicMigrationTask::StampRequestId(const char* function, const std::string& path, pt::ptree& tree,
                                       const std::string& id) {
    tree.put("request_id", id);
    const std::string failed = WriteJson(path, tree);
    if (failed.empty()) return true;
    RecordFailure(function, "Failed to write to file " + path + ", error: " + failed);
    return false;
}

bool VnicMigrationTask::ReadMigrateToMirox(const char* function, const pt::ptree& tree, bool& toMirox) {
    try {
        toMirox = tree.get_child("migrate_to_mirox").get_value<bool>();
    } catch (const pt::ptree_error& e) {
        RecordFailure(function, std::string("Failed to get [migrate_to_mirox], ptree_error: ") + e.what());
        return false;
    }
    return true;
}

void VnicMigrationTask::Run() {
    pthread_setname_np(pthread_self(), "zema:vNicMigr");
    ULVO_LOG(LOG_LEVEL_INFO).put("VnicMigrationTask started");
    bool writeResult = false;
    std::string requestId;
    std::string vmsRequestId;
    try {
        ReloadOptions(paths_.optionsFile);
        std::string lastRequestId;
        std::string lastVmsRequestId;
        const bool lastSucceeded = readBrakMigrationResultFile(lastRequestId, lastVmsRequestId);
        requestId = lastRequestId;
        vmsRequestId = lastVmsRequestId;
        if (vmPorts_) LoadPortDataFromVmsMigrationFile(lastVmsRequestId, writeResult, vmsRequestId);
        if (brakPnic_ && PopulateBrakMigrationMsgFromFile(lastSucceeded, lastRequestId, vmsRequestId,
                                                          writeResult, requestId)) {
            ApplyHostConfig(false, false);
        }
    } catch (const std::exception& e) {
        RecordFailure("Run", std::string("VnicMigrationTask failed, error: ") + e.what());
        writeResult = true;
    } catch (...) {
        RecordFailure("Run", "VnicMigrationTask failed with unknown error");
        writeResult = true;
    }
    if (writeResult) SaveBrakMigrationResultToFile(requestId, vmsRequestId);
    ULVO_LOG(LOG_LEVEL_INFO).put("VnicMigrationTask ended");
}

bool VnicMigrationTask::readBrakMigrationResultFile(std::string& requestId, std::string& vmsRequestId) {
    static const char* self = "readBrakMigrationResultFile";
    const std::string& path = paths_.resultFile;
    std::string text;
    std::string error;
    const OwnedFileRead read = ReadOwnedFile(path, text, error);
    if (read == OwnedFileRead::kMissing) {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] File %s is empty or does not exist", self, path.c_str());
        return true;
    }
    if (read == OwnedFileRead::kRefused) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Failed to read file [%s]: error [%s].\n", self, path.c_str(), error.c_str());
        return false;
    }
    pt::ptree tree;
    try {
        std::istringstream in(text);
        pt::read_json(in, tree);
    } catch (const pt::json_parser_error& e) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] Failed to parse file [%s]: error [%s].\n", self, path.c_str(), e.message().c_str());
        return false;
    }
    if (GetStringValue(tree, "request_id", requestId)) return false;
    const std::string vms = OptionalText(tree, "vms_request_id");
    if (!vms.empty()) vmsRequestId = vms;
    std::string result;
    return !GetStringValue(tree, "result", result) && result == "Success";
}

bool VnicMigrationTask::LoadPortDataFromVmsMigrationFile(const std::string& lastVmsRequestId,
                                                         bool& writeResult, std::string& vmsRequestId) {
    static const char* self = "LoadPortDataFromVmsMigrationFile";
    const std::string& path = paths_.vmMapFile;
    pt::ptree tree;
    std::string text;
    std::string error;
    {
        // Missing or empty: nothing to do, and nothing to record.
        const OwnedFileRead read = ReadOwnedFile(path, text, error);
        if (read == OwnedFileRead::kMissing) {
            ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] File %s is empty or does not exist", self, path.c_str());
            return true;
        }
    }
    writeResult = true;
    if (LoadJson(path, self, tree) != Load::kLoaded) return false;

    std::string id = OptionalText(tree, "request_id");
    if (id.empty()) {
        id = NowSecondsText();
        if (!StampRequestId(self, path, tree, id)) return false;
    } else {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] %s=%s", self, "request_id", id.c_str());
        if (id == lastVmsRequestId) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] migration of VMs request-id %s has already finished successfully.", self,
                     id.c_str());
            writeResult = false;
            vmsRequestId = id;
            return true;
        }
    }

    bool toMirox = false;
    if (!ReadMigrateToMirox(self, tree, toMirox)) return false;
    const bool preCreate = toMirox ? OptionalBool(tree, "pre_create_dvports", true) : false;

    auto ports = std::make_shared<PreCreatedPortMap>();
    int vmNics = 0;
    for (const auto& [unusedKey, hostSwitch] : tree.get_child("host_switches")) {
        for (const auto& [unusedVnicKey, vnic] : hostSwitch.get_child("vnics")) {
            std::string vnicId;
            if (GetStringValue(vnic, "vnic_id", vnicId)) return false;
            ++vmNics;
            if (vnicId.find(':') == std::string::npos) {
                ULVO_LOG(LOG_LEVEL_WARNING)
                    .put("[%s] vnic [%s] is ignored because it is not a VM nic", self, vnicId.c_str());
                continue;
            }
            if (OptionalBool(vnic, "is_vtep", false)) {
                ULVO_LOG(LOG_LEVEL_WARNING)
                    .put("[%s] vnic [%s] is ignored because it is marked as a VTEP", self, vnicId.c_str());
                continue;
            }
            const std::string vif = OptionalText(vnic, "vif_id");
            if (vif.empty()) {
                ULVO_LOG(LOG_LEVEL_WARNING)
                    .put("[%s] vnic [%s] is ignored because its vif_id is unset/empty", self, vnicId.c_str());
                continue;
            }
            ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] vnic [%s]", self, vnicId.c_str());
            auto request = std::make_shared<VifRequest>();
            request->vif = vif;
            request->portConfig = std::make_shared<PortConfigSpec>();
            if (!toMirox) {
                std::string portGroup;
                if (GetStringValue(vnic, "port_group_name", portGroup)) return false;
                ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] port_group_name [%s]", self, portGroup.c_str());
                request->op = kVifTrevdDetachPort;
                request->ls = OptionalText(vnic, "logical_switch_id");
                request->lp = OptionalText(vnic, "logical_port_id");
                request->tz = OptionalText(vnic, "transport_zone_id");
            } else {
                const std::pair<const char*, std::string*> needed[] = {{"logical_switch_id", &request->ls},
                                                                       {"logical_port_id", &request->lp},
                                                                       {"transport_zone_id", &request->tz}};
                bool skip = false;
                for (const auto& [key, field] : needed) {
                    *field = OptionalText(vnic, key);
                    if (field->empty()) {
                        ULVO_LOG(LOG_LEVEL_WARNING)
                            .put("[%s] vnic [%s] is ignored because its %s is unset/empty", self,
                                 vnicId.c_str(), key);
                        skip = true;
                        break;
                    }
                }
                if (skip) continue;
                request->op = kVifTrevdAttachPortToVifUuid;
                PortConfigSpec& spec = *request->portConfig;
                spec.attachmentId = vnicId;
                int vlan = -1;
                if (vnic.get_child_optional("logical_switch_vlan_id")) {
                    if (GetIntValue(vnic, "logical_switch_vlan_id", vlan)) return false;
                }
                if (vlan >= 0) {
                    spec.vlanId = vlan;
                    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] vlan [%d]", self, vlan);
                }
                spec.teamingName = OptionalText(vnic, "uplink_teaming_name");
                if (!spec.teamingName.empty()) {
                    ULVO_LOG(LOG_LEVEL_DEBUG)
                        .put("[%s] uplink_teaming_name [%s]", self, spec.teamingName.c_str());
                }
                spec.initState = OptionalText(vnic, "init_state");
                if (!spec.initState.empty()) {
                    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] init_state [%s]", self, spec.initState.c_str());
                }
                if (spec.initState == kUnblockedVlan && spec.vlanId < 0) {
                    if (const auto ranges = vnic.get_child_optional("vlan_trunk_ranges")) {
                        for (const auto& [unusedRangeKey, range] : *ranges) {
                            int start = 0;
                            int end = 0;
                            if (GetIntValue(range, "start", start) || GetIntValue(range, "end", end))
                                return false;
                            ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] vlan_range [%d, %d]", self, start, end);
                            spec.vlanRanges.push_back(
                                {static_cast<uint32_t>(start), static_cast<uint32_t>(end)});
                        }
                    }
                }
                if (const auto configs = vnic.get_child_optional("extra_configs")) {
                    for (const auto& [unusedConfigKey, config] : *configs) {
                        const pt::ptree& pair = config.get_child("config_pair");
                        std::string key;
                        std::string value;
                        if (GetStringValue(pair, "key", key) || GetStringValue(pair, "value", value))
                            return false;
                        ULVO_LOG(LOG_LEVEL_DEBUG)
                            .put("[%s] extra_configs [%s : %s]", self, key.c_str(), value.c_str());
                        spec.extraConfig[key] = value;
                    }
                }
            }
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] Loaded VM VIF port data {%s}", self, request->ToString().c_str());
            (*ports)[vif] = request;
        }
    }
    if (ports->empty()) {
        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] No VM VIF port data is cached for %d VM NICs", self, vmNics);
        vmsRequestId = id;
        return true;
    }
    std::string errorText;
    TrevdHandler& link = link_ != nullptr ? *link_ : TrevdHandler::GetInstance();
    if (link.PreCreateDvPorts(ports, preCreate, errorText)) {
        errorTexts_.push_back(errorText);
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("[%s] Cached data of %lu VM VIF ports for %d VM NICs", self,
             static_cast<unsigned long>(ports->size()), vmNics);
    vmsRequestId = id;
    return true;
}

namespace {

// A VTEP the request moves onto a product switch, merged into the switch's list afterwards.
struct MovedVtep {
    std::string ip;
    std::string mac;
};

// Thrown inside PopulateBrakMigrationMsgFromFile for a failure of one host switch (its text is
// recorded and the function ends with false).
struct SwitchFailure {
    std::string text;
};
// Thrown when GetStringValue or GetIntValue already recorded the failure.
struct RecordedFailure {};

}  // namespace

bool VnicMigrationTask::PopulateBrakMigrationMsgFromFile(bool lastSucceeded, const std::string& lastRequestId,
                                                         const std::string& vmsRequestId, bool& writeResult,
                                                         std::string& requestId) {
    static const char* self = "PopulateBrakMigrationMsgFromFile";
    const std::string& path = paths_.requestFile;
    requestId.clear();
    if (!lastSucceeded) writeResult = true;
    pt::ptree tree;
    const Load load = LoadJson(path, self, tree);
    if (load == Load::kMissing) return false;
    if (load == Load::kFailed) {
        writeResult = true;
        return false;
    }

    std::string id = OptionalText(tree, "request_id");
    if (id.empty()) {
        writeResult = true;
        id = !vmsRequestId.empty() ? vmsRequestId : NowSecondsText();
        requestId = id;
        if (!StampRequestId(self, path, tree, id)) return false;
    } else {
        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] %s=%s", self, "request_id", id.c_str());
        requestId = id;
        if (lastSucceeded && id == lastRequestId) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("[%s] migration of request-id %s has already finished successfully.", self, id.c_str());
            return false;
        }
        writeResult = true;
    }

    sw::HostConfigMsg& msg = request_;
    std::string loadError;
    if (!Korvel::RetrieveHostConfigMsgFromFile(msg, &loadError, paths_.hostConfigFile)) {
        errorTexts_.push_back(loadError);
        return false;
    }

    bool toMirox = false;
    if (!ReadMigrateToMirox(self, tree, toMirox)) return false;
    sw::UlvoMgmtIfMigrationMsg& spec = *msg.mutable_ulvo_if_migration();
    spec.clear_to_logical_switch();
    spec.clear_to_mudo();
    spec.clear_mgmt_brak_ping_ips();

    auto text = [this](const pt::ptree& node, const char* key) {
        std::string value;
        if (GetStringValue(node, key, value)) throw RecordedFailure{};
        return value;
    };
    auto number = [this](const pt::ptree& node, const char* key) {
        int value = 0;
        if (GetIntValue(node, key, value)) throw RecordedFailure{};
        return value;
    };

    bool changed = false;
    try {
        for (const auto& [unusedKey, entry] : tree.get_child("host_switches")) {
            std::string dvsId = OptionalText(entry, "host_switch_id");
            if (!dvsId.empty()) ConvertDvsUuidToUlvoFormat(dvsId);
            const std::string dvsName = OptionalText(entry, "host_switch_name");
            if (dvsId.empty() && dvsName.empty()) {
                throw SwitchFailure{
                    "Neither host_switch_id nor host_switch_name is given; one must be given"};
            }
            sw::HostSwitchMsg* hostSwitch = nullptr;
            for (sw::HostSwitchMsg& hs : *msg.mutable_host_switches()) {
                if ((!dvsId.empty() && hs.uuid() == dvsId) || (!dvsName.empty() && hs.name() == dvsName)) {
                    hostSwitch = &hs;
                    break;
                }
            }
            if (hostSwitch != nullptr) {
                dvsId = hostSwitch->uuid();
            } else if (toMirox) {
                throw SwitchFailure{"DVS [" + (!dvsName.empty() ? dvsName : dvsId) +
                                    "] is not found in HostConfigMsg"};
            } else if (dvsId.empty()) {
                throw SwitchFailure{"host_switch_id must be given to migrate brak/pnic out of DVS " +
                                    dvsName};
            }

            const std::string pingIp = OptionalText(entry, "mgmt_brak_ping_ip");
            if (!pingIp.empty()) {
                sw::UlvoBrakPingIpMsg* ping = spec.add_mgmt_brak_ping_ips();
                ping->set_host_switch_id(dvsId);
                ping->set_ip(pingIp);
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[%s] MIROX [%s] management braks ping IP [%s]", self, dvsId.c_str(),
                         pingIp.c_str());
            }

            std::map<std::string, MovedVtep> movedVteps;
            int vnicCount = 0;
            for (const auto& [unusedVnicKey, vnic] : entry.get_child("vnics")) {
                const std::string vnicId = text(vnic, "vnic_id");
                const bool isVtep = OptionalBool(vnic, "is_vtep", false);
                const std::string vnicPing = OptionalText(vnic, "ping_ip");
                ++vnicCount;
                ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] vnic [%s]", self, vnicId.c_str());
                if (!toMirox) {
                    const std::string portGroup = text(vnic, "port_group_name");
                    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] port_group_name [%s]", self, portGroup.c_str());
                    sw::UlvoMgmtIfToMudoMsg* out = spec.add_to_mudo();
                    out->set_host_switch_id(dvsId);
                    out->set_vnic_id(vnicId);
                    out->set_port_group_name(portGroup);
                    if (isVtep) out->set_is_vtep(true);
                    if (!vnicPing.empty()) out->set_ping_ip(vnicPing);
                    continue;
                }
                sw::UlvoMgmtIfToLogicSwitchMsg* out = spec.add_to_logical_switch();
                out->set_host_switch_id(dvsId);
                out->set_vnic_id(vnicId);
                int value = 0;
                if (isVtep) {
                    if (!vnicPing.empty()) out->set_ping_ip(vnicPing);
                    out->set_is_vtep(true);
                    if (OptionalInt(vnic, "vtep_label", value)) {
                        out->set_logical_switch_id(std::to_string(value));
                        ULVO_LOG(LOG_LEVEL_INFO).put("[%s] VTEP %s label %d", self, vnicId.c_str(), value);
                    }
                    if (OptionalInt(vnic, "group_id", value)) out->set_group_id(std::to_string(value));
                    movedVteps[vnicId] = MovedVtep{OptionalText(vnic, "ip"), OptionalText(vnic, "mac")};
                    continue;
                }
                out->set_logical_switch_id(text(vnic, "logical_switch_id"));
                int vlan = -1;
                const bool hasVlan = OptionalInt(vnic, "logical_switch_vlan_id", vlan);
                const std::string lp = text(vnic, "logical_port_id");
                const std::string vif = text(vnic, "vif_id");
                ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] vif [%s]", self, vif.c_str());
                if (hasVlan && vlan >= 0) {
                    out->set_logical_switch_vlan_id(static_cast<uint32_t>(vlan));
                } else if (const auto ranges = vnic.get_child_optional("vlan_trunk_ranges")) {
                    for (const auto& [unusedRangeKey, range] : *ranges) {
                        const int start = number(range, "start");
                        const int end = number(range, "end");
                        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] vlan_range [%d, %d]", self, start, end);
                        auto* r = out->add_vlan_trunk_ranges();
                        r->set_first(start);
                        r->set_last(end);
                    }
                }
                const std::string teaming = OptionalText(vnic, "uplink_teaming_name");
                if (!teaming.empty()) {
                    out->set_uplink_teaming_name(teaming);
                    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] uplink_teaming_name [%s]", self, teaming.c_str());
                }
                out->set_logical_port_id(lp);
                out->set_vif_id(vif);
                if (!vnicPing.empty()) out->set_ping_ip(vnicPing);
                const std::string initState = OptionalText(vnic, "init_state");
                if (!initState.empty()) {
                    out->set_init_state(initState);
                    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] init_state [%s]", self, initState.c_str());
                }
                if (const auto configs = vnic.get_child_optional("extra_configs")) {
                    for (const auto& [unusedConfigKey, config] : *configs) {
                        const auto pair = config.get_child_optional("config_pair");
                        if (!pair) continue;
                        const std::string key = text(*pair, "key");
                        const std::string val = text(*pair, "value");
                        ULVO_LOG(LOG_LEVEL_DEBUG)
                            .put("[%s] extra_configs [%s : %s]", self, key.c_str(), val.c_str());
                        auto* kv = out->add_extra_configs();
                        kv->set_key(key);
                        kv->set_value(val);
                    }
                }
                if (OptionalInt(vnic, "group_id", value)) out->set_group_id(std::to_string(value));
            }

            if (toMirox && hostSwitch != nullptr) {
                auto& vteps = *hostSwitch->mutable_vteps();
                for (const auto& [name, moved] : movedVteps) {
                    sw::VtepMsg* target = nullptr;
                    bool present = false;
                    for (sw::VtepMsg& v : vteps) {
                        if (v.device_name() == name) {
                            present = true;
                            break;
                        }
                    }
                    if (present) {
                        ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] found VTEP [%s]", self, name.c_str());
                        continue;
                    }
                    for (sw::VtepMsg& v : vteps) {
                        if (v.device_name().empty()) {
                            target = &v;
                            break;
                        }
                    }
                    if (target == nullptr) {
                        for (sw::VtepMsg& v : vteps) {
                            if (movedVteps.count(v.device_name()) == 0) {
                                target = &v;
                                break;
                            }
                        }
                    }
                    if (target != nullptr) {
                        ULVO_LOG(LOG_LEVEL_INFO)
                            .put("[%s] replace VTEP [%s] with {%s, ip=[%s], mac=[%s]}", self,
                                 target->device_name().c_str(), name.c_str(), moved.ip.c_str(),
                                 moved.mac.c_str());
                    } else {
                        ULVO_LOG(LOG_LEVEL_WARNING)
                            .put(
                                "[%s] VTEP {%s, ip=[%s], mac=[%s]} will be migrated but next host-config "
                                "from MP may "
                                "delete it",
                                self, name.c_str(), moved.ip.c_str(), moved.mac.c_str());
                        target = hostSwitch->add_vteps();
                    }
                    target->set_device_name(name);
                    target->set_ip_address(moved.ip);
                    if (!moved.mac.empty()) {
                        std::string mac = moved.mac;
                        target->set_mac(HexStringToInt(mac));
                    }
                    target->set_state(3);
                }
            }

            int pnicsBefore = 0;
            if (hostSwitch != nullptr) {
                pnicsBefore = hostSwitch->pnics_size();
                hostSwitch->clear_pnics();
            }
            int pnicCount = 0;
            for (const auto& [unusedPnicKey, pnic] : entry.get_child("pnics")) {
                const std::string device = text(pnic, "device_name");
                const std::string uplink = text(pnic, "uplink_name");
                ULVO_LOG(LOG_LEVEL_DEBUG)
                    .put("[%s] pnic [%s] uplink [%s]", self, device.c_str(), uplink.c_str());
                if (hostSwitch == nullptr)
                    throw SwitchFailure{"DVS id [" + dvsId + "] is not found in HostConfigMsg"};
                sw::PhysicalNicMsg* out = hostSwitch->add_pnics();
                out->set_device_name(device);
                out->set_uplink_name(uplink);
                int group = 0;
                if (OptionalInt(pnic, "group_id", group)) out->set_group_id(group);
                ++pnicCount;
            }

            if (toMirox && pnicCount == 0) {
                if (vnicCount > 0) {
                    throw SwitchFailure{"Migrating vnic into a MIROX without PNICs is not allowed; MIROX " +
                                        dvsId};
                }
                if (pnicsBefore == 0) {
                    ULVO_LOG(LOG_LEVEL_INFO)
                        .put("[%s] Skip MIROX %s because of no vnic to migrate and no PNIC change", self,
                             dvsId.c_str());
                    continue;
                }
            }
            changed = true;
            if (vnicCount == 0) {
                ULVO_LOG(LOG_LEVEL_INFO)
                    .put("[%s] No vnic to migrate; only %d PNICs to keep in MIROX %s", self, pnicCount,
                         dvsId.c_str());
                if (!toMirox) {
                    const std::string target = OptionalText(entry, "dvs_or_mudo_name");
                    if (target.empty()) {
                        throw SwitchFailure{
                            "DVS or MUDO name is not given by dvs_or_mudo_name to migrate only PNICs out of "
                            "MIROX " +
                            dvsId};
                    }
                    sw::UlvoMgmtIfToMudoMsg* out = spec.add_to_mudo();
                    out->set_host_switch_id(dvsId);
                    out->set_port_group_name(target);
                } else {
                    spec.add_to_logical_switch()->set_host_switch_id(dvsId);
                }
            }
        }
    } catch (const SwitchFailure& failure) {
        RecordFailure(self, failure.text);
        return false;
    } catch (const RecordedFailure&) {
        return false;
    } catch (const pt::ptree_bad_data& e) {
        // An optional member that is present but does not convert.
        RecordFailure(self, std::string("Failed to convert a member, ptree_error: ") + e.what());
        return false;
    }
    ULVO_LOG(LOG_LEVEL_DEBUG).put("[%s] [%s]", self, spec.ShortDebugString().c_str());
    return changed;
}

void VnicMigrationTask::SaveBrakMigrationResultToFile(const std::string& requestId,
                                                      const std::string& vmsRequestId) {
    pt::ptree tree;
    tree.put("request_id", requestId);
    tree.put("vms_request_id", vmsRequestId);
    std::string result = "Success";
    if (!errorTexts_.empty()) {
        result = "Failed; error messages:\n";
        for (const std::string& e : errorTexts_) result += e + "\n";
    }
    tree.put("result", result);
    const std::string failed = WriteJson(paths_.resultFile, tree);
    if (!failed.empty()) {
        ULVO_ERROR("44061").put("[%s] Failed to write to file [%s]: error [%s].\n",
                                "SaveBrakMigrationResultToFile", paths_.resultFile.c_str(), failed.c_str());
    }
}

}  // namespace zem::zema
