/*
 * Turns the packed records of the introspection library into ConnInfo and UserSessionInfo objects,
 * and files the open logon sessions in the engine's caches. A connection is built in three steps,
 * each using what the one before stored: the network record with its user and groups, then the
 * process, then the process hash. Failing to get the network, process or system event record
 * throws OVSecApiError; failed group, name and hash lookups are logged and leave their fields
 * unfilled. The caches in CtxtCore link the calls: FetchUserSessions fills them, connections read
 * user names from them and add users they lack, and Windows logoffs take their user from the
 * session cache.
 */
#include "app/ctxteng/ctxt_context.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/ctxteng/ctxt_conversions.h"
#include "app/ctxteng/ctxt_core.h"
#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/idfw.h"
#include "app/ctxteng/ovsec_lib_impl.h"
#include "app/ctxteng/ovsec_util.h"
#include "framework/logger.h"
#include "platform/jhash/jhash.h"
#include "platform/ovsec/ovsec.h"

namespace Ctxt {
namespace {

constexpr const char* kComp = "ctxteng";

using OVSecUtil::Buffer;
using OVSecUtil::BufferText;

// A record field read whole from its place in the buffer (the records are packed).
template <typename T>
T Field(const Buffer& buffer, size_t offset) {
    // Stays zero when the buffer is null or too short, so callers see a count, length or handle of
    // 0 and not bytes from beyond the record. A 4-byte field at offset 8 needs a buffer of at
    // least 12 bytes.
    T value{};
    // Copied with memcpy because a field of a packed record may be unaligned, and dereferencing a
    // cast pointer to it would be undefined behaviour.
    if (buffer.data != nullptr && offset + sizeof(T) <= buffer.size)
        memcpy(&value, buffer.data.get() + offset, sizeof(T));
    return value;
}

// The offset is that of the text's descriptor, not of its characters; BufferText then resolves the
// descriptor against the same buffer.
std::string Text(const Buffer& buffer, size_t offset) {
    return BufferText(buffer, Field<OVSecLibText>(buffer, offset), true);
}

// The family is the library's own numbering, 0 for IPv4 and 1 for IPv6, not the AF_ constants. Any
// other value gives an empty string.
std::string Address(const OVSecIpAddress& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.family == 0) {
        inet_ntop(AF_INET, a.address, text, sizeof(text));
    } else if (a.family == 1) {
        inet_ntop(AF_INET6, a.address, text, sizeof(text));
    }
    return text;
}

// How many `entrySize` entries from `first` on lie inside the buffer, at most `count`.
size_t Entries(const Buffer& buffer, size_t first, size_t entrySize, uint32_t count) {
    // Without this check the unsigned subtraction below would wrap for a buffer shorter than its
    // header and give a huge entry count.
    if (buffer.size < first) return 0;
    // The count comes from the record itself, so it is capped by what the buffer can hold. With
    // 100 bytes, a first entry at 8 and 24-byte entries, 92 / 24 gives 3, even if the record
    // claims 10; a partial last entry is dropped.
    return std::min<size_t>(count, (buffer.size - first) / entrySize);
}

// Wall-clock time, so later events can carry smaller values after the clock is set back.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Cache writers and readers must hash a key in the same way, seed included, or entries are not
// found again. Different keys can share a 32-bit value, so readers in this file also compare the
// stored sid.
uint32_t Hash(const std::string& key) {
    return zem::jhash32(key.data(), key.size(), 0);
}

// The pointer belongs to the VmData and is valid only while its string is unchanged; it is used
// here for log arguments.
const char* Vm(const VmData* vm) {
    return vm->kqUuid.c_str();
}

// Windows groups (osType 1) are stored as SID text. For other systems each numeric gid becomes a
// key built with the VM's id, and the plain gid is kept as well when the caller passes a list for
// it. Entries are appended, so the lists should start empty. The count reported is the number of
// entries read, which can be lower than the count in the record.
void FillGroups(const Buffer& list, uint32_t osType, const std::string& kqUuid, std::list<std::string>* sids,
                std::list<uint32_t>* gids, uint32_t* count) {
    const size_t first = offsetof(OVSecGroupList, entries);
    const size_t n =
        Entries(list, first, sizeof(OVSecGroupEntry), Field<uint32_t>(list, offsetof(OVSecGroupList, count)));
    *count = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = first + i * sizeof(OVSecGroupEntry);
        if (osType == 1) {
            sids->push_back(Text(list, at + offsetof(OVSecGroupEntry, sid)));
        } else {
            const uint32_t gid = Field<uint32_t>(list, at + offsetof(OVSecGroupEntry, gid));
            sids->push_back(MakeDfwUserKey(std::string(), static_cast<int32_t>(gid), osType, kqUuid));
            if (gids != nullptr) gids->push_back(gid);
        }
    }
}

