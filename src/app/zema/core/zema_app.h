// zem::Korvel::ZemaApp: the host-switch agent's application object, one per process. It
// registers "SwitchingVertical" with the messaging client by node persona, brings the agent's
// host-side machinery up in the fixed order of MainThread (on hosts on its own start-up thread,
// retried with a doubling delay until it succeeds or the agent stops), and stops what a start
// stage had started.
//
// Threads: CreateInstance, Start and the final Stop(0) run on the start-up code's thread; the
// start-up loop, MainThread and Stop with a failed stage on the start-up thread; the callbacks on
// the messaging client's delivering threads. The start-outcome lock is a leaf.
//
// Steps of components that are not built yet are named slots (ZemaAppSlots): an empty slot logs
// once that its component is missing and counts as success, so the start goes on without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>

#include "app/zema/common/task_thread.h"
#include "app/zema/common/thread.h"
#include "app/zema/common/vek_message_sender.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/core/mp_rpc_obj.h"
#include "app/zema/core/msg_retry_context.h"
#include "platform/runtime/asio_zem_provider.h"
#include "tarndb/tarndb_client_interface.h"
#include "vekclient/core/vek_client.h"

namespace zem::Korvel {

class ZemaApp;

// Start stages returned by MainThread: 0 started, else where the attempt failed.
inline constexpr int32_t kStageStarted = 0;
inline constexpr int32_t kStageVersionInfo = 1;
inline constexpr int32_t kStageOptions = 2;
inline constexpr int32_t kStageSetUp = 3;
inline constexpr int32_t kStageSwitchHandler = 4;
inline constexpr int32_t kStageTaskThreads = 5;
inline constexpr int32_t kStageSwitchLibrary = 6;
inline constexpr int32_t kStageSmartNicBacking = -1;

// The first retry delay of the start-up loop, and the longest: it doubles up to the cap.
inline constexpr std::chrono::seconds kFirstRetryDelay{30};
inline constexpr std::chrono::seconds kMaxRetryDelay{480};

// A failed VIF request is sent again after this pause, at most this many times per operation.
inline constexpr std::chrono::seconds kVifResendPause{2};
inline constexpr int kMaxVifResends = 8;

// The registration values of the switching application.
inline constexpr const char* kSwitchingAppType = "SwitchingVertical";
inline constexpr const char* kSwitchingHostIdentity = "unused";
inline constexpr int32_t kSwitchingRegistrationFlag = 1;
inline constexpr uint16_t kSwitchingAgentPort = 9002;
inline constexpr int64_t kRegistrationAckWaitUs = 30000000;
inline constexpr int64_t kReconnectDelayUs = 1000000;

// A port request of the management plane for the host-daemon handler (TrevdHandler's
// VifRequest): every member not named for the kind stays empty.
struct VifRequestInfo {
    // 1003 detach ("MP_DETACH_PORT"), 11 VIF restore.
    static constexpr int32_t kDetach = 1003;
    static constexpr int32_t kRestore = 11;
    int32_t kind = 0;
    std::string opId;
    std::string vifId;
    std::string lsId;
    std::string vmConfigPath;
    std::string lpId;
    std::string tzId;
    // A security-only restore: the port's configuration and the switch to search.
    std::shared_ptr<PortConfigSpec> portConfig;
    std::string searchSwitch;
    std::string trace;
    std::string restoreText;
};

// What one VTEP address fetching task is made from.
struct VtepFetchRequest {
    zema::VekMessageSender* sender = nullptr;
    std::string correlationId;
    std::string replyTo;
    // IPv4: the tunnel endpoints in order. IPv6: name to "dhcp" or "linklayer".
    std::vector<std::string> endpoints;
    std::map<std::string, std::string> ipv6Endpoints;
    // The three report strings of the address report.
    std::string report1;
    std::string report2;
    std::string report3;
    int32_t retryBudget = 0;
    bool sync = false;
};

// Work of components that later parts of the agent build. Each is called on the start-up
// thread (the receive slots on the delivering threads). An int slot fails its step with -1.
// Filled before Start; tests record and script them here.
struct ZemaAppSlots {
    // Step 2 and step 3; empty: InitVersionInfo and ParseOptions on the host's own tools and file.
    std::function<int()> initVersionInfo;
    std::function<int()> parseOptions;
    // Step 4: OpsManager::Init and OpenSwitchLibrary.
    std::function<int()> openSwitchLibrary;
    // Step 5: the health record ZemaHealth with this retry count.
    std::function<void(int32_t retryCount)> createHealthRecord;
    // Step 6: SmartNICManager::Init and, on persona 1, the SmartNIC backing map.
    std::function<int(int32_t persona)> initSmartNicManager;
    // Step 7: the host-switch manager ZemManager and the management-API helper link.
    std::function<void()> createManagers;
    // Step 8 (SetUp): LumoHandler's login and Start (-1: it did not start).
    std::function<int(const std::string& user, const std::string& password)> startHelperLink;
    // Step 9: SetupSignals; empty: the process's dispositions are set.
    std::function<void()> setupSignals;
    // Step 10 (StartSwitchHandler): UpdateCacheMap, MmodeConfigTaskUlvo::UpdateCache, then the
    // host-daemon handler's thread (-1 or a zema::Exception: it did not start); its stop joins
    // that thread.
    std::function<void()> updateCacheMap;
    std::function<void()> updateMmodeCache;
    std::function<int()> startSwitchHandler;
    std::function<void()> stopSwitchHandler;
    // Stop: ZemaHealth::setZemaShuttingDown (when the health record exists).
    std::function<void()> markZemaShuttingDown;
    // Stop, before any thread is joined: LumoHandler::StopCalls (a helper call in flight ends,
    // callers waiting for the helper give up).
    std::function<void()> stopHelperCalls;
    // LumoHandler::InvokeCommand: one command line, its reply line.
    std::function<int(const std::string& command, std::string& reply)> invokeHelperCommand;
    // Step 12: port caches, port reconnection, SPF ports, Velquist, RestoreHostSwitch and the
    // health record's manager-disconnected mark.
    std::function<void()> restoreHostSwitch;
    // Step 13: ProcessVtepHAProfileAndIgnoreErrors with the host configuration found on disk.
    std::function<void(const tarvex::zem::switching::HostConfigMsg&)> processVtepHaProfile;
    // After a failed attempt: the health record, the switch library and its operation
    // managers, the host-switch manager.
    std::function<void()> releaseAttempt;
    // Stop: LumoHandler::TerminateZemaLumoPy.
    std::function<void()> terminateLumoPy;
    // After the start: the database handler's channel-status callback and the controller-list
    // application's start.
    std::function<void(ZemaApp&)> registerDbChannelCallback;
    std::function<void(ZemaApp&)> startControllerList;
    // The receive path's task factories and handlers. A factory gets the parsed request and
    // returns the task (owned by the caller; null: nothing is queued).
    template <typename Msg>
    using TaskFactory = std::function<zema::Runnable*(ZemaApp&, const std::string& correlationId,
                                                      const std::string& replyTo, const Msg&)>;
    // The host configuration's factory also gets the received message (null when there is
    // none), of which the task keeps a copy.
    std::function<zema::Runnable*(ZemaApp&, const std::string& correlationId, const std::string& replyTo,
                                  const tarvex::zem::switching::HostConfigMsg&,
                                  const pmqClientMessage* received)>
        makeHostConfigTask;
    TaskFactory<tarvex::zem::switching::MaintenanceModeConfigMsg> makeMmodeConfigTask;
    TaskFactory<tarvex::zem::switching::ChecksumMsg> makeRestoreTask;
    TaskFactory<tarvex::zem::switching::TransportNodeJobMsg> makeTnJobTask;
    TaskFactory<tarvex::zem::switching::HostProfileMsg> makeHostProfileTask;
    TaskFactory<tarvex::zem::switching::VTEPRecoveryRequestMsg> makeVtepRecoveryTask;
    TaskFactory<tarvex::zem::switching::VTEPAdminStateMgmtRequestMsg> makeVtepAdminStateTask;
    // LogicalSwitchFullSyncTask: the raw payload.
    std::function<zema::Runnable*(ZemaApp&, const std::string& correlationId, const std::string& replyTo,
                                  const std::string& payload)>
        makeLogicalSwitchFullSyncTask;
    // LogicalSwitchMsgTask::CreateTask.
    std::function<void(ZemaApp&, const std::string& replyTo, const tarvex::zem::switching::LogicalSwitchMsg&)>
        handleLogicalSwitchMsg;
    // ZemManager::SetResultToPendingRPC: the result (owned by the slot from then on) for the
    // pending request of that id. Empty: the result is deleted.
    std::function<void(const std::string& id, MpRpcObj* result)> setResultToPendingRpc;
    // TrevdHandler::AddVifRequest: a port request of the management plane for the host-daemon
    // handler.
    std::function<void(const VifRequestInfo&)> addVifRequest;
    // The VTEP address sync (HandleVtepIPSyncMsg): the fetching tasks (VtepIpFetchingTask,
    // VtepIpv6FetchingTask; owned by the caller), and on a host with SmartNICs the switch's
    // SmartNIC (SmartNICManager::GetHostSwitchSmartNICInfo; false: none) and the relay to it
    // (ZemManager::SN_RelayVtepIpSyncMsg, which waits for the SmartNIC's answer).
    std::function<zema::Runnable*(const VtepFetchRequest&)> makeVtepIpFetchingTask;
    std::function<zema::Runnable*(const VtepFetchRequest&)> makeVtepIpv6FetchingTask;
    std::function<bool(const std::string& switchId, std::string& smartNic)> getHostSwitchSmartNic;
    std::function<void(const tarvex::zem::switching::VtepIPSyncMsg&, const std::string& smartNic)>
        relayVtepIpSyncMsg;
    // The CLI hooks: ZemManager::HostSwitchAndLSCleanup (its error text, empty on success) and
    // VnicMigrationTask::Create with the two flags (owned by the caller; null: nothing queued).
    std::function<std::string()> hostSwitchAndLsCleanup;
    // HostConfigTaskUlvo::ApplyHostConfig(upgradeCase, reset) on a task made here without a
    // sender, on the calling thread, then BuildReply into `reply`. True when the reply's result
    // code is 0. Empty: logged once, false (nothing applied).
    std::function<bool(const tarvex::zem::switching::HostConfigMsg& msg, bool upgradeCase, bool reset,
                       tarvex::zem::switching::HostConfigMsg& reply)>
        applyHostConfig;
    std::function<zema::Runnable*(bool vmPorts, bool kernelNics)> makeVnicMigrationTask;
    // TarnDbOpTask (edge and gateway nodes): the message saved to the configuration database.
    std::function<zema::Runnable*(ZemaApp&, pmqClientMessage*, const std::string& typeName,
                                  const std::string& correlationId, const std::string& replyTo)>
        makeTarnDbOpTask;
    // The health record's manager connection (ZemaHealth::vekConnected / vekDisconnected).
    std::function<void(bool connected)> markManagerConnection;
    // TarnDbHandler::ConfigureMonitor.
    std::function<void(ZemaApp&)> configureDbMonitor;
    // The database handler made by the start from the app's client and provider
    // (CreateTarnDbHandler).
    std::function<void(ZemaApp&)> createDbHandler;
    // UpdateTnUuidInFile: whether the uuid is saved with the controller information already
    // (IsTnUuidSavedWithController; empty: not yet), and UpdateTnUuidTask (owned by the caller).
    std::function<bool()> isTnUuidSavedWithController;
    std::function<zema::Runnable*(const std::string& tnUuid)> makeUpdateTnUuidTask;
    // The send path's pauses (one second while waiting for the connection, two between
    // fail-over passes, fifteen between VIF restore answers); empty: a real sleep, ended early
    // by Stop(0).
    std::function<void(std::chrono::seconds)> sendSleep;
    // The retry sleep; returns early (true) when the agent stops meanwhile. Empty: the app's
    // own wait, ended by a stop.
    std::function<bool(std::chrono::seconds)> retrySleep;
};
ZemaAppSlots& AppSlots();

// One step of MainThread: its name, the stage it returns on failure (kStageStarted: it cannot
// fail) and its work (0 success).
struct MainStep {
    const char* name;
    int32_t failStage;
    std::function<int(ZemaApp&)> run;
};
// The fourteen steps, in order.
const std::vector<MainStep>& MainSteps();

// Runs the steps in order; the stage of the first that fails, or 0.
int32_t MainThread(ZemaApp& app);

// The send path's wait for the manager connection within the budget: checks `connected`, else
// sleeps a second, up to timeout - 10 seconds. The seconds spent, or -1 (logged) when the budget
// ran out or a sleep returned false (the agent stops). With a timeout of 9 or less nothing is
// checked (0).
int32_t WaitForConnection(int32_t timeout, const std::function<bool()>& connected,
                          const std::function<bool(std::chrono::seconds)>& sleep,
                          const char* self = "SendMsg");

class ZemaApp : public zema::VekMessageSender {
  public:
    // How the start has ended so far, as the bring-up waits for it.
    enum class StartOutcome { kPending, kStarted, kFailed, kAbandoned };

