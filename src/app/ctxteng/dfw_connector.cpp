/*
 * Polls the firewall device for the agent's filters, keeps their vnic indices by VM UUID, and
 * programs users, groups and connections onto those filters. `Init` makes the facade, then the
 * library handle, then the thread; programming needs all three plus one successful poll, since a
 * VM missing from the map is refused. `GetFilters` replaces the map as a whole, and the
 * programming calls take a copy of one VM's vnics before they enter the library. `lifeLock_`
 * covers start and stop, `pollLock_` a whole poll, and `mutex_` the short accesses to the map and
 * counters.
 */
#include "app/ctxteng/dfw_connector.h"

#include <arpa/inet.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <system_error>

#include "app/ctxteng/ctxt_exception.h"
#include "app/ctxteng/fw_lib_impl.h"
#include "framework/logger.h"

namespace Ctxt {
namespace DfwUtil {
namespace {

constexpr const char* kComp = "ctxteng";
constexpr const char* kAgentName = "tarvex-sfw";
// The wait is the same after a good poll and a failed one, so a new VM's filters can stay unknown
// for about this long.
constexpr int kPollSeconds = 60;
// More filters than a host can carry: a count beyond it is a device fault, not an allocation.
constexpr uint32_t kMaxFilters = 1u << 20;

// Copies bytes because the fields need not be aligned: the request block holds a 64-bit address at
// offset 12, where a store through a cast pointer would be undefined. Callers name T so that the
// field's width doesn't depend on the argument's type. Bytes go out in host order.
template <typename T>
void Put(uint8_t* p, T v) {
    memcpy(p, &v, sizeof(v));
}

// The reading side of `Put`, with the same freedom from alignment.
template <typename T>
T Get(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// A NUL-terminated text within `max` bytes of a record.
std::string Field(const uint8_t* p, size_t max) {
    // The bound is tested before the byte, so a field that fills all `max` bytes without a
    // terminator is read to its end and no further.
    size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Names one filter for the library: VM UUID at 0, agent name at 64, vnic word at 96. The memset
// matters because the copies bring no terminator; the zeros behind a shorter text end it.
void BuildSpec(uint8_t* spec, const std::string& vmUuid, uint32_t vnic) {
    memset(spec, 0, kFwFilterSpecSize);
    memcpy(spec, vmUuid.data(), std::min<size_t>(vmUuid.size(), 64));
    memcpy(spec + 64, kAgentName, std::min<size_t>(strlen(kAgentName), 32));
    // The index keeps the low 24 bits and the top byte is 1: vnic 5 gives 0x01000005. The mask
    // stops a larger index from changing the top byte.
    Put<uint32_t>(spec + 96, (vnic & 0xffffff) | (1u << 24));
}

// Lays out the connection as the library reads it. Each address has a 16-byte slot; an IPv4
// address takes the first 4 bytes and the memset leaves the other 12 zero.
void BuildTuple(uint8_t* tuple, const ConnContext& ctx) {
    memset(tuple, 0, kFwConnTupleSize);
    const bool v6 = (ctx.flags & 1) != 0;
    inet_pton(v6 ? AF_INET6 : AF_INET, ctx.srcIp.c_str(), tuple);
    inet_pton(v6 ? AF_INET6 : AF_INET, ctx.dstIp.c_str(), tuple + 16);
    // The context holds ports in host order and the tuple wants network order: port 443 (0x01BB)
    // is stored as the bytes 01 BB.
    Put<uint16_t>(tuple + 32, htons(static_cast<uint16_t>(ctx.srcPort)));
    Put<uint16_t>(tuple + 34, htons(static_cast<uint16_t>(ctx.dstPort)));
    // Bit 0 repeats the address family, so the word is 28 for IPv4 and 29 for IPv6. Unlike the
    // ports it stays in host order.
    Put<uint16_t>(tuple + 36, static_cast<uint16_t>((v6 ? 1 : 0) | (7 << 2)));
    tuple[39] = static_cast<uint8_t>(ctx.protocol);
}

}  // namespace

ConnContext ToConnContext(const DfwRequest& r) {
    ConnContext c;
    // Moves the family into the bit that `BuildTuple` tests; a value other than 1 is taken as
    // IPv4.
    c.flags = r.ipVersion == 1 ? 1 : 0;
    c.protocol = r.protocol;
    c.userSid = r.userKey;
    c.srcIp = r.srcIp;
    c.dstIp = r.destIp;
    c.srcPort = r.srcPort;
    c.dstPort = r.destPort;
    // Used as the key of the filter map, so it must equal the UUID text in the device's records
    // exactly, letter case included.
    c.vmUuid = r.vmFilterId;
    c.groupSids.assign(r.groupSids.begin(), r.groupSids.end());
    c.processKey = r.processKey;
    c.userHash = r.userHash;
    return c;
}

// The static is built on the first call, which C++ makes safe against concurrent first callers,
// and destroyed at exit, when the destructor ends the poll thread.
DfwConnector& DfwConnector::GetInstance() {
    static DfwConnector connector;
    return connector;
}

DfwConnector::~DfwConnector() {
    // At exit: a poll thread still waiting would outlive the members it waits on.
    {
        // Set under the lock so that the poll thread can't test the flag, find it false and then
        // miss the notification before it sleeps.
        std::lock_guard<std::mutex> guard(lifeLock_);
        stop_ = true;
    }
    stopCv_.notify_all();
    if (!thread_.joinable()) return;
    // A thread can't join itself, and destroying a joinable std::thread terminates the process, so
    // on its own thread the destructor detaches.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        // The block above has released `lifeLock_` by now; the poll thread needs it to leave its
        // wait, so joining with it held would hang.
        thread_.join();
    }
}

// The lock is held throughout, so a concurrent caller waits and then finds the work done. The new
// poll thread also begins by taking this lock and polls first when `Init` lets go.
void DfwConnector::Init() {
    std::lock_guard<std::mutex> guard(lifeLock_);
    if (initDone_) return;
    Initialize();  // throws on failure: the next Init tries again
    initDone_ = true;
}

void DfwConnector::Initialize() {
    // Must come first: `InitFwLibrary` already calls through the facade.
    fwLib.reset(new FwLibImpl);
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("DfwConnector: Initializing firewall library");
    try {
        InitFwLibrary();
        ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
            .put("DfwConnector: Initializing firewall library getfilters thread");
        // Assigning to a std::thread that is still joinable terminates the process.
        if (thread_.joinable()) thread_.detach();
        // Cleared before the thread starts; a value left from an earlier stop would end its loop
        // before the first poll.
        stop_ = false;
        thread_ = std::thread([this] { GetFiltersThread(); });
    } catch (const CtxtFwInitError& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX1011")
            .put("DfwConnector: Exception in FWLibrary initialization - %s", e.what());
        throw;
    } catch (const std::system_error& e) {
        ZEM_LOG(zem::LOG_LEVEL_FATAL, kComp)
            .tag("errorCode:CTX1011")
            .put("DfwConnector: Boost thread resource exception - %s", e.what());
        // std::thread reports a failure to start as std::system_error; callers get it as the type
        // the header promises.
        throw CtxtBoostThreadResourceError(e.what());
    }
}

// The settings are a flat array, a name followed by its value, and the 2 passed with it is the
// array's length: adding a setting means changing both.
void DfwConnector::InitFwLibrary() {
    const char* kv[] = {"FWIODeviceName", kFwDeviceName};
    uint32_t out = 0;
    void* handle = nullptr;
    const uint32_t status = fwLib->FW_Initialize(0x10000, &out, 1, 2, kv, &handle);
    if (status != FW_STATUS_SUCCESS) throw CtxtFwInitError(FW_StatusToString(status));
    // Stored only on success. The programming calls read it without `lifeLock_`, hence the atomic.
    handle_ = handle;
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("DfwConnector: Firewall library successfully initialized");
}

// Does nothing before a successful `Init` or on a repeated call. `initDone_` stays set, so a later
// `Init` returns at once and starts no new thread.
void DfwConnector::Shutdown() {
    std::lock_guard<std::mutex> guard(lifeLock_);
    if (shutdownDone_ || !initDone_) return;
    StopGetFiltersThread();
    shutdownDone_ = true;
}

// Call with `lifeLock_` held; it is held again on return, but is given up during the join, so what
// the caller checked earlier may have changed by then.
void DfwConnector::StopGetFiltersThread() {
    ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp).put("DfwConnector: Interrupting FW GetFilters thread");
    stop_ = true;  // lifeLock_ held
    stopCv_.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    // The thread takes lifeLock_ only to wait; it is released while waiting.
    std::thread t = std::move(thread_);
    // The poll thread needs the lock to finish. With the handle moved to `t`, another caller that
    // enters meanwhile finds `thread_` not joinable and doesn't join a second time.
    lifeLock_.unlock();
    // May last as long as a poll in progress, because the flag is looked at between polls and not
    // within one.
    t.join();
    // The caller's lock_guard will unlock the mutex, so it has to be locked again here.
    lifeLock_.lock();
}

// Holds `lifeLock_` while it tests the flag and goes to sleep, and drops it for the poll, so a
// slow device doesn't block `Init` or `Shutdown`.
void DfwConnector::GetFiltersThread() {
    std::unique_lock<std::mutex> lock(lifeLock_);
    while (!stop_) {
        lock.unlock();
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("DfwConnector: Fetching VM filters");
        if (GetFilters(kAgentName) != 1) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX1008")
                .put("DfwConnector: Failed to get VM filters. Retrying in %d seconds", kPollSeconds);
        }
        lock.lock();
        // The predicate ignores spurious wakeups and is tested before sleeping, so a stop that
        // arrived during the poll ends the loop without a 60-second wait.
        stopCv_.wait_for(lock, std::chrono::seconds(kPollSeconds), [this] { return stop_; });
    }
    ZEM_LOG(zem::LOG_LEVEL_INFO, kComp).put("DfwConnector: FW GetFilters thread interrupted, exiting");
}

// Clearing this one flag makes both indicators read false. The previous totals stay, so the next
// good poll compares with the last one that delivered totals.
void DfwConnector::PollFailed() {
    countersPrimed_ = false;
}

// Asks the device twice, for the count and then for the records, through one request block:
// request code at 0, status at 4, body size at 8, body address at 12. `pollLock_` keeps the pair
// together against a second poller.
int DfwConnector::GetFilters(const char* agentName) {
    boost::shared_ptr<IFwLib> lib = fwLib;
    if (!lib || agentName == nullptr) return 0;
    std::lock_guard<std::mutex> polling(pollLock_);
    // A failed open isn't tested here: `Ioctl` refuses the negative descriptor, and the poll takes
    // the failure path below.
    const int fd = lib->Open(kFwDeviceName);
    uint8_t body[kFwRequestBodySize] = {};
    // Copying at most one byte less than the body keeps a terminating zero behind a long name.
    memcpy(body, agentName, std::min(strlen(agentName), kFwRequestBodySize - 1));
    uint8_t request[kFwDevRequestSize] = {};
    Put<uint32_t>(request, kFwRequestFilterCount);
    Put<uint32_t>(request + 8, kFwRequestBodySize);
    Put<uint64_t>(request + 12, reinterpret_cast<uint64_t>(body));
    int result = 0;
    std::unique_ptr<uint8_t[]> records;
    // There are two ways to fail: the ioctl itself, or an ioctl that succeeds and leaves a
    // non-zero status in the block.
    if (lib->Ioctl(fd, kFwRequestFilterCount, request) != 0 || Get<uint32_t>(request + 4) != 0) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1009")
            .put("DfwConnector: Ioctl failed to get filter count, status: %u", Get<uint32_t>(request + 4));
        PollFailed();
    } else if (const uint32_t count = Get<uint32_t>(body + kFwBodyCountOffset); count == 0) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("DfwConnector: No filters found for agent %s", agentName);
        Locks::ScopedLock lock(&mutex_);
        // No filters is a valid answer, so the old map goes too, and programming calls fail until
        // a later poll finds some.
        filterMap_.clear();
        PollFailed();
        result = 1;
    } else {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("DfwConnector: Total filter count for agent %s is %u", agentName, count);
        const uint64_t bytes = static_cast<uint64_t>(count) * kFwFilterRecordSize;
        // Too high a count and a failed allocation both leave `records` null and share the error
        // branch: 1048576 records are tried, 1048577 are not. The trailing parentheses zero the
        // buffer, so a record left unwritten reads as an empty name and isn't taken for the
        // agent's.
        if (count <= kMaxFilters) records.reset(new (std::nothrow) uint8_t[bytes]());
        if (!records) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX1054")
                .put("DfwConnector: Insufficient memory for getting filters: %lu",
                     static_cast<unsigned long>(bytes));
            PollFailed();
        } else {
            Put<uint64_t>(body + kFwBodyBufferOffset, reinterpret_cast<uint64_t>(records.get()));
            // Only the code, the status and the buffer address change for the second request; body
            // size, body address and agent name still stand from the first.
            Put<uint32_t>(request, kFwRequestFilterList);
            Put<uint32_t>(request + 4, 0);
            if (lib->Ioctl(fd, kFwRequestFilterList, request) != 0 || Get<uint32_t>(request + 4) != 0) {
                ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:CTX1008")
                    .put("DfwConnector: Ioctl failed to get filters: %u", Get<uint32_t>(request + 4));
                PollFailed();
            } else {
                // Filled without `mutex_`, so programming calls go on using the old map while the
                // records are parsed.
                std::map<std::string, std::set<uint32_t>> fresh;
                uint64_t bypass = 0, drop = 0;
                const size_t nameLen = strlen(agentName);
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t* r = records.get() + static_cast<size_t>(i) * kFwFilterRecordSize;
                    const std::string name = Field(r + kFwRecordNameOffset, kFwRecordNameSize);
                    const std::string uuid = Field(r + kFwRecordUuidOffset, kFwRecordUuidSize);
                    const uint32_t vnic = Get<uint32_t>(r + kFwRecordVnicOffset);
                    // Compares just the length of the agent name and ignores case, so a record
                    // named "TARVEX-SFW.1" belongs to "tarvex-sfw".
                    if (strncasecmp(name.c_str(), agentName, nameLen) != 0) {
                        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                            .put("DfwConnector: Filter name does not match %s", agentName);
                    } else if (r[kFwRecordVifOffset] != 0) {
                        // Filters with an empty vif id are left out of these totals as well as out
                        // of the map.
                        bypass += Get<uint64_t>(r + kFwRecordBypassOffset);
                        drop += Get<uint64_t>(r + kFwRecordDropOffset);
                        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                            .put("DfwConnector: Adding filter fpName %s, UUID %s, vnic %u", name.c_str(),
                                 uuid.c_str(), vnic);
                        // The set drops duplicates and keeps the indices ascending, which
                        // `AddUserGroupMembership` relies on to find the smallest.
                        fresh[uuid].insert(vnic);
                    } else {
                        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
                            .put("DfwConnector: Filter fpName %s, UUID %s, vnic %u does not have a vifId",
                                 name.c_str(), uuid.c_str(), vnic);
                    }
                }
                Locks::ScopedLock lock(&mutex_);
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put(
                        "DfwConnector: countersPrimed: %d prevBypass: %lu, curBypass: %lu, prevDrop: %lu, "
                        "curDrop: %lu",
                        countersPrimed_.load() ? 1 : 0, static_cast<unsigned long>(prevBypass_),
                        static_cast<unsigned long>(bypass), static_cast<unsigned long>(prevDrop_),
                        static_cast<unsigned long>(drop));
                // Compared before the totals are replaced: from 100 to 130 reads as increased, a
                // further poll with 130 as not increased. A lower total also counts as no increase
                // and becomes the new base.
                bypassIncreased_ = prevBypass_ < bypass;
                dropIncreased_ = prevDrop_ < drop;
                prevBypass_ = bypass;
                prevDrop_ = drop;
                // The old map ends up in `fresh`, which was declared before the lock and so is
                // destroyed after the lock is released.
                filterMap_.swap(fresh);
                countersPrimed_ = true;
                result = 1;
            }
        }
    }
    // The branches above fall through to here instead of returning, so the descriptor is closed on
    // failure too.
    lib->Close(fd);
    return result;
}

