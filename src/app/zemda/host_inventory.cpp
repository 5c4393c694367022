#include <sys/stat.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/zemda/sync_data_parser.h"
#include "app/zemda/zemda_log.h"

namespace ZemUlvoDa {

using tarvex::zem::oxa::DcMsg;
using tarvex::zem::oxa::HostMsg;
using tarvex::zem::oxa::InterfaceMsg;

namespace {

const std::vector<std::string> kVirtualNicColumns = {"Interface", "Port Group", "IP Family",   "IP Address",
                                                     "Netmask",   "Broadcast",  "MAC Address", "MTU",
                                                     "TSO MSS",   "Enabled",    "Type",        "NetStack"};

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

int64_t ToInteger(const std::string& text) {
    try {
        size_t used = 0;
        const long long v = std::stoll(text, &used);
        return used > 0 ? v : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Positions of every column in the header; false (naming the missing one) when one is absent.
bool Locate(const std::string& header, const std::vector<std::string>& names, std::vector<size_t>& positions,
            std::string& missing) {
    positions.clear();
    for (const auto& name : names) {
        const size_t p = header.find(name);
        if (p == std::string::npos) {
            missing = name;
            return false;
        }
        positions.push_back(p);
    }
    return true;
}

int AddressKind(const std::string& type) {
    if (type.find("DHCP") != std::string::npos) return 0;
    if (type.find("STATIC") != std::string::npos) return 1;
    if (type.find("AUTOCONF") != std::string::npos) return 4;
    return 2;
}

}  // namespace

std::string GetColumnValue(const std::vector<size_t>& positions, const std::vector<std::string>& names,
                           const std::string& name, const std::string& row) {
    for (size_t i = 0; i + 1 < names.size() && i + 1 < positions.size(); ++i) {
        if (names[i] != name) continue;
        const size_t start = positions[i];
        const size_t next = positions[i + 1];
        if (start > next || start > row.size()) return std::string();
        return Trim(row.substr(start, std::min(next, row.size()) - start));
    }
    return std::string();
}

void SyncDataParser::ConvertHost(const ParsedInventoryObject& object, bool fullSync, std::list<DcMsg>& out) {
    const UlvoHost& host = *object.host;
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Got a Host message");
    DcMsg dc;
    auto* inventory = dc.mutable_inventory_object();
    if (object.updateType == "enter") inventory->set_operation(tarvex::zem::oxa::ENTER);
    if (object.updateType == "modify") inventory->set_operation(tarvex::zem::oxa::MODIFY);
    if (object.updateType == "leave") inventory->set_operation(tarvex::zem::oxa::LEAVE);
    HostMsg& msg = *inventory->mutable_host();
    msg.set_id("");
    if (fullSync) {
        auto* e = msg.add_entries();
        e->set_key(1);
        e->set_value(tarvex::zem::oxa::HostType_Name(tarvex::zem::oxa::ULVO));
        AddCapabilities(msg);
    }
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Setting Host properties");
    for (const auto& [name, key] : HostPropertyKeys()) {
        const std::string& value = GetProperty(host.properties, name);
        if (value.empty()) continue;
        auto* e = msg.add_entries();
        e->set_key(key);
        e->set_value(value == kNone ? std::string() : value);
    }
    if (GetProperty(host.properties, "config.network.nics") == kChanged) {
        AddHostVirtualNics(msg, host);
        AddHostPhysicalNics(msg, host);
    }
    if (!host.dpus.empty()) SetDpuList(msg, host);
    if (fullSync) {
        lastHostMsg_ = msg;
        dc.set_message_type(2);
        out.push_back(std::move(dc));
        return;
    }
    HostMsg merged = msg;
    const bool changed = MergeWithLastHostMsg(merged);
    if (changed) lastHostMsg_ = merged;
    if (changed || !host.dpus.empty()) {
        dc.set_message_type(4);
        out.push_back(std::move(dc));
    }
}

bool SyncDataParser::MergeWithLastHostMsg(HostMsg& candidate) {
    bool changed = false;
    for (const auto& last : lastHostMsg_.entries()) {
        bool found = false;
        for (const auto& e : candidate.entries()) {
            if (e.key() != last.key()) continue;
            found = true;
            if (e.value() != last.value()) changed = true;
            break;
        }
        if (!found) *candidate.add_entries() = last;
    }
    if (candidate.interfaces_size() == 0) {
        *candidate.mutable_interfaces() = lastHostMsg_.interfaces();
    } else if (!changed) {
        changed = candidate.interfaces_size() != lastHostMsg_.interfaces_size();
        for (int i = 0; !changed && i < candidate.interfaces_size(); ++i) {
            changed =
                candidate.interfaces(i).SerializeAsString() != lastHostMsg_.interfaces(i).SerializeAsString();
        }
    }
    *candidate.mutable_capabilities() = lastHostMsg_.capabilities();
    return changed;
}

void SyncDataParser::AddHostVirtualNics(HostMsg& msg, const UlvoHost& host) {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("getting host virtual nics");
    std::string output;
    if (ExecuteCommand(options_.virtualNics, output) == -1) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20006"))
            .put("Failed to execute command %s with reply %s", options_.virtualNics.command.c_str(),
                 output.c_str());
        return;
    }
    const auto lines = SplitLines(output);
    std::vector<size_t> pos;
    std::string missing;
    if (lines.empty() || !Locate(lines[0], kVirtualNicColumns, pos, missing)) {
        if (missing.empty()) missing = kVirtualNicColumns[0];
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("ERR_ULVO_PARSE_HEADER_FAIL"))
            .put("Failed to parse postion of %s in header of Virtual Nics output", missing.c_str());
        return;
    }
    std::map<std::string, InterfaceMsg*> created;
    auto cell = [&](const std::string& name, const std::string& row) {
        return GetColumnValue(pos, kVirtualNicColumns, name, row);
    };
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& row = lines[i];
        if (row.empty()) continue;
        const std::string family = cell("IP Family", row);
        if (family != "IPv4" && family != "IPv6") continue;
        const std::string name = cell("Interface", row);
        InterfaceMsg*& nic = created[name];
        if (nic == nullptr) {
            nic = msg.add_interfaces();
            nic->set_interface_kind(1);
            nic->set_name(name);
        }
        auto* entry = nic->add_entries();
        const std::string ip = cell("IP Address", row), mask = cell("Netmask", row),
                          bcast = cell("Broadcast", row);
        if (ip != "N/A") entry->set_ip_address(ip);
        if (mask != "N/A") entry->set_netmask(mask);
        if (bcast != "N/A") entry->set_broadcast(bcast);
        entry->set_mac_address(cell("MAC Address", row));
        entry->set_address_kind(AddressKind(cell("Type", row)));
        nic->set_mtu(ToInteger(cell("MTU", row)));
        const int enabled = cell("Enabled", row) == "true" ? 1 : 0;
        nic->set_admin_state(enabled);
        nic->set_link_state(enabled);
        const std::string prefix = "config.network.nics.vnic." + name;
        if (GetProperty(host.properties, prefix) == kChanged) nic->set_feature_flags(4);
        auto prop = [&](const char* suffix) { return GetProperty(host.properties, prefix + "." + suffix); };
        auto emptyToBlank = [](const std::string& v) { return v == kEmpty ? std::string() : v; };
        nic->set_lport_attachment_id(emptyToBlank(prop("LportAttachmentId")));
        nic->set_backing_type(emptyToBlank(prop("BackingType")));
        nic->set_connected_switch(emptyToBlank(prop("ConnectedSwitch")));
        nic->set_backing_switch_id(emptyToBlank(prop("BackingPortSwitchUuid")));
        nic->set_backing_portgroup_key(emptyToBlank(prop("BackingPortPortgroupKey")));
        nic->set_backing_port_key(emptyToBlank(prop("BackingPortPortKey")));
        const std::string cookie = prop("BackingPortConnectionCookie");
        nic->set_backing_connection_cookie(cookie.empty() ? "0" : cookie);
    }
    bool marked = false;
    for (auto& nic : *msg.mutable_interfaces()) {
        for (const auto& mgmt : host.mgmtNicDevices) {
            if (nic.name() == mgmt) {
                nic.set_management(true);
                marked = true;
                break;
            }
        }
        if (marked) break;
    }
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Returning from collection virtual nics of host");
}