// When the connection has been attributed to the VDI user, the groups must come from that user's
// session: the process runs under the system account, and its groups would not be the user's.
void GetNetworkEventGroupInfo(ConnInfo& c, uint64_t process, bool bySession, uint32_t sessionId) {
    Buffer list;
    uint32_t status;
    if (bySession) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Context: Retrieving group sids using session ID: %d", sessionId);
        status = OVSecUtil::GetNetworkEventProcessGroup(sessionId, &list);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Context: Retrieving group sids using process info");
        status = OVSecUtil::GetProcessGroupInfo(process, &list);
    }
    if (status != OVSEC_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put(
                "Context: Ignoring process group info failure %s, srcip:port %s:%d, destip:port: %s:%d, vm "
                "%s",
                OVSecUtil::GetStatusName(status), c.srcIp.c_str(), c.srcPort, c.destIp.c_str(), c.destPort,
                c.kqUuid.c_str());
        // The connection is still reported, only without groups.
        return;
    }
    c.user.groupHash = 0;
    FillGroups(list, c.osType, c.kqUuid, &c.user.groupSids, nullptr, &c.user.groupCount);
}

// Needs the user key, and the uid on Linux, to be set already. Tries the metadata cache first and
// asks the library only on a miss, then caches the answer so that later connections of the same
// user can skip the query.
void GetNetworkEventUserInfo(ConnInfo& c, uint64_t event, const std::string& sid) {
    c.user.userHash = Hash(c.user.dfwKey);
    CtxtCore& core = CtxtCore::GetInstance();
    auto cache = core.UserMetadata();
    if (cache) {
        auto value = cache->Get(c.user.userHash);
        // The cache is keyed by a 32-bit hash: a different user under the same hash is not ours.
        if (value && value->sid == c.user.dfwKey) {
            c.user.userName = value->userName;
            c.user.domainName = value->domainName;
            return;
        }
    }
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
        .put("Context: Missed login for user %s, adding login info on user's first network event in cache",
             c.user.dfwKey.c_str());
    // Local strings keep the connection's names untouched if the query fails.
    std::string userName;
    std::string domainName;
    // For an OS type other than 1 or 2 no query is made, and this starting value goes on to the
    // check and the log below.
    uint32_t status = 258;
    if (c.osType == 1) {
        status = OVSecUtil::GetSidInfo(event, sid, &userName, &domainName);
    } else if (c.osType == 2) {
        status = OVSecUtil::GetLinuxUidInfo(event, static_cast<uint32_t>(c.user.uid), &userName, &domainName);
    }
    if (status == OVSEC_SUCCESS) {
        c.user.userName = userName;
        c.user.domainName = domainName;
        auto value = std::make_shared<LRUCacheValue>();
        // No session id is at hand here, so the entry carries 0.
        value->sessionId = 0;
        value->sid = c.user.dfwKey;
        value->userName = c.user.userName;
        value->domainName = c.user.domainName;
        value->kind = 1;
        core.AddUserMetadata(c.user.userHash, value);
        // Set only when the user was not in the cache and the library could name it, that is, when
        // a connection showed the user before any cached logon did.
        c.missedLogin = true;
        return;
    }
    ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
        .put("Context: Ignoring user info failure %s, srcip:port: %s:%d, destip:port: %s:%d, vm %s, user: %s",
             OVSecUtil::GetStatusName(status), c.srcIp.c_str(), c.srcPort, c.destIp.c_str(), c.destPort,
             c.kqUuid.c_str(), c.user.dfwKey.c_str());
}

