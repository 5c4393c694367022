/*
 * Creates, finds, updates and removes switch ports for VM interfaces by calling a switch library
 * whose entry points are looked up at run time. InitMethods fills the call table, and until it has
 * run the library calls made through DVS_CALL yield an "unresolved" status. Callers name a
 * transport zone, which a cached map turns into a switch id, and port properties are then read and
 * written through ReadProp, WriteProp and ClearProp. The switch holds the live state, and
 * SavePortDataFile copies it to the port file, so property changes must come before the save. The
 * zone cache and the site-config fetch list are shared between threads, each under its own lock.
 */
#include "app/zema/ulvo/port_ops_manager.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <filesystem>
#include <set>

#include "app/zema/common/util.h"
#include "app/zema/ulvo/ops_helper.h"
#include "app/zema/ulvo/port_file.h"
#include "app/zema/ulvo/switch_state_mutex.h"
#include "framework/logger.h"
#include "platform/rix/workflow_util.h"

namespace zem::zema {

namespace {

// The one manager object. It is null before Create and after Destroy, and Instance hands it out
// unchecked, so callers must run between those two calls.
PortOpsManager* instance = nullptr;

constexpr int32_t kMaxVlanId = 4095;

// The text of a property value: its bytes up to the first NUL.
std::string TextOf(const std::string& bytes) {
    // c_str() ends in a NUL even when the stored bytes do not, so a value without a terminator
    // comes back whole. The five bytes "true\0" give "true", which is why values read from the
    // switch can be compared with plain strings after this step.
    return std::string(bytes.c_str());
}

// The attribute stands on a separate declaration because GCC does not accept it after the
// parameter list of a definition. It counts parameters from 1: the format is the second and its
// arguments start at the third, so the compiler checks calls the way it checks printf.
void LogErr(const char* code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogErr(const char* code, const char* format, ...) {
    // Leaves before formatting when errors are not logged, which saves the work on paths that
    // report one line per port.
    if (Logger::logLevel < LOG_LEVEL_ERROR) return;
    char text[2048];
    va_list ap;
    va_start(ap, format);
    // vsnprintf cuts the text at 2047 characters plus the NUL. The finished text is then logged
    // through "%s", so a percent sign inside a port key or path is not read as a format a second
    // time.
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp).tag(Logger::ErrorCodeTag(code).c_str()).put("%s", text);
}

// Logs a call through an entry point that did not resolve, and yields its failure status.
uint32_t Unresolved(const char* name) {
    ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp).put("[PortOp] Switch library function %s is not available", name);
    return kDvsStatusUnresolved;
}

// Calls a table entry, or logs and yields kDvsStatusUnresolved when the entry is null; in that
// case the arguments are not evaluated. Both branches must have a common type, so this fits
// entries that return a status. DVSEvent_Alloc, DVSData_Free and DVSEvent_Free are therefore
// tested for null by hand where they are used.
#define DVS_CALL(fn, ...) (portOpsTable.fn != nullptr ? portOpsTable.fn(__VA_ARGS__) : Unresolved(#fn))

// The connection cookie: wall-clock seconds masked to 31 bits, and its ctime text.
uint32_t MakeCookie(std::string& when) {
    // The mask keeps the cookie non-negative when it is read as a signed 32-bit number. The
    // resolution is one second, so two ports made within the same second get the same cookie, and
    // it cannot serve as a unique key.
    const uint32_t cookie = static_cast<uint32_t>(time(nullptr)) & 0x7FFFFFFF;
    // The text is made from the masked value, so it describes the cookie that is stored. ctime_r
    // ends its text with a newline, which therefore shows up in the log lines that print it.
    const time_t t = cookie;
    char buf[64] = "";
    if (ctime_r(&t, buf) == nullptr) buf[0] = '\0';
    when = buf;
    return cookie;
}

bool ContainsSlash(const std::string& s) {
    return s.find('/') != std::string::npos;
}

}  // namespace

// Builds the list once, on first use; the language makes that initialisation thread-safe, and the
// returned reference stays valid until the program ends. Passing through std::set sorts the names
// and drops duplicates, so the clearing loop visits them in name order whatever order they are
// written in here.
const std::vector<std::string>& SwitchSecurityPortProperties() {
    static const std::vector<std::string> names = [] {
        std::set<std::string> s = {"com.tarvex.vswitch.port.swsec.discovery",
                                   "com.tarvex.vswitch.port.swsec.discovery.ignorelist",
                                   "com.tarvex.vswitch.port.swsec.discovery.ipv6",
                                   "com.tarvex.vswitch.port.swsec.discovery.pravtools",
                                   "com.tarvex.vswitch.port.swsec.enabled",
                                   "com.tarvex.vswitch.port.swsec.security"};
        return std::vector<std::string>(s.begin(), s.end());
    }();
    return names;
}

std::string SwitchSecurityPropertyListToString() {
    std::string out = "{";
    // The opening brace makes the size 1, so the first name gets no separator and later ones do:
    // two names a and b give "{a, b}".
    for (const std::string& n : SwitchSecurityPortProperties()) out += (out.size() > 1 ? ", " : "") + n;
    return out + "}";
}

// Turns the library's port list into keys: a header whose first four bytes are a count, then
// fixed-size entries holding NUL-ended text. The count is checked against the bytes really
// received, so a list that claims 10 ports but has room for 3 entries is logged and read as 3. An
// entry without a NUL is logged and skipped while the others are kept.
std::vector<std::string> ParsePortList(const void* list, uint32_t len, const std::string& dvsId) {
    std::vector<std::string> keys;
    // The length test has to precede the subtraction below: both are unsigned, so a list shorter
    // than its header would wrap to a huge amount of room.
    if (list == nullptr || len < kLorxPortListHeader) return keys;
    const char* p = static_cast<const char*>(list);
    int32_t count = 0;
    // Copied with memcpy rather than read through a cast pointer, so the list needs no particular
    // alignment.
    memcpy(&count, p, 4);
    const size_t room = (len - kLorxPortListHeader) / kLorxPortListEntry;
    if (count < 0 || static_cast<size_t>(count) > room) {
        LogErr("44209", "[PortOp] port list of dvs [%s] claims %d ports but holds %zu", dvsId.c_str(), count,
               room);
    }
    // A negative count becomes 0 before the cast to size_t, which would otherwise turn it into a
    // very large number.
    const size_t n = count < 0 ? 0 : std::min(static_cast<size_t>(count), room);
    for (size_t i = 0; i < n; ++i) {
        const char* entry = p + kLorxPortListHeader + i * kLorxPortListEntry;
        const size_t keyLen = BoundedTextLength(entry, kLorxPortListEntry);
        if (keyLen == kLorxPortListEntry) {
            LogErr("44209", "[PortOp] port list of dvs [%s]: entry %zu has no NUL-ended key", dvsId.c_str(),
                   i);
            continue;
        }
        keys.emplace_back(entry, keyLen);
    }
    return keys;
}

// Packs the VLAN policy as 16-bit fields in host byte order: a flag that is 1 when ranges are
// present, the VLAN id, a zero, the number of ranges, then first and last of each range. VLAN 100
// with the single range 10-20 gives the 12 bytes of 1, 100, 0, 1, 10, 20. The casts cut larger
// numbers silently, so callers must check the limits first, as SetPortVlan does.
std::string BuildPortVlan(int32_t vlanId, const std::vector<std::pair<int32_t, int32_t>>& ranges) {
    std::string v(8 + 4 * ranges.size(), '\0');
    auto put = [&v](size_t off, uint16_t x) { memcpy(v.data() + off, &x, 2); };
    put(0, ranges.empty() ? 0 : 1);
    // A negative id stands for "no single VLAN" and is stored as 0, so -1 with ranges keeps the
    // ranges and writes VLAN 0.
    put(2, static_cast<uint16_t>(vlanId >= 0 ? vlanId : 0));
    put(4, 0);
    put(6, static_cast<uint16_t>(ranges.size()));
    for (size_t i = 0; i < ranges.size(); ++i) {
        put(8 + 4 * i, static_cast<uint16_t>(ranges[i].first));
        put(10 + 4 * i, static_cast<uint16_t>(ranges[i].second));
    }
    return v;
}

// ---------------------------------------------------------------- lifecycle and table

void PortOpsManager::Create() {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Initializing port ops manager");
    instance = new PortOpsManager();
}

void PortOpsManager::Destroy() {
    delete instance;
    instance = nullptr;
}

PortOpsManager* PortOpsManager::Instance() {
    return instance;
}

// Looks up each library function under the same name as its table field, so a field must be
// spelled exactly like the exported symbol. A missing handle or symbol leaves null in that field
// and does not stop the others; the lack is reported later, when the function is called. The
// library handle has to be available before this runs, since it is fetched once here.
void PortOpsManager::InitMethods() {
    PortOpsTable& t = portOpsTable;
    t.handle = OpsManager::LibraryHandle();
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Initializing port ops methods");
    void* const h = t.handle;
    auto resolve = [h](auto& entry, const char* name) {
        // The lambda takes the field by reference, so decltype gives a reference type; removing
        // the reference yields the function pointer type that dlsym's result must be cast to.
        entry = h != nullptr ? reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(h, name))
                             : nullptr;
    };
#define RESOLVE(fn) resolve(t.fn, #fn)
    RESOLVE(DVSData_Alloc);
    RESOLVE(DVSData_Free);
    RESOLVE(DVSData_Update);
    RESOLVE(DVSData_Remove);
    RESOLVE(DVSData_Serialize);
    RESOLVE(DVSBRAK_PortAdd);
    RESOLVE(DVSBRAK_PortDataSet);
    RESOLVE(DVSBRAK_PortDataGet);
    RESOLVE(DVSBRAK_PortStateGet);
    RESOLVE(DVSData_Deserialize);
    RESOLVE(DVSBRAK_PortDataClear);
    RESOLVE(DVSBRAK_SwitchPortList);
    RESOLVE(DVSBRAK_PortRemove);
    RESOLVE(DVSBRAK_PersistentPortStateGet);
    RESOLVE(DVSBRAK_PortFind);
    RESOLVE(DVSData_Next);
    RESOLVE(DVSData_Name);
    RESOLVE(DVSData_Data);
    RESOLVE(DVSData_PropType);
    RESOLVE(DVSBRAK_HostPropGet);
    RESOLVE(DVSBRAK_HostPropSet);
    RESOLVE(DVSBRAK_HostPropClear);
    RESOLVE(DVSEvent_Alloc);
    RESOLVE(DVSEvent_PostMsg);
    RESOLVE(DVSEvent_Free);