bool DfwConnector::IsNetworkOversubBypassed() {
    return countersPrimed_ && bypassIncreased_;
}

bool DfwConnector::IsNetworkOversubDropped() {
    return countersPrimed_ && dropIncreased_;
}

// Hands out a copy, because a poll may swap the map while the caller is in the library. `*out` is
// left alone when the VM is unknown, which gives `FiltersOf` its empty set.
bool DfwConnector::VnicsOf(const std::string& vmUuid, std::set<uint32_t>* out) {
    Locks::ScopedLock lock(&mutex_);
    auto it = filterMap_.find(vmUuid);
    if (it == filterMap_.end()) return false;
    *out = it->second;
    return true;
}

std::set<uint32_t> DfwConnector::FiltersOf(const std::string& vmUuid) {
    std::set<uint32_t> out;
    VnicsOf(vmUuid, &out);
    return out;
}

bool DfwConnector::AddUserGroupMembership(const ConnContext& ctx) {
    boost::shared_ptr<IFwLib> lib = fwLib;
    std::set<uint32_t> vnics;
    if (!lib || !VnicsOf(ctx.vmUuid, &vnics) || vnics.empty()) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1001")
            .put("DfwConnector: No filters found for VM %s, cannot add user-group membership",
                 ctx.vmUuid.c_str());
        return false;
    }
    const uint32_t vnic = *vnics.begin();
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("DfwConnector: Adding user-group membership for user %s on filter %u", ctx.userSid.c_str(),
             vnic);
    // The pointers borrow the strings in `ctx.groupSids`, which must stay unchanged until the
    // library call returns.
    std::vector<const char*> groups;
    for (const std::string& g : ctx.groupSids) {
        // The library takes a 16-bit count. Groups past 65535 are dropped; without the limit,
        // 65536 of them would be passed as 0.
        if (groups.size() == 0xffff) break;
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("DfwConnector: \t Group Sid: %s", g.c_str());
        groups.push_back(g.c_str());
    }
    uint8_t spec[kFwFilterSpecSize];
    BuildSpec(spec, ctx.vmUuid, vnic);
    uint8_t tuple[kFwConnTupleSize] = {};
    FwConnAttr* attr = nullptr;
    void* handle = handle_;
    uint32_t status = lib->FW_CreateConnectionAttr(handle, spec, 1, tuple, 0, &attr);
    if (status != FW_STATUS_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1002")
            .put("DfwConnector: Failed to CreateConnectionAttr for filter %s, status %d", ctx.vmUuid.c_str(),
                 status);
        return false;
    }
    status = lib->FW_AddAttrUid2MultiSid(handle, spec, ctx.userSid.c_str(), groups.data(),
                                         static_cast<uint16_t>(groups.size()), ctx.userHash);
    if (status == FW_STATUS_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("DfwConnector: Successfully added user-group membership for user %s, user hash %u",
                 ctx.userSid.c_str(), ctx.userHash);
    } else {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1003")
            .put("DfwConnector: Failed to AddAttrUid2MultiSid for filter %s, user: %s, status %d",
                 ctx.vmUuid.c_str(), ctx.userSid.c_str(), status);
    }
    // Runs whether or not the groups were accepted. A failed release is logged but doesn't alter
    // the result, which is that of the group call.
    if (lib->FW_ReleaseConnectionAttr(attr) != FW_STATUS_SUCCESS) {
        ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:CTX1004")
            .put("DfwConnector: Failed to release attr for filter %s", ctx.vmUuid.c_str());
    }
    return status == FW_STATUS_SUCCESS;
}