// The connection's record; returns its process handle.
uint64_t GetNetworkEventInfo(ConnInfo& c, uint64_t event, uint32_t connType, VmData* vm) {
    // Has to run before the process and hash steps, which depend on the OS type and pid stored
    // here. The process handle is returned, not stored, because only the older hash query needs it
    // later.
    Buffer info;
    uint32_t status = OVSecUtil::GetNetworkInfo(event, &info);
    // A success without a whole record is no connection either.
    if (status == OVSEC_SUCCESS && info.As<OVSecNetworkEventInfo>() == nullptr)
        status = OVSEC_ERROR_INVALID_POINTER;
    if (status != OVSEC_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1055")
            .put("Context: Ignoring network event info failure %s, vm %s", OVSecUtil::GetStatusName(status),
                 Vm(vm));
        throw OVSecApiError("GetNetworkEventInfo", status);
    }
    const auto source = Field<OVSecIpAddress>(info, offsetof(OVSecNetworkEventInfo, source));
    const auto destination = Field<OVSecIpAddress>(info, offsetof(OVSecNetworkEventInfo, destination));
    c.srcIp = Address(source);
    c.destIp = Address(destination);
    c.srcPort = Field<uint16_t>(info, offsetof(OVSecNetworkEventInfo, sourcePort));
    c.destPort = Field<uint16_t>(info, offsetof(OVSecNetworkEventInfo, destinationPort));
    // Taken from the source address alone, and set before the protocol, whose conversion needs it.
    c.ipVersion = ToIpVersion(source.family);
    c.protocol = ToProtocol(Field<uint32_t>(info, offsetof(OVSecNetworkEventInfo, protocol)), c.ipVersion);
    c.connType = ToConnType(connType);
    c.timestamp = NowMs();
    std::string sid;
    bool bySession = false;
    uint32_t sessionId = 0;
    if (vm->osType == 1) {
        c.osType = 1;
        sid = Text(info, offsetof(OVSecNetworkEventInfo, sid));
        c.user.sid = sid;
        if (vm->rdsh) {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                .put("Context: terminal services disabled for vm: %s", Vm(vm));
        } else if (Idfw::GetInstance().IsUserIgnored(sid)) {
            // An ignored SID does not tell who is behind the connection, so the user recorded for
            // this VM in the VDI map is tried instead. If the map or the metadata cache has no
            // match, the connection keeps the system SID.
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("Context: got system sid: %s in NW event", sid.c_str());
            const std::string vdiSid = CtxtCore::GetInstance().GetVdiSessionInfo(vm->kqUuid);
            if (vdiSid.empty()) {
                ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                    .put("Context: user sid for vm: %s not found in VDI sessions map", Vm(vm));
            } else {
                auto cache = CtxtCore::GetInstance().UserMetadata();
                const uint32_t hash = Hash(vdiSid);
                auto value = cache ? cache->Get(hash) : nullptr;
                // Comparing the sid guards against another user whose key has the same hash.
                if (value && value->sid == vdiSid) {
                    // These values change together: the local sid drives the user key and the name
                    // query, the stored one is what clients see, and the session id selects the
                    // group query. Changing only some would mix two users in one record.
                    sid = vdiSid;
                    c.user.sid = vdiSid;
                    bySession = true;
                    sessionId = value->sessionId;
                    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                        .put("Context: UserInfo - usid: %s name: %s, domain: %s, sessionID: %d",
                             vdiSid.c_str(), value->userName.c_str(), value->domainName.c_str(),
                             value->sessionId);
                } else {
                    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                        .put("Context: cannot find lru cache val for sid: %s, hash: %u", vdiSid.c_str(),
                             hash);
                }
            }
        } else {
            ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Context: Not a system sid: %s", sid.c_str());
        }
    } else if (vm->osType == 2) {
        c.osType = 2;
        // Ids above 2147483647 turn negative here: 4294967294 is stored as -2. The cast back to
        // unsigned in GetNetworkEventUserInfo restores the original number for the query.
        c.user.uid = static_cast<int32_t>(Field<uint32_t>(info, offsetof(OVSecNetworkEventInfo, uid)));
    } else {
        c.osType = 0;
    }
    c.user.kqUuid = c.kqUuid;
    // Built only after a possible switch to the VDI user, so that the key, and the hash later made
    // from it, belong to the user finally chosen.
    c.user.dfwKey = MakeDfwUserKey(sid, c.user.uid, c.osType, c.kqUuid);
    c.pid = Field<uint64_t>(info, offsetof(OVSecNetworkEventInfo, pid));
    c.ctime = Field<uint64_t>(info, offsetof(OVSecNetworkEventInfo, creationTime));
    const uint64_t process = Field<uint64_t>(info, offsetof(OVSecNetworkEventInfo, process));
    GetNetworkEventGroupInfo(c, process, bySession, sessionId);
    GetNetworkEventUserInfo(c, event, sid);
    return process;
}

