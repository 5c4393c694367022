// zem::Korvel::ZemManager: the host-switch agent's synchronous calls over one-way messages. Each
// outgoing request gets a unique message id (the caller's prefix, "-", a process-wide counter);
// the waiting thread is recorded under that id in the table of pending calls, the request goes
// out through the agent core (ZemaApp), and the caller sleeps on the entry's condition, bounded
// by a configured time-out, until the receive path hands the matching answer to
// SetResultToPendingRPC. It also keeps the transport node's maintenance-mode flag.
//
// Threads: the VIF handler threads, the host-sync task thread and the maintenance-mode task call
// it; answers arrive on the messaging client's delivering threads. The manager's lock (its
// Synchronizable base) guards the table, the counter and the flag; it is taken before an entry's
// lock, never held while sending or waiting. Each entry has its own lock and condition: the
// caller holds that lock only to look for the answer and while it sleeps (the condition releases
// it), never across its send, so a hand-over stores the answer at once and never waits for a
// caller; an answer that arrives during the send is found when the wait begins. Hand-overs keep
// the entry alive by their own reference and never touch the waiter's thread object (which is
// only compared). A wait ends early when the waiter's waits are stopped (StopWaitsOf) or the
// agent is shutting down (looked at every second): the call then ends as a time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/zema/common/synchronizable.h"
#include "app/zema/common/thread.h"
#include "app/zema/core/mp_rpc_obj.h"
#include "proto/switching.pb.h"

namespace zem::Korvel {

// The SmartNIC sends of the agent core, which its SmartNIC road builds. Each returns whether the
// messaging client took the message; an empty slot logs once and reports "not sent".
struct ZemManagerSlots {
    std::function<bool(const tarvex::zem::switching::HostConfigMsg&, const std::string& smartNic,
                       std::string& messageId)>
        sendHostConfigMsgToSN;
    std::function<bool(const tarvex::zem::switching::VTEPRecoveryRequestMsg&, const std::string& smartNic)>
        sendVTEPRecoveryRequestMsgToSN;
    std::function<bool(const tarvex::zem::switching::VTEPAdminStateMgmtRequestMsg&,
                       const std::string& smartNic)>
        sendVTEPAdminStateMgmtRequestMsgToSN;
    std::function<bool(const tarvex::zem::switching::VtepIPSyncMsg&, const std::string& smartNic)>
        sendVtepIpSyncMsgToSN;
};
ZemManagerSlots& ManagerSlots();

// The texts a caller finds in its result when a call fails.
inline constexpr const char* kVifAddSendFailed =
    "Failed to send VIF RPC request. Please check if the connectivity between Host and ZEM Manager is up.";
inline constexpr const char* kVifRemoveSendFailed = "Failed to send VIF RPC request";
inline constexpr const char* kRpcTimeoutText =
    "RPC call to ZEM management plane timeout. Please check if the connectivity between Host and ZEM Manager "
    "is up.";
inline constexpr const char* kVifRemoveTimeout = "RPC call to ZEM management plane timout";
// A VIF call whose wait for the answer the stop ended (the agent or its caller is stopping).
inline constexpr const char* kVifCallStopped =
    "The agent is stopping: the reply of the ZEM management plane was not awaited";
inline constexpr const char* kVifAddNoHost = "this host is not setup for zem operation";
inline constexpr const char* kVifRemoveNoHost = "this host is not initialized for zem operation";
inline constexpr const char* kSnHostConfigSendFailed = "Failed to send HostConfig RPC request to SmartNIC";
inline constexpr const char* kSnVtepSendFailed = "Failed to send VTEP Operations RPC request to SmartNIC";

class ZemManager : public zema::Synchronizable {
  public:
    // Seconds on the wall clock (time()); tests hand their own.
    using Clock = std::function<int64_t()>;

    // Creates the instance when there is none; the start-up calls it before any other member.
    static void CreateInstance();
    // The instance, or null.
    static ZemManager* GetInstance();
    // Destroys the instance (pending entries and their results go with it) and clears the
    // pointer; at shutdown, once no thread calls the manager any more.
    static void DeleteInstance();
    // Sets the message-id counter back to 0, as at process start (tests only).
    static void ResetMessageIdCounter();

    ~ZemManager() override;
    ZemManager(const ZemManager&) = delete;
    ZemManager& operator=(const ZemManager&) = delete;

    // The next id: `prefix` + "-" + the advanced counter. With `addPending` the entry {waiter, no
    // result} is recorded under it (replacing an entry of the same id).
    std::string GenerateMsgId(const std::string& prefix, zema::Thread* waiter, bool addPending);
    // Takes `result` (owned from here on) for the pending call `msgId` and wakes its waiter; an id
    // nobody waits for is logged and the result deleted. Never blocks on the manager's lock while
    // waking the waiter.
    void SetResultToPendingRPC(const std::string& msgId, MpRpcObj* result);
    // The stored result (still owned by the table), or null when there is no entry or no answer
    // yet. The pointer is valid only while no answer for the same id can arrive; the calls below
    // take their copy under the lock instead.
    MpRpcObj* GetResultOfPendingRPC(const std::string& msgId);
    // Deletes the stored result and removes the entry.
    void RemovePendingRPC(const std::string& msgId);
    // Ends every wait of `waiter` now and makes its later waits end at once (its sends still go
    // out), until AllowWaitsOf(waiter): the owner of a thread that is being stopped calls it.
    // Process-wide: needs no instance.
    static void StopWaitsOf(const zema::Thread* waiter);
    // Forgets StopWaitsOf(waiter); the waiter's destructor calls it.
    static void AllowWaitsOf(const zema::Thread* waiter);
    // The number of pending entries, for inspection.
    size_t PendingCount();