    // Creates the single instance on the first call; later calls log "App instance is already
    // present" and return the first one. The provider must outlive the instance.
    static ZemaApp* CreateInstance(AsioZemProvider* provider,
                                   boost::shared_ptr<tarndb::TarnDbClientInterface> tarnDbClient);
    // The instance, or null.
    static ZemaApp* GetInstance();
    // Runs `fn` with the instance and returns true, or returns false when there is none. A
    // caller on another component's thread (a database callback) uses this instead of
    // GetInstance: DestroyInstance waits for a running `fn` to return.
    static bool WithInstance(const std::function<void(ZemaApp&)>& fn);
    // Destroys the instance (after Stop(0)); the next CreateInstance makes a new one.
    static void DestroyInstance();

    ~ZemaApp() override;
    ZemaApp(const ZemaApp&) = delete;
    ZemaApp& operator=(const ZemaApp&) = delete;

    // Registers by persona and starts (on hosts on the start-up thread). 0; throws
    // std::runtime_error when the registration fails or no client can be found.
    int32_t Start();
    // Stops what `stage` had started. Stage 0 (the take-down) first ends the start-up loop and
    // joins its thread; the host-daemon handler is stopped only when it was started.
    void Stop(int32_t stage);

    void InitNodePersona();
    bool RegisterHostCfgMsgCallBack(
        uint32_t moduleId, std::function<void(const tarvex::zem::switching::HostConfigMsg&)> callback);

