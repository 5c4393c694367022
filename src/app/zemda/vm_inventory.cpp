#include <arpa/inet.h>

#include <cstring>

#include <optional>
#include "app/zemda/sync_data_parser.h"
#include "app/zemda/zemda_log.h"

namespace ZemUlvoDa {

using tarvex::zem::oxa::DcMsg;
using tarvex::zem::oxa::VirtualNetworkInterfaceMsg;
using tarvex::zem::oxa::VmIdentifierMsg;
using tarvex::zem::tarndb::DaVifMsg;

namespace {
constexpr int kKeyMacAddress = 0;
constexpr int kKeyMacKey = 2;
constexpr int kKeyAttachment = 4;
constexpr int kKeyHostLocalId = 5;

std::string Text(const google::protobuf::Message& m) {
    return m.ShortDebugString();
}

std::string Mac(uint64_t mac) {
    return std::to_string(mac);
}
}  // namespace

std::string GetCacheKey(const std::string& vmLocalId, const std::string& deviceKey) {
    std::string key = std::to_string(vmLocalId.size()) + ":" + vmLocalId + deviceKey;
    ZEMDA_LOG(LOG_LEVEL_DEBUG)
        .put("Returning cache-key %s+%s : %s", vmLocalId.c_str(), deviceKey.c_str(), key.c_str());
    return key;
}

uint64_t MacToNumber(const std::string& mac) {
    std::string hex;
    for (char c : mac) {
        if (c != ':') hex.push_back(c);
    }
    if (hex.empty() || hex.size() > 16) return 0;
    uint64_t value = 0;
    for (char c : hex) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return 0;
        }
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    return value;
}

std::string GetVniProperty(const VirtualNetworkInterfaceMsg& nic, int key) {
    const char* name =
        tarvex::zem::oxa::VniPropertyKey_IsValid(key)
            ? tarvex::zem::oxa::VniPropertyKey_Name(static_cast<tarvex::zem::oxa::VniPropertyKey>(key))
                  .c_str()
            : "?";
    for (const auto& e : nic.entries()) {
        if (static_cast<int>(e.key()) != key) continue;
        if (!e.has_value()) {
            ZEMDA_LOG(LOG_LEVEL_ERROR)
                .tag(ZEMDA_ERR_TAG("ERR_ULVO_VNIPROP_NOT_FOUND"))
                .put("The VNI does not have value set for the specified property %s", name);
            return std::string();
        }
        return e.value();
    }
    ZEMDA_LOG(LOG_LEVEL_ERROR)
        .tag(ZEMDA_ERR_TAG("ERR_ULVO_VNIPROP_NOT_FOUND"))
        .put("The VNI does not have the specified property %s", name);
    return std::string();
}

std::string GetOwnerVmProperty(const VmIdentifierMsg& ids, int key) {
    const char* name =
        tarvex::zem::oxa::UlvoIdentifierKey_IsValid(key)
            ? tarvex::zem::oxa::UlvoIdentifierKey_Name(static_cast<tarvex::zem::oxa::UlvoIdentifierKey>(key))
                  .c_str()
            : "?";
    for (const auto& e : ids.ulvo_entries()) {
        if (static_cast<int>(e.key()) != key) continue;
        if (!e.has_value()) {
            ZEMDA_LOG(LOG_LEVEL_ERROR)
                .tag(ZEMDA_ERR_TAG("ERR_ULVO_VMPROP_NOT_FOUND"))
                .put("The owner VM does not have value set for the specified property %s", name);
            return std::string();
        }
        return e.value();
    }
    ZEMDA_LOG(LOG_LEVEL_ERROR)
        .tag(ZEMDA_ERR_TAG("ERR_ULVO_VMPROP_NOT_FOUND"))
        .put("The owner VM does not have the specified property %s", name);
    return std::string();
}

