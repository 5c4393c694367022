// Stand-in for the distributed firewall's connection-attribute library: what the context engine
// programs into the firewall filters of a VM. Per VM filter id it keeps the group membership of
// each user key and the attributes (user SID, group SIDs, process key) of each connection.
// Process-wide; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fwattr {

constexpr uint32_t FW_STATUS_OK = 0;
constexpr uint32_t FW_STATUS_NOT_INITIALIZED = 1;
constexpr uint32_t FW_STATUS_NO_FILTER = 2;
constexpr uint32_t FW_STATUS_GROUPS_NOT_CONFIGURED = 3;
constexpr uint32_t FW_STATUS_INVALID_ARGUMENT = 4;

const char* FW_StatusToString(uint32_t status);

struct ConnectionKey {
    uint32_t ipVersion = 0;
    uint32_t protocol = 0;
    std::string source;
    uint32_t sourcePort = 0;
    std::string destination;
    uint32_t destinationPort = 0;
    bool operator<(const ConnectionKey& o) const {
        return std::tie(ipVersion, protocol, source, sourcePort, destination, destinationPort) <
               std::tie(o.ipVersion, o.protocol, o.source, o.sourcePort, o.destination, o.destinationPort);
    }
};

struct ConnectionAttr {
    std::string userSid;
    std::vector<std::string> groupSids;
    uint64_t processKey = 0;
    bool hasProcess = false;
};

uint32_t FW_Initialize();
// A VM's filters (its id as the VM's configuration writes it) exist once added, or once a
// user's groups are programmed on them: the simulated firewall has filters for every VM.
uint32_t FW_AddFilter(const std::string& filterId);
std::vector<std::string> FW_GetFilters();
// The groups of a user on a VM's filters.
uint32_t FW_AddUserGroups(const std::string& filterId, const std::string& userKey,
                          const std::vector<std::string>& groupSids);
// The user (and process) of one connection; FW_STATUS_GROUPS_NOT_CONFIGURED when the user's
// groups are not known on that VM.
uint32_t FW_SetConnectionAttr(const std::string& filterId, const ConnectionKey& key,
                              const std::string& userKey, uint64_t processKey, bool withProcess);

// What the firewall holds (tests, the CLI).
std::optional<ConnectionAttr> FW_GetConnectionAttr(const std::string& filterId, const ConnectionKey& key);
size_t FW_ConnectionCount();
void FW_Reset();

}  // namespace fwattr