void GetNetworkEventProcessInfo(ConnInfo& c, uint64_t event) {
    // Windows reserves pid 0 for the idle process and pid 4 for the kernel's System process. They
    // get fixed names without a query, and the command line stays unset. On Linux these pids have
    // no such meaning, hence the OS check.
    if (c.osType == 1 && (c.pid == 0 || c.pid == 4)) {
        c.processName = c.pid == 0 ? "System Idle Process" : "System";
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Context: system pid: %lu, using process name: %s, srcip:port: %s:%d , destip:port: %s:%d, ",
                 static_cast<unsigned long>(c.pid), c.processName.c_str(), c.srcIp.c_str(), c.srcPort,
                 c.destIp.c_str(), c.destPort);
        return;
    }
    Buffer info;
    uint32_t status = OVSecUtil::QueryNetworkEventProcessInfo(event, &info);
    if (status == OVSEC_SUCCESS && info.As<OVSecProcessInfo>() == nullptr)
        status = OVSEC_ERROR_INVALID_POINTER;
    if (status != OVSEC_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put(
                "Context: Ignoring network event process info failure %s, srcip:port%s:%d, destip:port: "
                "%s:%d, vm %s",
                OVSecUtil::GetStatusName(status), c.srcIp.c_str(), c.srcPort, c.destIp.c_str(), c.destPort,
                c.kqUuid.c_str());
        // Gives up the whole connection: the exception passes through BuildConnInfo, so its caller
        // gets no partial record.
        throw OVSecApiError("GetNetworkEventProcessInfo", status);
    }
    const auto name = Field<OVSecLibText>(info, offsetof(OVSecProcessInfo, name));
    const auto cmdline = Field<OVSecLibText>(info, offsetof(OVSecProcessInfo, cmdline));
    // A missing name or command line is only logged, unlike a failed query, so the connection goes
    // on with that field unset.
    if (name.length == 0) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Context: Ignoring invalid process name buffer, srcip:port %s:%d, destip:port: %s:%d, vm %s",
                 c.srcIp.c_str(), c.srcPort, c.destIp.c_str(), c.destPort, c.kqUuid.c_str());
    } else {
        c.processName = BufferText(info, name, true);
        if (c.processName.empty()) {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("Context: Empty process name, srcip:port: %s:%d , destip:port: %s:%d, ", c.srcIp.c_str(),
                     c.srcPort, c.destIp.c_str(), c.destPort);
        }
    }
    if (cmdline.length == 0) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put(
                "Context: Ignoring invalid process cmdline buffer, srcip:port: %s:%d, destip:port: %s:%d, vm "
                "%s",
                c.srcIp.c_str(), c.srcPort, c.destIp.c_str(), c.destPort, c.kqUuid.c_str());
    } else {
        c.cmdline = BufferText(info, cmdline, true);
    }
}

