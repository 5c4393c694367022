// The firewall connector: programs identity context into the distributed firewall (a user's
// group membership; for a guest connection the user SID and, on request, the process key) on
// every filter of the connection's VM, and keeps, from a poll of the firewall's device every 60
// seconds, the vnic indices of each VM's filters of the agent "tarvex-sfw" and two indicators
// (network oversubscription bypassed, dropped). One per process (`GetInstance`).
//
// Threads: `Init` and `Shutdown` on the client handler's threads; the programming calls on the
// library's event threads; the poll on the connector's own thread and on the client handler's
// (one poll at a time); the indicators on the alarm reporter's thread. The filter map and the
// counters are guarded by the connector's mutex, never held across a library call; a poll builds
// its map aside and puts it in place only when it succeeded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ctxteng/locks.h"

namespace Ctxt {
namespace DfwUtil {

// Results of the programming operations.
constexpr int kDfwDone = 1;
constexpr int kDfwGroupsNotConfigured = 2;
constexpr int kDfwFailed = 0;

// One connection's context for the firewall.
struct ConnContext {
    uint32_t flags = 0;  // bit 0: the addresses are IPv6
    uint32_t protocol = 0;
    std::string userSid;
    std::string srcIp, dstIp;
    uint32_t srcPort = 0, dstPort = 0;  // host order
    std::string vmUuid;                 // the key of the filter map
    std::vector<std::string> groupSids;
    uint64_t processKey = 0;
    uint32_t userHash = 0;
};

// The client handler's record of a connection (address family 0 IPv4, 1 IPv6).
struct DfwRequest {
    uint32_t ipVersion = 0;
    uint32_t protocol = 0;
    std::string userKey;
    std::string srcIp;
    std::string destIp;
    uint32_t srcPort = 0;
    uint32_t destPort = 0;
    std::string vmFilterId;
    std::list<std::string> groupSids;
    uint64_t processKey = 0;
    uint32_t userHash = 0;
};
ConnContext ToConnContext(const DfwRequest& request);

class DfwConnector {
  public:
    static DfwConnector& GetInstance();
    virtual ~DfwConnector();

    // Creates the facade, initialises the firewall library and starts the poll thread, once per
    // process; after a failure the next call tries again. Throws CtxtFwInitError (library) or
    // CtxtBoostThreadResourceError (thread), each after a CTX1011 fatal line.
    virtual void Init();
    // Stops the poll thread (once per process); the filter map stays.
    virtual void Shutdown();
    // Programs the user's groups on the VM's filter with the smallest vnic index; true on
    // success. False when the VM has no filters or a library call failed (logged).
    virtual bool AddUserGroupMembership(const ConnContext& ctx);
    // Programs the connection on every filter of the VM, in ascending vnic order, stopping at
    // the first failure: 1 programmed everywhere; 2 when the library answered 70 (the user's
    // membership is not there yet, logged at INFO: the caller programs it and retries); 0
    // otherwise (also without filters).
    virtual int AddUserContext(const ConnContext& ctx);
    virtual int AddUserAndProcessContext(const ConnContext& ctx);
    // Polls the device for the filters of `agentName`: 1 on success (also with no filters), 0
    // on failure (logged; the previous filter map stays, the indicators read false).
    virtual int GetFilters(const char* agentName);
    virtual bool IsNetworkOversubBypassed();
    virtual bool IsNetworkOversubDropped();

    // The handler's record.
    int AddUserGroupMembership(const DfwRequest& request) {
        return AddUserGroupMembership(ToConnContext(request)) ? kDfwDone : kDfwFailed;
    }
    int AddUserContext(const DfwRequest& request) { return AddUserContext(ToConnContext(request)); }
    int AddUserAndProcessContext(const DfwRequest& request) {
        return AddUserAndProcessContext(ToConnContext(request));
    }
    int GetFilters(const std::string& agentName) { return GetFilters(agentName.c_str()); }

    // The vnic indices of a VM's filters (tests, the control socket).
    std::set<uint32_t> FiltersOf(const std::string& vmUuid);
    // Forgets the filters and counters and lets Init and Shutdown run again (tests).
    void ResetForTest();

  protected:
    DfwConnector() = default;

  private:
    void Initialize();
    void InitFwLibrary();
    void GetFiltersThread();
    void StopGetFiltersThread();
    int AddConnectionContext(const ConnContext& ctx, bool withProcessKey);
    bool VnicsOf(const std::string& vmUuid, std::set<uint32_t>* out);
    void PollFailed();

    Locks::Mutex mutex_;                                   // filter map and counters
    std::map<std::string, std::set<uint32_t>> filterMap_;  // VM UUID -> vnic indices
    uint64_t prevBypass_ = 0, prevDrop_ = 0;
    std::atomic<bool> bypassIncreased_{false}, dropIncreased_{false}, countersPrimed_{false};
    std::mutex pollLock_;  // one poll at a time
    std::atomic<void*> handle_{nullptr};

    std::mutex lifeLock_;  // Init, Shutdown and the thread's stop signal
    std::condition_variable stopCv_;
    bool stop_ = false;
    bool initDone_ = false;
    bool shutdownDone_ = false;
    std::thread thread_;
};

}  // namespace DfwUtil
}  // namespace Ctxt
