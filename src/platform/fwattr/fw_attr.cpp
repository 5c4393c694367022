#include "platform/fwattr/fw_attr.h"

#include <mutex>
#include <set>

namespace fwattr {
namespace {

struct Filter {
    std::map<std::string, std::vector<std::string>> groups;  // user key -> group SIDs
    std::map<ConnectionKey, ConnectionAttr> connections;
};

struct Firewall {
    std::mutex mutex;
    bool initialised = false;
    std::map<std::string, Filter> filters;
};

Firewall& Fw() {
    static Firewall fw;
    return fw;
}

}  // namespace

const char* FW_StatusToString(uint32_t status) {
    switch (status) {
        case FW_STATUS_OK:
            return "FW_STATUS_OK";
        case FW_STATUS_NOT_INITIALIZED:
            return "FW_STATUS_NOT_INITIALIZED";
        case FW_STATUS_NO_FILTER:
            return "FW_STATUS_NO_FILTER";
        case FW_STATUS_GROUPS_NOT_CONFIGURED:
            return "FW_STATUS_GROUPS_NOT_CONFIGURED";
        case FW_STATUS_INVALID_ARGUMENT:
            return "FW_STATUS_INVALID_ARGUMENT";
        default:
            return "FW_STATUS_UNKNOWN";
    }
}

uint32_t FW_Initialize() {
    std::lock_guard<std::mutex> guard(Fw().mutex);
    Fw().initialised = true;
    return FW_STATUS_OK;
}

uint32_t FW_AddFilter(const std::string& filterId) {
    if (filterId.empty()) return FW_STATUS_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> guard(Fw().mutex);
    Fw().filters[filterId];
    return FW_STATUS_OK;
}

std::vector<std::string> FW_GetFilters() {
    std::lock_guard<std::mutex> guard(Fw().mutex);
    std::vector<std::string> out;
    for (const auto& [id, f] : Fw().filters) out.push_back(id);
    return out;
}

uint32_t FW_AddUserGroups(const std::string& filterId, const std::string& userKey,
                          const std::vector<std::string>& groupSids) {
    std::lock_guard<std::mutex> guard(Fw().mutex);
    if (!Fw().initialised) return FW_STATUS_NOT_INITIALIZED;
    if (userKey.empty() || filterId.empty()) return FW_STATUS_INVALID_ARGUMENT;
    Fw().filters[filterId].groups[userKey] = groupSids;
    return FW_STATUS_OK;
}

uint32_t FW_SetConnectionAttr(const std::string& filterId, const ConnectionKey& key,
                              const std::string& userKey, uint64_t processKey, bool withProcess) {
    std::lock_guard<std::mutex> guard(Fw().mutex);
    if (!Fw().initialised) return FW_STATUS_NOT_INITIALIZED;
    if (userKey.empty()) return FW_STATUS_INVALID_ARGUMENT;
    if (filterId.empty()) return FW_STATUS_INVALID_ARGUMENT;
    auto it = Fw().filters.find(filterId);
    if (it == Fw().filters.end()) return FW_STATUS_GROUPS_NOT_CONFIGURED;
    auto groups = it->second.groups.find(userKey);
    if (groups == it->second.groups.end()) return FW_STATUS_GROUPS_NOT_CONFIGURED;
    ConnectionAttr& attr = it->second.connections[key];
    attr.userSid = userKey;
    attr.groupSids = groups->second;
    attr.processKey = withProcess ? processKey : 0;
    attr.hasProcess = withProcess;
    return FW_STATUS_OK;
}

std::optional<ConnectionAttr> FW_GetConnectionAttr(const std::string& filterId, const ConnectionKey& key) {
    std::lock_guard<std::mutex> guard(Fw().mutex);
    auto it = Fw().filters.find(filterId);
    if (it == Fw().filters.end()) return std::nullopt;
    auto c = it->second.connections.find(key);
    if (c == it->second.connections.end()) return std::nullopt;
    return c->second;
}

size_t FW_ConnectionCount() {
    std::lock_guard<std::mutex> guard(Fw().mutex);
    size_t n = 0;
    for (const auto& [id, f] : Fw().filters) n += f.connections.size();
    return n;
}

void FW_Reset() {
    std::lock_guard<std::mutex> guard(Fw().mutex);
    Fw().filters.clear();
    Fw().initialised = false;
}

}  // namespace fwattr