#undef RESOLVE
}

// Puts null back in the table, after which DVS_CALL reports "unresolved" again. It does not close
// the library, whose handle was obtained from OpsManager.
void PortOpsManager::ResetMethods() {
    portOpsTable = PortOpsTable{};
}

// ---------------------------------------------------------------- library call helpers

PortOpsManager::Read PortOpsManager::ReadProp(const std::string& dvsId, const std::string& portKey,
                                              const char* name) {
    // The outcome has three forms that callers must tell apart: a failed status, success without a
    // buffer (ok but no hasValue), and success with bytes. The value keeps its full length
    // including any ending NUL, so text has to go through TextOf or be compared with the NUL
    // added.
    Read r;
    DvsBuffer buf;
    uint32_t len = 0;
    r.status = DVS_CALL(DVSBRAK_PortDataGet, dvsId.c_str(), portKey.c_str(), name, buf.out(), &len);
    if (r.ok() && buf.get() != nullptr) {
        r.hasValue = true;
        r.value.assign(buf.chars(), len);
    }
    return r;
}

uint32_t PortOpsManager::WriteProp(const std::string& dvsId, const std::string& portKey, const char* name,
                                   const void* data, uint32_t len, uint32_t flags) {
    return DVS_CALL(DVSBRAK_PortDataSet, dvsId.c_str(), portKey.c_str(), name, data, len, flags);
}

uint32_t PortOpsManager::ClearProp(const std::string& dvsId, const std::string& portKey, const char* name) {
    return DVS_CALL(DVSBRAK_PortDataClear, dvsId.c_str(), portKey.c_str(), name);
}

// Fetches the keys of the ports on one switch. hadList separates "the library gave no list" from
// "the list was empty"; keys is replaced only when a list came back, so callers pass a fresh
// vector. The returned status tells whether the query itself worked.
uint32_t PortOpsManager::ListPorts(const std::string& dvsId, std::vector<std::string>& keys, bool& hadList) {
    DvsBuffer list;
    uint32_t len = 0;
    uint32_t status;
    {
        // The lock covers just the library call. The list is parsed after release, and ports may
        // come or go meanwhile, so callers must expect a listed key to be gone by the time they
        // read its properties.
        std::lock_guard<std::mutex> lock(SwitchStateMutex);
        status = DVS_CALL(DVSBRAK_SwitchPortList, dvsId.c_str(), list.out(), &len, kLorxListAllPorts);
    }
    hadList = status == kDvsStatusOk && list.get() != nullptr;
    if (hadList) keys = ParsePortList(list.get(), len, dvsId);
    return status;
}

// ---------------------------------------------------------------- cache and fetch list

bool PortOpsManager::ParseTzToDvsReply(const std::string& reply, std::map<std::string, HostSwitchInfo>& out) {
    std::vector<std::string> pieces;
    SplitString(reply, '|', pieces);
    if (pieces.empty() || pieces[0] != "ok") return false;
    out.clear();
    for (size_t i = 1; i < pieces.size(); ++i) {
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] reply [%s]", pieces[i].c_str());
        std::vector<std::string> f;
        SplitString(pieces[i], ':', f);
        if (f.size() != 3) continue;
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] Adding key [%s] val [%s]", f[0].c_str(), f[1].c_str());
        out[f[0]] = HostSwitchInfo{f[1], f[2]};
    }
    return true;
}

// Works like the zone reply but with four fields per piece, keyed by the VIF. Here at least one
// piece must follow "ok", so a bare "ok" gives false and the caller keeps its present list.
bool PortOpsManager::ParseSiteConfigReply(const std::string& reply,
                                          std::map<std::string, SiteConfigEntry>& out) {
    std::vector<std::string> pieces;
    SplitString(reply, '|', pieces);
    if (pieces.size() < 2 || pieces[0] != "ok") return false;
    out.clear();
    for (size_t i = 1; i < pieces.size(); ++i) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] reply [%s]", pieces[i].c_str());
        std::vector<std::string> f;
        SplitString(pieces[i], ':', f);
        if (f.size() != 4) continue;
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] Adding key [%s] val [%s]", f[0].c_str(), f[1].c_str());
        out[f[0]] = SiteConfigEntry{f[1], f[2], f[3]};
    }
    return true;
}

void PortOpsManager::InitTzToDvsCache() {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Querying through lumo api");
    std::string reply;
    OpsHelperInvokeCommand("GetTzToDvsMapping()", "", reply);
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Successfully queries through lumo api, reply [%s]", reply.c_str());
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Setting tzIdToDvsId cache via Querying through lumo api");
    auto map = std::make_shared<std::map<std::string, HostSwitchInfo>>();
    // A reply that cannot be used leaves the old cache in place, so lookups go on with the last
    // known zones.
    if (!ParseTzToDvsReply(reply, *map)) return;
    {
        ZEMA_SYNCHRONIZE(tzCacheLock_);
        // The map is built completely before the lock is taken and then swapped in by pointer.
        // Readers see either the old map or the new one, and a reader still holding the old map
        // keeps it alive through its shared_ptr.
        tzIdToDvsId_ = std::move(map);
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Finished setting tzIdToDvsId cache.");
}

// Replaces the whole cache with the given entries rather than merging them: a zone that is absent
// from the list is no longer known afterwards. For a repeated zone the last entry wins.
void PortOpsManager::SetTzToDvsCache(const std::vector<std::pair<std::string, HostSwitchInfo>>& entries) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Setting tzIdToDvsId cache.");
    auto map = std::make_shared<std::map<std::string, HostSwitchInfo>>();
    for (const auto& [tz, info] : entries) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] Adding to map tzId [%s], dvsId [%s]", tz.c_str(), info.dvsId.c_str());
        (*map)[tz] = info;
    }
    {
        ZEMA_SYNCHRONIZE(tzCacheLock_);
        tzIdToDvsId_ = std::move(map);
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Finished setting tzIdToDvsId cache.");
}

// Hands out the current map so that callers can search or walk it without holding the lock, even
// across slow library calls. This works because both setters swap in a new map and do not edit the
// published one; an in-place edit would race with these readers. The lookups use the pointer
// without a null test, so the member must hold a map, even an empty one.
std::shared_ptr<const std::map<std::string, PortOpsManager::HostSwitchInfo>>
PortOpsManager::TzCacheSnapshot() {
    ZEMA_SYNCHRONIZE(tzCacheLock_);
    return tzIdToDvsId_;
}

// Gives the switch id for a zone, or an empty string for an empty or unknown zone. Callers have to
// test for the empty string before using it as a switch id.
std::string PortOpsManager::GetDvsIdForTz(const std::string& tzId) {
    if (tzId.empty()) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Ignoring to lookup dvsId for a null TZ id");
        return "";
    }
    auto cache = TzCacheSnapshot();
    ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] Finding dvs id for tz id [%s]", tzId.c_str());
    auto it = cache->find(tzId);
    if (it == cache->end()) {
        LogErr("44205", "[PortOp] dvs id for tzId [%s] was not found", tzId.c_str());
        return "";
    }
    return it->second.dvsId;
}

// Gives the switch id together with its type. An unknown zone gives an empty record, so CreatePort
// tests dvsId to learn whether the zone was found.
PortOpsManager::HostSwitchInfo PortOpsManager::GetHostSwitchInfo(const std::string& tzId) {
    auto cache = TzCacheSnapshot();
    auto it = cache->find(tzId);
    if (it == cache->end()) {
        LogErr("44205", "[PortOp] Host switch info with uuid for tzId [%s] was not found", tzId.c_str());
        return {};
    }
    return it->second;
}

// Asks for the VIFs whose site config is still pending, rebuilds the fetch list from the reply and
// queues one request per VIF. A reply with fewer than two pieces ends the work and leaves the list
// alone. A reply that has more pieces but does not parse also keeps the list, and the requests
// already in it are queued again.
void PortOpsManager::InitSiteConfigFetchList() {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Invoking zemalumo cmd to get all the VIF UUIDs");
    std::string reply;
    OpsHelperInvokeCommand("GetVifUuidsForFetchingSiteConfig()", "", reply);
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Successfully queried the VIF UUIDs, reply [%s]", reply.c_str());
    std::vector<std::string> pieces;
    SplitString(reply, '|', pieces);
    if (pieces.size() < 2) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] No ports found with pending attachment state to process");
        return;
    }
    std::map<std::string, SiteConfigEntry> entries;
    if (ParseSiteConfigReply(reply, entries)) {
        auto list = std::make_shared<std::map<std::string, std::shared_ptr<VifRequest>>>();
        for (const auto& [vif, e] : entries) {
            auto request =
                OpsHelperMakeSiteConfigFetchRequest(e.logicalPortId, "", e.logicalSwitchId, vif, e.dvsId);
            // An entry for which no request could be made is left out, so the list holds no null
            // from here and LookupVifRequest can use null to mean "not listed".
            if (request != nullptr) (*list)[vif] = std::move(request);
        }
        ZEMA_SYNCHRONIZE(siteConfigListLock_);
        siteConfigFetchList_ = std::move(list);
    }
    std::vector<std::shared_ptr<VifRequest>> queued;
    {
        ZEMA_SYNCHRONIZE(siteConfigListLock_);
        // Requests are copied out under the lock and queued after it is released, so the list lock
        // is not held during OpsHelperAddVifRequest. The shared_ptr copies keep requests alive
        // even if another thread removes them from the list in between.
        for (const auto& [vif, request] : *siteConfigFetchList_) queued.push_back(request);
    }
    for (const auto& request : queued) OpsHelperAddVifRequest(request);
}

