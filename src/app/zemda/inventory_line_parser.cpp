#include "app/zemda/inventory_line_parser.h"

#include "app/zemda/zemda_log.h"

namespace ZemUlvoDa {

using tarvex::zem::oxa::VmIdentifierMsg;

// ---- Records and tables.

const std::string& GetProperty(const PropertyMap& properties, const std::string& name) {
    static const std::string* empty = new std::string();
    auto it = properties.find(name);
    return it == properties.end() ? *empty : it->second;
}

std::pair<std::string, std::string> SplitKeyValue(const std::string& line) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return {line, std::string()};
    return {line.substr(0, eq), line.substr(eq + 1)};
}

const std::set<std::string>& VmPropertyNames() {
    static const auto* names = new std::set<std::string>{"config.uuid",
                                                         "config.instanceUuid",
                                                         "config.locationId",
                                                         "vmExternalId",
                                                         "name",
                                                         "runtime.powerState",
                                                         "ipAddresses",
                                                         "guest.hostName",
                                                         "guest.guestFullName",
                                                         "WUPO.agent",
                                                         "SendroYALT.agent",
                                                         "SystemVM"};
    return *names;
}

const std::set<std::string>& DpuPropertyNames() {
    static const auto* names = new std::set<std::string>{
        "host.dpu.firmwareversion", "host.dpu.model",     "host.dpu.vendor",  "host.dpu.state",
        "host.dpu.osversion",       "host.dpu.isprimary", "host.dpu.dpualias"};
    return *names;
}

const std::map<std::string, int>& UlvoIdentifierKeys() {
    static const auto* keys = new std::map<std::string, int>{{"config.uuid", 0},
                                                             {"config.locationId", 1},
                                                             {"MoId", 2},
                                                             {"config.instanceUuid", 3},
                                                             {"hostLocalId", 5}};
    return *keys;
}

const std::map<std::string, int>& VmIdentifierKeys() {
    static const auto* keys = new std::map<std::string, int>{{"vmExternalId", 1}};
    return *keys;
}

const std::map<std::string, int>& VniPropertyKeys() {
    static const auto* keys = new std::map<std::string, int>{{"MacAddress", 0},
                                                             {"MacKey", 2},
                                                             {"DevName", 3},
                                                             {"LportAttachmentId", 4},
                                                             {"BackingType", 5},
                                                             {"BackingName", 6},
                                                             {"BackingPortSwitchUuid", 7},
                                                             {"BackingPortPortgroupKey", 8},
                                                             {"BackingPortPortKey", 9},
                                                             {"BackingPortConnectionCookie", 10},
                                                             {"config.hardware.device.yoxv2Enabled", 12}};
    return *keys;
}

const std::map<std::string, int>& HostPropertyKeys() {
    static const auto* keys = new std::map<std::string, int>{
        {"config.network.dnsConfig.fqdn", 0}, {"config.product.version", 2},
        {"summary.managementServerIp", 3},    {"config.certificate", 4},
        {"hardware.cpuInfo.cpuSockets", 5},   {"hardware.cpuInfo.cpuCores", 6},
        {"hardware.cpuInfo.cpuThreads", 7},   {"hardware.numaInfo.numNodes", 8},
        {"config.product.build", 9}};
    return *keys;
}

// ---- Grammar.

namespace {

bool EndsBlock(const std::string& line) {
    return line == "ChangeDataEnd" || line == "done";
}

// A line that starts the next object: a block without its end line stops before it.
bool StartsObject(const std::string& line) {
    return line.rfind("ObjectType=", 0) == 0 || line.rfind("UpdateType=", 0) == 0;
}

// The `n` lines from `it` on, or false when fewer than `n` remain (`it` then moves to the last).
bool Take(InventoryLineParser::LineIt& it, InventoryLineParser::LineIt end, size_t n,
          std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    auto probe = it;
    for (size_t i = 0; i < n; ++i) {
        if (probe == end) {
            // Cut short: stay on the last line so the caller sees it.
            while (std::next(it) != end) ++it;
            return false;
        }
        out.push_back(SplitKeyValue(*probe));
        ++probe;
    }
    it = probe;
    return true;
}

}  // namespace