void AddOwnerVmLocalId(DaVifMsg& record, const std::string& vmLocalId) {
    for (const auto& owner : record.owner_vm_local_ids()) {
        if (owner == vmLocalId) {
            ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Owner vm local id already exists");
            return;
        }
    }
    ZEMDA_LOG(LOG_LEVEL_INFO)
        .put("Adding owner vm local id %s with same lport attachment id", vmLocalId.c_str());
    record.add_owner_vm_local_ids(vmLocalId);
}

void SetMacAddress(DaVifMsg& record, uint64_t mac) {
    for (auto& binding : *record.mutable_address_bindings()) {
        binding.clear_mac_address();
        binding.mutable_mac_address()->set_value(mac);
    }
}

void FillDaVifMsg(VifMsgHandler& reader, DaVifMsg& record, const VirtualNetworkInterfaceMsg& nic,
                  const VifCacheEntry& entry) {
    const std::string owner = GetOwnerVmProperty(nic.vm_identifier(), kKeyHostLocalId);
    record.set_vif_id(entry.vifId);
    record.clear_owner_vm_local_ids();
    DaVifMsg stored;
    stored.set_vif_id(entry.vifId);
    bool found = false;
    if (reader.GetVif(&stored)) {
        for (const auto& id : stored.owner_vm_local_ids()) {
            ZEMDA_LOG(LOG_LEVEL_DEBUG)
                .put("Adding vm local id %s for vif %s", id.c_str(), entry.vifId.c_str());
            record.add_owner_vm_local_ids(id);
            if (id == owner) {
                ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Owner vm local id already exists");
                found = true;
            }
        }
    }
    if (!found) {
        ZEMDA_LOG(LOG_LEVEL_INFO)
            .put("Adding owner vm local id %s with same lport attachment id %s", owner.c_str(),
                 entry.vifId.c_str());
        record.add_owner_vm_local_ids(owner);
    }
    for (const auto& info : nic.ip_address_infos()) {
        if (info.kind() != 0) continue;
        for (const auto& address : info.ip_addresses()) {
            in_addr v4{};
            in6_addr v6{};
            const bool isV4 = ::inet_pton(AF_INET, address.c_str(), &v4) == 1;
            if (!isV4 && ::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
                // Neither form: no binding with undefined bytes.
                ZEMDA_LOG(LOG_LEVEL_WARNING)
                    .put("Skipping IP address [%s]: not IPv4 nor IPv6", address.c_str());
                continue;
            }
            auto* binding = record.add_address_bindings();
            binding->mutable_mac_address()->set_value(entry.mac);
            if (isV4) {
                binding->mutable_ip_address()->set_ipv4(ntohl(v4.s_addr));
                binding->set_binding_kind(4);
            } else {
                binding->mutable_ip_address()->set_ipv6(
                    std::string(reinterpret_cast<const char*>(v6.s6_addr), 16));
                binding->set_binding_kind(7);
            }
        }
    }
}

