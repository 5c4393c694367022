/*
 * Keeps an in-memory firewall behind a C-style library interface and an emulated character device.
 * The FW_ functions, the device functions and FwModelControl all work on the one Model returned by
 * M(), under its mutex. A connection is programmed in steps: FW_Initialize gives the handle,
 * FW_AddAttrUid2MultiSid stores the user's groups, FW_CreateConnectionAttr and the FW_AddAttr
 * calls on its record fill that record, FW_SetConnectionAttr copies it into the model, and
 * FW_ReleaseConnectionAttr frees it. Device requests read the filter list through raw byte blocks.
 * Scripted failures are consulted early in these calls, so a failure can be forced at each step.
 */
#include "platform/fwlib/fw_lib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fwlib/fw_control.h"
#include "platform/fwlib/fw_model_control.h"

// Heap record owned by the caller from FW_CreateConnectionAttr to FW_ReleaseConnectionAttr. The
// model holds no pointer to it; FW_SetConnectionAttr copies the values out.
struct FwConnAttr {
    std::string vmUuid;
    uint32_t vnic = 0;
    fwlib::Connection connection;
    std::string userSid;
    uint64_t processKey = 0;
    bool hasProcess = false;
};

namespace fwlib {

bool Connection::operator<(const Connection& o) const {
    // Orders by all six fields, so two connections are the same map key only when every one
    // agrees. Addresses compare as text: a lookup has to spell them as inet_ntop does, "::1" and
    // not "0:0:0:0:0:0:0:1".
    return std::tie(ipv6, source, destination, sourcePort, destinationPort, protocol) <
           std::tie(o.ipv6, o.source, o.destination, o.sourcePort, o.destinationPort, o.protocol);
}

namespace {

struct Model {
    std::mutex mutex;
    bool initialised = false;
    std::vector<Filter> filters;
    // VM UUID, vnic index and user SID, to the user's group SIDs in the order given.
    std::map<std::tuple<std::string, uint32_t, std::string>, std::vector<std::string>> memberships;
    std::map<std::tuple<std::string, uint32_t, Connection>, ConnectionAttr> attrs;
    std::map<std::string, std::pair<uint32_t, unsigned>> failNext;  // status, calls left
    // Descriptors handed out by FwDeviceOpen; FwDeviceIoctl uses this set to tell the emulated
    // device from ordinary files.
    std::set<int> devices;
    std::map<uint32_t, uint64_t> requests;
    // Only the address matters: it is the library handle that later calls compare against.
    int handle = 1;