boost::shared_ptr<UlvoVM> InventoryLineParser::ParseVm(LineIt& it, LineIt end) {
    auto vm = boost::make_shared<UlvoVM>();
    bool inChange = false;
    std::vector<std::pair<std::string, std::string>> block;
    while (it != end) {
        const std::string& line = *it;
        if (EndsBlock(line) || StartsObject(line)) break;
        auto [key, value] = SplitKeyValue(line);
        const bool last = std::next(it) == end;
        if (line == "ChangeDataStart") {
            inChange = true;
            ++it;
        } else if (key == "Name" && !inChange) {
            vm->properties["name"] = value;
            ++it;
        } else if (key == "Name" && !last && SplitKeyValue(*std::next(it)).first == "Operation" &&
                   SplitKeyValue(*std::next(it)).second == "nicRemove") {
            ZEMDA_LOG(LOG_LEVEL_INFO).put("VM NIC Removal message received for device [%s].", value.c_str());
            // "config.hardware.device[4001]" splits at the brackets into its tokens.
            std::vector<std::string> tokens;
            std::string token;
            for (char c : value) {
                if (c == '[' || c == ']') {
                    if (!token.empty()) tokens.push_back(token);
                    token.clear();
                } else {
                    token.push_back(c);
                }
            }
            if (!token.empty()) tokens.push_back(token);
            if (tokens.size() >= 2 && tokens[0] == "config.hardware.device") {
                VnicRecord record;
                record.properties["MacKey"] = tokens[1];
                record.removed = true;
                vm->nics.push_back(std::move(record));
            }
            std::advance(it, 2);
        } else if (key == "Name") {
            if (!Take(it, end, 3, block)) break;
            if (block[2].first != "Value") {
                // Not a change triple: go on after its first line.
                std::advance(it, -2);
                continue;
            }
            if (VmPropertyNames().count(value) != 0) vm->properties[value] = block[2].second;
        } else if (key == "MoId") {
            vm->properties["MoId"] = value;
            vm->properties["hostLocalId"] = value;
            ++it;
        } else if (key == "MacKey") {
            if (!Take(it, end, 2, block)) break;
            if (value != kNone) {
                VnicRecord record;
                record.properties["MacKey"] = value;
                if (block[1].first == "ipAddress" && !block[1].second.empty()) {
                    // Every address ends with a blank: the piece after the last one is dropped.
                    std::vector<std::string> pieces;
                    std::string piece;
                    for (char c : block[1].second) {
                        if (c == ' ') {
                            pieces.push_back(piece);
                            piece.clear();
                        } else {
                            piece.push_back(c);
                        }
                    }
                    record.ipAddresses = std::move(pieces);
                }
                vm->nics.push_back(std::move(record));
            }
        } else if (key == "MacAddress") {
            if (!Take(it, end, VniPropertyKeys().size(), block)) break;
            VnicRecord record;
            bool hasMacKey = false;
            for (const auto& [k, v] : block) {
                if (v == kNone) continue;
                record.properties[k] = v;
                if (k == "MacKey") hasMacKey = true;
            }
            if (hasMacKey) vm->nics.push_back(std::move(record));
        } else if (key == "runtime.device" && value == kEmpty) {
            vm->noRuntimeDevices = true;
            ++it;
        } else if (key == "runtime.device") {
            if (!Take(it, end, 3, block)) break;
            VnicRecord record;
            record.properties["MacKey"] = block[1].second;
            record.properties["runtime.device.yoxv2Active"] = block[2].second;
            vm->runtimeDevices.push_back(std::move(record));
        } else {
            ++it;
        }
    }
    ReconcileIdentifiers(*vm);
    return vm;
}

void InventoryLineParser::ReconcileIdentifiers(UlvoVM& vm) {
    const std::string moid = GetProperty(vm.properties, "MoId");
    auto cached = identifierCache_.find(moid);
    if (cached == identifierCache_.end()) {
        VmIdentifierMsg msg;
        for (const auto& [name, key] : UlvoIdentifierKeys()) {
            auto* e = msg.add_ulvo_entries();
            e->set_key(static_cast<tarvex::zem::oxa::UlvoIdentifierKey>(key));
            e->set_value(GetProperty(vm.properties, name));
        }
        for (const auto& [name, key] : VmIdentifierKeys()) {
            auto* e = msg.add_vm_entries();
            e->set_key(static_cast<tarvex::zem::oxa::VmIdentifierKey>(key));
            e->set_value(GetProperty(vm.properties, name));
        }
        cached = identifierCache_.emplace(moid, std::move(msg)).first;
    }
    VmIdentifierMsg& entry = cached->second;
    auto reconcile = [&vm](const std::string& name, auto* entries, int key) {
        const std::string& mine = GetProperty(vm.properties, name);
        for (auto& e : *entries) {
            if (static_cast<int>(e.key()) != key) continue;
            if (mine.empty()) {
                vm.properties[name] = e.value();
            } else {
                e.set_value(mine);
            }
            return;
        }
        if (mine.empty()) vm.properties[name] = "";
    };
    for (const auto& [name, key] : UlvoIdentifierKeys()) reconcile(name, entry.mutable_ulvo_entries(), key);
    for (const auto& [name, key] : VmIdentifierKeys()) reconcile(name, entry.mutable_vm_entries(), key);
}