    void NotifyControllerListAppStarted();
    // Blocks until the controller-list application has started; without a time-out.
    void WaitForControllerListAppStart();
    // The start's outcome so far; `onChange` (may be empty) is called on every change, on the
    // thread that makes it, without the outcome lock held.
    StartOutcome GetStartOutcome();
    void SetStartOutcomeWatcher(std::function<void()> onChange);
    // Ends the start-up loop: a sleeping retry wakes, no new attempt begins.
    void AbandonStart();
    bool StartAbandoned();

    // The start-up loop (StartUpTask::Run).
    void RunStartUp();
    // OpenVekClient: opens the main messaging client. OpenSNVekClient: registers the SmartNIC
    // relay client (personas 1 and 2) with the SmartNIC proxy client; nothing without one.
    void OpenVekClient();
    void OpenSNVekClient();
    // Step 13: the last host configuration from hostConfigPath, when there is one, has its
    // tunnel-endpoint HA profile applied; a file that cannot be read is logged and skipped.
    void RestoreHostConfig();

    // The receive path: connection-level types here, payloads to ProcessReceiveMessages.
    void ZemaAppRxCallback(pmqClientMessage* msg);
    // Dispatches one payload message by its type name (the table in zema_app_rx.cpp).
    void ProcessReceiveMessages(const std::string& msgId, const std::string& typeName, pmqClientMessage* msg,
                                const std::string& correlationId, const std::string& replyTo);
    // On a host with SmartNICs: the SmartNIC relay client's receive callback. The SmartNICs'
    // requests and answers (types 10 and 11) go to ProcessReceiveMessagesFromSN; the rest is
    // logged or ignored. Runs on the relay client's delivering thread; never blocks.
    void ZemaSNHostAppRxCallback(pmqClientMessage* msg);
    // A SmartNIC's answer by type name: the three results go to the manager's pending request
    // of their message id, a transport-node event on to the manager (its node name cut at the
    // last "-"); an answer that does not parse is dropped with its error.
    void ProcessReceiveMessagesFromSN(const std::string& msgId, const std::string& typeName,
                                      pmqClientMessage* msg, const std::string& correlationId,
                                      const std::string& replyTo);
    // Sends the acknowledgement of a host configuration (a fresh correlation id goes out).
    void SendHostConfigAckMsg(const std::string& replyTo,
                              const tarvex::zem::switching::HostConfigAckMsg& ack);
    void NotifyHostCfgMsgCallbacks(const tarvex::zem::switching::HostConfigMsg& msg);

