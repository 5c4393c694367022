#include "app/zema/core/zema_app.h"

#include <atomic>
#include <map>
#include <shared_mutex>
#include <stdexcept>

#include "app/zema/common/options.h"
#include "app/zema/common/thread_log_context.h"
#include "app/zema/common/util.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_setup.h"
#include "app/zema/core/zema_util.h"
#include "framework/logger.h"
#include "framework/platform_info.h"
#include "framework/util/shutdown_pipe.h"
#include "platform/snutil/sn_util.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/snprivate/sn_registration.h"

namespace zem::Korvel {

namespace {

constexpr const char* kComp = "zema";
// Hosts, kvm, bare-metal servers and bmc run the full start on the start-up thread.
constexpr int kHostNodeMask =
    Util::NODE_TYPE_ULVO | Util::NODE_TYPE_KVM | Util::NODE_TYPE_BMS | Util::NODE_TYPE_BMC;

std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
}
ZemaApp*& Instance() {
    static ZemaApp* instance = nullptr;
    return instance;
}
// Held shared by the callers of WithInstance, exclusively by DestroyInstance before the delete.
std::shared_mutex& InstanceInUse() {
    static std::shared_mutex mutex;
    return mutex;
}

std::vector<MainStep> BuildMainSteps() {
    return {
        {"SetThreadLogContext", kStageStarted,
         [](ZemaApp&) {
             zema::SetThreadLogContext("MainThread");
             return 0;
         }},
        {"InitVersionInfo", kStageVersionInfo,
         [](ZemaApp&) {
             const auto& slot = AppSlots().initVersionInfo;
             return slot ? slot() : zema::InitVersionInfo();
         }},
        {"ParseOptions", kStageOptions,
         [](ZemaApp&) {
             const auto& slot = AppSlots().parseOptions;
             if ((slot ? slot() : zema::ParseOptions()) >= 0) return 0;
             ZEM_LOG(LOG_LEVEL_WARNING, kComp).put("zemaApp failed to initialize configuration...");
             return -1;
         }},
        {"OpenSwitchLibrary", kStageSwitchLibrary,
         [](ZemaApp&) {
             return CallSlot(AppSlots().openSwitchLibrary, "OpsManager::OpenSwitchLibrary", 0) == -1 ? -1 : 0;
         }},
        {"ZemaHealth", kStageStarted,
         [](ZemaApp&) {
             CallSlot(AppSlots().createHealthRecord, "ZemaHealth", zema::GetHealthUpdateRetryCount());
             return 0;
         }},
        {"SmartNICManager::Init", kStageSmartNicBacking,
         [](ZemaApp& app) {
             if (CallSlot(AppSlots().initSmartNicManager, "SmartNICManager", 0, app.persona) == 0) return 0;
             ZEM_LOG(LOG_LEVEL_WARNING, kComp).put("zemaApp failed to read smartnic backing file...");
             return -1;
         }},
        {"ZemManager", kStageStarted,
         [](ZemaApp&) {
             CallSlot(AppSlots().createManagers, "ZemManager and LumoHandler");
             return 0;
         }},
        {"SetUp", kStageSetUp, [](ZemaApp&) { return SetUp(); }},
        {"SetupSignals", kStageStarted,
         [](ZemaApp&) {
             if (AppSlots().setupSignals) {
                 AppSlots().setupSignals();
             } else {
                 SetupSignals();
             }
             return 0;
         }},
        {"StartSwitchHandler", kStageSwitchHandler,
         [](ZemaApp& app) {
             const bool started = StartSwitchHandler() == 0;
             app.MarkSwitchHandlerStarted(started);
             return started ? 0 : -1;
         }},
        {"StartTaskThreads", kStageTaskThreads,
         [](ZemaApp&) { return zema::StartTaskThreads() == -1 ? -1 : 0; }},
        {"RestoreHostSwitch", kStageStarted,
         [](ZemaApp&) {
             CallSlot(AppSlots().restoreHostSwitch, "RestoreHostSwitch");
             return 0;
         }},
        {"RestoreHostConfig", kStageStarted,
         [](ZemaApp& app) {
             app.RestoreHostConfig();
             return 0;
         }},
        {"Started", kStageStarted, [](ZemaApp&) { return 0; }},
    };
}

}  // namespace

ZemaAppSlots& AppSlots() {
    static ZemaAppSlots slots;
    return slots;
}

const std::vector<MainStep>& MainSteps() {
    static const std::vector<MainStep> steps = BuildMainSteps();
    return steps;
}

int32_t MainThread(ZemaApp& app) {
    for (const MainStep& step : MainSteps()) {
        if (step.run(app) != 0 && step.failStage != kStageStarted) {
            ZEM_LOG(LOG_LEVEL_DEBUG, kComp)
                .put("[%s] %s failed: stage %d", "MainThread", step.name, step.failStage);
            return step.failStage;
        }
    }
    return kStageStarted;
}

