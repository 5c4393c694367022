#include "app/alarmsprovider/node_identity.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "app/alarmsprovider/alarms_log.h"
#include "framework/platform_info.h"
#include "framework/util/argv_command.h"
#include "platform/compat/brakuser_compat.h"
#include "vekclient/tnproxy/tnproxy_client_common.h"

namespace zem::Korvel {

NodeIdentity::NodeIdentity() : NodeIdentity(Sources()) {}

NodeIdentity::NodeIdentity(Sources sources) : sources_(std::move(sources)) {
    LoadSmartNicMap();
}

std::string NodeIdentity::TnUuid() const {
    if (sources_.tnUuid) return sources_.tnUuid();
    boost::shared_ptr<TnProxyClientCommon> client = TnProxyClientCommon::getInstance();
    if (!client) {
        AP_LOG(LOG_LEVEL_INFO).put("tnProxyClient is invalid");
        return std::string();
    }
    return client->getTnUuidStr();
}

bool NodeIdentity::RunsOnManager() const {
    try {
        std::ifstream in(sources_.nodeTypeFile);
        if (!in) return false;
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("node-type") == std::string::npos) continue;
            if (line.find("zem-manager") != std::string::npos ||
                line.find("global-manager") != std::string::npos) {
                AP_LOG(LOG_LEVEL_DEBUG).put("Running on manager node");
                return true;
            }
            AP_LOG(LOG_LEVEL_DEBUG).put("Running on non-mananger node");
        }
    } catch (const std::exception& e) {
        AP_LOG(LOG_LEVEL_WARNING)
            .put("Error checking node type in %s. %s", sources_.nodeTypeFile.c_str(), e.what());
    }
    return false;
}

bool NodeIdentity::RunsOnUnifiedAppliance() const {
    return Util::IsUnifiedApplianceNode(sources_.nodeTypeFile.c_str());
}

std::string NodeIdentity::GetNodeUuid(bool nodeFlag) {
    const char* label = nodeFlag ? "Node-uuid" : "Endpoint-id";
    const bool manager = RunsOnManager();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!manager) {
        const std::string tn = TnUuid();
        if (tn.empty()) {
            nodeUuid_ = ReadHostConfigUuid();
        } else if (tn != nodeUuid_) {
            AP_LOG(LOG_LEVEL_INFO).put("%s changes from %s to %s", label, nodeUuid_.c_str(), tn.c_str());
            nodeUuid_ = tn;
        }
        AP_LOG(LOG_LEVEL_DEBUG).put("Got %s: %s", label, nodeUuid_.c_str());
        return nodeUuid_;
    }
    if (nodeUuid_.empty()) {
        nodeUuid_ = ReadSerialNumber();
        if (!nodeUuid_.empty()) AP_LOG(LOG_LEVEL_INFO).put("MP updates Node-uuid: %s", nodeUuid_.c_str());
    } else {
        AP_LOG(LOG_LEVEL_DEBUG).put("MP gets Node-uuid: %s", nodeUuid_.c_str());
    }
    return nodeUuid_;
}

std::string NodeIdentity::GetEndpointId() {
    if (!RunsOnManager()) return GetNodeUuid(false);
    std::lock_guard<std::mutex> lock(mutex_);
    if (endpointId_.empty()) {
        try {
            boost::property_tree::ptree tree;
            boost::property_tree::read_json(sources_.proxyHubPublicConfigFile, tree);
            endpointId_ = tree.get<std::string>("uuid");
            if (!endpointId_.empty()) AP_LOG(LOG_LEVEL_INFO).put("Endpoint-id: %s", endpointId_.c_str());
        } catch (const std::exception& e) {
            AP_LOG(LOG_LEVEL_INFO).put("Could not read zira uuid. %s", e.what());
            endpointId_.clear();
        }
    }
    return endpointId_;
}