// Adds the request, or replaces the one already stored for this VIF. Unlike the zone cache, this
// map is edited in place, so every access has to hold siteConfigListLock_ and no snapshot of it
// may be handed out.
void PortOpsManager::AddVifToSiteConfigFetchList(const std::string& vifId,
                                                 const std::shared_ptr<VifRequest>& request) {
    {
        ZEMA_SYNCHRONIZE(siteConfigListLock_);
        (*siteConfigFetchList_)[vifId] = request;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Added VIF [%s] to the list to fetch site config", vifId.c_str());
}

void PortOpsManager::RemoveVifFromSiteConfigFetchList(const std::string& vifId) {
    {
        ZEMA_SYNCHRONIZE(siteConfigListLock_);
        // erase does nothing for a VIF that is not listed, so a repeated removal is harmless.
        siteConfigFetchList_->erase(vifId);
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Removed VIF [%s] from the list to fetch site config", vifId.c_str());
}

// Gives a shared_ptr copy made under the lock, so the request stays usable for the caller after
// another thread removes it from the list; null means the VIF is not listed.
std::shared_ptr<VifRequest> PortOpsManager::LookupVifRequest(const std::string& vifId) {
    ZEMA_SYNCHRONIZE(siteConfigListLock_);
    ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] Lookup VifRequest for VIF [%s]", vifId.c_str());
    auto it = siteConfigFetchList_->find(vifId);
    if (it == siteConfigFetchList_->end()) return nullptr;
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Found VifRequest for VIF [%s]", vifId.c_str());
    return it->second;
}

// ---------------------------------------------------------------- ports

void PortOpsManager::PostPersistenceEvent(const std::string& dvsId, const std::string& portKey,
                                          std::string& error) {
    // DVSEvent_Alloc returns a pointer and not a status, so it cannot go through DVS_CALL; the
    // null test is written out and the missing function is reported below.
    LorxEvent* event =
        portOpsTable.DVSEvent_Alloc != nullptr
            ? portOpsTable.DVSEvent_Alloc(kLorxEventPersistPort, dvsId.c_str(), portKey.c_str(), 0, 0)
            : nullptr;
    if (event == nullptr) {
        if (portOpsTable.DVSEvent_Alloc == nullptr) Unresolved("DVSEvent_Alloc");
        LogErr("44217", "[PortOp] Failed to allocate dvs/port persistence event\n");
        return;
    }
    const uint32_t status = DVS_CALL(DVSEvent_PostMsg, event);
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogErr("44218", "[PortOp] Failed to post dvs/port persistence event: [%s]\n", error.c_str());
    } else {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] Successfully persisted braknic port [%s]", portKey.c_str());
    }
    // The event is released whether or not the post worked, since this method allocated it.
    if (portOpsTable.DVSEvent_Free != nullptr) portOpsTable.DVSEvent_Free(event);
}

// Makes sure the port exists on the switch, then writes its VIF, logical switch, VLAN, teaming and
// extra configs, and finally saves the port file. It returns 0 on success, -1 when the switch, the
// port or a property failed, and -2 when the port is set up but its file directory could not be
// made. Judge the outcome by the return value: error can also hold text after a 0, for instance
// when refreshing the cookie failed.
int32_t PortOpsManager::CreatePort(const std::string& portKey, const std::string& lsId,
                                   const std::string& tzId, const std::string& dvsIdIn, std::string& dvsType,
                                   const std::string& vifId, const std::string& pendoPath, uint32_t block,
                                   const std::string& attachState, int32_t vlanId,
                                   const std::string& teamingName,
                                   const std::vector<std::pair<int32_t, int32_t>>& vlanRanges,
                                   const std::map<std::string, std::string>& extraConfigs,
                                   const std::string& org, const std::string& project, const std::string& vpc,
                                   std::string& error) {
    rix::WorkflowUtil span("PortOpsManager.CreatePort");
    rix::WorkflowUtil::SetCurSpanTag("LSP-ID", portKey);
    rix::WorkflowUtil::SetCurSpanTag("HS-ID", dvsIdIn);
    rix::WorkflowUtil::SetCurSpanTag("LS-ID", lsId);
    rix::WorkflowUtil::SetCurSpanTag("TZ-ID", tzId);
    rix::WorkflowUtil::SetCurSpanTag("VIF", vifId);
    rix::WorkflowUtil::SetCurSpanTag("pendoPath", pendoPath);
    int sum = 0;

    // 1. The switch.
    std::string dvsId = dvsIdIn;
    // The zone is looked up only when the caller gives no switch id. In that case dvsType is
    // overwritten with the cached type; otherwise the caller's dvsType is used as given.
    if (dvsId.empty()) {
        HostSwitchInfo info = GetHostSwitchInfo(tzId);
        dvsId = info.dvsId;
        dvsType = info.dvsType;
    }
    if (dvsId.empty()) {
        error = "Failed to create port " + portKey + " with VIF " + vifId +
                " because DVS id is not found by transport-zone id " + tzId;
        LogErr("44211", "[PortOp] %s", error.c_str());
        return -1;
    }

    // 2. Block setting.
    std::string blockSetting = block != 0 ? "true" : "false";
    bool unblockVlan = false;
    // This attach state overrides the block argument: block 1 with "UNBLOCKED_VLAN" gives the
    // setting "false", and a newly built port also gets the unblocked-VLAN property.
    if (attachState == "UNBLOCKED_VLAN") {
        blockSetting = "false";
        unblockVlan = true;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] block setting [%s], setting unblock port config property [%s]", blockSetting.c_str(),
             unblockVlan ? "true" : "false");

    // 3-5. An existing port gets a fresh cookie; a new one is built and added.
    const uint32_t found = DVS_CALL(DVSBRAK_PortFind, dvsId.c_str(), portKey.c_str());
    // On an existing port this branch writes the connection cookie alone. The block setting,
    // attachment state, org, project and vpc are written only while a new port is being built; the
    // steps after the branch apply to both cases.
    if (found == kDvsStatusOk) {
        // Read for the log only; the port's block setting is not changed.
        Read current = ReadProp(dvsId, portKey, kPropBlock);
        if (current.hasValue) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] found an existing port with id [%s]", portKey.c_str());
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] block setting now [%s]", TextOf(current.value).c_str());
        }
        std::string when;
        const uint32_t cookie = MakeCookie(when);
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] updating connection cookie [%u], create time : %s", cookie, when.c_str());
        const uint32_t status = WriteProp(dvsId, portKey, kPropConnectId, &cookie, 4, kFlagsText);
        if (status != kDvsStatusOk) {
            error = DvsStatusToHex(status);
            LogErr("44205", "[PortOp] Ignore failure to update port creation time: Port:[%s] Error:[%s]",
                   portKey.c_str(), error.c_str());
        }
    } else {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] port was not found");
        LorxData* data = nullptr;
        const uint32_t alloc = DVS_CALL(DVSData_Alloc, &data, malloc, free);
        // An allocation that worked still counts as failed when DVSData_Free is missing, because
        // the data could not be released later. The error then shows "unresolved", since the
        // allocation status itself would read as success.
        if (alloc != kDvsStatusOk || data == nullptr || portOpsTable.DVSData_Free == nullptr) {
            error = DvsStatusToHex(alloc != kDvsStatusOk ? alloc : kDvsStatusUnresolved);
            LogErr("44201", "[PortOp] DVS data alloc failed, error code [%s]", error.c_str());
            if (data != nullptr && portOpsTable.DVSData_Free != nullptr) portOpsTable.DVSData_Free(data);
            return -1;
        }
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] alloc data successful");
        // Fills the data object that becomes the port's first state. Nothing reaches the switch
        // until PortAdd, so the port appears with its alias, cookie and block setting already in
        // place instead of being visible half configured.
        auto update = [data](const char* name, const void* bytes, uint32_t len) {
            DVS_CALL(DVSData_Update, data, name, bytes, len, kFlagsText);
        };
        auto updateText = [&update](const char* name, const std::string& text) {
            // The extra byte is the ending NUL that std::string guarantees after its text, so
            // "true" is stored as 5 bytes. The cookie goes through update directly because it is 4
            // raw bytes and not text.
            update(name, text.c_str(), static_cast<uint32_t>(text.size() + 1));
        };
        updateText(kPropAlias, portKey);
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] updated port id");
        std::string when;
        const uint32_t cookie = MakeCookie(when);
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] connection cookie [%u], create time : %s", cookie, when.c_str());
        update(kPropConnectId, &cookie, 4);
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] updated connection cookie");
        updateText(kPropBlock, blockSetting);
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] updated block settings");
        if (unblockVlan) {
            updateText(kPropUnblockedVlan, "true");
            ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] Configured unblock port property");
        }
        if (dvsType == "LORX") {
            updateText(kPropBackingType, "zem");
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Set port backing type to zem for LORX");
        }
        if (attachState == "PENDING_CONF") {
            updateText(kPropAttachmentState, "pending_conf");
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Configured attachment.state property");
        }
        if (!org.empty()) {
            updateText(kPropOrg, org);
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Configured org port property [%s]", org.c_str());
        }
        if (!project.empty()) {
            updateText(kPropProject, project);
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Configured project port property [%s]", project.c_str());
        }
        if (!vpc.empty()) {
            updateText(kPropVpc, vpc);
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Configured vpc port property [%s]", vpc.c_str());
        }
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] Updated all properties of the port");
        DvsBuffer serialised;
        uint32_t len = 0;
        const uint32_t ser = DVS_CALL(DVSData_Serialize, data, serialised.out(), &len, kLorxSerializeVersion);
        // The data object is released before the status is examined, so the failing and the
        // succeeding path both free it exactly once. From here on just the serialised copy is
        // used.
        portOpsTable.DVSData_Free(data);
        if (ser != kDvsStatusOk) {
            error = DvsStatusToHex(ser);
            LogErr("44203", "[PortOp] DVS data serialize failed, error code [%s]", error.c_str());
            return -1;
        }
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] Adding port");
        const uint32_t add = DVS_CALL(DVSBRAK_PortAdd, dvsId.c_str(), portKey.c_str(), serialised.get(), len);
        if (add != kDvsStatusOk) {
            error = DvsStatusToHex(add);
            LogErr("44204", "[PortOp] Port add operation failed, error code [%s]", error.c_str());
            return -1;
        }
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Successfully created port [%s]", portKey.c_str());
    }

    // 6. The VIF and logical switch.
    ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] Setting extra configs ");
    // The steps from here add their results to sum, so a failure does not stop the later ones.
    // They return 0 or -1: a failed VIF write and a failed VLAN write give -2, and the method
    // returns -1. A helper that returns a positive number, as ClearPortProperty can, must not be
    // added here, because it would cancel a failure. error keeps the text of the last failure.
    sum += SetPortExtraConfig(dvsId, portKey, kPropVnicExternalId, vifId, error);
    sum += SetPortExtraConfig(dvsId, portKey, kPropOpaqueNetworkId, lsId, error);
    const bool yalt = strcasecmp(pendoPath.c_str(), "yalt") == 0;
    if (yalt) sum += SetPortExtraConfig(dvsId, portKey, kPropVnicYalt, "true", error);

    // 7. VLAN and teaming.
    if (vlanId > 0 || !vlanRanges.empty()) sum += SetPortVlan(dvsId, portKey, vlanId, vlanRanges, error);
    if (!teamingName.empty()) sum += SetPortUplinkTeamingName(dvsId, portKey, teamingName, error);

    // 8. Where the port file lives.
    std::string vmDir;
    std::string newPath;
    if (ContainsSlash(pendoPath)) {
        vmDir = VmDirectoryOf(pendoPath);
        // An empty result means that a part of the path was refused. The refusal is counted in
        // sum, so the call ends in -1, yet the extra configs below are still tried first.
        newPath = PortFilePathFor(vmDir, dvsId, portKey);
        if (newPath.empty()) {
            error = "invalid port file path";
            LogErr(
                "44212",
                "[PortOp] Refusing port file for port [%s]: pendo path [%s] or switch id [%s] is not usable",
                portKey.c_str(), pendoPath.c_str(), dvsId.c_str());
            vmDir.clear();
            sum -= 1;
        } else {
            // A port that has just been built has no stored path, so this is usually empty for it;
            // DeletePortFiles then removes nothing.
            const std::string oldPath = GetPortFilePath(dvsId, portKey);
            if (oldPath == newPath) {
                ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp)
                    .put("[PortOp] PortFilePath for port [%s] remains the same", portKey.c_str());
            } else {
                // DeletePortFiles works on the whole ".dvsData" directory of the old path, not on
                // one file. It must run before the new directories and file are made, or it could
                // remove them when both paths lie under the same VM directory. The new path is
                // then stored as a property before the save, so the saved state contains it too.
                DeletePortFiles(oldPath);
                sum += SetPortExtraConfig(dvsId, portKey, kPropPersistPath, newPath, error);
            }
        }
    }

    // 9. Byte-string extra configs.
    if (!extraConfigs.empty()) {
        std::map<std::string, std::string> values;
        for (const auto& [name, value] : extraConfigs) {
            ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp)
                .put("[PortOp] extraConfigs first [%s], second [%s]", name.c_str(), value.c_str());
            // These values are written with their exact size, so the ending NUL has to be part of
            // the bytes: "abc" becomes 4 bytes. Readers that compare with the NUL added depend on
            // it.
            values[name] = value + std::string(1, '\0');
        }
        sum += SetPortExtraConfigs(dvsId, portKey, values, error);
    }

    // 10.
    if (sum < 0) return -1;

    // 11. A kernel-NIC port is persisted by the switch itself.
    if (!ContainsSlash(pendoPath) && pendoPath != "yalt") PostPersistenceEvent(dvsId, portKey, error);

    // 12. The port file.
    if (vmDir.empty()) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] portFilePath is empty for port [%s], pendoPath [%s]", portKey.c_str(),
                 pendoPath.c_str());
        return 0;
    }
    // The directories must exist before the save, which places its file inside them. A failed
    // save, in contrast to a failed directory, is only logged and the method still returns 0.
    if (CreatePortDirs(vmDir, dvsId) < 0) {
        LogErr("44212", "[PortOp] CreatePort: Error creating port file directory for port:%s",
               portKey.c_str());
        return -2;
    }
    if (SavePortDataFile(newPath, dvsId, portKey) < 0) {
        LogErr("44212", "[PortOp] Error saving port data file for port:%s", portKey.c_str());
    }
    return 0;
}

