#include "app/ctxteng/ctxt_conversions.h"

#include "framework/logger.h"
#include "platform/jhash/jhash.h"

namespace Ctxt {

const char* ConnTypeToString(uint32_t connType) {
    switch (connType) {
        case 1:
            return "CONN_TYPE_PRE_CONNECT";
        case 2:
            return "CONN_TYPE_CONNECT";
        case 3:
            return "CONN_TYPE_DISCONNECT";
        case 4:
            return "CONN_TYPE_LISTEN_START";
        case 5:
        case 6:
            return "CONN_TYPE_LISTEN_STOP";
        default:
            return "CONN_TYPE_INVALID";
    }
}

const char* SessionTypeToString(uint32_t type) {
    static const char* const kNames[] = {
        "SESSION_TYPE_INVALID",    "SESSION_TYPE_LOGON",      "SESSION_TYPE_LOGOFF",
        "SESSION_TYPE_CONNECT",    "SESSION_TYPE_DISCONNECT", "SESSION_TYPE_TTY_LOGIN",
        "SESSION_TYPE_TTY_LOGOUT", "SESSION_TYPE_PTS_LOGIN",  "SESSION_TYPE_PTS_LOGOUT"};
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "SESSION_TYPE_UNKNOWN";
}

uint32_t ToConnType(uint32_t libraryType) {
    return libraryType <= 5 ? libraryType + 1 : 0;
}

uint32_t ToSessionType(uint32_t libraryType) {
    return libraryType <= 7 ? libraryType + 1 : 0;
}

uint32_t ToLoginLogoffEventType(uint32_t sessionType) {
    return sessionType >= 2 && sessionType <= 8 ? sessionType - 1 : 0;
}

uint32_t ToIpVersion(uint32_t family) {
    if (family == 0) return kIpV4;
    if (family == 1) return kIpV6;
    ZEM_LOG(zem::LOG_LEVEL_WARNING, "ctxteng")
        .put("OVSecUtil: IP address not currently available, %d", family);
    return kIpUnknown;
}

uint32_t ToProtocol(uint32_t libraryProtocol, uint32_t ipVersion) {
    switch (libraryProtocol) {
        case 0:
            return 6;
        case 1:
            return 17;
        case 2:
            if (ipVersion == kIpV4) return 1;
            if (ipVersion == kIpV6) return 58;
            ZEM_LOG(zem::LOG_LEVEL_ERROR, "ctxteng")
                .tag("errorCode:CTX1057")
                .put("OVSecUtil: Unknown ICMP type %d for connection", libraryProtocol);
            return 65535;
        default:
            ZEM_LOG(zem::LOG_LEVEL_ERROR, "ctxteng")
                .tag("errorCode:CTX1058")
                .put("OVSecUtil: Unknown protocol type %d for connection", libraryProtocol);
            return 65535;
    }
}

std::string GuestTextToString(const void* buffer, uint16_t length) {
    std::string out;
    if (buffer == nullptr) return out;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const size_t step = (length > 1 && bytes[1] == 0) ? 2 : 1;
    for (size_t i = 0; i < length; i += step) {
        if (bytes[i] == 0) break;
        out.push_back(static_cast<char>(bytes[i]));
    }
    return out;
}

uint64_t ProcessHashKey(const void* hash, uint16_t hashLength, const std::string& cmdline) {
    uint64_t key = zem::jhash64(hash, hash ? hashLength : 0, 0);
    if (!cmdline.empty()) key = zem::jhash64(cmdline.data(), cmdline.size(), key);
    return key;
}

std::string MakeDfwUserKey(const std::string& sid, int32_t uid, uint32_t osType, const std::string& kqUuid) {
    if (osType == 1) return sid;
    if (osType == 2) return "L-" + kqUuid + ":" + std::to_string(uid);
    return std::string();
}

std::string FormatUuidString(const std::string& text) {
    std::string out;
    out.reserve(36);
    size_t kept = 0;
    for (char c : text) {
        if (c == '-' || c == ' ') continue;
        if (kept == 8 || kept == 12 || kept == 16 || kept == 20) out.push_back('-');
        out.push_back(c);
        ++kept;
        if (out.size() == 36) return out;
    }
    return std::string();
}

void DumpConnInfo(const ConnInfo& c) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, "ctxteng")
        .put(
            "Context: Conn dump - kqUuid: %s, ncKqUuid: %s: , osType: %s, srcIp: %s, srcPort: %d, destIp: "
            "%s, "
            "destPort: %d, protocol: %s, ip version: %s, timestamp: %lu, conn type: %s, process dfwKey: %lu, "
            "process hash: %s, process name: %s, cmdline: %s, pid: %lu, ctime: %lu, sid: %s, uid: %d, user "
            "dfwKey: %s, username: %s, domainname: %s, groupCount: %d, group hash: %lu, missedLogin: %s",
            c.kqUuid.c_str(), c.ncKqUuid.c_str(), c.osType == 1 ? "WINDOWS" : "LINUX", c.srcIp.c_str(),
            static_cast<int>(c.srcPort), c.destIp.c_str(), static_cast<int>(c.destPort),
            c.protocol == 6 ? "TCP" : "UDP", c.ipVersion != 0 ? "IPv6" : "IPv4",
            static_cast<unsigned long>(c.timestamp), ConnTypeToString(c.connType),
            static_cast<unsigned long>(c.processDfwKey), c.processHash.c_str(), c.processName.c_str(),
            c.cmdline.c_str(), static_cast<unsigned long>(c.pid), static_cast<unsigned long>(c.ctime),
            c.user.sid.c_str(), c.user.uid, c.user.dfwKey.c_str(), c.user.userName.c_str(),
            c.user.domainName.c_str(), static_cast<int>(c.user.groupCount),
            static_cast<unsigned long>(c.user.groupHash), c.missedLogin ? "TRUE" : "FALSE");
}

void DumpUserSessionInfo(const UserSessionInfo& s) {
    ZEM_LOG(zem::LOG_LEVEL_INFO, "ctxteng")
        .put(
            "Context: Session dump - kqUuid: %s, dfwKey: %s, sid: %s, uid: %d, type: %s, user name: %s, "
            "domain "
            "name: %s, session id: %d, client ip: %s, ip version: %u, timestamp: %lu, group count: %d, group "
            "hash: %lu",
            s.kqUuid.c_str(), s.dfwKey.c_str(), s.sid.c_str(), s.uid, SessionTypeToString(s.type),
            s.userName.c_str(), s.domainName.c_str(), static_cast<int>(s.sessionId), s.clientIp.c_str(),
            s.ipVersion, static_cast<unsigned long>(s.timestamp), static_cast<int>(s.groupCount),
            static_cast<unsigned long>(s.groupHash));
}

}  // namespace Ctxt