    // Sends a switching message of `typeName` to the manager. The connection wait (one-second
    // steps) and the fail-over passes across the ziras (two seconds apart) share the budget
    // T - 10 s of "mp.vifOperationTimeout". Null correlation id or reply-to: none given. With an
    // operation id (not on a SmartNIC) the request's retry context is entered in the retry maps
    // before the hand-over (an answer may come before it returns) and stays only when a zira
    // took it; `excluded` ziras are not tried. True when a zira (on a SmartNIC: the relaying
    // host) took it; `messageId` is then set to the empty text. Blocks the calling thread; a
    // Stop(0) ends the waiting early (false).
    bool SendMsg(const std::string& typeName, const std::string& payload, const std::string* correlationId,
                 const std::string* replyTo, std::string* messageId = nullptr,
                 const std::string& opId = std::string(), const ZiraSet& excluded = ZiraSet());
    // On a host with SmartNICs: sends a switching message of `typeName` to the agent on the
    // SmartNIC `snUuid` through the relay client (a VifMsg as type 10, requests as 8, answers and
    // results as 9). The connection wait (skipped for answers) and the attempts, two seconds
    // apart, share the budget T - 10 s; the first attempt is always made. Null correlation id:
    // none goes out. True when the relay client took it. Blocks the calling thread.
    bool SendMsgToSN(const std::string& typeName, const std::string& payload,
                     const std::string* correlationId, const std::string& snUuid);
    // The manager's relays of a request to one SmartNIC (SendMsgToSN's result).
    bool SendHostConfigMsgToSN(const tarvex::zem::switching::HostConfigMsg& msg, const std::string& snUuid);
    bool SendVTEPAdminStateMgmtRequestMsgToSN(const tarvex::zem::switching::VTEPAdminStateMgmtRequestMsg& msg,
                                              const std::string& snUuid);
    bool SendVtepIpSyncMsgToSN(const tarvex::zem::switching::VtepIPSyncMsg& msg, const std::string& snUuid);
    bool SendVTEPRecoveryRequestMsgToSN(const tarvex::zem::switching::VTEPRecoveryRequestMsg& msg,
                                        const std::string& snUuid);
    // The zira uuids of the main client, the ones not flagged master in uuid order, then the
    // master (the empty text when none is flagged): never empty; the last entry is the primary.
    std::vector<std::string> GetZiraList();
    // The messaging-client type's name for log lines.
    static std::string GetPmqMessageTypeName(uint32_t type);
    // 11 for the replies a SmartNIC reports without waiting, else 10.
    static int32_t GetClientRpcMessageType(const std::string& typeName);
    // 9 for the responses and results a host sends to a SmartNIC, else 8.
    static int32_t GetMpRpcMessageType(const std::string& typeName);
    // The agent's I/O context, run by the IOServiceThread (both made on first use; the context
    // lives until the process ends). StopGlobalIoThread stops and joins the thread; after it the
    // context stays stopped (what is posted is kept but does not run, no thread is made) until
    // ResumeGlobalIoService (the agent's start).
    static boost::asio::io_context& GetGlobalIoService();
    // Runs `work` on the IOServiceThread. Work posted while the I/O is stopped is dropped at once
    // (false), and work still queued at a stop never runs, not even after the next start: what
    // it holds (the application object of a start that has been stopped) may be gone by then.
    static bool PostToGlobalIo(std::function<void()> work);
    static void StopGlobalIoThread();
    static void ResumeGlobalIoService();
    void ZemaAppRxDummyCallback(pmqClientMessage* msg);