// Removes the port from the switch that serves the zone and leaves its port file alone.
// FindPortToFetchVMTags relies on this: it unloads ports it did not want while their files stay on
// disk. For an unknown zone it returns -1 without setting error, so the text may be empty after a
// failure.
int PortOpsManager::DeletePort(const std::string& tzId, const std::string& portKey, std::string& error) {
    const std::string dvsId = GetDvsIdForTz(tzId);
    if (dvsId.empty()) {
        LogErr("44211", "[PortOp] DVS id for transport zone [%s] not found, deletion of port %s is ignored",
               tzId.c_str(), portKey.c_str());
        return -1;
    }
    const uint32_t status = DVS_CALL(DVSBRAK_PortRemove, dvsId.c_str(), portKey.c_str());
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogErr("44206", "[PortOp] Port [%s] deletion failed, error code [%s]", portKey.c_str(),
               error.c_str());
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Successfully deleted port [%s]", portKey.c_str());
    return 0;
}

// Returns 0 when the port has a connection cookie, 1 when the library reports "not found" and -1
// otherwise, including a successful read that gave no buffer. The VIF is an extra: if it cannot be
// read the result is still 0 and vifId keeps the caller's value.
int PortOpsManager::GetPortConnectionId(const std::string& dvsId, const std::string& portKey,
                                        std::string& vifId, std::string& error) {
    Read r = ReadProp(dvsId, portKey, kPropConnectId);
    if (r.hasValue) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("Existing port with id [%s] has valid connectionId", portKey.c_str());
        Read vif = ReadProp(dvsId, portKey, kPropVnicExternalId);
        if (vif.hasValue) vifId = TextOf(vif.value);
        return 0;
    }
    error = DvsStatusToHex(r.status);
    LogErr("44205", "[PortOp] Failed to retrieve port [%s] connection id, error [%s]", portKey.c_str(),
           error.c_str());
    return r.status == kDvsStatusNotFound ? 1 : -1;
}

// ---------------------------------------------------------------- port properties

int PortOpsManager::SetPortExtraConfig(const std::string& dvsId, const std::string& portKey,
                                       const std::string& name, const std::string& value,
                                       std::string& error) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Adding [%s] value [%s]", name.c_str(), value.c_str());
    Read current = ReadProp(dvsId, portKey, name.c_str());
    if (current.hasValue) {
        const std::string old = TextOf(current.value);
        if (old == value) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("Port %s already has the desired attribute configured", portKey.c_str());
            return 0;
        }
        if (name == kPropLogicalPortId) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("Port %s has stale logicalPort ID %s, removing stale value", portKey.c_str(),
                     old.c_str());
            std::string ignored;
            // A different logical port id is cleared before the new one is written. The result
            // goes to a separate string because the write that follows decides the outcome, and
            // error should not report a failed clear.
            ClearPortExtraConfig(dvsId, portKey, name, ignored);
        }
    }
    return WriteExtraConfig(dvsId, portKey, name, value.c_str(), static_cast<uint32_t>(value.size() + 1),
                            kFlagsText, error);
}

// The common write step for text and byte values: one WriteProp, with a failure turned into -1 and
// a hex text in error. The caller chooses the length and the flags, and text callers have to count
// the ending NUL.
int PortOpsManager::WriteExtraConfig(const std::string& dvsId, const std::string& portKey,
                                     const std::string& name, const void* data, uint32_t len, uint32_t flags,
                                     std::string& error) {
    const uint32_t status = WriteProp(dvsId, portKey, name.c_str(), data, len, flags);
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogErr("44205", "[PortOp] Port set for extraConfig property [%s] operation failed, error code [%s]",
               name.c_str(), error.c_str());
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Successfully updated port [%s] with extraConfig [%s]", portKey.c_str(), name.c_str());
    return 0;
}

// Writes the values as they are, in name order, without reading the present ones first. It stops
// at the first failure; the properties written before it stay, so -1 can mean a partly updated
// port.
int PortOpsManager::SetPortExtraConfigs(const std::string& dvsId, const std::string& portKey,
                                        const std::map<std::string, std::string>& values,
                                        std::string& error) {
    for (const auto& [name, bytes] : values) {
        if (WriteExtraConfig(dvsId, portKey, name, bytes.data(), static_cast<uint32_t>(bytes.size()),
                             kFlagsBytes, error) != 0)
            return -1;
    }
    return 0;
}

// Tries the clear once and treats any status but OK as a failure, so a property that is not there
// gives -1. Use ClearPortProperty where "not there" should be told apart or a retry is wanted.
int PortOpsManager::ClearPortExtraConfig(const std::string& dvsId, const std::string& portKey,
                                         const std::string& name, std::string& error) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Deleting [%s] from port:[%s]", name.c_str(), portKey.c_str());
    const uint32_t status = ClearProp(dvsId, portKey, name.c_str());
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogErr("44205", "[PortOp] Port clear for extraConfig property [%s] operation failed, error code [%s]",
               name.c_str(), error.c_str());
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Successfully cleared extraConfig [%s] on port [%s]", name.c_str(), portKey.c_str());
    return 0;
}

// Clears a property with up to three tries and no pause between them. It returns 0 when cleared, 1
// when the port does not have it, which is not retried, and -1 after the third failure. Since 1 is
// not an error, callers must not treat every non-zero result as one.
int PortOpsManager::ClearPortProperty(const std::string& dvsId, const std::string& portKey,
                                      const std::string& name) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Clearing [%s] from port [%s]", name.c_str(), portKey.c_str());
    constexpr int kAttempts = 3;
    // The loop needs no end condition: success, "not found" and the third failure all return. With
    // a lasting error, tries 1 and 2 log "Retrying" and try 3 returns -1.
    for (int attempt = 1;; ++attempt) {
        const uint32_t status = ClearProp(dvsId, portKey, name.c_str());
        if (status == kDvsStatusOk) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Cleared [%s] from port [%s] successfully", name.c_str(), portKey.c_str());
            return 0;
        }
        if (status == kDvsStatusNotFound) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Property [%s] is not found on the port [%s] to clear", name.c_str(),
                     portKey.c_str());
            return 1;
        }
        const std::string text = DvsStatusToHex(status);
        if (attempt == kAttempts) {
            LogErr("44208",
                   "[PortOp] Failed [%d] times to clear config property [%s] on port [%s], error [%s].",
                   kAttempts, name.c_str(), portKey.c_str(), text.c_str());
            return -1;
        }
        LogErr("44208", "[PortOp] Failed to clear config property [%s] on port [%s], error [%s]. Retrying",
               name.c_str(), portKey.c_str(), text.c_str());
    }
}