std::string NodeIdentity::ReadHostConfigUuid() const {
    try {
        boost::system::error_code ec;
        boost::filesystem::file_status st = boost::filesystem::status(sources_.hostConfigFile, ec);
        if (ec) throw std::runtime_error(ec.message());
        if (!boost::filesystem::exists(st)) throw std::runtime_error("No such file or directory");
        boost::property_tree::ptree tree;
        boost::property_tree::read_xml(sources_.hostConfigFile, tree,
                                       boost::property_tree::xml_parser::trim_whitespace);
        std::string uuid = tree.get<std::string>("config.uuid", "");
        boost::algorithm::trim(uuid);
        if (uuid.empty()) throw std::runtime_error("Empty uuid in config.");
        return uuid;
    } catch (const std::exception& e) {
        AP_LOG(LOG_LEVEL_INFO).put("Could not read node uuid. %s", e.what());
        return std::string();
    }
}

std::string NodeIdentity::ReadSerialNumber() const {
    try {
        std::ifstream in(sources_.serialNumberFile);
        std::string line;
        if (!in || !std::getline(in, line)) return std::string();
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return std::string();
        return line.substr(eq + 1);
    } catch (const std::exception& e) {
        AP_LOG(LOG_LEVEL_INFO)
            .put("Could not read node uuid from %s. %s", sources_.serialNumberFile.c_str(), e.what());
        return std::string();
    }
}

std::string NodeIdentity::GetSnicUuid(const std::string& address) const {
    auto it = snicUuids_.find(address);
    return it == snicUuids_.end() ? std::string() : it->second;
}

std::string NodeIdentity::GetSnicAlias(const std::string& address) const {
    auto it = snicAliases_.find(address);
    return it == snicAliases_.end() ? std::string() : it->second;
}

std::string NodeIdentity::ExtractQuotedValue(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return std::string();
    const size_t start = colon + 3;
    const size_t comma = line.find(',');
    // The last character taken is the second before the comma.
    const size_t end = comma == std::string::npos ? line.size() : (comma >= 1 ? comma - 1 : 0);
    if (start >= line.size() || end <= start) return std::string();
    return line.substr(start, end - start);
}

NodeIdentity::SmartNicMap NodeIdentity::ParseSmartNicList(const std::string& listing) {
    SmartNicMap map;
    std::istringstream lines(listing);
    std::string line, id, address, alias;
    while (std::getline(lines, line)) {
        if (line.find("Id") != std::string::npos)
            id = ExtractQuotedValue(line);
        else if (line.find("Transport Address") != std::string::npos)
            address = ExtractQuotedValue(line);
        else if (line.find("Device Alias") != std::string::npos)
            alias = ExtractQuotedValue(line);
        else
            continue;
        if (!id.empty() && !address.empty() && !alias.empty()) {
            map.uuids[address] = id;
            map.aliases[address] = alias;
            AP_LOG(LOG_LEVEL_INFO)
                .put("snic ip %s maps to snic-uuid %s snic-alias %s", address.c_str(), id.c_str(),
                     alias.c_str());
            id.clear();
            address.clear();
            alias.clear();
        }
    }
    return map;
}

bool NodeIdentity::LoadSmartNicMap() {
    const std::string& cmd = sources_.dpuListCommand;
    AP_LOG(LOG_LEVEL_INFO).put("The command for snic property is %s", cmd.c_str());
    // The listing runs on the start-up thread: bounded in time and size, and killed at the
    // agent's stop request (a SIGTERM during the bring-up) or shutdown. The command is the agent's own text,
    // run by the shell as before.
    constexpr std::chrono::seconds kDpuListTimeout{5};
    constexpr size_t kDpuListOutputCap = 1024 * 1024;
    Util::ChildRequest request;
    request.args = {"/bin/sh", "-c", cmd};
    request.timeout = kDpuListTimeout;
    request.maxOutputBytes = kDpuListOutputCap;
    request.stopRequested = sources_.stopRequested;
    const Util::ChildResult result = Util::RunChild(request);
    if (result.end == Util::ChildEnd::NotStarted) {
        AP_LOG(LOG_LEVEL_WARNING).put("Pipe open failed for command %s", cmd.c_str());
        return false;
    }
    SmartNicMap map = ParseSmartNicList(result.out);
    snicUuids_ = std::move(map.uuids);
    snicAliases_ = std::move(map.aliases);
    if (!result.Succeeded())
        AP_LOG(LOG_LEVEL_WARNING)
            .put("Unable to close fd of %s: %s, %d", cmd.c_str(), Util::ChildEndText(result.end),
                 result.exitCode);
    return true;
}

}  // namespace zem::Korvel