    // The VIF exchange. The senders run on the manager's and the host-daemon handler's threads
    // and return SendMsg's result; attach and update keep a retry context under the operation id.
    bool SendVIFAttachmentInfo(bool attach, const std::string& opId, const std::string& vifId,
                               const std::string& lsId, const std::string& lpId, const std::string& hostId,
                               const std::string& vmConfigPath, std::string* messageId);
    bool SendVIFAttachmentUpdate(const std::string& opId, const std::string& vifId, const std::string& lsId,
                                 const std::string& lpId, const std::string& hostId,
                                 const std::map<std::string, std::string>& siteConfig,
                                 std::string* messageId);
    // Up to four sends, fifteen seconds apart; no retry context.
    bool SendVIFRestoreResponse(const std::string& opId, const std::string& vifId, const std::string& lsId,
                                const std::string& lpId, const std::string& vmConfigPath,
                                const std::string& hostId, const std::string& restoreText);
    // A received VifMsg: an answer goes to the manager's pending request, a request to the
    // host-daemon handler. Runs on the delivering thread; never blocks.
    void ProcessVifMsg(const std::string& correlationId, const std::string& payload);
    // The delivery status of a sent request (0 delivered). A failed VIF request is sent again
    // through a zira not tried yet, on the resend thread (never on the caller's, which is the
    // messaging client's forwarding thread), after kVifResendPause and at most kMaxVifResends
    // times. Its retry context stays registered meanwhile, so that the operation's end removes
    // it and the queued resend is dropped.
    void VekClientStatusCallback(VekClientStatusCode code, const std::string& correlationId);
    // Ends the resending of an operation (its answer came, or the manager stopped waiting).
    void RemoveMsgRetryContextForOpId(const std::string& opId);
    // The number of retry entries (correlation ids, operation ids), for inspection.
    std::pair<size_t, size_t> RetryMapSizes();
    // The pause of the send path; false when Stop(0) ended it (or had already).
    bool SendPause(std::chrono::seconds delay);

