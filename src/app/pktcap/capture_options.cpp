#include "app/pktcap/capture_options.h"

#include <cstdlib>

#include "app/pktcap/pktcap_lookups.h"
#include "framework/logger.h"
#include "framework/platform_info.h"
#include "platform/smartnic_demux/sn_demux_util.h"
#include "platform/snutil/sn_util.h"

namespace zem::Korvel {

namespace {

constexpr int kHost = 1;
constexpr int kEdge = 4;
constexpr int kFabric = 6151;  // 1 | 2 | 4 | 2048 | 4096

// Result codes of a refused option value.
constexpr int kGeneralError = 1;
constexpr int kNotSupported = 22;
constexpr int kBadDirection = 25;

bool IsDecimal(const std::string& value) {
    char* end = nullptr;
    std::strtoll(value.c_str(), &end, 10);
    return *end == '\0';
}

// The vNIC lookup: a number is tried as a switch port first, anything else as a vNIC only.
int LookupVnic(const std::string& value, std::string* port, std::string* switchId) {
    if (IsDecimal(value)) {
        if (FindSwitchPortId("switchport", value, port, switchId) == 0) {
            ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
                .put("Found %s %s, matched switchport %s", "switchport", value.c_str(), port->c_str());
            return 0;
        }
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("The entity might not be switchport, try to search it as vnic");
        if (FindSwitchPortId("vnic", value, port, switchId) != 0) return -1;
        ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
            .put("Found vnic %s, matched switchport %s", value.c_str(), port->c_str());
        return 0;
    }
    if (FindSwitchPortId("vnic", value, port, switchId) != 0) return -1;
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap")
        .put("Found %s %s, matched switchport %s", "vnic", value.c_str(), port->c_str());
    return 0;
}

// On a host with SmartNICs a port whose switch is handled by a SmartNIC cannot be captured here.
int SmartNicRule(const char* what, const std::string& value, const std::string& switchId,
                 const SNDemuxHandle& demux) {
    if (SNUtil::GetNodePersona() != SNUtil::kPersonaHostWithSmartNICs) return 0;
    ZEM_LOG(LOG_LEVEL_INFO, "pktcap").put("Demux using switch %s", switchId.c_str());
    if (switchId.empty()) return kNotSupported;
    if (demux && !demux->QuerySmartNICID(1, switchId).empty()) {
        ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
            .tag(Logger::ErrorCodeTag("ERR_VEK_UNSUPPORT_MSG").c_str())
            .put("Dispatching to smartnic not supported for %s/%s now", what, value.c_str());
        return kNotSupported;
    }
    return 0;
}

CaptureOption::Validator LookupValidator(const std::string& kind, int failure) {
    return [kind, failure](const std::string& value, const SNDemuxHandle&) {
        return FindSwitchPortId(kind, value, nullptr) == 0 ? 0 : failure;
    };
}

CaptureOption::Builder PortBuilder(const std::string& kind) {
    return [kind](const std::string& value, std::vector<std::string>& words) {
        std::string port;
        if (FindSwitchPortId(kind, value, &port) != 0) port = "notfound";
        words.insert(words.end(), {"--switchport", port});
    };
}

CaptureOption::Builder Words(std::vector<std::string> before) {
    return [before](const std::string& value, std::vector<std::string>& words) {
        words.insert(words.end(), before.begin(), before.end());
        words.push_back(value);
    };
}

std::vector<CaptureOption> CapturePointOptions() {
    std::vector<CaptureOption> all;
    all.push_back({"vnic", "vnic, available only on ULVO", kHost,
                   [](const std::string& value, const SNDemuxHandle& demux) {
                       std::string port, switchId;
                       if (LookupVnic(value, &port, &switchId) != 0) return 3;
                       return SmartNicRule("vnic", value, switchId, demux);
                   },
                   [](const std::string& value, std::vector<std::string>& words) {
                       std::string port, switchId;
                       if (LookupVnic(value, &port, &switchId) != 0) port = "notfound";
                       words.insert(words.end(), {"--switchport", port});
                   }});
    all.push_back(
        {"braknic", "braknic, available only on ULVO", kHost, LookupValidator("brak", 4), Words({"--brak"})});
    all.push_back({"kavoport", "kavoport, availble only on ULVO", kHost, LookupValidator("kavoport", 6),
                   PortBuilder("kavoport")});
    all.push_back({"pravnic", "uplink, available only on ULVO", kHost,
                   [](const std::string& value, const SNDemuxHandle& demux) {
                       if (FindSwitchPortId("uplink", value, nullptr) != 0) return 5;
                       if (SNUtil::GetNodePersona() == SNUtil::kPersonaHostWithSmartNICs && demux &&
                           !demux->QuerySmartNICID(7, value).empty()) {
                           ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
                               .tag(Logger::ErrorCodeTag("ERR_VEK_UNSUPPORT_MSG").c_str())
                               .put("Dispatching to smartnic not supported for pravnic/%s now",
                                    value.c_str());
                           return kNotSupported;
                       }
                       return 0;
                   },
                   Words({"-K", "--uplink"})});
    all.push_back({"sorfilter", "sorfilter, available only on ULVO", kHost, nullptr, Words({"--sorfilter"})});
    all.push_back({"stage", "stage, available only on ULVO", kHost, nullptr,
                   [](const std::string& value, std::vector<std::string>& words) {
                       words.push_back("--stage");
                       if (value == "pre") words.push_back("0");
                       if (value == "post") words.push_back("1");
                   }});
    all.push_back({"fcport", "fcport, available only on FASC switch", kHost, LookupValidator("fcport", 9),
                   Words({"--fcport"})});
    all.push_back({"lport", "lport, logical port", kFabric,
                   [](const std::string& value, const SNDemuxHandle& demux) {
                       std::string port, switchId;
                       if (FindSwitchPortId("dvsport", value, &port, &switchId) != 0) return 8;
                       return SmartNicRule("lport", value, switchId, demux);
                   },
                   PortBuilder("dvsport")});
    all.push_back({"pnic", "pnic, available only on Edge", kEdge,
                   [](const std::string&, const SNDemuxHandle&) { return 10; }, Words({"interface"})});
    all.push_back({"ifname", "ifname, available only on Edge", kEdge,
                   [](const std::string& value, const SNDemuxHandle&) {
                       int index = 0;
                       return FindIfIndex(value, &index) == 0 ? 0 : 11;
                   },
                   Words({"interface"})});
    all.push_back({"dir", "direction of traffic", kFabric,
                   [](const std::string& value, const SNDemuxHandle&) {
                       if (value == "input" || value == "output") return 0;
                       if (value == "dual") return Util::IsUlvo65() ? kBadDirection : 0;
                       return kBadDirection;
                   },
                   [](const std::string& value, std::vector<std::string>& words) {
                       words.push_back("--dir");
                       words.push_back(value == "input" ? "0" : value == "output" ? "1" : "2");
                   }});
    all.push_back({"core", "core, available only on Edge", kEdge, nullptr,
                   [](const std::string&, std::vector<std::string>&) {}});
    return all;
}

std::vector<CaptureOption> FilterOptions() {
    struct Row {
        const char* key;
        const char* description;
        int nodeTypes;
        std::vector<std::string> words;
    };
    const std::vector<Row> rows = {
        {"passthrough", "pass other params directly to the pktcap-yq/tcpdump process", kFabric, {}},
        {"ethtype", "eth type, present in hex", kFabric, {"ether", "proto"}},
        {"mac", "eth mac, present in hex", kFabric, {"ether", "host"}},
        {"srcmac", "source eth mac, present in hex", kFabric, {"ether", "src"}},
        {"dstmac", "destination eth mac, present in hex", kFabric, {"ether", "dst"}},
        {"vlan", "vlan id", kFabric, {"vlan"}},
        {"ip", "ipv4 address", kFabric, {"ip", "host"}},
        {"srcip", "source ipv4 address", kFabric, {"ip", "src"}},
        {"dstip", "destination ipv4 address", kFabric, {"ip", "dst"}},
        {"ipproto", "ipv4 protocol", kFabric, {"ip", "proto"}},
        {"ip6", "ipv6 address", kFabric, {"ip6", "host"}},
        {"srcip6", "source ipv6 address", kFabric, {"ip6", "src"}},
        {"dstip6", "destination ipv6 address", kFabric, {"ip6", "dst"}},
        {"ipproto6", "ipv6 protocol", kFabric, {"ip6", "proto"}},
        {"port", "tcp port", kFabric, {"tcp", "port"}},
        {"srcport", "tcp source port", kFabric, {"tcp", "src", "port"}},
        {"dstport", "tcp destination port", kFabric, {"tcp", "dst", "port"}},
        {"vni", "vni, virtual network identity", kHost, {"geneve", "vni"}},
    };
    std::vector<CaptureOption> all;
    for (const Row& row : rows)
        all.push_back({row.key, row.description, row.nodeTypes, nullptr, Words(row.words)});
    return all;
}

}  // namespace

const CaptureOptionTable& CaptureOptionTable::Instance() {
    static const CaptureOptionTable table(Util::GetNodeType());
    return table;
}

CaptureOptionTable::CaptureOptionTable(int nodeType) {
    for (CaptureOption& option : CapturePointOptions()) {
        if ((option.nodeTypes & nodeType) != 0) capturePoints_.emplace(option.key, std::move(option));
    }
    for (CaptureOption& option : FilterOptions()) {
        if ((option.nodeTypes & nodeType) != 0) filters_.emplace(option.key, std::move(option));
    }
}

const CaptureOption* CaptureOptionTable::CapturePoint(const std::string& key) const {
    auto it = capturePoints_.find(key);
    return it == capturePoints_.end() ? nullptr : &it->second;
}

const CaptureOption* CaptureOptionTable::Filter(const std::string& key) const {
    auto it = filters_.find(key);
    return it == filters_.end() ? nullptr : &it->second;
}

int CaptureOptions::Set(const std::string& key, const std::string& value) {
    const CaptureOption* option = table_->CapturePoint(key);
    if (option != nullptr && !value.empty() && value[0] == '-') {
        ZEM_LOG(LOG_LEVEL_ERROR, "pktcap")
            .tag(Logger::ErrorCodeTag("VEK00104").c_str())
            .put("Refused option %s: value %s starts with '-'", key.c_str(), value.c_str());
        return kGeneralError;
    }
    if (option == nullptr) option = table_->Filter(key);
    if (option == nullptr) return kGeneralError;
    if (option->validate) {
        int rc = option->validate(value, demux);
        if (rc != 0) return rc;
    }
    options[key] = value;
    return 0;
}

void CaptureOptions::ApplyOption(const std::string& key, const std::string& value,
                                 std::vector<std::string>& capturePoint,
                                 std::vector<std::string>& filter) const {
    if (const CaptureOption* option = table_->CapturePoint(key)) {
        option->build(value, capturePoint);
    } else if (const CaptureOption* filterOption = table_->Filter(key)) {
        if (!filter.empty()) filter.push_back("and");
        filterOption->build(value, filter);
    }
}

std::vector<std::string> BuildPktcapCommand(const CaptureOptions& options) {
    std::vector<std::string> words = {GetPktcapTools().pktcap};
    if (!Util::IsUlvo65()) words.push_back("-e");
    std::vector<std::string> capturePoint, filter;
    for (const auto& [key, value] : options.options) options.ApplyOption(key, value, capturePoint, filter);
    words.insert(words.end(), capturePoint.begin(), capturePoint.end());
    words.insert(words.end(), {"-o", options.outputPath});
    return words;
}

std::vector<std::string> BuildTcpdumpCommand(const CaptureOptions& options, const std::string& output) {
    std::vector<std::string> words = {GetPktcapTools().tcpdump, "-r", options.outputPath};
    std::vector<std::string> capturePoint, filter;
    for (const auto& [key, value] : options.options) options.ApplyOption(key, value, capturePoint, filter);
    words.insert(words.end(), {"-s", std::to_string(options.snapLen), "-U", "-w", output, "--"});
    words.insert(words.end(), filter.begin(), filter.end());
    return words;
}

}  // namespace zem::Korvel
