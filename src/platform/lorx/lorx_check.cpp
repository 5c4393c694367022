#include "platform/lorx/lorx_check.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <optional>
#include <sstream>

#include "platform/lorx/lorx_control.h"
#include "platform/lorx/lorx_model.h"

namespace lorx {

namespace {

struct PortResult {
    std::optional<std::string> mtu;
    std::optional<std::string> vlan;
};

// Switch id -> port -> what the port reports at a deploy. Guarded by the model's mutex.
std::map<std::string, std::map<std::string, PortResult>>& Table() {
    static std::map<std::string, std::map<std::string, PortResult>> table;
    return table;
}

bool ParseRangeList(const std::string& text, std::vector<std::pair<uint16_t, uint16_t>>& out) {
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.empty()) continue;
        const size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        char* end = nullptr;
        const unsigned long first = strtoul(item.c_str(), &end, 10);
        if (end != item.c_str() + colon || first > 0xffff) return false;
        const unsigned long last = strtoul(item.c_str() + colon + 1, &end, 10);
        if (*end != '\0' || last > 0xffff) return false;
        out.emplace_back(static_cast<uint16_t>(first), static_cast<uint16_t>(last));
    }
    return true;
}

// "-", hexadecimal bytes, or two range lists split by ';'.
bool ParseValue(const std::string& text, std::optional<std::string>& out) {
    if (text == "-") {
        out.reset();
        return true;
    }
    const size_t semi = text.find(';');
    if (semi == std::string::npos) {
        out = FromHex(text);
        return out.has_value();
    }
    std::vector<std::pair<uint16_t, uint16_t>> a, b;
    if (!ParseRangeList(text.substr(0, semi), a) || !ParseRangeList(text.substr(semi + 1), b)) return false;
    std::string bytes;
    auto u16 = [&bytes](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    u16(static_cast<uint16_t>(a.size()));
    u16(static_cast<uint16_t>(b.size()));
    for (const auto* list : {&a, &b}) {
        for (const auto& [first, last] : *list) {
            u16(first);
            u16(last);
        }
    }
    out = bytes;
    return true;
}

}  // namespace

std::string CheckCommand(Model& model, const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    auto it = w.size() > 1 ? model.switches.find(w[1]) : model.switches.end();
    if (it == model.switches.end()) return "error: " + cmd + " needs a known switch\n";
    Switch& s = it->second;
    if (cmd == "check-uplinks") {
        std::string list;
        const uint32_t n = static_cast<uint32_t>(w.size() - 2);
        list.append(reinterpret_cast<const char*>(&n), 4);
        for (size_t i = 2; i < w.size(); ++i) {
            const size_t eq = w[i].find('=');
            const std::string port = w[i].substr(0, eq);
            if (port.empty() || port.size() >= kUplinkIdLength) return "error: bad uplink " + w[i] + "\n";
            std::string id(kUplinkIdLength, '\0');
            memcpy(id.data(), port.data(), port.size());
            list += id;
            Port& p = s.ports[port];
            if (eq != std::string::npos) p.props[kPortAliasProp] = Value{w[i].substr(eq + 1), 0};
        }
        s.hostProps[kUplinkPortsProp] = Value{list, 0};
        return "ok\n";
    }
    if (cmd == "check-result" && w.size() == 5) {
        PortResult r;
        if (!ParseValue(w[3], r.mtu) || !ParseValue(w[4], r.vlan)) return "error: bad result value\n";
        Table()[w[1]][w[2]] = r;
        return "ok\n";
    }
    if (cmd == "check-clear") {
        Table().erase(w[1]);
        return "ok\n";
    }
    return "error: unknown or incomplete command (help lists them)\n";
}

void OnCheckDeployed(Model& model, const std::string& dvs) {
    auto table = Table().find(dvs);
    auto sw = model.switches.find(dvs);
    if (table == Table().end() || sw == model.switches.end()) return;
    for (const auto& [port, result] : table->second) {
        Port& p = sw->second.ports[port];
        if (result.mtu) p.props[kMtuResultProp] = Value{*result.mtu, 0};
        if (result.vlan) p.props[kVlanResultProp] = Value{*result.vlan, 0};
    }
}

void ResetChecks() {
    Table().clear();
}

}  // namespace lorx