void SyncDataParser::ConvertVm(const ParsedInventoryObject& object, bool fullSync, std::list<DcMsg>& out) {
    const UlvoVM& vm = *object.vm;
    const auto& p = vm.properties;
    const int messageType = fullSync ? 2 : 4;
    auto operation = [&object](bool removed) -> std::optional<tarvex::zem::oxa::Operation> {
        if (object.updateType == "enter") return tarvex::zem::oxa::ENTER;
        if (object.updateType == "leave") return tarvex::zem::oxa::LEAVE;
        if (object.updateType == "modify")
            return removed ? tarvex::zem::oxa::LEAVE : tarvex::zem::oxa::MODIFY;
        return std::nullopt;
    };

    DcMsg dc;
    dc.set_message_type(messageType);
    auto* inventory = dc.mutable_inventory_object();
    inventory->set_kind(tarvex::zem::oxa::OBJECT_KIND_VM);
    if (auto op = operation(false)) inventory->set_operation(*op);
    auto* vmMsg = inventory->mutable_vm();
    auto* ids = vmMsg->mutable_identifier();
    for (const auto& [name, key] : UlvoIdentifierKeys()) {
        auto* e = ids->add_ulvo_entries();
        e->set_key(static_cast<tarvex::zem::oxa::UlvoIdentifierKey>(key));
        e->set_value(GetProperty(p, name));
    }
    for (const auto& [name, key] : VmIdentifierKeys()) {
        auto* e = ids->add_vm_entries();
        e->set_key(static_cast<tarvex::zem::oxa::VmIdentifierKey>(key));
        e->set_value(GetProperty(p, name));
    }
    auto entry = [vmMsg](int key, const std::string& value) {
        auto* e = vmMsg->add_entries();
        e->set_key(key);
        e->set_value(value);
    };
    if (!GetProperty(p, "name").empty()) entry(0, GetProperty(p, "name"));
    const std::string& power = GetProperty(p, "runtime.powerState");
    if (!power.empty()) {
        int state = power == "poweredOff" ? 1 : power == "poweredOn" ? 4 : power == "suspended" ? 2 : -1;
        auto* e = vmMsg->add_entries();
        e->set_key(1);
        if (state >= 0)
            e->set_value(
                tarvex::zem::oxa::VmPowerState_Name(static_cast<tarvex::zem::oxa::VmPowerState>(state)));
    }
    if (GetProperty(p, "ipAddresses") == kEmpty) entry(3, "");
    std::string cluster = "false";
    if (!GetProperty(p, "WUPO.agent").empty()) {
        cluster = GetProperty(p, "WUPO.agent");
        ZEMDA_LOG(LOG_LEVEL_INFO).put("Cluster vm prop is inside sendro10.");
    } else if (!GetProperty(p, "SendroYALT.agent").empty()) {
        cluster = GetProperty(p, "SendroYALT.agent");
        ZEMDA_LOG(LOG_LEVEL_INFO)
            .put("Cluster vm prop is inside sendro20, cluster vm is %s ", cluster.c_str());
    }
    if (cluster == "true") {
        entry(5, "true");
        ZEMDA_LOG(LOG_LEVEL_INFO).put("Cluster vm prop is set to true.");
    }
    if (!GetProperty(p, "SystemVM").empty()) {
        entry(6, GetProperty(p, "SystemVM"));
        ZEMDA_LOG(LOG_LEVEL_INFO)
            .put("System VM property is present, value=%s", GetProperty(p, "SystemVM").c_str());
    }
    const std::string& hostName = GetProperty(p, "guest.hostName");
    const std::string& fullName = GetProperty(p, "guest.guestFullName");
    if (!hostName.empty() || !fullName.empty()) {
        auto* guest = vmMsg->mutable_guest_info();
        if (!hostName.empty()) {
            auto* g = guest->add_entries();
            g->set_key(1);
            g->set_value(hostName);
        }
        if (!fullName.empty()) {
            auto* g = guest->add_entries();
            g->set_key(0);
            g->set_value(fullName);
        }
    }
    if (!vm.runtimeDevices.empty() || vm.noRuntimeDevices) {
        auto* runtime = vmMsg->mutable_runtime();
        for (const auto& device : vm.runtimeDevices) {
            auto* r = runtime->add_vnis();
            r->set_device_key(GetProperty(device.properties, "MacKey"));
            r->set_passthrough_active(GetProperty(device.properties, "runtime.device.yoxv2Active"));
        }
    }
    const VmIdentifierMsg identifier = *ids;
    out.push_back(dc);

    for (const auto& record : vm.nics) {
        DcMsg nicDc;
        nicDc.set_message_type(messageType);
        auto* nicInventory = nicDc.mutable_inventory_object();
        nicInventory->set_kind(tarvex::zem::oxa::OBJECT_KIND_VNI);
        if (auto op = operation(record.removed)) nicInventory->set_operation(*op);
        auto* nic = nicInventory->mutable_vni();
        nic->set_name(GetProperty(p, "vmExternalId") + "-" + GetProperty(record.properties, "MacKey"));
        *nic->mutable_vm_identifier() = identifier;
        if (!GetProperty(record.properties, "MacAddress").empty()) {
            for (const auto& [name, key] : VniPropertyKeys()) {
                const std::string& v = GetProperty(record.properties, name);
                auto* e = nic->add_entries();
                e->set_key(static_cast<tarvex::zem::oxa::VniPropertyKey>(key));
                e->set_value(v == kEmpty ? std::string() : v);
            }
        } else {
            auto* e = nic->add_entries();
            e->set_key(tarvex::zem::oxa::VNI_MAC_KEY);
            e->set_value(GetProperty(record.properties, "MacKey"));
            auto* info = nic->add_ip_address_infos();
            info->set_kind(0);
            for (const auto& address : record.ipAddresses) {
                ZEMDA_LOG(LOG_LEVEL_DEBUG)
                    .put("Setting multiple ip address [%s] for [%s]", address.c_str(), nic->name().c_str());
                info->add_ip_addresses(address);
            }
        }
        out.push_back(nicDc);
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Writing VIF to TARNDB");
        ProcessVifUpdate(nicDc);
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Done Writing VIF to TARNDB");
    }

    if (object.updateType == "leave") {
        const std::string vmLocalId = GetOwnerVmProperty(identifier, kKeyHostLocalId);
        ZEMDA_LOG(LOG_LEVEL_DEBUG)
            .put("VM with host_local_id %s is leaving, clear out IPDiscovery related state",
                 vmLocalId.c_str());
        HandleVmLeaving(vmLocalId);
    }
}