// The start-up thread's work.
class StartUpTask : public zema::Runnable {
  public:
    void Run() override {
        ZemaApp* app = ZemaApp::GetInstance();
        if (app != nullptr) app->RunStartUp();
    }
};

ZemaApp::ZemaApp(AsioZemProvider* providerIn, boost::shared_ptr<tarndb::TarnDbClientInterface> tarnDbClientIn)
    : provider(providerIn), tarnDbClient(std::move(tarnDbClientIn)) {}

ZemaApp::~ZemaApp() {
    AbandonStart();
    StopResendThread();
    if (startUpThread_) {
        try {
            startUpThread_->Join();
        } catch (const zema::Exception&) {
        }
    }
}

ZemaApp* ZemaApp::CreateInstance(AsioZemProvider* provider,
                                 boost::shared_ptr<tarndb::TarnDbClientInterface> tarnDbClient) {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (Instance() != nullptr) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("App instance is already present");
        return Instance();
    }
    Instance() = new ZemaApp(provider, std::move(tarnDbClient));
    return Instance();
}

ZemaApp* ZemaApp::GetInstance() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    return Instance();
}

bool ZemaApp::WithInstance(const std::function<void(ZemaApp&)>& fn) {
    std::shared_lock<std::shared_mutex> inUse(InstanceInUse());
    ZemaApp* app = GetInstance();
    if (app == nullptr) return false;
    fn(*app);
    return true;
}

void ZemaApp::DestroyInstance() {
    ZemaApp* app = nullptr;
    {
        std::lock_guard<std::mutex> lock(InstanceMutex());
        std::swap(app, Instance());
    }
    if (app != nullptr && !app->appType.empty()) {
        UnRegisterVekClient(app->appType);
        // The relay client's callback holds the instance: it goes first.
        if (app->persona == SNUtil::kPersonaSmartNIC) UnRegisterSNVekClient(app->appType);
        if (app->persona == SNUtil::kPersonaHostWithSmartNICs) UnRegisterSNHostVekClient(app->appType);
        app->snVekClient.reset();
    }
    // A callback that took the instance before the swap ends before the delete.
    { std::unique_lock<std::shared_mutex> wait(InstanceInUse()); }
    delete app;
}

void ZemaApp::InitNodePersona() {
    persona = SNUtil::GetNodePersona();
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] ZEMA node persona: %d", "InitNodePersona", persona);
}