boost::shared_ptr<UlvoHost> InventoryLineParser::ParseHost(LineIt& it, LineIt end) {
    auto host = boost::make_shared<UlvoHost>();
    std::vector<std::pair<std::string, std::string>> block;
    while (it != end) {
        const std::string& line = *it;
        if (EndsBlock(line) || StartsObject(line)) break;
        auto [key, value] = SplitKeyValue(line);
        auto next = std::next(it);
        if (key == "MgmtVnicDevice") {
            if (next == end || SplitKeyValue(*next).first != "Name") {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("Name not found for MgmtVnic.");
                ++it;
                continue;
            }
            auto third = std::next(next);
            if (third == end || SplitKeyValue(*third).first != "Operation") {
                ZEMDA_LOG(LOG_LEVEL_WARNING).put("Operation not found for MgmtVnic.");
                std::advance(it, 2);
                continue;
            }
            host->mgmtNicDevices.push_back(value);
            std::advance(it, 3);
        } else if (key == "host.dpu.Id") {
            if (!Take(it, end, 1 + DpuPropertyNames().size(), block)) break;
            DpuRecord dpu;
            dpu.properties["host.dpu.Id"] = value;
            for (size_t i = 1; i < block.size(); ++i) dpu.properties[block[i].first] = block[i].second;
            host->dpus.push_back(std::move(dpu));
        } else if (key == "Name") {
            if (next != end && SplitKeyValue(*next).first == "Value") {
                host->properties[value] = SplitKeyValue(*next).second;
                std::advance(it, 2);
            } else {
                ++it;
            }
        } else {
            ++it;
        }
    }
    return host;
}

void InventoryLineParser::PlaceVm(const boost::shared_ptr<UlvoVM>& vm, const std::string& updateType,
                                  std::list<ParsedInventoryObject>& out) {
    const std::string moid = GetProperty(vm->properties, "MoId");
    if (GetProperty(vm->properties, "vmExternalId").empty()) {
        if (updateType == "leave") {
            // The VM left before its external id was ever known: what was held back for it goes.
            auto held = heldBack_.find(moid);
            if (held != heldBack_.end()) {
                ZEMDA_LOG(LOG_LEVEL_INFO)
                    .put("Dropping %zu held-back VM objects of %s: it left", held->second.size(),
                         moid.c_str());
                heldBack_.erase(held);
            }
            identifierCache_.erase(moid);
            return;
        }
        heldBack_[moid].push_back(vm);
        return;
    }
    auto held = heldBack_.find(moid);
    if (held != heldBack_.end()) {
        for (auto& h : held->second) {
            for (const auto& [name, key] : UlvoIdentifierKeys())
                h->properties[name] = GetProperty(vm->properties, name);
            for (const auto& [name, key] : VmIdentifierKeys())
                h->properties[name] = GetProperty(vm->properties, name);
            out.push_back({"enter", nullptr, h});
        }
        heldBack_.erase(held);
    }
    out.push_back({updateType, nullptr, vm});
    if (updateType == "leave") identifierCache_.erase(moid);
}

void InventoryLineParser::ParseSyncData(const std::list<std::string>& lines,
                                        std::list<ParsedInventoryObject>& out) {
    std::string updateType;
    auto it = lines.begin();
    const auto end = lines.end();
    while (it != end) {
        auto [key, value] = SplitKeyValue(*it);
        bool parsedBlock = false;
        if (key == "UpdateType") {
            updateType = value;
        } else if (key == "ObjectType" && value == "VM") {
            ++it;
            PlaceVm(ParseVm(it, end), updateType, out);
            parsedBlock = true;
        } else if (key == "ObjectType" && value == "Host") {
            ++it;
            out.push_back({updateType, ParseHost(it, end), nullptr});
            parsedBlock = true;
        }
        if (it == end) break;
        // A block that stopped at the next object's first line leaves that line to this loop.
        if (parsedBlock && StartsObject(*it)) continue;
        ++it;
    }
}

size_t InventoryLineParser::HeldBackCount() const {
    size_t n = 0;
    for (const auto& [moid, list] : heldBack_) n += list.size();
    return n;
}

}  // namespace ZemUlvoDa