void SyncDataParser::ProcessVifUpdate(const DcMsg& dc) {
    const VirtualNetworkInterfaceMsg& nic = dc.inventory_object().vni();
    const std::string deviceKey = GetVniProperty(nic, kKeyMacKey);
    const std::string vmLocalId = GetOwnerVmProperty(nic.vm_identifier(), kKeyHostLocalId);
    const std::string cacheKey = GetCacheKey(vmLocalId, deviceKey);
    auto cached = vifCache_.find(cacheKey);
    if (cached == vifCache_.end()) {
        if (nic.ip_address_infos_size() > 0) {
            ZEMDA_LOG(LOG_LEVEL_DEBUG)
                .put("Storing IP address for device id %s and waiting for VIF properties update",
                     deviceKey.c_str());
            pendingIpUpdates_[cacheKey] = nic;
            vmDevices_[vmLocalId].insert(deviceKey);
            return;
        }
        const std::string attachment = GetVniProperty(nic, kKeyAttachment);
        const std::string macText = GetVniProperty(nic, kKeyMacAddress);
        if (attachment.empty() || macText.empty()) return;
        VifCacheEntry entry{attachment, MacToNumber(macText)};
        vifCache_[cacheKey] = entry;
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Cached MAC %s for VIF [%s]", macText.c_str(), attachment.c_str());
        DaVifMsg record;
        record.set_vif_id(attachment);
        if (!vifHandler_.GetVif(&record)) {
            record.Clear();
            auto pending = pendingIpUpdates_.find(cacheKey);
            if (pending != pendingIpUpdates_.end()) {
                ZEMDA_LOG(LOG_LEVEL_DEBUG)
                    .put("Got VIF properties of a previously seen VIF [%s]", attachment.c_str());
                FillDaVifMsg(fillHandler_, record, pending->second, entry);
                pendingIpUpdates_.erase(pending);
            } else {
                ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Creating new VIF [%s] entry in TarnDb", attachment.c_str());
                FillDaVifMsg(fillHandler_, record, nic, entry);
                vmDevices_[vmLocalId].insert(deviceKey);
            }
            ZEMDA_LOG(LOG_LEVEL_DEBUG).put("TarnDb Put msg %s", Text(record).c_str());
        } else {
            ZEMDA_LOG(LOG_LEVEL_INFO)
                .put(
                    "TarnDb has daVifMsg already , so updating existing record with vm local id %s and lport "
                    "attachment id %s",
                    vmLocalId.c_str(), attachment.c_str());
            ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Returned VIF Msg from TarnDb %s", Text(record).c_str());
            ZEMDA_LOG(LOG_LEVEL_DEBUG)
                .put("Updating MAC Address to %s for existing VIF [%s] in tarnDb", Mac(entry.mac).c_str(),
                     attachment.c_str());
            AddOwnerVmLocalId(record, vmLocalId);
            SetMacAddress(record, entry.mac);
            ZEMDA_LOG(LOG_LEVEL_DEBUG).put("TarnDb Put msg %s", Text(record).c_str());
        }
        vifHandler_.ModifyVif(record);
        return;
    }
    VifCacheEntry& entry = cached->second;
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Update on previously seen interface VIF [%s]", entry.vifId.c_str());
    if (dc.inventory_object().operation() == tarvex::zem::oxa::LEAVE) {
        DaVifMsg record;
        HandleVifLeave(entry, vmLocalId, record, nic);
        vifCache_.erase(cached);
        RemoveDeviceFromVm(vmLocalId, deviceKey);
        return;
    }
    if (nic.ip_address_infos_size() > 0) {
        DaVifMsg record;
        FillDaVifMsg(fillHandler_, record, nic, entry);
        ZEMDA_LOG(LOG_LEVEL_DEBUG)
            .put("Updating IP Address for existing VIF [%s] in tarnDb", entry.vifId.c_str());
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Tarndb Put msg %s", Text(record).c_str());
        vifHandler_.ModifyVif(record);
        return;
    }
    const std::string macText = GetVniProperty(nic, kKeyMacAddress);
    const std::string attachment = GetVniProperty(nic, kKeyAttachment);
    if (macText.empty()) return;
    const uint64_t previousMac = entry.mac;
    entry.mac = MacToNumber(macText);
    if (attachment.empty()) {
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Deleting VIF [%s] from tarnDb.", entry.vifId.c_str());
        DaVifMsg record;
        record.set_vif_id(entry.vifId);
        vifHandler_.DeleteVif(record);
        vifCache_.erase(cached);
        RemoveDeviceFromVm(vmLocalId, deviceKey);
        return;
    }
    if (attachment != entry.vifId) {
        const std::string old = entry.vifId;
        entry.vifId = attachment;
        ZEMDA_LOG(LOG_LEVEL_DEBUG)
            .put(
                "Deleting old VIF [%s] from tarnDb to create a new one with updated lport attachment id [%s]",
                old.c_str(), attachment.c_str());
        DaVifMsg oldRecord;
        oldRecord.set_vif_id(old);
        vifHandler_.DeleteVif(oldRecord);
        DaVifMsg fresh;
        FillDaVifMsg(fillHandler_, fresh, nic, VifCacheEntry{attachment, previousMac});
        vifHandler_.ModifyVif(fresh);
    }
    DaVifMsg record;
    record.set_vif_id(entry.vifId);
    if (!vifHandler_.GetVif(&record)) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("ERR_ULVO_TARNDB_VIF_NOT_FOUND"))
            .put("Failed to get VIF [%s] from tarnDb", entry.vifId.c_str());
        return;
    }
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Returned VIF Msg from TarnDb %s", Text(record).c_str());
    ZEMDA_LOG(LOG_LEVEL_DEBUG)
        .put("Updating MAC Address to %s for existing VIF [%s] in tarnDb", Mac(entry.mac).c_str(),
             entry.vifId.c_str());
    SetMacAddress(record, entry.mac);
    ZEMDA_LOG(LOG_LEVEL_DEBUG).put("TarnDb Put msg %s", Text(record).c_str());
    vifHandler_.ModifyVif(record);
}