// The old method asks by process handle, the new one by network event. Any failure leaves the hash
// and its key unset and the connection usable.
void GetNetworkEventProcessHash(ConnInfo& c, uint64_t event, uint64_t process, bool processHash,
                                bool oldMethod) {
    if (c.osType == 1 && (c.pid == 0 || c.pid == 4)) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("Context: not fetching process hash info for win system process");
        return;
    }
    if (!processHash) return;
    Buffer record;
    uint32_t status;
    if (oldMethod) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Context: Using old way of querying process hash for %s", c.processName.c_str());
        status = OVSecUtil::GetProcessHash(process, &record);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Context: Using new way of querying process hash for %s", c.processName.c_str());
        status = OVSecUtil::GetNetworkEventProcessHash(event, &record);
    }
    if (status == OVSEC_SUCCESS && record.As<OVSecProcessHash>() == nullptr)
        status = OVSEC_ERROR_INVALID_POINTER;
    if (status != OVSEC_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put(
                "Context: Ignoring network event process hash info failure %s,srcip:port %s:%d, destip:port: "
                "%s:%d, "
                "process: %s, vm %s",
                OVSecUtil::GetStatusName(status), c.srcIp.c_str(), c.srcPort, c.destIp.c_str(), c.destPort,
                c.processName.c_str(), c.kqUuid.c_str());
        return;
    }
    // Raw bytes, not text: zero bytes may occur, so the size counts and not a terminator.
    const std::string digest =
        BufferText(record, Field<OVSecLibText>(record, offsetof(OVSecProcessHash, digest)), false);
    // Unsigned bytes keep the shift below within 0 to 15; a negative char would index outside the
    // digit table.
    const auto* bytes = reinterpret_cast<const uint8_t*>(digest.data());
    // A SHA-256 digest: at most 32 bytes are kept.
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(digest.size(), 32));
    // The key also covers the command line, which is why the process step has to come before this
    // one.
    c.processDfwKey = ProcessHashKey(bytes, length, c.cmdline);
    static const char kHex[] = "0123456789abcdef";
    c.processHash.clear();
    // Two lowercase digits per byte, high half first: 0xA7 becomes "a7", and 32 bytes become 64
    // characters.
    for (uint16_t i = 0; i < length; ++i) {
        c.processHash.push_back(kHex[bytes[i] >> 4]);
        c.processHash.push_back(kHex[bytes[i] & 0xf]);
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("Context: Process SHA256 hash retrieved from network event is %s, vm %s", c.processHash.c_str(),
             c.kqUuid.c_str());
}

}  // namespace

// The VM must not be null. The result is never null, but OVSecApiError from the first two steps
// passes to the caller.
std::shared_ptr<ConnInfo> BuildConnInfo(uint32_t connType, uint64_t event, VmData* vm, bool processHash,
                                        bool oldProcessHashMethod) {
    auto c = std::make_shared<ConnInfo>();
    // The VM's id is set first because the steps below use it in the user and group keys and in
    // their log lines.
    c->kqUuid = vm->kqUuid;
    c->ncKqUuid = vm->ncKqUuid;
    const uint64_t process = GetNetworkEventInfo(*c, event, connType, vm);
    GetNetworkEventProcessInfo(*c, event);
    GetNetworkEventProcessHash(*c, event, process, processHash, oldProcessHashMethod);
    return c;
}