    // Uses up one scripted failure of f, or returns 0 when there is none. The caller holds the
    // mutex. With {4, 2} stored, two calls return 4; the second erases the entry, so the third
    // returns 0.
    uint32_t Scripted(const std::string& f) {
        auto it = failNext.find(f);
        if (it == failNext.end()) return 0;
        const uint32_t s = it->second.first;
        if (--it->second.second == 0) failNext.erase(it);
        return s;
    }
    // Ignores the vnic index: a membership stored for vnic 0 also admits the user on vnic 1 of
    // that VM. An empty group list counts as a membership too.
    bool HasMembership(const std::string& vm, const std::string& user) const {
        for (const auto& [key, groups] : memberships) {
            if (std::get<0>(key) == vm && std::get<2>(key) == user) return true;
        }
        return false;
    }
};

Model& M() {
    static Model model;
    return model;
}

// Stops at the first NUL or after max bytes, so a field filled to its end without a NUL is not
// read past.
std::string Text(const uint8_t* p, size_t max) {
    size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

template <typename T>
T Read(const uint8_t* p) {
    // Copies instead of casting the pointer because fields may lie unaligned, such as the 8-byte
    // body address at offset 12 of a request.
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <typename T>
void Write(uint8_t* p, T v) {
    memcpy(p, &v, sizeof(v));
}

bool ParseSpec(const uint8_t* spec, std::string* vm, uint32_t* vnic) {
    // Needs a spec of at least 100 bytes. The word 0x01000003 gives vnic 3 and passes; 0x00000003
    // fails for lack of the value 1 in bits 24-27. Bits 28-31 and the agent name are not looked
    // at. The outputs may be written even when the result is false.
    if (spec == nullptr) return false;
    *vm = Text(spec, 64);
    const uint32_t word = Read<uint32_t>(spec + 96);
    *vnic = word & 0xffffff;
    return !vm->empty() && ((word >> 24) & 0xf) == 1;
}

Connection ParseTuple(const uint8_t* t) {
    // Turns the 40 tuple bytes into the map key. The IPv6 flag decides whether 4 or 16 bytes of
    // each address are read, so it has to be known before either is converted.
    Connection c;
    const uint16_t flags = Read<uint16_t>(t + 36);
    c.ipv6 = (flags & 1) != 0;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(c.ipv6 ? AF_INET6 : AF_INET, t, text, sizeof(text));
    c.source = text;
    inet_ntop(c.ipv6 ? AF_INET6 : AF_INET, t + 16, text, sizeof(text));
    c.destination = text;
    // Ports arrive in network order and are stored in host order: bytes 0x01 0xBB become 443 on
    // any host.
    c.sourcePort = ntohs(Read<uint16_t>(t + 32));
    c.destinationPort = ntohs(Read<uint16_t>(t + 34));
    c.protocol = t[39];
    return c;
}

// Requests 20 and 21 of the device.
int DeviceRequest(Model& m, unsigned long code, void* block) {
    // Runs with the model's mutex held. Failures come in two kinds, as with a real driver: a
    // malformed block gives -1 with errno, while a refusal by the model returns 0 and puts its
    // status in the word at offset 4. Callers therefore have to check both.
    if (block == nullptr) {
        errno = EFAULT;
        return -1;
    }
    auto* req = static_cast<uint8_t*>(block);
    const uint32_t request = Read<uint32_t>(req);
    // The code is given twice, as the ioctl argument and in the block, and the two have to agree.
    if (request != code || (code != kFwRequestFilterCount && code != kFwRequestFilterList)) {
        errno = EINVAL;
        return -1;
    }
    auto* body = reinterpret_cast<uint8_t*>(Read<uint64_t>(req + 12));
    if (body == nullptr || Read<uint32_t>(req + 8) != kFwRequestBodySize) {
        errno = EFAULT;
        return -1;
    }
    // Counted before the script is consulted, so a scripted failure counts as a request; blocks
    // rejected with errno above do not.
    ++m.requests[request];
    if (const uint32_t failed = m.Scripted("ioctl" + std::to_string(request))) {
        Write<uint32_t>(req + 4, failed);
        return 0;
    }
    const std::string agent = Text(body, 100);
    // Pointers into m.filters stay valid only because the held mutex keeps the vector from
    // changing.
    std::vector<const Filter*> matching;
    for (const Filter& f : m.filters) {
        // Matches a prefix without regard to case: agent "abc" selects "ABC.0" and "abc.1". An
        // empty agent name selects every filter.
        if (strncasecmp(f.name.c_str(), agent.c_str(), agent.size()) == 0) matching.push_back(&f);
    }
    if (request == kFwRequestFilterCount) {
        Write<uint32_t>(body + kFwBodyCountOffset, static_cast<uint32_t>(matching.size()));
        Write<uint32_t>(req + 4, 0);
        return 0;
    }
    // For the list request the count word is input: how many records the caller's buffer can take.
    // If a filter was added since the count request, say room 2 and now 3 matches, nothing is
    // written and the caller has to count again.
    const uint32_t room = Read<uint32_t>(body + kFwBodyCountOffset);
    auto* records = reinterpret_cast<uint8_t*>(Read<uint64_t>(body + kFwBodyBufferOffset));
    if (records == nullptr || room < matching.size()) {
        Write<uint32_t>(req + 4, FW_STATUS_INVALID_ARGUMENT);
        return 0;
    }
    for (size_t i = 0; i < matching.size(); ++i) {
        uint8_t* r = records + i * kFwFilterRecordSize;
        // Clearing the record first makes the unset bytes zero and supplies the NUL after each
        // text; the copies below stop one byte short of their field for that, so a name keeps at
        // most 99 characters.
        memset(r, 0, kFwFilterRecordSize);
        memcpy(r + kFwRecordNameOffset, matching[i]->name.data(),
               std::min(matching[i]->name.size(), kFwRecordNameSize - 1));
        memcpy(r + kFwRecordUuidOffset, matching[i]->vmUuid.data(),
               std::min(matching[i]->vmUuid.size(), kFwRecordUuidSize - 1));
        Write<uint32_t>(r + kFwRecordVnicOffset, matching[i]->vnic);
        Write<uint64_t>(r + kFwRecordBypassOffset, matching[i]->bypass);
        Write<uint64_t>(r + kFwRecordDropOffset, matching[i]->drop);
        r[kFwRecordVifOffset] = matching[i]->vifId ? 1 : 0;
    }
    Write<uint32_t>(req + 4, 0);
    return 0;
}

}  // namespace

void FwModelControl::Reset() {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // Open device descriptors and the handle outlive a reset, so a client goes on working against
    // an empty model.
    m.filters.clear();
    m.memberships.clear();
    m.attrs.clear();
    m.failNext.clear();
    m.requests.clear();
}

void FwModelControl::SetFilters(const std::vector<Filter>& filters) {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // Replaces the list only; memberships and attributes already programmed stay, even for filters
    // that are gone.
    m.filters = filters;
}

void FwModelControl::AddFilter(const Filter& filter) {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // Duplicates are not merged: two filters with the same VM and vnic are both listed by the
    // device, and SetCounters changes both.
    m.filters.push_back(filter);
}

void FwModelControl::SetCounters(const std::string& vmUuid, uint32_t vnic, uint64_t bypass, uint64_t drop) {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    for (Filter& f : m.filters) {
        if (f.vmUuid == vmUuid && f.vnic == vnic) {
            f.bypass = bypass;
            f.drop = drop;
        }
    }
}

void FwModelControl::FailNext(const std::string& function, uint32_t status, unsigned times) {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // Zero times withdraws a script. Otherwise the new one replaces what was left: with 3 failures
    // pending, a call with times 1 leaves 1.
    if (times == 0) {
        m.failNext.erase(function);
        return;
    }
    m.failNext[function] = {status, times};
}

std::optional<std::vector<std::string>> FwModelControl::Membership(const std::string& vmUuid, uint32_t vnic,
                                                                   const std::string& userSid) {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // Looks for the exact vnic, unlike HasMembership. No value means never programmed; an empty
    // vector means programmed with no groups.
    auto it = m.memberships.find({vmUuid, vnic, userSid});
    if (it == m.memberships.end()) return std::nullopt;
    return it->second;
}

std::optional<ConnectionAttr> FwModelControl::Attr(const std::string& vmUuid, uint32_t vnic,
                                                   const Connection& c) {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    auto it = m.attrs.find({vmUuid, vnic, c});
    if (it == m.attrs.end()) return std::nullopt;
    return it->second;
}

size_t FwModelControl::AttrCount() {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    return m.attrs.size();
}

size_t FwModelControl::MembershipCount() {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    return m.memberships.size();
}

uint64_t FwModelControl::Requests(uint32_t request) {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // Indexing adds a zero entry for a code not seen before, which reads the same as none.
    return m.requests[request];
}

int FwModelControl::OpenDevices() {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // A descriptor closed with plain close(2) is still counted, as only FwDeviceClose takes it out
    // of the set.
    return static_cast<int>(m.devices.size());
}

bool FwModelControl::Initialised() {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    return m.initialised;
}

std::vector<std::string> FwModelControl::Dump() {
    Model& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // Filters come in the order they were added, memberships and attributes in key order, so equal
    // models with equal filter order give equal dumps.
    std::vector<std::string> out;
    for (const Filter& f : m.filters) {
        out.push_back("filter " + f.vmUuid + " vnic=" + std::to_string(f.vnic) + " name=" + f.name +
                      " vif=" + (f.vifId ? "1" : "0") + " bypass=" + std::to_string(f.bypass) +
                      " drop=" + std::to_string(f.drop));
    }
    for (const auto& [key, groups] : m.memberships) {
        std::string line = "membership " + std::get<0>(key) + " vnic=" + std::to_string(std::get<1>(key)) +
                           " user=" + std::get<2>(key) + " groups=";
        // Groups A and B print as "groups=A,B", an empty list as "groups=".
        for (size_t i = 0; i < groups.size(); ++i) line += (i ? "," : "") + groups[i];
        out.push_back(line);
    }
    for (const auto& [key, a] : m.attrs) {
        const Connection& c = std::get<2>(key);
        out.push_back("attr " + std::get<0>(key) + " vnic=" + std::to_string(std::get<1>(key)) + " " +
                      c.source + ":" + std::to_string(c.sourcePort) + ">" + c.destination + ":" +
                      std::to_string(c.destinationPort) + " proto=" + std::to_string(c.protocol) + " user=" +
                      a.userSid + (a.hasProcess ? " process=" + std::to_string(a.processKey) : ""));
    }
    return out;
}

}  // namespace fwlib

using fwlib::M;

uint32_t FW_Initialize(uint32_t, uint32_t* out, uint32_t, uint32_t kvCount, const char* const* kv,
                       void** handle) {
    // When this is the first use of both, M() is built before StartControl builds the Server.
    // Statics are destroyed in reverse, so at exit the serving thread is joined while the model
    // still exists.
    auto& m = M();
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(m.mutex);
        if (uint32_t s = m.Scripted("FW_Initialize")) return s;
        if (handle == nullptr || (kvCount != 0 && kv == nullptr)) return FW_STATUS_INVALID_ARGUMENT;
        if (out != nullptr) *out = 0;
        // Read and set under one lock, so among concurrent callers just one sees true. A call that
        // failed above leaves the flag alone, and the next successful one is still the first.
        first = !m.initialised;
        m.initialised = true;
        *handle = &m.handle;
    }
    // Runs after the lock is released: the init file's commands lock the same non-recursive mutex
    // and would deadlock inside it. Both results are ignored, so a socket or file that cannot be
    // used does not fail the initialisation.
    if (const char* control = getenv(fwlib::kFwControlEnv)) fwlib::StartControl(control);
    // The host's filters at start (the first initialisation only), as a host's firewall has them
    // before the agent asks.
    if (const char* init = getenv(fwlib::kFwInitEnv); first && init != nullptr) fwlib::ApplyInitFile(init);
    return FW_STATUS_SUCCESS;
}

uint32_t FW_CreateConnectionAttr(void* handle, const uint8_t* spec, uint32_t, const uint8_t* tuple, uint64_t,
                                 FwConnAttr** attr) {
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // A scripted failure comes before the argument checks and leaves *attr untouched, so there is
    // nothing to release.
    if (uint32_t s = m.Scripted("FW_CreateConnectionAttr")) return s;
    if (!m.initialised || handle != &m.handle) return FW_STATUS_NOT_INITIALIZED;
    std::string vm;
    uint32_t vnic = 0;
    if (attr == nullptr || tuple == nullptr || !fwlib::ParseSpec(spec, &vm, &vnic))
        return FW_STATUS_INVALID_ARGUMENT;
    // Whether the filter exists is not checked here but when the record is programmed.
    auto* a = new FwConnAttr;
    a->vmUuid = vm;
    a->vnic = vnic;
    a->connection = fwlib::ParseTuple(tuple);
    *attr = a;
    return FW_STATUS_SUCCESS;
}

uint32_t FW_AddAttrUserSID(FwConnAttr* attr, const char* userSid) {
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (uint32_t s = m.Scripted("FW_AddAttrUserSID")) return s;
    if (attr == nullptr || userSid == nullptr) return FW_STATUS_INVALID_ARGUMENT;
    // A second call replaces the user. Without any call the SID stays empty, and programming then
    // needs a membership stored for the empty SID.
    attr->userSid = userSid;
    return FW_STATUS_SUCCESS;
}

uint32_t FW_AddAttrProcessHash(FwConnAttr* attr, uint64_t processKey) {
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (uint32_t s = m.Scripted("FW_AddAttrProcessHash")) return s;
    if (attr == nullptr) return FW_STATUS_INVALID_ARGUMENT;
    attr->processKey = processKey;
    // A separate flag, since 0 is accepted as a process key and could not stand for none.
    attr->hasProcess = true;
    return FW_STATUS_SUCCESS;
}

uint32_t FW_SetConnectionAttr(void* handle, const uint8_t* spec, uint64_t, FwConnAttr* attr, uint32_t* out) {
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (uint32_t s = m.Scripted("FW_SetConnectionAttr")) return s;
    if (!m.initialised || handle != &m.handle) return FW_STATUS_NOT_INITIALIZED;
    std::string vm;
    uint32_t vnic = 0;
    if (attr == nullptr || !fwlib::ParseSpec(spec, &vm, &vnic)) return FW_STATUS_INVALID_ARGUMENT;
    bool found = false;
    // Only a filter with a vifId counts. This check precedes the membership check, so a call that
    // fails both gets FW_STATUS_NO_FILTER.
    for (const fwlib::Filter& f : m.filters) found = found || (f.vmUuid == vm && f.vnic == vnic && f.vifId);
    if (!found) return FW_STATUS_NO_FILTER;
    if (!m.HasMembership(vm, attr->userSid)) return FW_STATUS_NO_MEMBERSHIP;
    // The key takes VM and vnic from this call's spec. Programming the same connection again
    // replaces the entry, and since the values are copied, the record can be released right after.
    m.attrs[{vm, vnic, attr->connection}] =
        fwlib::ConnectionAttr{attr->userSid, attr->processKey, attr->hasProcess};
    if (out != nullptr) *out = 0;
    return FW_STATUS_SUCCESS;
}

uint32_t FW_AddAttrUid2MultiSid(void* handle, const uint8_t* spec, const char* userSid,
                                const char* const* groups, uint16_t count, uint32_t) {
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (uint32_t s = m.Scripted("FW_AddAttrUid2MultiSid")) return s;
    if (!m.initialised || handle != &m.handle) return FW_STATUS_NOT_INITIALIZED;
    std::string vm;
    uint32_t vnic = 0;
    if (userSid == nullptr || (count != 0 && groups == nullptr) || !fwlib::ParseSpec(spec, &vm, &vnic))
        return FW_STATUS_INVALID_ARGUMENT;
    std::vector<std::string> list;
    // A null entry becomes an empty text, so the list keeps its length and positions.
    for (uint16_t i = 0; i < count; ++i) list.emplace_back(groups[i] != nullptr ? groups[i] : "");
    // Replaces the user's earlier list rather than extending it. No filter is needed, so
    // memberships can be stored before the filter exists.
    m.memberships[{vm, vnic, userSid}] = list;
    return FW_STATUS_SUCCESS;
}

uint32_t FW_ReleaseConnectionAttr(FwConnAttr* attr) {
    auto& m = M();
    {
        std::lock_guard<std::mutex> guard(m.mutex);
        // The record is freed on a scripted failure as well, so the caller must not release it
        // again after an error status.
        if (uint32_t s = m.Scripted("FW_ReleaseConnectionAttr")) {
            delete attr;  // the model keeps nothing of a record it failed to release
            return s;
        }
    }
    if (attr == nullptr) return FW_STATUS_INVALID_ARGUMENT;
    delete attr;
    return FW_STATUS_SUCCESS;
}

const char* FW_StatusToString(uint32_t status) {
    // Returns string literals, valid for the life of the process and not to be freed.
    switch (status) {
        case FW_STATUS_SUCCESS:
            return "FW_STATUS_SUCCESS";
        case FW_STATUS_NOT_INITIALIZED:
            return "FW_STATUS_NOT_INITIALIZED";
        case FW_STATUS_INVALID_ARGUMENT:
            return "FW_STATUS_INVALID_ARGUMENT";
        case FW_STATUS_NO_FILTER:
            return "FW_STATUS_NO_FILTER";
        case FW_STATUS_NO_MEMORY:
            return "FW_STATUS_NO_MEMORY";
        case FW_STATUS_NO_MEMBERSHIP:
            return "FW_STATUS_NO_MEMBERSHIP";
        default:
            return "FW_STATUS_UNKNOWN";
    }
}

int FwDeviceOpen(const char* path, int flags) {
    // Anything but the exact device name goes to the kernel, which also sets errno.
    if (path == nullptr || strcmp(path, kFwDeviceName) != 0) return open(path, flags);
    auto& m = M();
    std::lock_guard<std::mutex> guard(m.mutex);
    // The scripted status only triggers the failure; its value is not passed on.
    if (m.Scripted("open") != 0) {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor, so that close(2) and a stray ioctl(2) on it behave as on any file.
    const int fd = open("/dev/null", flags);
    if (fd >= 0) m.devices.insert(fd);
    return fd;
}

int FwDeviceIoctl(int fd, unsigned long request, void* block) {
    auto& m = M();
    {
        std::lock_guard<std::mutex> guard(m.mutex);
        // The request is handled with the mutex held, since it reads the filters throughout. The
        // kernel's ioctl for other descriptors runs outside, so one that blocks does not hold up
        // the model.
        if (m.devices.count(fd) != 0) return fwlib::DeviceRequest(m, request, block);
    }
    return ioctl(fd, request, block);
}

int FwDeviceClose(int fd) {
    auto& m = M();
    {
        std::lock_guard<std::mutex> guard(m.mutex);
        // Erased before the close: once closed, the number can be handed to another thread's
        // FwDeviceOpen, and erasing afterwards would drop that new device from the set.
        m.devices.erase(fd);
    }
    return close(fd);
}