void SyncDataParser::HandleVifLeave(const VifCacheEntry& entry, const std::string& vmLocalId,
                                    DaVifMsg& record, const VirtualNetworkInterfaceMsg& nic) {
    DaVifMsg stored;
    stored.set_vif_id(entry.vifId);
    if (!vifHandler_.GetVif(&stored)) {
        FillDaVifMsg(fillHandler_, record, nic, entry);
        ZEMDA_LOG(LOG_LEVEL_INFO).put("No vif found - Deleting VIF [%s] from tarnDb.", entry.vifId.c_str());
        vifHandler_.DeleteVif(record);
        return;
    }
    if (stored.owner_vm_local_ids_size() == 0) {
        FillDaVifMsg(fillHandler_, record, nic, entry);
        ZEMDA_LOG(LOG_LEVEL_INFO)
            .put("No owner vm local id found - Deleting VIF [%s] from tarnDb.", entry.vifId.c_str());
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("TarnDb Delete msg %s", Text(record).c_str());
        vifHandler_.DeleteVif(record);
        return;
    }
    if (stored.owner_vm_local_ids_size() == 1) {
        if (stored.owner_vm_local_ids(0) != vmLocalId) return;
        FillDaVifMsg(fillHandler_, record, nic, entry);
        ZEMDA_LOG(LOG_LEVEL_INFO)
            .put("Owner vm local id is matching - Deleting VIF [%s] from tarnDb.", entry.vifId.c_str());
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("TarnDb Delete msg %s", Text(record).c_str());
        vifHandler_.DeleteVif(record);
        return;
    }
    record = stored;
    ZEMDA_LOG(LOG_LEVEL_INFO)
        .put("Found more than one owner vm local id - Modifying VIF [%s] from tarnDb.", entry.vifId.c_str());
    auto* owners = record.mutable_owner_vm_local_ids();
    for (int i = owners->size() - 1; i >= 0; --i) {
        if (owners->Get(i) == vmLocalId) owners->erase(owners->begin() + i);
    }
    ZEMDA_LOG(LOG_LEVEL_INFO).put("TarnDb modify msg %s", Text(record).c_str());
    vifHandler_.ModifyVif(record);
}