// A logon takes its user from the event record. A Linux logoff does too, while other logoffs look
// the user up in the session cache by VM and session id. Throws OVSecApiError when the event
// record cannot be read.
std::shared_ptr<UserSessionInfo> BuildUserSessionInfo(uint32_t sessionType, uint64_t event, VmData* vm) {
    auto s = std::make_shared<UserSessionInfo>();
    Buffer record;
    uint32_t status = OVSecUtil::GetSystemEventInfo(event, &record);
    if (status == OVSEC_SUCCESS && record.As<OVSecSystemEventInfo>() == nullptr)
        status = OVSEC_ERROR_INVALID_POINTER;
    if (status != OVSEC_SUCCESS) throw OVSecApiError("GetSessionInfo", status);
    struct {
        int32_t uid;
        uint32_t hasSid;
        uint32_t sessionId;
        OVSecIpAddress client;
    } info{Field<int32_t>(record, offsetof(OVSecSystemEventInfo, uid)),
           Field<uint32_t>(record, offsetof(OVSecSystemEventInfo, hasSid)),
           Field<uint32_t>(record, offsetof(OVSecSystemEventInfo, sessionId)),
           Field<OVSecIpAddress>(record, offsetof(OVSecSystemEventInfo, client))};
    // Even types from 0 to 6 are logons and the odd ones from 1 to 7 logoffs; the split decides
    // where the user data below comes from.
    const bool logon = sessionType == 0 || sessionType == 2 || sessionType == 4 || sessionType == 6;
    const bool logoff = sessionType == 1 || sessionType == 3 || sessionType == 5 || sessionType == 7;
    if (!logon && !logoff) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX401")
            .put("Context: Ignoring session info type %s", SessionTypeToString(ToSessionType(sessionType)));
        // For an unknown type the caller gets an object with nothing filled in, not a null
        // pointer, not even the VM's id.
        return s;
    }
    s->kqUuid = vm->kqUuid;
    s->type = ToSessionType(sessionType);
    s->sessionId = info.sessionId;
    s->timestamp = NowMs();
    if (logon) {
        if (vm->osType == 1 && info.hasSid != 0) {
            s->sid = Text(record, offsetof(OVSecSystemEventInfo, sid));
        } else if (vm->osType == 2 && info.uid >= 0) {
            // A negative uid in the record means that none was given.
            s->uid = info.uid;
        } else {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("Context: Sid/Uid buffer NULL on logon, session id: %u", info.sessionId);
        }
        // Follows the sid and uid above because it is built from them.
        s->dfwKey = MakeDfwUserKey(s->sid, s->uid, vm->osType, vm->kqUuid);
        s->userName = Text(record, offsetof(OVSecSystemEventInfo, userName));
        s->domainName = Text(record, offsetof(OVSecSystemEventInfo, domainName));
        if (info.client.family == 0 || info.client.family == 1) s->clientIp = Address(info.client);
        s->ipVersion = ToIpVersion(info.client.family);
        Buffer groups;
        const uint32_t g = OVSecUtil::GetSessionGroupInfo(info.sessionId, &groups);
        // A logon without its groups is still reported; only the group fields stay empty.
        if (g != OVSEC_SUCCESS) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX1055")
                .put(
                    "Context: Failed to obtain session group info on login, session id: %d, sid: %s, error = "
                    "%s",
                    info.sessionId, s->sid.c_str(), OVSecUtil::GetStatusName(g));
        } else {
            FillGroups(groups, vm->osType, vm->kqUuid, &s->groupSids, &s->groupIds, &s->groupCount);
            // Off Windows FillGroups puts derived keys in this list. A session keeps just the
            // numeric ids and the count, whereas a connection keeps the keys.
            if (vm->osType != 1) s->groupSids.clear();
        }
    } else if (vm->osType == 2) {
        if (info.uid >= 0) {
            s->uid = info.uid;
        } else {
            ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
                .put("Context: Uid buffer NULL on logout, session id: %u", info.sessionId);
        }
        // Uses the same inputs as a Linux logon, an empty sid, the uid, the OS type and the VM's
        // id, so both events of a session yield the same key.
        s->dfwKey = MakeDfwUserKey(std::string(), s->uid, 2, vm->kqUuid);
        s->userName = Text(record, offsetof(OVSecSystemEventInfo, userName));
        s->domainName = Text(record, offsetof(OVSecSystemEventInfo, domainName));
    } else {
        // Must match the key format in FetchUserSessions: the VM's id directly followed by the
        // session id in decimal, so "vm-a" and session 3 give "vm-a3".
        const std::string key = vm->kqUuid + std::to_string(info.sessionId);
        auto entry = CtxtCore::GetInstance().GetSessionCacheEntry(key);
        if (entry) {
            s->dfwKey = entry->sid;
            s->sid = entry->sid;
            s->userName = entry->userName;
            s->domainName = entry->domainName;
            s->uid = -1;
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put(
                    "Context: Windows %s event - found session cache entry: session id: %d, vmid: %s, sid "
                    "%s, "
                    "username %s, domainname %s ",
                    SessionTypeToString(s->type), info.sessionId, Vm(vm), s->sid.c_str(), s->userName.c_str(),
                    s->domainName.c_str());
        } else {
            // The event is still returned with its type, session id and time, but its user fields
            // keep their defaults.
            ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                .put(
                    "Context: Windows %s event - session cache miss due to missed logon: session id: %d, "
                    "vmid: %s",
                    SessionTypeToString(s->type), info.sessionId, Vm(vm));
        }
    }
    // Computed last, once every branch has settled the key, and with the same hash as a
    // connection's user, so the two can be matched.
    s->userHash = Hash(s->dfwKey);
    return s;
}