// Takes the port key before the switch id, the reverse of the neighbouring methods; both are
// strings, so the compiler does not notice a swap. value receives the raw bytes with any ending
// NUL. When the property is missing, error stays empty and value is not touched, so the caller
// should clear value beforehand to recognise that case.
void PortOpsManager::GetPortExtraConfig(const std::string& portKey, const std::string& dvsId,
                                        const std::string& name, std::string& value, std::string& error) {
    error.clear();
    Read r = ReadProp(dvsId, portKey, name.c_str());
    if (r.ok()) {
        if (!r.hasValue) return;
        value = r.value;
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("Successfully retrieved extraConfig property %s with value %s, len %lu:%d on port %s",
                 name.c_str(), TextOf(value).c_str(), static_cast<unsigned long>(TextOf(value).size()),
                 static_cast<int>(value.size()), portKey.c_str());
        return;
    }
    if (r.status == kDvsStatusNotFound) {
        ZEM_LOG(LOG_LEVEL_WARNING, kZemaComp)
            .put("ExtraConfig property %s is not configured on port %s", name.c_str(), portKey.c_str());
        return;
    }
    error = DvsStatusToHex(r.status);
    LogErr("44207", "Failed to fetch the extraConfig property %s on port %s: %s", name.c_str(),
           portKey.c_str(), error.c_str());
}

void PortOpsManager::ClearSecurityExtraConfigs(const std::string& dvsId, const std::string& portKey) {
    // The security-enable property acts as the marker: when the port does not have it (result 1)
    // the other three are left alone. A clear that failed with -1 does not stop the work, and the
    // remaining properties are still tried.
    if (ClearPortProperty(dvsId, portKey, kPropSecurityEnable) == 1) return;
    for (const char* name : {kPropOpaqueNetworkId, kPropVnicExternalId, kPropLogicalPortId}) {
        ClearPortProperty(dvsId, portKey, name);
    }
}

// Applies the per-port clearing to the ports of one switch. It returns -1 only when the ports
// cannot be listed; failures on single ports are logged by ClearPortProperty and do not change the
// 0.
int PortOpsManager::ClearSecurityExtraConfigsOnDvs(const std::string& dvsId) {
    std::vector<std::string> keys;
    bool hadList = false;
    const uint32_t status = ListPorts(dvsId, keys, hadList);
    if (status != kDvsStatusOk) {
        LogErr("44209", "[PortOp] list ports failed on dvs [%s], error code [%s]", dvsId.c_str(),
               DvsStatusToHex(status).c_str());
        return -1;
    }
    if (!hadList) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("No ports found on DVS : %s", dvsId.c_str());
        return 0;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] list ports on dvs [%s] is successful", dvsId.c_str());
    for (const std::string& key : keys) ClearSecurityExtraConfigs(dvsId, key);
    return 0;
}

// Goes through the six switch security names and clears those that can be read on this port. A
// name whose read fails, for example because it is not set, is skipped and is not a failure. A
// failed write or clear is remembered while the other names are still handled, so -1 means that at
// least one is left.
int PortOpsManager::ClearSwitchSecurityPortProperties(const std::string& dvsId, const std::string& portKey) {
    const char* op = "ClearSwitchSecurityPortProperties";
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[%s] Clearing switch security properties for port [%s] on DVS [%s]", op, portKey.c_str(),
             dvsId.c_str());
    bool failed = false;
    for (const std::string& name : SwitchSecurityPortProperties()) {
        Read r = ReadProp(dvsId, portKey, name.c_str());
        if (!r.ok()) {
            ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp)
                .put("[%s] Unable to get %s property on dvport [%s]: [%s]", op, name.c_str(), portKey.c_str(),
                     DvsStatusToHex(r.status).c_str());
            continue;
        }
        // The enabled property is set to "false" before it is cleared, and if that write fails the
        // clear is skipped, so the property is not dropped while it may still say that the feature
        // is on. The length 6 is the five letters plus the NUL.
        if (name == kPropSwsecEnabled) {
            ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp)
                .put("[%s] Setting %s property of port [%s] to false ", op, name.c_str(), portKey.c_str());
            const uint32_t set = WriteProp(dvsId, portKey, name.c_str(), "false", 6, kFlagsBytes);
            if (set != kDvsStatusOk) {
                LogErr("44205", "[%s] Set port prop [%s] on port [%s] failed, error [%s]", op, name.c_str(),
                       portKey.c_str(), DvsStatusToHex(set).c_str());
                failed = true;
                continue;
            }
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[%s] Set port prop [%s] on port [%s] successfully", op, name.c_str(), portKey.c_str());
        }
        const uint32_t cleared = ClearProp(dvsId, portKey, name.c_str());
        if (cleared != kDvsStatusOk) {
            LogErr("44208", "[%s] Unable to clear %s property on dvport [%s]: [%s]", op, name.c_str(),
                   portKey.c_str(), DvsStatusToHex(cleared).c_str());
            failed = true;
            continue;
        }
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[%s] Cleared port prop [%s] from port [%s] successfully", op, name.c_str(),
                 portKey.c_str());
    }
    return failed ? -1 : 0;
}

// Runs the per-port clearing over a whole switch and goes on after a failing port, counting the
// failures. It returns -1 when at least one port failed. A list that fails or does not come back
// gives 0, unlike ClearSecurityExtraConfigsOnDvs, where a failed list gives -1.
int PortOpsManager::ClearSwitchSecurityPortProperties(const std::string& dvsId) {
    const char* op = "ClearSwitchSecurityPortProperties";
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[%s] Clearing switch security properties for all ports on DVS [%s]", op, dvsId.c_str());
    std::vector<std::string> keys;
    bool hadList = false;
    const uint32_t status = ListPorts(dvsId, keys, hadList);
    if (status != kDvsStatusOk) {
        LogErr("44209", "[%s] List ports failed on DVS [%s], error code [%s]", op, dvsId.c_str(),
               DvsStatusToHex(status).c_str());
        return 0;
    }
    if (!hadList) {
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[%s] No active ports found on DVS [%s]", op, dvsId.c_str());
        return 0;
    }
    int failedPorts = 0;
    for (const std::string& key : keys) {
        if (ClearSwitchSecurityPortProperties(dvsId, key) != 0) {
            LogErr("44208", "[%s] Failed to clear switch security properties for port [%s] on DVS [%s]", op,
                   key.c_str(), dvsId.c_str());
            ++failedPorts;
        }
    }
    if (failedPorts > 0) {
        LogErr("44208", "[%s] Failed to clear switch security properties for %d ports on DVS [%s]", op,
               failedPorts, dvsId.c_str());
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[%s] Successfully cleared switch security properties for all ports on DVS [%s]", op,
             dvsId.c_str());
    return 0;
}

// Checks the ids, packs them with BuildPortVlan and writes the result as one property, so the VLAN
// id and the ranges replace the previous policy together. An invalid value is refused before
// anything is sent to the switch.
int PortOpsManager::SetPortVlan(const std::string& dvsId, const std::string& portKey, int32_t vlanId,
                                const std::vector<std::pair<int32_t, int32_t>>& ranges, std::string& error) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Setting vlan policy");
    // VLAN ids are 12 bits; a value that does not fit would be cut to another VLAN.
    bool valid = vlanId <= kMaxVlanId && ranges.size() <= 0xffff;
    for (const auto& [first, last] : ranges)
        valid = valid && first >= 0 && last >= first && last <= kMaxVlanId;
    if (!valid) {
        error = "invalid vlan";
        LogErr("44205", "[PortOp] Refusing vlan %d with %zu ranges for port [%s]: outside 0-4095", vlanId,
               ranges.size(), portKey.c_str());
        return -1;
    }
    const std::string value = BuildPortVlan(vlanId, ranges);
    ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] Alloc size [%d]", static_cast<int>(value.size()));
    ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] num rages [%d]", static_cast<int>(ranges.size()));
    for (const auto& [first, last] : ranges) {
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp).put("[PortOp] first [%d], second [%d]", first, last);
    }
    const uint32_t status = WriteProp(dvsId, portKey, kPropPortVlan, value.data(),
                                      static_cast<uint32_t>(value.size()), kFlagsBytes);
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogErr("44205", "[PortOp] Port set for vlan for port [%s] operation failed, error code [%s]",
               portKey.c_str(), error.c_str());
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Successfully updated port [%s] with vlan %d", portKey.c_str(), vlanId);
    return 0;
}

// Writes the teaming name with its ending NUL without comparing it with the present value. An
// empty name would be written as a single NUL byte; CreatePort avoids that by calling this only
// for a non-empty name.
int PortOpsManager::SetPortUplinkTeamingName(const std::string& dvsId, const std::string& portKey,
                                             const std::string& name, std::string& error) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Setting UplinkTeamingName %s", name.c_str());
    const uint32_t status = WriteProp(dvsId, portKey, kPropPortTeaming, name.c_str(),
                                      static_cast<uint32_t>(name.size() + 1), kFlagsText);
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogErr("44205", "[PortOp] set UplinkTeamingName [%s] for port [%s] operation failed, error code [%s]",
               name.c_str(), portKey.c_str(), error.c_str());
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Successfully updated port [%s] with UplinkTeamingName %s", portKey.c_str(),
             name.c_str());
    return 0;
}

// Reads a property of the host on one switch rather than of a port. An empty result can mean a
// failure or a property without a value; error is set on failure but not cleared on success, so
// pass an empty string to tell them apart. The bytes come back raw, with any ending NUL still
// included.
std::string PortOpsManager::GetHostConfigProp(const std::string& dvsId, const std::string& name,
                                              std::string& error) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[ConfigOp] Getting host property [%s] on dvs [%s]", name.c_str(), dvsId.c_str());
    DvsBuffer buf;
    uint32_t len = 0;
    const uint32_t status = DVS_CALL(DVSBRAK_HostPropGet, dvsId.c_str(), name.c_str(), buf.out(), &len);
    if (status != kDvsStatusOk) {
        error = DvsStatusToHex(status);
        LogErr(
            "44205",
            "[GetHostConfigProp] Get host member property [%s] on dvs [%s] operation failed, error code [%s]",
            name.c_str(), dvsId.c_str(), error.c_str());
        return "";
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[GetHostConfigProp] Successfully get dvs [%s] with property [%s]", dvsId.c_str(), name.c_str());
    return buf.get() != nullptr ? std::string(buf.chars(), len) : std::string();
}

// ---------------------------------------------------------------- VIF port lookup and cleanup