void SyncDataParser::HandleVmLeaving(const std::string& vmLocalId) {
    const std::set<std::string> devices = vmDevices_[vmLocalId];
    ZEMDA_LOG(LOG_LEVEL_INFO)
        .put("Found %lu cached devices for VM %s", static_cast<unsigned long>(devices.size()),
             vmLocalId.c_str());
    for (const auto& device : devices) {
        const std::string key = GetCacheKey(vmLocalId, device);
        auto cached = vifCache_.find(key);
        if (cached != vifCache_.end()) {
            ZEMDA_LOG(LOG_LEVEL_INFO)
                .put("Found VIF state in cache for %s:%s. Going to delete.", vmLocalId.c_str(),
                     device.c_str());
            DaVifMsg record;
            VirtualNetworkInterfaceMsg empty;
            // The owner of the record being deleted is the leaving VM.
            auto* owner = empty.mutable_vm_identifier()->add_ulvo_entries();
            owner->set_key(tarvex::zem::oxa::ULVO_HOST_LOCAL_ID);
            owner->set_value(vmLocalId);
            HandleVifLeave(cached->second, vmLocalId, record, empty);
            vifCache_.erase(cached);
        }
        auto pending = pendingIpUpdates_.find(key);
        if (pending != pendingIpUpdates_.end()) {
            ZEMDA_LOG(LOG_LEVEL_INFO)
                .put("Found only IP Address in cache for %s:%s. Going to delete", vmLocalId.c_str(),
                     device.c_str());
            pendingIpUpdates_.erase(pending);
        }
    }
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Removing VM to VIFs mapping since VM %s is leaving", vmLocalId.c_str());
    vmDevices_.erase(vmLocalId);
}

void SyncDataParser::RemoveDeviceFromVm(const std::string& vmLocalId, const std::string& deviceKey) {
    ZEMDA_LOG(LOG_LEVEL_DEBUG)
        .put("Removing device %s from cached devices for VM : %s", deviceKey.c_str(), vmLocalId.c_str());
    auto it = vmDevices_.find(vmLocalId);
    if (it != vmDevices_.end()) it->second.erase(deviceKey);
}

}  // namespace ZemUlvoDa