void SyncDataParser::AddHostPhysicalNics(HostMsg& msg, const UlvoHost& host) {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("getting host physical nics for host");
    std::string output;
    if (ExecuteCommand(options_.physicalNics, output) == -1) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20006"))
            .put("Failed to execute command %s with reply %s", options_.physicalNics.command.c_str(),
                 output.c_str());
        return;
    }
    const auto lines = SplitLines(output);
    std::map<std::string, int> byName;  // name -> index in msg.interfaces
    const bool switchesChanged = GetProperty(host.properties, "config.network.switches") == kChanged;
    const std::string& dpuPrefix = GetProperty(host.properties, "config.network.nics.dpuId");
    for (size_t i = 2; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const auto w = Words(lines[i]);
        if (w.empty()) continue;
        auto* nic = msg.add_interfaces();
        nic->set_interface_kind(0);
        nic->set_name(w[0]);
        auto* entry = nic->add_entries();
        entry->set_address_kind(2);
        if (switchesChanged) {
            nic->set_connected_switch(GetProperty(host.properties, "config.network.switches." + w[0]));
            nic->set_backing_type(
                GetProperty(host.properties, "config.network.switches." + w[0] + ".BackingType"));
        }
        if (!dpuPrefix.empty()) nic->set_dpu_id(dpuPrefix + "." + w[0]);
        if (w.size() >= 4) nic->set_link_state(w[3] == "Up" ? 1 : 0);
        if (w.size() >= 5) nic->set_admin_state(w[4] == "Up" ? 1 : 0);
        if (w.size() >= 8) entry->set_mac_address(w[7]);
        if (w.size() >= 9) nic->set_mtu(ToInteger(w[8]));
        byName[w[0]] = msg.interfaces_size() - 1;
    }
    std::string fasc;
    const int result = ExecuteCommand(options_.fascNics, fasc);
    const auto fascLines = SplitLines(fasc);
    if (result == -1 || fascLines.empty() || fascLines[0].find("invalid option") != std::string::npos) {
        ZEMDA_LOG(LOG_LEVEL_DEBUG)
            .put("Host probably does not support FASC feature. Therefore command %s with reply %s",
                 options_.fascNics.command.c_str(), fasc.c_str());
        return;
    }
    const bool intr = fascLines[0].find("INTR Capable") != std::string::npos;
    std::vector<std::string> columns = {"Name", "Driver", "FASC Capable", "FASC Driven"};
    if (intr) {
        columns.push_back("INTR Capable");
        columns.push_back("INTR Enabled");
    }
    columns.push_back("MAC Address");
    columns.push_back("Description");
    std::vector<size_t> pos;
    std::string missing;
    if (!Locate(fascLines[0], columns, pos, missing)) {
        ZEMDA_LOG(LOG_LEVEL_WARNING)
            .put("Failed to parse position of %s in header of FASC interfaces output", missing.c_str());
        return;
    }
    for (size_t i = 1; i < fascLines.size(); ++i) {
        const std::string& row = fascLines[i];
        if (row.empty()) continue;
        const std::string name = GetColumnValue(pos, columns, "Name", row);
        auto it = byName.find(name);
        if (it == byName.end()) {
            ZEMDA_LOG(LOG_LEVEL_WARNING)
                .put("InterfaceMsg %s is not listed by '%s', ignoring reporting its FASC feature.",
                     name.c_str(), options_.physicalNics.command.c_str());
            continue;
        }
        int flags = 0;
        if (GetColumnValue(pos, columns, "FASC Capable", row) == "True") flags |= 1;
        if (GetColumnValue(pos, columns, "FASC Driven", row) == "True") flags |= 2;
        if (intr && GetColumnValue(pos, columns, "INTR Capable", row) == "True") flags |= 8;
        if (intr && GetColumnValue(pos, columns, "INTR Enabled", row) == "True") flags |= 16;
        msg.mutable_interfaces(it->second)->set_feature_flags(flags);
    }
    ZEMDA_LOG(LOG_LEVEL_INFO).put("returning from host physical nics for host.");
}