bool PortOpsManager::PortMatches(const std::string& dvsId, const std::string& portKey,
                                 const std::string& vifId, const std::string& lsId, bool logMatch) {
    Read ls = ReadProp(dvsId, portKey, kPropOpaqueNetworkId);
    if (!ls.hasValue) {
        if (ls.ok() || ls.status == kDvsStatusNotFound) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Getting network id for port [%s] on switch [%s] returned not_found",
                     portKey.c_str(), dvsId.c_str());
        } else {
            LogErr("44207",
                   "[PortOp] Getting network id for port [%s] on switch [%s] failed, error code [%s]",
                   portKey.c_str(), dvsId.c_str(), DvsStatusToHex(ls.status).c_str());
        }
        return false;
    }
    if (TextOf(ls.value) != lsId) return false;
    if (logMatch) {
        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp)
            .put("[PortOp] Port [%s] on switch [%s] matched.", portKey.c_str(), dvsId.c_str());
    }
    Read vif = ReadProp(dvsId, portKey, kPropVnicExternalId);
    if (!vif.hasValue) {
        if (vif.ok() || vif.status == kDvsStatusNotFound) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Getting external id of port [%s] on switch [%s] returned not_found",
                     portKey.c_str(), dvsId.c_str());
        } else {
            LogErr("44207",
                   "[PortOp] Getting external id of port [%s] on switch [%s] failed, error code [%s]",
                   portKey.c_str(), dvsId.c_str(), DvsStatusToHex(vif.status).c_str());
        }
        return false;
    }
    // Compares the raw bytes, so the stored VIF must be the id followed by exactly one NUL, the
    // form SetPortExtraConfig writes. The logical switch above is compared more loosely, up to its
    // first NUL.
    return vif.value == vifId + std::string(1, '\0');
}

// Reports two results: the return value is that of reading the file, and added is the switch's
// status for the port. added is not touched when the file could not be read, so look at the return
// value first.
int PortOpsManager::AddPortFromFile(const std::string& dvsId, const std::string& portKey,
                                    const std::string& path, uint32_t& added) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Reading portfile:[%s]", portKey.c_str());
    void* data = nullptr;
    int32_t size = 0, offset = 0;
    const int rc = ReadPortFile(path, data, size, offset);
    if (rc < 0) return rc;
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Adding port:[%s]", portKey.c_str());
    // The whole file is passed, zero padding included: a state of 700 bytes is stored as 1024, and
    // 1024 is the size given here.
    added = DVS_CALL(DVSBRAK_PortAdd, dvsId.c_str(), portKey.c_str(), data, static_cast<uint32_t>(size));
    // data may point past the start of its allocation because of the 512-byte alignment, so it has
    // to be released with the offset and not by a plain free.
    FreePortFileData(data, offset);
    return rc;
}

// Records on the port where its file lies now. The state just loaded from the file may carry the
// path of an earlier directory, and GetPortFilePath, which later saves rely on, reads this
// property. A failure is logged and the caller goes on.
void PortOpsManager::SetPersistencePath(const std::string& dvsId, const std::string& portKey,
                                        const std::string& path) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Setting port persistence path:[%s]", path.c_str());
    const uint32_t persisted = WriteProp(dvsId, portKey, kPropPersistPath, path.c_str(),
                                         static_cast<uint32_t>(path.size() + 1), kFlagsText);
    if (persisted != kDvsStatusOk) {
        LogErr("44204", "[PortOp] Saving port[%s] data file failed:[%s]", portKey.c_str(),
               DvsStatusToHex(persisted).c_str());
    }
}

// Reloads ports from the files below a VM directory until one has the wanted VIF and logical
// switch. Each port goes back to the switch its directory is named after. Ports loaded before the
// match stay on the switch, and files after it are not read. vmDir is not checked here;
// FindPortByVifUuid does that before calling. The outputs are set only on a 0 return.
int PortOpsManager::RestoreFromPortFiles(const std::string& vmDir, const std::string& vifId,
                                         const std::string& lsId, std::string& dvsIdOut,
                                         std::string& portKeyOut) {
    const std::string dataDir = vmDir + "/" + kDvsDataDir + "/";
    std::vector<std::string> switches;
    read_directory(dataDir, switches);
    for (const std::string& d : switches) {
        // The names come from the disk and become parts of a path and a library argument, so
        // anything but a plain single component is skipped.
        if (!IsSafePathComponent(d)) continue;
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Found DVS:[%s]", d.c_str());
        std::vector<std::string> ports;
        read_directory(dataDir + d + "/", ports);
        for (const std::string& k : ports) {
            // Leftover temporary files of an interrupted write begin with ".".
            if (!IsSafePathComponent(k) || k[0] == '.') continue;
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Found PortKey:[%s]", k.c_str());
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Deleting port:[%s]", k.c_str());
            // An old copy of the port is removed first so that the add takes its state from the
            // file. A failure is only logged, since the port may simply not be on the switch.
            const uint32_t removed = DVS_CALL(DVSBRAK_PortRemove, d.c_str(), k.c_str());
            if (removed != kDvsStatusOk) {
                LogErr("44206", "[PortOp] Port [%s] deletion failed, error code [%s]", k.c_str(),
                       DvsStatusToHex(removed).c_str());
            } else {
                ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Successfully deleted port [%s]", k.c_str());
            }
            const std::string path = dataDir + d + "/" + k;
            uint32_t added = kDvsStatusOk;
            const int rc = AddPortFromFile(d, k, path, added);
            if (rc < 0) {
                LogErr("44206", "[PortOp] Port [%s] file read failed:%d", path.c_str(), rc);
                continue;
            }
            // A failed add does not skip the port, unlike in FindPortToFetchVMTags: the match
            // below reads the switch, so a port that is still there can be found.
            if (added != kDvsStatusOk) {
                LogErr("44204", "[PortOp] Port add operation failed, error code [%s]",
                       DvsStatusToHex(added).c_str());
            }
            SetPersistencePath(d, k, path);
            if (PortMatches(d, k, vifId, lsId, false)) {
                ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                    .put("[PortOp] Found required port. VIF[%s] PortKey:[%s]", vifId.c_str(), k.c_str());
                dvsIdOut = d;
                portKeyOut = k;
                return 0;
            }
        }
    }
    return -1;
}

// Looks for a port in two passes: first among the live ports of the switches in the zone cache,
// then by reloading the port files of the given VM directory. A match in the first pass ends the
// search, with 0 or, on a directory conflict, with -1. pendoPath is also an output there and
// becomes the VM directory; after a match from the files it keeps the caller's value. Use dvsId
// and portKey only after a 0.
int PortOpsManager::FindPortByVifUuid(const std::string& vifId, const std::string& lsId,
                                      const std::string& sameDirFlag, std::string& pendoPath,
                                      std::string& dvsId, std::string& portKey) {
    rix::WorkflowUtil span("PortOpsManager.FindPortByVifUuid");
    rix::WorkflowUtil::SetCurSpanTag("VIF", vifId);
    rix::WorkflowUtil::SetCurSpanTag("LS-ID", lsId);
    rix::WorkflowUtil::SetCurSpanTag("pendoPath", pendoPath);
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] FindPortByVifUuid: VIF[%s] LS[%s] PENDO[%s]", vifId.c_str(), lsId.c_str(),
             pendoPath.c_str());
    if (vifId.empty() || lsId.empty()) return -1;

    // The loop makes library calls for many ports, so it walks a snapshot instead of holding the
    // cache lock all that time.
    auto cache = TzCacheSnapshot();
    for (const auto& [tz, info] : *cache) {
        std::vector<std::string> keys;
        bool hadList = false;
        const uint32_t status = ListPorts(info.dvsId, keys, hadList);
        if (status != kDvsStatusOk) {
            LogErr("44209", "[PortOp] list ports failed on dvs [%s], error code [%s]", info.dvsId.c_str(),
                   DvsStatusToHex(status).c_str());
            continue;
        }
        for (const std::string& key : keys) {
            if (!PortMatches(info.dvsId, key, vifId, lsId, true)) continue;
            dvsId = info.dvsId;
            portKey = key;
            std::string portDir = GetPortFilePath(info.dvsId, key);
            // Kernel-NIC and container ports have no port file, so no directory to compare.
            const bool hasPortFile = !portDir.empty();
            // Cuts the stored file path back to the VM directory: "/vm/a/.dvsData/7/k" becomes
            // "/vm/a". rfind takes the last occurrence, so a VM directory that itself lies under
            // such a name is kept whole.
            const size_t cut = portDir.rfind(std::string("/") + kDvsDataDir);
            if (cut != std::string::npos) portDir = portDir.substr(0, cut);
            if (!pendoPath.empty()) {
                if (ContainsSlash(pendoPath)) pendoPath = VmDirectoryOf(pendoPath);
                // With the flag "false" the live port must belong to the VM directory that was
                // asked for. "/vm/b/x.cfg" becomes "/vm/b", which differs from "/vm/a", so the
                // result is -1 and the port files are not searched. Another flag value, or a port
                // without a file, accepts the match.
                if (sameDirFlag == "false" && hasPortFile && pendoPath != portDir) {
                    LogErr("44207",
                           "[PortOp] Failed to find required port. PENDO path [%s] specified for the port is "
                           "different "
                           "from the pendo path [%s] in memory",
                           pendoPath.c_str(), portDir.c_str());
                    return -1;
                }
            } else {
                pendoPath = portDir;
            }
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Found required port. VIF[%s] PortKey:[%s] PENDO Dir Path: [%s]", vifId.c_str(),
                     key.c_str(), pendoPath.c_str());
            return 0;
        }
    }

    if (!pendoPath.empty()) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Searching through pendo dir");
        // A path without "/" names no VM directory, so there are no port files to look in.
        if (!ContainsSlash(pendoPath)) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put(
                    "[PortOp] Ignoring port [%s] restore from portData file for brak and yalt ports with "
                    "pendoPath: [%s]",
                    vifId.c_str(), pendoPath.c_str());
        } else if (!IsSafeVmDirectory(VmDirectoryOf(pendoPath))) {
            LogErr("44206", "[PortOp] Ignoring port files of pendo path [%s]: not an absolute VM directory",
                   pendoPath.c_str());
        } else if (RestoreFromPortFiles(VmDirectoryOf(pendoPath), vifId, lsId, dvsId, portKey) == 0) {
            return 0;
        }
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Could not find port/vif");
    return -1;
}