    void SetMaintenanceMode(bool on);
    bool IsInMaintenanceMode();

    // The SmartNIC relays: the request goes to `smartNic` with the generated id in its msg_id
    // and the caller waits for the SmartNIC's answer. HostConfigMsg: `msg` keeps the generated id
    // and is replaced by the answer, or gets the failure text in error_message. VTEP relays:
    // `result` is the answer, or result_code -1 with the failure text.
    void SN_RelayHostConfigMsg(zema::Thread* waiter, tarvex::zem::switching::HostConfigMsg& msg,
                               const std::string& smartNic);
    void SN_RelayVTEPRecoveryTask(zema::Thread* waiter,
                                  tarvex::zem::switching::VTEPRecoveryRequestMsg request,
                                  tarvex::zem::switching::VTEPRecoveryResultMsg& result,
                                  const std::string& smartNic);
    void SN_RelayVTEPAdminStateTask(zema::Thread* waiter,
                                    tarvex::zem::switching::VTEPAdminStateMgmtRequestMsg request,
                                    tarvex::zem::switching::VTEPAdminStateMgmtResultMsg& result,
                                    const std::string& smartNic);
    // One-way: nothing is waited for.
    void SN_RelayVtepIpSyncMsg(const tarvex::zem::switching::VtepIPSyncMsg& msg, const std::string& smartNic);

    // The VIF calls of the host-daemon link. `result` gets `opId` and, on failure, the error
    // text; with `wait` and an answer within "mp.vifOperationTimeout" the answer's port
    // configuration. Returns true when an answer was copied into `result`. A wait ended by the
    // stop of the waiter or of the agent is no time-out: it logs no error and leaves
    // kVifCallStopped in `result.error`.
    bool MP_AddVnicAttachment(const std::string& opId, const std::string& vifId, const std::string& lsId,
                              const std::string& portId, const std::string& pendoPath, zema::Thread* waiter,
                              bool wait, PortAttached& result);
    bool MP_RemoveVnicAttachment(const std::string& opId, const std::string& vifId, const std::string& lsId,
                                 const std::string& portId, const std::string& pendoPath,
                                 zema::Thread* waiter, bool wait, PortAttached& result);
    // One-way; `errorText` is set when the update could not be sent or the host is not set up.
    void MP_UpdateVnicAttachment(const std::string& opId, const std::string& vifId, const std::string& lsId,
                                 const std::string& portId,
                                 const std::map<std::string, std::string>& siteConfig,
                                 std::string& errorText);

    // After an upgrade: applies the backup host configuration (upgrade case) on the calling
    // thread and renames it to the restored name when the apply succeeded. A missing, empty,
    // unparsable or unsafe backup (a symlink, not owned by this process's user, writable by
    // group or others) is logged and left alone; so is one whose apply failed (the next start
    // tries again). An exception of the apply passes on, the file stays.
    void RestoreHostSwitch();
    void RestoreHostSwitchFrom(const std::string& backup, const std::string& restored);
    // Applies an empty host configuration with reset: every host switch goes. Empty on success,
    // else the apply's error text.
    std::string REST_RemoveHostSwitch();
    // REST_RemoveHostSwitch, then on a ULVO host MP_RemoveAllLogicalSwitches; the first error
    // text, empty on success. "zema/reset" and the start-up clean-up call it.
    std::string HostSwitchAndLSCleanup();
    // A logical-switch full sync with an empty list through the helper (RPC 11). Empty on
    // success, else the helper's (or the exception's) text.
    std::string MP_RemoveAllLogicalSwitches();

    // Replaces the wall clock (tests; before any call).
    void SetClock(Clock clock) { clock_ = std::move(clock); }

  private:
    struct PendingEntry;

    ZemManager();
    int64_t Now() const;
    // Takes the stored result out of the entry (the entry stays).
    std::unique_ptr<MpRpcObj> TakeResult(const std::string& msgId);
    // Waits up to `seconds` for the entry's result: 1 there, 0 time-out (or no entry), -1 the
    // waiter's waits are stopped or the agent is shutting down.
    int WaitForResult(const std::string& msgId, int seconds);
    bool VnicCall(bool attach, const std::string& opId, const std::string& vifId, const std::string& lsId,
                  const std::string& portId, const std::string& pendoPath, zema::Thread* waiter, bool wait,
                  PortAttached& result);

    bool inMaintenanceMode = false;
    std::map<std::string, std::shared_ptr<PendingEntry>> pendingRpcs;
    Clock clock_;
};

}  // namespace zem::Korvel