void SyncDataParser::SetDpuList(HostMsg& msg, const UlvoHost& host) {
    ZEMDA_LOG(LOG_LEVEL_INFO).put("Setting dpu list");
    for (const auto& dpu : host.dpus) {
        auto* d = msg.add_dpus();
        const auto& p = dpu.properties;
        d->set_id(GetProperty(p, "host.dpu.Id"));
        d->set_firmware_version(GetProperty(p, "host.dpu.firmwareversion"));
        d->set_model(GetProperty(p, "host.dpu.model"));
        d->set_vendor(GetProperty(p, "host.dpu.vendor"));
        d->set_os_version(GetProperty(p, "host.dpu.osversion"));
        d->set_alias(GetProperty(p, "host.dpu.dpualias"));
        d->set_primary(GetProperty(p, "host.dpu.isprimary") == "True");
        const std::string& state = GetProperty(p, "host.dpu.state");
        d->set_state(state == "MANAGED"       ? 1
                     : state == "UNAVAILABLE" ? 2
                     : state == "UNMANAGED"   ? 3
                     : state == "UNUSED"      ? 4
                                              : 0);
    }
}

// ---- Capability files.

void SyncDataParser::AddCapabilities(HostMsg& msg) {
    const std::string& dir = options_.capabilityDir;
    std::error_code ec;
    const auto status = std::filesystem::status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20009"))
            .put("Accessing %s directory failed : %s", dir.c_str(), ec.message().c_str());
        return;
    }
    if (!std::filesystem::exists(status)) {
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Capability directory '%s' does not exist", dir.c_str());
        return;
    }
    if (!std::filesystem::is_directory(status)) {
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Capability directory '%s' is not valid", dir.c_str());
        return;
    }
    try {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string path = dir + entry.path().filename().string();
            if (std::filesystem::is_directory(path)) continue;
            ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Found capability file '%s'", path.c_str());
            ReadCapabilityFile(path, msg);
        }
    } catch (const std::filesystem::filesystem_error& e) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20009"))
            .put("Accessing %s directory failed : %s", dir.c_str(), e.what());
    }
}

void SyncDataParser::ReadCapabilityFile(const std::string& path, HostMsg& msg) {
    std::ifstream in(path);
    if (!in) {
        ZEMDA_LOG(LOG_LEVEL_DEBUG).put("Capability file '%s' does not exist", path.c_str());
        return;
    }
    try {
        boost::property_tree::ptree root;
        boost::property_tree::read_xml(in, root);
        for (const auto& [name, child] : root.get_child("capabilityList")) {
            if (name != "capability") continue;
            auto* entry = msg.add_capabilities();
            entry->set_key(child.get<std::string>("key"));
            entry->set_description(child.get<std::string>("description"));
            entry->set_version(child.get<int32_t>("version"));
            entry->set_detail(child.get<std::string>("detail"));
            entry->set_detail_type(child.get<std::string>("detailtype"));
        }
    } catch (const boost::property_tree::ptree_error& e) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20007"))
            .put("Error in parsing XML file '%s': %s", path.c_str(), e.what());
    } catch (...) {
        ZEMDA_LOG(LOG_LEVEL_ERROR)
            .tag(ZEMDA_ERR_TAG("20004"))
            .put("Unknown exception occurred,while parsing XML file");
    }
}

}  // namespace ZemUlvoDa