    // Step 10's result, for Stop.
    void MarkSwitchHandlerStarted(bool started) { switchHandlerStarted_ = started; }

    // Reply slots; the senders come with the send path.
    void HostConfigReply(const std::string& correlationId, const std::string& replyTo,
                         const tarvex::zem::switching::HostConfigMsg& reply) override;
    void TnMmodeConfigReply(const std::string& correlationId, const std::string& replyTo,
                            const tarvex::zem::switching::MaintenanceModeConfigResultMsg& result) override;
    void VtepRecoveryReply(const std::string& correlationId, const std::string& replyTo,
                           const tarvex::zem::switching::VTEPRecoveryResultMsg& result) override;
    void VtepAdminStateReply(const std::string& correlationId, const std::string& replyTo,
                             const tarvex::zem::switching::VTEPAdminStateMgmtResultMsg& result) override;
    void LogicalSwitchReply(const std::string& replyTo,
                            const tarvex::zem::switching::LogicalSwitchMsg& reply) override;
    void LogicalSwitchFullSyncReply(const std::string& correlationId, const std::string& replyTo,
                                    const tarvex::zem::switching::LogicalSwitchBulkMsg& reply) override;
    void SendTransportNodeEventMsg(const std::string& replyTo,
                                   const tarvex::zem::switching::TransportNodeEventMsg& event) override;
    void SendRestoreReplyMsg(const std::string& replyTo,
                             const tarvex::zem::switching::ChecksumMsg& reply) override;
    void SendTnJobReplyMsg(const std::string& correlationId, const std::string& replyTo,
                           const tarvex::zem::switching::TransportNodeJobMsg& reply) override;
    void RequestControllerList(const std::string& replyTo) override;
    void HostProfileReply(const std::string& correlationId, const std::string& replyTo,
                          const tarvex::zem::switching::HostProfileMsg& reply) override;
    void HostSwitchMigrationToLorxReply(
        const std::string& correlationId, const std::string& replyTo,
        const tarvex::zem::switching::TransportNodeHostSwitchesMigrationMsg& reply) override;

