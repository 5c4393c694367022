// zem::zema::HandlerThread: one thread of the VIF handler pool. It registers with its
// TrevdHandler, waits for a request, carries it out (DoVifPortOperation: deferral, health
// pre-check, per-VIF admission, the attach, detach, restore or site-configuration flow) and
// answers the host daemon when the request came from it. The resync runs DoVifPortOperation on
// its own thread through a HandlerThread that is never started (the waiter of manager calls).
//
// Threads: Run holds the object's thread lock for its whole life except inside Wait; the pool
// takes that lock to hand over a request. Process-wide state shared by all handlers:
// vifsInProcess (its own lock, a leaf) and portOperationLock, which is taken before the
// TrevdHandler lock and never while a manager call waits, except the rollback re-attach.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/zema/common/synchronizable.h"
#include "app/zema/common/thread.h"
#include "app/zema/ulvo/port_attached.h"
#include "app/zema/ulvo/vif_request.h"

namespace zem::zema {

class TrevdHandler;

inline constexpr const char* kLumoNotReadyError =
    "ZEMA Lumo not ready. Please restart zem-korvel by invoking /etc/init.d/zem-korvel restart on this host "
    "before performing any further operations.";
inline constexpr const char* kConcurrentVifError = "Concurrent operation on vif, cannot proceed";
inline constexpr const char* kVifNotSetError = "required vif uuid is not set";
inline constexpr const char* kMaintenanceModeError = "Cannot operate in maintenance mode";
// Admission: tries for a VIF that is in process, one second apart.
inline constexpr int kAdmissionTries = 31;

// Extra-configuration keys of the local port.
inline constexpr const char* kPortOpPendingKey = "com.tarvex.port.extraConfig.portOp.pending";
inline constexpr const char* kAttachmentStateKey = "com.tarvex.port.extraConfig.attachment.state";
inline constexpr const char* kVnicYaltKey = "com.tarvex.port.extraConfig.vnic.yalt";

class HandlerThread : public Thread {
  public:
    explicit HandlerThread(TrevdHandler& owner);
    // Forgets a stop of the manager waits of this object (ZemManager::StopWaitsOf).
    ~HandlerThread() override;

    void Run() override;

    // Carries out `request` in place: its `error` (empty on success) and `result` tell the outcome.
    void DoVifPortOperation(const VifRequestPtr& request);
    // Answers the daemon: result 0 with `result` as payload, or 1 with `error`. Not cancelled
    // half-way.
    void PopulateResultAndReplyToTrevd(const TrevdRequestPtr& message, const std::string& error,
                                       const std::string& result);

    // The attach flow and its steps.
    void DoMpVifAttachRpc(const VifRequestPtr& request, bool returnVif);
    // An attach whose manager call the stop ended: its VIF's local port gets "attach_port"
    // pending, as when the manager cannot be reached; a port not found is one INFO line.
    void MarkAttachPendingAtTheStop(const VifRequest& request);
    void HandlePriorAttachedPort(const std::string& opId, const std::string& vif, const PortAttached& reply,
                                 const std::string& ls, const std::string& pendo, std::string& error);
    bool FetchVmTagsFromPriorPort(const std::string& initState, const std::string& vif, const std::string& ls,
                                  const std::string& pendo, const std::string& tz, const std::string& lp);
    void ProcessLogicalPortInitState(const std::string& lp, const std::string& initState,
                                     const std::string& ls, const std::string& vif, const std::string& tz,
                                     const std::string& dvsId);
    void UpdateSiteConfigurationOnPort(const VifRequestPtr& request);
    void CollectSiteConfiguration(const VifRequestPtr& request,
                                  std::map<std::string, std::string>& siteConfig);
    // True when the manager took the update.
    bool SendReplyToMp(const VifRequestPtr& request, const std::map<std::string, std::string>& siteConfig);

    // The detach, manager-detach and restore flows and the local port steps.
    void DoVifDetach(const VifRequestPtr& request);
    void DoMpDetach(const VifRequestPtr& request);
    void DoVifRestore(const VifRequestPtr& request);
    void UpdateDvPortRpcOp(const std::string& vif, const std::string& ls, const std::string& tz,
                           const std::string& lp, const std::string& key, const std::string& rpcOp,
                           const std::string& rpcDone, std::string pendo, bool securityOnly,
                           std::string& dvsId, std::string& portKey, std::string& error);
    static bool ClearVifFromPortOtherThan(const std::string& lp, const std::string& tz,
                                          const std::string& vif, const std::string& pendo,
                                          std::string& error);
    static bool CreateLocalDvPort(uint64_t startUsec, const PortAttached& attached, const std::string& pendo,
                                  std::string& error);
    void CleanUpPriorAttachedPort(const std::string& opId, const std::string& vif, const std::string& ls,
                                  const std::string& pendo);
    // Creates the port of a migrating VM's VIF; true on failure (`request->error`).
    static bool PreCreateDvPort(TrevdHandler& owner, const VifRequestPtr& request);

    // The running thread's id for log lines (-1 before it runs). Kept here because the base's
    // id is written by the starting thread while the new thread may already read it.
    long LogId() const { return logId_.load(); }

    TrevdHandler& trevdHandler;
    VifRequestPtr request;
    int64_t idleSince = 0;

  private:
    std::atomic<long> logId_{-1};
    // Steps 2 to 7 of the loop for the current request.
    void ProcessRequest();
    // Admission; true when admitted, with the VIF to release in `admitted` (empty for none).
    bool ProcessVifRequestStart(const VifRequest& request, std::string& admitted);
};

// Process-wide state of the handlers.
Synchronizable& PortOperationLock();
// Removes `vif` from the set of VIFs in process; an empty text does nothing.
void removeVifFromCache(const std::string& vif);
// Whether `vif` is between admission and completion now.
bool IsVifInProcess(const std::string& vif);
// Empties the pendo-path cache of a pre-creation run.
void ClearPendoPathCache();
// Copies a request's ids and port configuration into a manager answer.
void CopyVifRequestToPortAttached(const VifRequest& request, PortAttached& target);

}  // namespace zem::zema
