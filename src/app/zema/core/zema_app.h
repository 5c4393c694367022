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
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/unordered_map.hpp>

#include "app/zema/common/thread.h"
#include "app/zema/common/vek_message_sender.h"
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

// The registration values of the switching application.
inline constexpr const char* kSwitchingAppType = "SwitchingVertical";
inline constexpr const char* kSwitchingHostIdentity = "unused";
inline constexpr int32_t kSwitchingRegistrationFlag = 1;
inline constexpr uint16_t kSwitchingAgentPort = 9002;
inline constexpr int64_t kRegistrationAckWaitUs = 30000000;
inline constexpr int64_t kReconnectDelayUs = 1000000;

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
    // Step 8: SetUp.
    std::function<int()> setUp;
    // Step 9: SetupSignals.
    std::function<void()> setupSignals;
    // Step 10 and its stop: the host-daemon handler.
    std::function<int()> startSwitchHandler;
    std::function<void()> stopSwitchHandler;
    // Step 12: port caches, port reconnection, SPF ports, Velquist, RestoreHostSwitch and the
    // health record's manager-disconnected mark.
    std::function<void()> restoreHostSwitch;
    // Step 13: the last host configuration from disk.
    std::function<void()> restoreHostConfig;
    // After a failed attempt: the health record, the switch library and its operation
    // managers, the host-switch manager.
    std::function<void()> releaseAttempt;
    // Stop: LumoHandler::TerminateZemaLumoPy.
    std::function<void()> terminateLumoPy;
    // After the start: the database handler's channel-status callback, the SmartNIC-side
    // registration (personas 1 and 2), the controller-list application's start.
    std::function<void(ZemaApp&)> registerDbChannelCallback;
    std::function<void(ZemaApp&)> registerSmartNicClient;
    std::function<void(ZemaApp&)> startControllerList;
    // The receive path's task factories and handlers. A factory gets the parsed request and
    // returns the task (owned by the caller; null: nothing is queued).
    template <typename Msg>
    using TaskFactory = std::function<zema::Runnable*(ZemaApp&, const std::string& correlationId,
                                                      const std::string& replyTo, const Msg&)>;
    TaskFactory<tarvex::zem::switching::HostConfigMsg> makeHostConfigTask;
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
    // The VIF exchange.
    std::function<void(ZemaApp&, const std::string& msgId, const std::string& correlationId,
                       const std::string& replyTo, const std::string& payload)>
        handleVifMsg;
    // HandleVtepIPSyncMsg.
    std::function<void(ZemaApp&, const std::string& correlationId, const std::string& replyTo,
                       const tarvex::zem::switching::VtepIPSyncMsg&)>
        handleVtepIpSyncMsg;
    // TarnDbOpTask (edge and gateway nodes): the message saved to the configuration database.
    std::function<zema::Runnable*(ZemaApp&, pmqClientMessage*, const std::string& typeName,
                                  const std::string& correlationId, const std::string& replyTo)>
        makeTarnDbOpTask;
    // The health record's manager connection (ZemaHealth::vekConnected / vekDisconnected).
    std::function<void(bool connected)> markManagerConnection;
    // TarnDbHandler::ConfigureMonitor.
    std::function<void(ZemaApp&)> configureDbMonitor;
    // UpdateTnUuidInFile.
    std::function<void(const std::string& tnUuid)> updateTnUuidInFile;
    // The send path's one-second wait for the connection; empty: a real sleep.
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
// ran out. With a timeout of 9 or less nothing is checked (0).
int32_t WaitForConnection(int32_t timeout, const std::function<bool()>& connected,
                          const std::function<void(std::chrono::seconds)>& sleep);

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
    // OpenVekClient: opens the main messaging client.
    void OpenVekClient();

    // The receive path: connection-level types here, payloads to ProcessReceiveMessages.
    void ZemaAppRxCallback(pmqClientMessage* msg);
    // Dispatches one payload message by its type name (the table in zema_app_rx.cpp).
    void ProcessReceiveMessages(const std::string& msgId, const std::string& typeName, pmqClientMessage* msg,
                                const std::string& correlationId, const std::string& replyTo);
    // Sends the acknowledgement of a host configuration (a fresh correlation id goes out).
    void SendHostConfigAckMsg(const std::string& replyTo,
                              const tarvex::zem::switching::HostConfigAckMsg& ack);
    void NotifyHostCfgMsgCallbacks(const tarvex::zem::switching::HostConfigMsg& msg);

    // Sends a switching message of `typeName` to the manager. The connection is waited for
    // (one-second steps) within the budget T - 10 s of "mp.vifOperationTimeout". Null
    // correlation id or reply-to: none given. True when the messaging client took it.
    bool SendMsg(const std::string& typeName, const std::string& payload, const std::string* correlationId,
                 const std::string* replyTo);
    // The messaging-client type's name for log lines.
    static std::string GetPmqMessageTypeName(uint32_t type);
    // 11 for the replies a SmartNIC reports without waiting, else 10.
    static int32_t GetClientRpcMessageType(const std::string& typeName);
    // The agent's I/O context, run by the IOServiceThread (both made on first use).
    static boost::asio::io_context& GetGlobalIoService();
    static void StopGlobalIoThread();
    void ZemaAppRxDummyCallback(pmqClientMessage* msg);
    void VekClientStatusCallback(VekClientStatusCode code, const std::string& text);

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

  private:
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
};

}  // namespace zem::Korvel