int32_t ZemaApp::Start() {
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] Starting zemaApp...", "Start");
    appType = kSwitchingAppType;
    hostIdentity = kSwitchingHostIdentity;
    agentPort = kSwitchingAgentPort;
    registrationFlag = kSwitchingRegistrationFlag;
    InitNodePersona();
    ResumeGlobalIoService();

    auto rx = [this](pmqClientMessage* msg) { ZemaAppRxCallback(msg); };
    auto status = [this](VekClientStatusCode code, const std::string& text) {
        VekClientStatusCallback(code, text);
    };
    bool registered = false;
    if (persona == SNUtil::kPersonaSmartNIC) {
        registered = RegisterVekClient(
            *provider, [this](pmqClientMessage* msg) { ZemaAppRxDummyCallback(msg); }, appType, hostIdentity,
            registrationFlag, agentPort, kRegistrationAckWaitUs, kReconnectDelayUs,
            VekClient::ErrorCallback());
    } else {
        registered = RegisterVekClient(*provider, rx, appType, hostIdentity, registrationFlag, agentPort,
                                       kRegistrationAckWaitUs, kReconnectDelayUs, status);
    }
    if (!registered) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .put("[%s] Error Registering %s to VEK: %s", "Start", appType.c_str(), "registration refused");
        SetStartOutcome(StartOutcome::kFailed);
        throw std::runtime_error("registration refused");
    }
    // The relay client of the persona; none is built without a SmartNIC proxy client.
    if (persona == SNUtil::kPersonaSmartNIC) {
        RegisterSNVekClient(*provider, rx, appType, hostIdentity, registrationFlag, agentPort,
                            kRegistrationAckWaitUs, kReconnectDelayUs);
    } else if (persona == SNUtil::kPersonaHostWithSmartNICs) {
        RegisterSNHostVekClient(
            *provider, [this](pmqClientMessage* msg) { ZemaSNHostAppRxCallback(msg); }, appType, hostIdentity,
            registrationFlag, agentPort, kRegistrationAckWaitUs, kReconnectDelayUs);
    }
    vekClient = GetVekClient(appType);
    if (persona == SNUtil::kPersonaSmartNIC || persona == SNUtil::kPersonaHostWithSmartNICs)
        snVekClient = GetSNVekClient(appType);
    CallSlot(AppSlots().createDbHandler, "TarnDbHandler", *this);
    if (!vekClient && (persona == SNUtil::kPersonaRegularHost || !snVekClient)) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp).put("[%s] Invalid VEK Client Stub", "Start");
        SetStartOutcome(StartOutcome::kFailed);
        throw std::runtime_error("Invalid VEK Client Stub");
    }

    const int nodeType = Util::GetNodeType();
    if ((nodeType & kHostNodeMask) != 0) {
        startUpThread_ = std::make_unique<zema::Thread>(true, new StartUpTask(), 0);
        try {
            startUpThread_->Start();
        } catch (const zema::Exception& e) {
            ZEM_LOG(LOG_LEVEL_ERROR, kComp).put("[%s] start-up thread: %s", "Start", e.what());
            startUpThread_.reset();
            SetStartOutcome(StartOutcome::kFailed);
            throw std::runtime_error(e.what());
        }
        return 0;
    }
    if (Util::IsEdgeOrGatewayNode()) {
        const auto& parse = AppSlots().parseOptions;
        if ((parse ? parse() : zema::ParseOptions()) < 0) {
            ZEM_LOG(LOG_LEVEL_WARNING, kComp).put("ParseOptions failed before starting ControllerListApp");
        }
        if (zema::StartControllerTaskThread() != 0 || zema::StartHostSyncTaskThread() != 0) {
            SetStartOutcome(StartOutcome::kFailed);
            throw std::runtime_error("task threads of the edge node did not start");
        }
        // The edge's own writer stores the configurations: the monitor relays what is realised.
        CallSlot(AppSlots().configureDbMonitor, "TarnDbHandler::ConfigureMonitor", *this);
        OpenVekClient();
        CallSlot(AppSlots().startControllerList, "ControllerListApp::Start", *this);
        NotifyControllerListAppStarted();
        return 0;
    }
    ZEM_LOG(LOG_LEVEL_ERROR, kComp).put("[%s] Unknown Platform", "Start");
    // Nothing will start: the bring-up's wait ends here.
    SetStartOutcome(StartOutcome::kFailed);
    return 0;
}

bool ZemaApp::StopAsked() {
    return Util::IsShuttingDown() || StartAbandoned();
}

bool ZemaApp::RetrySleep(std::chrono::seconds delay) {
    if (AppSlots().retrySleep) return AppSlots().retrySleep(delay);
    std::unique_lock<std::mutex> lock(startMutex_);
    return startChanged_.wait_for(lock, delay, [this] { return abandoned_; });
}

void ZemaApp::RunStartUp() {
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Starting zemaApp", "Run");
    std::chrono::seconds delay = kFirstRetryDelay;
    for (;;) {
        const int32_t stage = MainThread(*this);
        if (StopAsked()) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Agent is shutting down, abort zemaApp start ", "Run");
            SetStartOutcome(StartOutcome::kAbandoned);
            return;
        }
        if (stage == kStageStarted) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Finished setting up zemaApp", "Run");
            break;
        }
        ZEM_LOG(LOG_LEVEL_INFO, kComp)
            .put("[%s] Zema App start failed, retrying in %d seconds...", "Run",
                 static_cast<int>(delay.count()));
        Stop(stage);
        zema::DeleteTaskThreadObjects();
        CallSlot(AppSlots().releaseAttempt, "release of a failed start");
        if (RetrySleep(delay) || StopAsked()) {
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Agent is shutting down, abort zemaApp start ", "Run");
            SetStartOutcome(StartOutcome::kAbandoned);
            return;
        }
        delay = std::min(delay * 2, kMaxRetryDelay);
    }
    AfterStart();
}

void ZemaApp::AfterStart() {
    CallSlot(AppSlots().registerDbChannelCallback, "TarnDbHandler channel-status callback", *this);
    OpenVekClient();
    if (persona == SNUtil::kPersonaSmartNIC || persona == SNUtil::kPersonaHostWithSmartNICs)
        OpenSNVekClient();
    CallSlot(AppSlots().startControllerList, "ControllerListApp::Start", *this);
    NotifyControllerListAppStarted();
}