int DfwConnector::AddUserContext(const ConnContext& ctx) {
    return AddConnectionContext(ctx, false);
}

int DfwConnector::AddUserAndProcessContext(const ConnContext& ctx) {
    return AddConnectionContext(ctx, true);
}

// For each vnic: create an attribute, add the process key if asked, add the user SID, set it on
// the filter, release it. `status` carries the outcome along, so a failed step skips the later
// ones but not the release.
int DfwConnector::AddConnectionContext(const ConnContext& ctx, bool withProcessKey) {
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("DfwConnector: Adding info for User SID %s, process key: %lu, protocol: %u", ctx.userSid.c_str(),
             static_cast<unsigned long>(ctx.processKey), ctx.protocol);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tSource: [%s]:%u", ctx.srcIp.c_str(), ctx.srcPort);
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp).put("\tDest  : [%s]:%u", ctx.dstIp.c_str(), ctx.dstPort);
    uint8_t tuple[kFwConnTupleSize];
    // Built once, since the tuple is the same for each filter; the spec differs by vnic.
    BuildTuple(tuple, ctx);
    boost::shared_ptr<IFwLib> lib = fwLib;
    std::set<uint32_t> vnics;
    if (!lib || !VnicsOf(ctx.vmUuid, &vnics)) {
        ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
            .put("DfwConnector: No filters found for VM %s, cannot add 5-tuple information",
                 ctx.vmUuid.c_str());
        return kDfwFailed;
    }
    ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
        .put("DfwConnector: Found filter list for VM %s, count = %d", ctx.vmUuid.c_str(),
             static_cast<int>(vnics.size()));
    // Without this the loop would not run, `status` would keep its initial success, and the caller
    // would be told that the connection was programmed.
    if (vnics.empty()) return kDfwFailed;
    void* handle = handle_;
    uint32_t status = FW_STATUS_SUCCESS;
    for (uint32_t vnic : vnics) {
        ZEM_LOG(zem::LOG_LEVEL_DEBUG, kComp)
            .put("DfwConnector: Processing filter %u for VM %s", vnic, ctx.vmUuid.c_str());
        uint8_t spec[kFwFilterSpecSize];
        BuildSpec(spec, ctx.vmUuid, vnic);
        FwConnAttr* attr = nullptr;
        status = lib->FW_CreateConnectionAttr(handle, spec, 1, tuple, 0, &attr);
        if (status != FW_STATUS_SUCCESS) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:CTX1002")
                .put("DfwConnector: Failed to CreateConnectionAttr for filter %s, status %d",
                     ctx.vmUuid.c_str(), status);
            break;
        }
        if (withProcessKey) {
            status = lib->FW_AddAttrProcessHash(attr, ctx.processKey);
            if (status != FW_STATUS_SUCCESS) {
                ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:CTX1005")
                    .put(
                        "DfwConnector: Failed to AddAttrProcessHash for filter %s, process key: %lu, status "
                        "%d",
                        ctx.vmUuid.c_str(), static_cast<unsigned long>(ctx.processKey), status);
            }
        }
        if (status == FW_STATUS_SUCCESS) {
            status = lib->FW_AddAttrUserSID(attr, ctx.userSid.c_str());
            if (status != FW_STATUS_SUCCESS) {
                ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:CTX1006")
                    .put("DfwConnector: Failed to AddAttrUserSID for filter %s, user: %s, status %d",
                         ctx.vmUuid.c_str(), ctx.userSid.c_str(), status);
            }
        }
        if (status == FW_STATUS_SUCCESS) {
            uint32_t out = 0;
            status = lib->FW_SetConnectionAttr(handle, spec, 0, attr, &out);
            if (status == FW_STATUS_NO_MEMBERSHIP) {
                // The firewall's answer for a user whose groups are not programmed yet (a Linux
                // logon programs none): the caller programs them and sets the connection again.
                ZEM_LOG(zem::LOG_LEVEL_INFO, kComp)
                    .put(
                        "DfwConnector: No user-group membership yet for filter %s, user: %s, process key: "
                        "%lu, status %d",
                        ctx.vmUuid.c_str(), ctx.userSid.c_str(), static_cast<unsigned long>(ctx.processKey),
                        status);
            } else if (status != FW_STATUS_SUCCESS) {
                ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                    .tag("errorCode:CTX1007")
                    .put(
                        "DfwConnector: Failed to SetConnectionAttr for filter %s, user: %s, process key: "
                        "%lu, "
                        "status %d",
                        ctx.vmUuid.c_str(), ctx.userSid.c_str(), static_cast<unsigned long>(ctx.processKey),
                        status);
            } else {
                ZEM_LOG(zem::LOG_LEVEL_TRACE, kComp)
                    .put(
                        "DfwConnector: Successfully added entry to context table for filter (VM) %s, Vnic "
                        "%u, user: "
                        "%s, process key: %lu",
                        ctx.vmUuid.c_str(), vnic, ctx.userSid.c_str(),
                        static_cast<unsigned long>(ctx.processKey));
            }
        }
        // A created attribute is released even when a step above was refused.
        if (lib->FW_ReleaseConnectionAttr(attr) != FW_STATUS_SUCCESS) {
            ZEM_LOG(zem::LOG_LEVEL_ERROR, kComp)
                .tag("errorCode:ERR_CTXT_RELEASE_CONN_ATTR")
                .put("DfwConnector: Failed to release attr for filter %s", ctx.vmUuid.c_str());
            break;
        }
        // Nothing is rolled back: with vnics 2, 5 and 9 and a refusal at 5, filter 2 stays
        // programmed and 9 is not tried. A retry starts again at 2.
        if (status != FW_STATUS_SUCCESS) break;
    }
    if (status == FW_STATUS_SUCCESS) return kDfwDone;
    // Kept apart from failure so that the caller can run `AddUserGroupMembership` and repeat the
    // call.
    if (status == FW_STATUS_NO_MEMBERSHIP) return kDfwGroupsNotConfigured;
    return kDfwFailed;
}

// The thread is stopped before the map is cleared; a poll still running could otherwise put its
// filters back afterwards. The facade and the library handle stay until the next `Init` replaces
// them.
void DfwConnector::ResetForTest() {
    {
        std::lock_guard<std::mutex> guard(lifeLock_);
        if (initDone_ && !shutdownDone_) StopGetFiltersThread();
        initDone_ = false;
        shutdownDone_ = false;
    }
    Locks::ScopedLock lock(&mutex_);
    filterMap_.clear();
    prevBypass_ = prevDrop_ = 0;
    bypassIncreased_ = dropIncreased_ = countersPrimed_ = false;
}

}  // namespace DfwUtil
}  // namespace Ctxt
