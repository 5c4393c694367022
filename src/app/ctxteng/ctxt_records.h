// The records that describe one guest event: a user session and a network connection, and the
// value the user-metadata cache keeps per user. Built by one thread, then shared read-only
// through shared handles.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace Ctxt {

// IP version codes of the records.
constexpr uint32_t kIpV4 = 0;
constexpr uint32_t kIpV6 = 1;
constexpr uint32_t kIpUnknown = 65535;

// One guest user session.
struct UserSessionInfo {
    std::string kqUuid;
    std::string dfwKey;     // the user's key towards the firewall (MakeDfwUserKey)
    uint32_t userHash = 0;  // jhash32 of dfwKey, seed 0: the key of the user-metadata cache
    std::string sid;        // Windows SID, or the Linux uid in decimal
    int32_t uid = -1;       // Linux user id; -1 for Windows users
    uint32_t type = 0;      // SessionTypeToString
    std::string userName;
    std::string domainName;
    uint32_t sessionId = UINT32_MAX;
    std::string clientIp;
    uint32_t ipVersion = kIpUnknown;
    uint64_t timestamp = 0;  // ms since the epoch
    uint64_t groupHash = 0;
    uint32_t groupCount = 0;
    std::list<std::string> groupSids;
    std::list<uint32_t> groupIds;
};

// One guest network connection.
struct ConnInfo {
    std::string kqUuid;
    std::string ncKqUuid;
    uint32_t osType = 0;  // 1 Windows, 2 Linux, 0 other
    std::string srcIp;
    uint32_t srcPort = UINT32_MAX;
    std::string destIp;
    uint32_t destPort = UINT32_MAX;
    uint32_t ipVersion = kIpV4;
    uint32_t protocol = 0;  // IP protocol number or 65535
    uint64_t timestamp = 0;
    uint32_t connType = 0;    // ConnTypeToString
    std::string processHash;  // SHA-256, 64 lower-case hex digits
    std::string processName;
    std::string cmdline;
    uint64_t pid = 0;
    uint64_t ctime = 0;
    uint64_t processDfwKey = 0;  // ProcessHashKey
    UserSessionInfo user;
    bool missedLogin = false;
};

// What the user-metadata cache keeps per user.
struct LRUCacheValue {
    uint32_t sessionId = 0;
    std::string sid;  // SID or dfwKey
    std::string userName;
    std::string domainName;
    std::list<std::string> groupSids;
    std::list<uint32_t> groupIds;
    uint32_t kind = 0;  // 1 Windows, 2 Linux
};

}  // namespace Ctxt