// Loads the port files of a VM onto the switch of the new zone, whatever switch directory they lie
// in, until the wanted port is found. Ports that do not match are removed from that switch again,
// so at most the wanted one is left behind by a completed search. Nothing is moved on disk, and
// the port keeps pointing at the file it was loaded from. Unlike FindPortByVifUuid it does not
// look at live ports first.
int PortOpsManager::FindPortToFetchVMTags(const std::string& vifId, const std::string& lsId,
                                          const std::string& pendoPath, const std::string& newTzId,
                                          std::string& dvsIdOut, std::string& portKeyOut) {
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] FindPortToFetchVMTags: VIF[%s] LS[%s] PENDO[%s] newTZ[%s]", vifId.c_str(),
             lsId.c_str(), pendoPath.c_str(), newTzId.c_str());
    if (vifId.empty() || lsId.empty() || pendoPath.empty()) return -1;
    const std::string newDvs = GetDvsIdForTz(newTzId);
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] FindPortToFetchVMTags: newTZ[%s], newDvsUuid[%s]", newTzId.c_str(), newDvs.c_str());
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Searching through pendo dir");
    if (!ContainsSlash(pendoPath)) return -1;
    const std::string vmDir = VmDirectoryOf(pendoPath);
    if (!IsSafeVmDirectory(vmDir)) {
        LogErr("44206", "[PortOp] Ignoring port files of pendo path [%s]: not an absolute VM directory",
               pendoPath.c_str());
        return -1;
    }
    const std::string dataDir = vmDir + "/" + kDvsDataDir + "/";
    std::vector<std::string> switches;
    read_directory(dataDir, switches);
    for (const std::string& d : switches) {
        if (!IsSafePathComponent(d)) continue;
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Found DVS:[%s]", d.c_str());
        std::vector<std::string> ports;
        read_directory(dataDir + d + "/", ports);
        for (const std::string& k : ports) {
            if (!IsSafePathComponent(k) || k[0] == '.') continue;
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Found PortKey:[%s]", k.c_str());
            const std::string path = dataDir + d + "/" + k;
            uint32_t added = kDvsStatusOk;
            const int rc = AddPortFromFile(newDvs, k, path, added);
            if (rc < 0) {
                LogErr("44206", "[PortOp] Port [%s] file read failed: %d", path.c_str(), rc);
                continue;
            }
            if (added != kDvsStatusOk) {
                LogErr("44204",
                       "[PortOp] Port add failed for port [%s], error [%s]. Continuing with other ports",
                       k.c_str(), DvsStatusToHex(added).c_str());
                // Skips the removal below as well, so a port that this loop did not manage to add,
                // perhaps because it was there already, is not deleted.
                continue;
            }
            SetPersistencePath(newDvs, k, path);
            if (PortMatches(newDvs, k, vifId, lsId, true)) {
                ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                    .put("[PortOp] Found required port. VIF[%s] PortKey:[%s]", vifId.c_str(), k.c_str());
                dvsIdOut = newDvs;
                portKeyOut = k;
                return 0;
            }
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Failed to lookup networkId/vifId of port [%s]. Unloading it from memory",
                     k.c_str());
            std::string ignored;
            // DeletePort takes the zone and looks the switch up again, then removes the port from
            // the switch only; its file remains for a later load.
            DeletePort(newTzId, k, ignored);
        }
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Could not find port/vif");
    return -1;
}

// Removes the VIF from the ports that carry it on the switches in the zone cache, and does not
// stop at the first match. skipPortKey spares one port, and an empty lsId means that the logical
// switch is not considered. Failures are logged and the search moves on, so the caller gets no
// result.
void PortOpsManager::FindAndClearExistingPortWithVifId(const std::string& vifId,
                                                       const std::string& skipPortKey,
                                                       const std::string& lsId) {
    auto cache = TzCacheSnapshot();
    std::set<std::string> visited;
    for (const auto& [tz, info] : *cache) {
        // Several zones can map to the same switch; remembering the switch ids keeps its ports
        // from being listed and examined twice.
        if (!visited.insert(info.dvsId).second) continue;
        std::vector<std::string> keys;
        bool hadList = false;
        const uint32_t status = ListPorts(info.dvsId, keys, hadList);
        if (status != kDvsStatusOk) {
            LogErr("44209", "[PortOp] list ports failed on dvs [%s], error code [%s]", info.dvsId.c_str(),
                   DvsStatusToHex(status).c_str());
            continue;
        }
        const std::string& dvs = info.dvsId;
        for (const std::string& key : keys) {
            if (!skipPortKey.empty() && skipPortKey == key) continue;
            if (!lsId.empty()) {
                Read ls = ReadProp(dvs, key, kPropOpaqueNetworkId);
                if (!ls.hasValue) {
                    if (ls.ok() || ls.status == kDvsStatusNotFound) {
                        ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp)
                            .put(
                                "[PortOp] Getting network id for port [%s] on switch [%s] returned not_found",
                                key.c_str(), dvs.c_str());
                    } else {
                        LogErr("44207",
                               "[PortOp] Getting network id for port [%s] on switch [%s] failed, error code "
                               "[%s]",
                               key.c_str(), dvs.c_str(), DvsStatusToHex(ls.status).c_str());
                    }
                    continue;
                }
                if (TextOf(ls.value) != lsId) continue;
                ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp)
                    .put("[PortOp] Port [%s] on switch [%s] matched. Clearing port.", key.c_str(),
                         dvs.c_str());
            }
            Read vif = ReadProp(dvs, key, kPropVnicExternalId);
            if (!vif.hasValue) {
                if (vif.ok() || vif.status == kDvsStatusNotFound) {
                    ZEM_LOG(LOG_LEVEL_DEBUG, kZemaComp)
                        .put("[PortOp] Getting external id of port [%s] on switch [%s] returned not_found",
                             key.c_str(), dvs.c_str());
                } else {
                    ZEM_LOG(LOG_LEVEL_WARNING, kZemaComp)
                        .put(
                            "[PortOp] Getting external id of port [%s] on switch [%s] failed, error code "
                            "[%s]",
                            key.c_str(), dvs.c_str(), DvsStatusToHex(vif.status).c_str());
                }
                continue;
            }
            // The stored id has to equal the VIF plus one NUL, the same form PortMatches expects.
            if (vif.value != vifId + std::string(1, '\0')) continue;
            const uint32_t cleared = ClearProp(dvs, key, kPropVnicExternalId);
            if (cleared != kDvsStatusOk) {
                LogErr("44206", "[PortOp] Clearing external id [%s] from port [%s] failed, error code [%s]",
                       vifId.c_str(), key.c_str(), DvsStatusToHex(cleared).c_str());
                continue;
            }
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Cleared external id [%s] from port [%s] successfully", vifId.c_str(),
                     key.c_str());
            // The file is rewritten from the switch's present state, so it must follow the clear;
            // otherwise reloading the file after a restart would bring the VIF back.
            if (SavePortDataFile(GetPortFilePath(dvs, key), dvs, key) < 0) {
                LogErr("44212",
                       "[PortOp] FindAndClearExistingPortWithVifId: Error saving port file for port:[%s]",
                       key.c_str());
            }
        }
    }
}

// Clears the VIF from one known port, or searches the switches for it when searchAll is set and
// the port cannot be addressed. A 0 does not prove that something was cleared: it also covers
// nothing to do, another logical switch, and a VIF already gone. -1 is returned when the logical
// switch cannot be read or the clear fails for a reason other than "not found".
int PortOpsManager::ClearVifFromPort(const std::string& tzId, const std::string& dvsIdIn,
                                     const std::string& lportId, const std::string& skipPortKey,
                                     const std::string& vifId, uint32_t searchAll, const std::string& lsId,
                                     std::string& error) {
    rix::WorkflowUtil span("PortOpsManager.ClearVifFromPort");
    rix::WorkflowUtil::SetCurSpanTag("LSP-ID", lportId);
    rix::WorkflowUtil::SetCurSpanTag("HS-ID", dvsIdIn);
    rix::WorkflowUtil::SetCurSpanTag("LS-ID", lsId);
    rix::WorkflowUtil::SetCurSpanTag("VIF", vifId);
    std::string dvsId = dvsIdIn;
    if (dvsId.empty()) {
        dvsId = GetDvsIdForTz(tzId);
        if (dvsId.empty()) {
            ZEM_LOG(LOG_LEVEL_WARNING, kZemaComp)
                .put("[PortOp] ClearVifFromPort VIF %s, DVS id for transport zone [%s] not found.",
                     vifId.c_str(), tzId.c_str());
        }
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] tzId:[%s] dvsId:[%s] lportId:[%s] vifId:[%s] forceFind:[%d]", tzId.c_str(),
             dvsId.c_str(), lportId.c_str(), vifId.c_str(), static_cast<int>(searchAll));
    if (dvsId.empty() || lportId.empty()) {
        if (searchAll != 0 && !vifId.empty()) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Could not clear port [%s] for vif [%s], looking at all switches",
                     lportId.c_str(), vifId.c_str());
            FindAndClearExistingPortWithVifId(vifId, skipPortKey, lsId);
        } else {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[%s] Nothing to do", "ClearVifFromPort");
        }
        return 0;
    }
    {
        DvsBuffer state;
        uint32_t len = 0;
        // The state is fetched just to learn whether the port exists; its content is not used, and
        // the block ends the buffer's life before the real work.
        const uint32_t status =
            DVS_CALL(DVSBRAK_PortStateGet, dvsId.c_str(), lportId.c_str(), state.out(), &len);
        if (status != kDvsStatusOk || state.get() == nullptr) {
            if (searchAll != 0 && !vifId.empty()) {
                ZEM_LOG(LOG_LEVEL_WARNING, kZemaComp)
                    .put(
                        "[PortOp] Port [%s] state get failed, error code [%s], looking at all switches to "
                        "clear VIF %s",
                        lportId.c_str(), DvsStatusToHex(status).c_str(), vifId.c_str());
                FindAndClearExistingPortWithVifId(vifId, "", lsId);
            } else {
                ZEM_LOG(LOG_LEVEL_WARNING, kZemaComp)
                    .put("[PortOp] Port [%s] state get failed, error code [%s], skip clearing VIF %s",
                         lportId.c_str(), DvsStatusToHex(status).c_str(), vifId.c_str());
            }
            return 0;
        }
    }
    if (!lsId.empty()) {
        Read ls = ReadProp(dvsId, lportId, kPropOpaqueNetworkId);
        if (ls.hasValue) {
            // The port now belongs to another logical switch, so its VIF is not the one meant and
            // stays. A port without a logical switch id goes on to the clear, and only a real read
            // failure ends in -1.
            if (TextOf(ls.value) != lsId) {
                ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                    .put("[PortOp] Logical switch did not match for port [%s]. Did not clear port.",
                         lportId.c_str());
                return 0;
            }
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Logical switch matched for port [%s]. Clearing port.", lportId.c_str());
        } else if (ls.ok() || ls.status == kDvsStatusNotFound) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Getting network id for port [%s] on switch [%s] returned not_found",
                     lportId.c_str(), dvsId.c_str());
        } else {
            error = DvsStatusToHex(ls.status);
            LogErr("44208",
                   "[PortOp] Port [%s] clear vif id failed, failed to get port data, error code [%s]",
                   lportId.c_str(), error.c_str());
            return -1;
        }
    }
    const uint32_t cleared = ClearProp(dvsId, lportId, kPropVnicExternalId);
    if (cleared == kDvsStatusOk) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] Cleared external id from port [%s] successfully", lportId.c_str());
        if (SavePortDataFile(GetPortFilePath(dvsId, lportId), dvsId, lportId) < 0) {
            LogErr("44212", "[PortOp] ClearVifFromPort: Error saving port file for port:[%s]",
                   lportId.c_str());
        }
        return 0;
    }
    error = DvsStatusToHex(cleared);
    // The VIF is already gone, which is the state the caller wanted, so the result is 0. error has
    // been filled by then and should not be taken as a failure.
    if (cleared == kDvsStatusNotFound) {
        ZEM_LOG(LOG_LEVEL_WARNING, kZemaComp)
            .put(
                "[PortOp] Port [%s] DVSPROP_PORT_VNIC_EXTERNAL_ID not found ... already cleared on previous "
                "vif event, "
                "error code [%s]",
                lportId.c_str(), error.c_str());
        return 0;
    }
    LogErr("44208", "[PortOp] Port [%s] clear vif id failed, failed to get port data, error code [%s]",
           lportId.c_str(), error.c_str());
    return -1;
}