void ZemaApp::RestoreHostConfig() {
    if (IsHostConfigFileEmpty(hostConfigPath)) {
        ZEM_LOG(LOG_LEVEL_INFO, kComp).put("No HostConfigMsg found on disk during startup\n");
        return;
    }
    tarvex::zem::switching::HostConfigMsg config;
    std::string error;
    if (!RetrieveHostConfigMsgFromFile(config, &error, hostConfigPath)) {
        ZEM_LOG(LOG_LEVEL_WARNING, kComp)
            .put("HostConfigMsg could not be read from disk during startup: [%s]\n", error.c_str());
        return;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("HostConfigMsg found on disk during startup: [%s]\n", config.ShortDebugString().c_str());
    CallSlot(AppSlots().processVtepHaProfile, "ProcessVtepHAProfileAndIgnoreErrors", config);
}

void ZemaApp::OpenVekClient() {
    if (vekClient) vekClient->Open(VekClient::TnUuidCallback());
}

void ZemaApp::OpenSNVekClient() {
    if (snVekClient) snVekClient->OpenSN();
}

void ZemaApp::Stop(int32_t stage) {
    SetZemaShutDown();
    // Every thread joined below may be inside a helper call, or waiting for one.
    CallSlot(AppSlots().stopHelperCalls, "LumoHandler::StopCalls");
    if (stage == kStageStarted) {
        // The take-down: no attempt may run on while the agent's parts are stopped, and no send
        // waits on for its connection or its next zira.
        AbandonStart();
        {
            std::lock_guard<std::mutex> lock(sendStopMutex_);
            sendStopped_ = true;
        }
        sendStopChanged_.notify_all();
        StopResendThread();
        if (startUpThread_) {
            try {
                startUpThread_->Join();
            } catch (const zema::Exception& e) {
                ZEM_LOG(LOG_LEVEL_WARNING, kComp).put("[%s] start-up thread join: %s", "Stop", e.what());
            }
        }
    }
    switch (stage) {
        case kStageVersionInfo:
        case kStageOptions:
        case kStageSetUp:
        case kStageSwitchLibrary:
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Skip stopping HostHandler and Task threads", "Stop");
            break;
        case kStageSwitchHandler:
            if (switchHandlerStarted_) StopSwitchHandler();
            ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] Skip stopping Task threads", "Stop");
            break;
        default:
            // Only a handler that started is stopped: one never started has nothing to join.
            if (switchHandlerStarted_) StopSwitchHandler();
            zema::StopTaskThreads();
            break;
    }
    switchHandlerStarted_ = false;
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] terminating zemaLumo.py...", "Stop");
    CallSlot(AppSlots().terminateLumoPy, "LumoHandler::TerminateZemaLumoPy");
    if (stage == kStageStarted) StopGlobalIoThread();
}

bool ZemaApp::RegisterHostCfgMsgCallBack(
    uint32_t moduleId, std::function<void(const tarvex::zem::switching::HostConfigMsg&)> callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (!hostCfgMsgCallbackMap.emplace(moduleId, std::move(callback)).second) {
        ZEM_LOG(LOG_LEVEL_WARNING, kComp)
            .put("[%s] Module_id %u has registered HostCfgMsg callback\n", "RegisterHostCfgMsgCallBack",
                 moduleId);
        return false;
    }
    return true;
}

void ZemaApp::SetStartOutcome(StartOutcome outcome) {
    std::function<void()> watcher;
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        if (outcome_ != StartOutcome::kPending) return;
        outcome_ = outcome;
        if (outcome == StartOutcome::kStarted) controllerListAppStarted_ = true;
        watcher = outcomeWatcher_;
    }
    startChanged_.notify_all();
    if (watcher) watcher();
}

void ZemaApp::NotifyControllerListAppStarted() {
    SetStartOutcome(StartOutcome::kStarted);
}

void ZemaApp::WaitForControllerListAppStart() {
    std::unique_lock<std::mutex> lock(startMutex_);
    startChanged_.wait(lock, [this] { return controllerListAppStarted_; });
}

ZemaApp::StartOutcome ZemaApp::GetStartOutcome() {
    std::lock_guard<std::mutex> lock(startMutex_);
    return outcome_;
}

void ZemaApp::SetStartOutcomeWatcher(std::function<void()> onChange) {
    std::lock_guard<std::mutex> lock(startMutex_);
    outcomeWatcher_ = std::move(onChange);
}

void ZemaApp::AbandonStart() {
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        abandoned_ = true;
    }
    startChanged_.notify_all();
}

bool ZemaApp::StartAbandoned() {
    std::lock_guard<std::mutex> lock(startMutex_);
    return abandoned_;
}

void ZemaApp::ZemaAppRxDummyCallback(pmqClientMessage* msg) {
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] Got Message in app_type:[%s]. Nothing to do", "ZemaAppRxDummyCallback",
             msg != nullptr && msg->appType != nullptr ? msg->appType : "");
}

void LogMissingOnce(const char* what) {
    static std::mutex mutex;
    static std::map<std::string, bool> said;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (said[what]) return;
        said[what] = true;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp)
        .put("[%s] %s is not built into this agent yet; nothing is done", "ZemaApp", what);
}

}  // namespace zem::Korvel