// Makes users who logged on before their events could be seen known to the connection and logoff
// paths. The VM supplies the id under which the results are filed. Returns the library's status;
// on failure the caches are left as they were.
uint32_t FetchUserSessions(VmData* vm) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Context: Fetch user info fo VMs kqUuid: %s", Vm(vm));
    Buffer list;
    const uint32_t status = OVSecUtil::GetLogonSessions(&list);
    if (status != OVSEC_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_WARNING, kComp)
            .put("Context: QueryLogonSessionsEx err : %s", OVSecUtil::GetStatusName(status));
        return status;
    }
    const size_t first = offsetof(OVSecLogonSessionList, sessions);
    // Limited to the entries that fit in the buffer, whatever count the list states.
    const auto count =
        static_cast<uint32_t>(Entries(list, first, sizeof(OVSecLogonSession),
                                      Field<uint32_t>(list, offsetof(OVSecLogonSessionList, count))));
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("Context: Total logons: %u", count);
    CtxtCore& core = CtxtCore::GetInstance();
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = first + i * sizeof(OVSecLogonSession);
        struct {
            uint64_t sessionId;
            uint32_t state;
        } e{Field<uint64_t>(list, at + offsetof(OVSecLogonSession, sessionId)),
            Field<uint32_t>(list, at + offsetof(OVSecLogonSession, state))};
        // Sessions in any state other than 0 enter none of the caches.
        if (e.state != 0) continue;
        auto value = std::make_shared<LRUCacheValue>();
        // Keeps the low 32 bits, the width of the session id in system event records, so that
        // logoffs find the entry: 4294967299 would be stored as 3.
        value->sessionId = static_cast<uint32_t>(e.sessionId);
        value->sid = Text(list, at + offsetof(OVSecLogonSession, sid));
        value->userName = Text(list, at + offsetof(OVSecLogonSession, userName));
        value->domainName = Text(list, at + offsetof(OVSecLogonSession, domainName));
        value->kind = 1;
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("Context: Query Logon Session %u : ID [%lu] State [%d],Username [%s] Domain [%s] Sid [%s]",
                 i, static_cast<unsigned long>(e.sessionId), e.state, value->userName.c_str(),
                 value->domainName.c_str(), value->sid.c_str());
        // Hashed from the sid, just as GetNetworkEventInfo looks up the VDI user. The VDI map
        // leads from the VM to a sid, and this entry from the sid to the names and session id, so
        // that path needs both.
        core.AddUserMetadata(Hash(value->sid), value);
        core.AddVdiSessionInfo(vm->kqUuid, value->sid);
        // The same object is handed to both caches, so changing it after this point could affect
        // either one.
        core.AddSessionCacheEntry(vm->kqUuid + std::to_string(value->sessionId), value);
    }
    return status;
}

}  // namespace Ctxt