// Moves a port's file to the directory of a new pendo path. A path without "/" or an unchanged
// file path gives 0 and does nothing. The port must already have a stored path, otherwise the
// result is -1. A failed save at the end is only logged and still gives 0.
int PortOpsManager::UpdatePendoPath(const std::string& tzId, const std::string& portKey,
                                    const std::string& newPendoPath, std::string& error) {
    const std::string dvsId = GetDvsIdForTz(tzId);
    if (dvsId.empty()) {
        LogErr("44211",
               "[PortOp] DVS id for transport zone [%s] not found, UpdatePendoPath of port %s is ignored",
               tzId.c_str(), portKey.c_str());
        return -1;
    }
    Read current = ReadProp(dvsId, portKey, kPropPersistPath);
    if (!current.hasValue) {
        error = DvsStatusToHex(current.status);
        LogErr("44207", "[PortOp] Getting port [%s] on switch [%s] failed, error code [%s]", portKey.c_str(),
               dvsId.c_str(), error.c_str());
        return -1;
    }
    const std::string currentPath = TextOf(current.value);
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Updating existing pendopath [%s] to new pendopath [%s]", currentPath.c_str(),
             newPendoPath.c_str());
    if (!ContainsSlash(newPendoPath)) return 0;
    const std::string newDir = VmDirectoryOf(newPendoPath);
    // The new path is built and checked before the old files are deleted, so a refused path leaves
    // everything as it was.
    const std::string newPath = PortFilePathFor(newDir, dvsId, portKey);
    if (newPath.empty()) {
        error = "invalid port file path";
        LogErr("44212", "[PortOp] UpdatePendoPath: Refusing pendo path [%s] for port [%s]",
               newPendoPath.c_str(), portKey.c_str());
        return -1;
    }
    if (newPath == currentPath) return 0;
    DeletePortFiles(currentPath);
    // The property has to be set before the save below, because the file is written from the
    // switch's state and should contain its own new path.
    const int set = SetPortExtraConfig(dvsId, portKey, kPropPersistPath, newPath, error);
    if (set != 0) return set;
    if (CreatePortDirs(newDir, dvsId) < 0) {
        LogErr("44212",
               "[PortOp] UpdatePendoPath: Error creating port directories for port:%s new pendo path:%s",
               portKey.c_str(), newPendoPath.c_str());
        return -1;
    }
    if (SavePortDataFile(newPath, dvsId, portKey) < 0) {
        LogErr("44212", "[PortOp] UpdatePendoPath: Error saving file Port:[%s] PENDO:[%s]", portKey.c_str(),
               newPendoPath.c_str());
    }
    return 0;
}

// Keeps a note of an unfinished operation on the port, in the property called name, and mirrors it
// to the port file. With done "false" and nothing stored, op is stored. If another op is stored,
// "attach_port" replaces it and any other op clears it; the same op changes nothing. Any other
// value of done clears what is stored. For example, stored "attach_port" with op "detach_port" and
// done "false" ends with nothing stored.
int PortOpsManager::UpdateDvportRpcOp(const std::string& dvsId, const std::string& portKey,
                                      const std::string& name, const std::string& op,
                                      const std::string& done) {
    rix::WorkflowUtil span("PortOpsManager.UpdateDvportRpcOp");
    rix::WorkflowUtil::SetCurSpanTag("dvsId", dvsId);
    rix::WorkflowUtil::SetCurSpanTag("portKey", portKey);
    rix::WorkflowUtil::SetCurSpanTag("rpcOp", op);
    rix::WorkflowUtil::SetCurSpanTag("rpcDone", done);
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] UpdateDvportRpcOp DVS:[%s] PortKey:[%s] RpcOp:[%s] RpcDone:[%s]", dvsId.c_str(),
             portKey.c_str(), op.c_str(), done.c_str());
    if (dvsId.empty() || portKey.empty() || op.empty() || done.empty()) return -1;
    Read r = ReadProp(dvsId, portKey, name.c_str());
    const bool stored = r.hasValue;
    const std::string storedOp = stored ? TextOf(r.value) : "";
    if (stored) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("Stored RPC Op is:[%s]", storedOp.c_str());
    } else {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] No RPC Op stored on port");
    }
    enum { kNone, kStore, kClear } action = kNone;
    if (done == "false") {
        if (!stored || (storedOp != op && op == "attach_port")) {
            action = kStore;
        } else if (storedOp != op) {
            action = kClear;
        }
    } else if (stored) {
        action = kClear;
    }
    if (action == kNone) return 0;
    std::string error;
    if (action == kStore) {
        if (SetPortExtraConfig(dvsId, portKey, name, op, error) < 0) {
            ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
                .put("[PortOp] Error storing rpcOp:[%s] error:[%s]", op.c_str(), error.c_str());
            return -1;
        }
    } else if (ClearPortExtraConfig(dvsId, portKey, name, error) < 0) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] Error clearing rpcOp:[%s] error:[%s]", op.c_str(), error.c_str());
        return -1;
    }
    // Changes this one property inside the file instead of saving the whole state again; a null
    // value removes it. The switch has been updated by then, so a failure here is logged and the
    // result stays 0.
    if (UpdateExtraConfigInPortDataFile(GetPortFilePath(dvsId, portKey), name,
                                        action == kStore ? &op : nullptr) < 0) {
        LogErr("44212", "[PortOp] UpdateDvportRpcOp: Error saving port file for port:[%s]", portKey.c_str());
    }
    return 0;
}

// Appends the entry names to names, in no particular order and including names that start with a
// dot, so callers filter them. A missing directory adds nothing and is not logged, as a VM without
// port files is normal.
void PortOpsManager::read_directory(const std::string& path, std::vector<std::string>& names) {
    try {
        std::error_code ec;
        // This form reports through ec instead of throwing, while the iterator below can throw.
        // The names gathered before an exception are kept, so callers may get a partial list.
        if (!std::filesystem::is_directory(path, ec)) return;
        for (const auto& entry : std::filesystem::directory_iterator(path)) {
            names.push_back(entry.path().filename().string());
        }
    } catch (const std::filesystem::filesystem_error& e) {
        ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
            .tag(Logger::ErrorCodeTag("OPS60012").c_str())
            .put("Failed to read directory [%s]: %s", path.c_str(), e.what());
    } catch (const std::exception&) {
        ZEM_LOG(LOG_LEVEL_ERROR, kZemaComp)
            .tag(Logger::ErrorCodeTag("OPS60012").c_str())
            .put("PortOpsManager::read_directory caught exception");
    }
}

// ---------------------------------------------------------------- port files

std::string PortOpsManager::GetPortFilePath(const std::string& dvsId, const std::string& portKey) {
    Read r = ReadProp(dvsId, portKey, kPropPersistPath);
    if (!r.ok()) {
        ZEM_LOG(LOG_LEVEL_WARNING, kZemaComp)
            .put("Error getting port file info for port [%s] in dvs [%s]", portKey.c_str(), dvsId.c_str());
        return "";
    }
    return r.hasValue ? TextOf(r.value) : "";
}

// Writes the switch's persistent state of the port to its file, replacing the previous content.
// Since the state is fetched here, property changes made earlier are included and later ones need
// another save. Returns 0, -1 when there is no path or the state cannot be fetched, and -2 when
// the file cannot be written. The directories must already exist, which is why CreatePort calls
// CreatePortDirs first.
int PortOpsManager::SavePortDataFile(const std::string& path, const std::string& dvsId,
                                     const std::string& portKey) {
    rix::WorkflowUtil span("PortOpsManager.SavePortDataFile");
    rix::WorkflowUtil::SetCurSpanTag("portFilePath", path);
    rix::WorkflowUtil::SetCurSpanTag("dvsId", dvsId);
    rix::WorkflowUtil::SetCurSpanTag("dvpId", portKey);
    if (path.empty()) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Port File Path is empty");
        return -1;
    }
    DvsBuffer state;
    uint32_t len = 0;
    const uint32_t status = DVS_CALL(DVSBRAK_PersistentPortStateGet, dvsId.c_str(), portKey.c_str(),
                                     kLorxSerializeVersion, state.out(), &len);
    if (status != kDvsStatusOk) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
            .put("[PortOp] Error getting port persistent data: %s", DvsStatusToHex(status).c_str());
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp)
        .put("[PortOp] Obtained port persistent data:[%d]", static_cast<int>(len));
    if (WritePortFile(path, state.get(), static_cast<int32_t>(len)) != 0) {
        ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Error saving port file");
        return -2;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kZemaComp).put("[PortOp] Saved port file successfully");
    return 0;
}

}  // namespace zem::zema