    AsioZemProvider* provider;
    std::string appType;
    std::string hostIdentity;
    int32_t registrationFlag = 0;
    uint16_t agentPort = 0;
    int32_t persona = 0;
    boost::shared_ptr<VekClient> vekClient;
    boost::shared_ptr<VekClient> snVekClient;
    boost::unordered_map<uint32_t, std::function<void(const tarvex::zem::switching::HostConfigMsg&)>>
        hostCfgMsgCallbackMap;
    boost::shared_mutex connectionLock;
    boost::shared_ptr<tarndb::TarnDbClientInterface> tarnDbClient;
    // Where the last host configuration is kept (tests point it elsewhere before Start).
    std::string hostConfigPath = zema::kHostConfigFile;
    // Guards idMap and msgRetryContextMap, and the ziraUuid of registered contexts. A leaf.
    boost::mutex retryMapMutex;
    // Correlation id of an outgoing VIF request to its operation id.
    boost::unordered_map<std::string, std::string> idMap;
    // Operation id to the retry context of its outgoing VIF request.
    boost::unordered_map<std::string, boost::shared_ptr<MsgRetryContext>> msgRetryContextMap;

  private:
    // SendMsg; `resend` (when set) is the registered retry context of the operation sent
    // again, used in place of a new one.
    bool SendMsgImpl(const std::string& typeName, const std::string& payload,
                     const std::string* correlationId, const std::string* replyTo, std::string* messageId,
                     const std::string& opId, const ZiraSet& excluded,
                     const boost::shared_ptr<MsgRetryContext>& resend);
    // The hand-over to the ziras with fail-over; 0, or the last failure code. A context whose
    // operation has ended is not registered again (-1, nothing sent).
    int SendMsgToZira(pmqClientMessage* msg, int32_t spent, int32_t timeout,
                      const boost::shared_ptr<MsgRetryContext>& context, const ZiraSet& excluded,
                      const std::string& correlation);
    int SendMsgToSNHost(pmqClientMessage* msg, const std::string& hostPeer, int32_t spent, int32_t timeout);
    // Queues `work` on the resend thread (made on first use).
    void QueueResend(std::function<void()> work);
    void StopResendThread();
    bool SendStopped();

    ZemaApp(AsioZemProvider* providerIn, boost::shared_ptr<tarndb::TarnDbClientInterface> tarnDbClientIn);
    void SetStartOutcome(StartOutcome outcome);
    bool RetrySleep(std::chrono::seconds delay);
    bool StopAsked();
    void AfterStart();

    std::mutex startMutex_;
    std::condition_variable startChanged_;
    StartOutcome outcome_ = StartOutcome::kPending;
    bool controllerListAppStarted_ = false;
    bool abandoned_ = false;
    std::function<void()> outcomeWatcher_;
    std::mutex callbackMutex_;
    bool switchHandlerStarted_ = false;
    std::unique_ptr<zema::Thread> startUpThread_;
    // The send path's pauses end early once the take-down begins.
    std::mutex sendStopMutex_;
    std::condition_variable sendStopChanged_;
    bool sendStopped_ = false;
    // "vifResendThread": the resends of failed VIF requests.
    std::mutex resendMutex_;
    std::unique_ptr<zema::TaskThread> resendThread_;
};

}  // namespace zem::Korvel
