#include "app/zema/ulvo/high_performance_profile.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/zema/common/options.h"
#include "app/zema/common/task_thread.h"
#include "app/zema/core/host_config_file.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/ulvo/config_ops_manager.h"
#include "app/zema/ulvo/host_config_lumo.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/port_ops_manager.h"
#include "app/zema/ulvo/ulvo_clock.h"
#include "app/zema/ulvo/ulvo_log.h"
#include "framework/util/argv_command.h"
#include "framework/util/shutdown_pipe.h"

namespace zem::zema {

namespace sw = tarvex::zem::switching;

namespace {

// The flag the switch library takes with the pending-actions value.
constexpr uint32_t kPendingActionsFlags = 16;

std::mutex runningMutex;
HighPerformanceProfileTask* runningTask = nullptr;

UlvoClock& ProfileClock() {
    if (HppSettings().clock != nullptr) return *HppSettings().clock;
    if (HostConfigRealisationSlots().clock != nullptr) return *HostConfigRealisationSlots().clock;
    return DefaultUlvoClock();
}

int SetPendingProperty(const std::string& dvsId, std::string& error) {
    ConfigOpsManager* config = ConfigOpsManager::Instance();
    if (config == nullptr) {
        error = "switch library not open";
        return -1;
    }
    // The value is stored with its terminating zero.
    return config->SetHostProperty(dvsId, kPendingUserActionsProperty, kPendingMaintenanceMode,
                                   sizeof("maintenance_mode"), kPendingActionsFlags, error);
}

int ClearPendingProperty(const std::string& dvsId) {
    ConfigOpsManager* config = ConfigOpsManager::Instance();
    return config == nullptr ? -1 : config->ClearHostProperty(dvsId, kPendingUserActionsProperty);
}

// Whether the task should end: its thread is stopping or the agent shuts down.
bool TaskStopping() {
    const TaskThread* thread = FindTaskThread(kHighPerformanceProfileTaskThread);
    return (thread != nullptr && thread->IsStopping()) || Util::IsShuttingDown();
}

// The task's pause, in slices of at most a second so that a stop of its thread ends it as
// promptly as the shutdown pipe does. True when it ended because the task should end.
bool PauseUnlessStopping(int seconds) {
    for (int left = std::max(0, seconds); left > 0; --left) {
        if (TaskStopping()) return true;
        if (ProfileClock().WaitForShutdown(1)) return true;
    }
    return TaskStopping();
}

}  // namespace

HighPerformanceProfileSettings& HppSettings() {
    static HighPerformanceProfileSettings settings;
    return settings;
}

Synchronizable& HighPerformanceProfileConfigManager::Lock() {
    static Synchronizable lock;
    return lock;
}

std::string GetDPScriptErrorText(int code, const std::string& output, const std::string& dvsName) {
    std::string text = "Setting high performance parameters on datapath failed with error code " +
                       std::to_string(code) + " for dvs " + dvsName;
    switch (code) {
        case 2:
            return text +
                   ".Reason : auto_config value 1 is not supported for ULVOn version < 7.0.3 . Please "
                   "provide "
                   "correct configuration and retry.";
        case 100:
            return text + ".Reason : High performance configuration parameters " + output +
                   " have incorrect key/value. Please provide correct configuration parameters and try "
                   "again.";
        case 101:
            return text +
                   ".Reason : Failed to apply high performance configuration parameters for high performance "
                   "configuration type : " +
                   output;
        case 102:
            return text +
                   ".Reason :  Error while reading system configurations while applying high performance "
                   "configuration parameters.";
        default:
            return text +
                   ".Reason :  Failure received while configuring high configuration parameters on datapath.";
    }
}

bool callToDPScript(const std::string& dvsName, std::vector<std::string>& errors, std::set<int32_t>& pending,
                    const std::string& dvsId) {
    static const char* self = "callToDPScript";
    // The switch name comes from the manager: it is one argument of the script, never shell text.
    std::vector<std::string> args = HppSettings().scriptCommand;
    args.push_back("-d");
    args.push_back(dvsName);
    const std::string cmd = Util::ArgvToText(args) + " 2>&1";
    ULVO_LOG(LOG_LEVEL_INFO).put("[%s] executing [%s] ...\n", self, cmd.c_str());
    std::string output;
    const int ret = Util::ExecuteArgvGetOutput(args, std::string(), output, kDPScriptOutputKb,
                                               kDPScriptTimeout, true, Util::IsShuttingDown);
    ULVO_LOG(LOG_LEVEL_INFO)
        .put("ExecuteCmd(%s) result: ret:[%d], reply:[%s]", cmd.c_str(), ret, output.c_str());
    if (ret == 0) return true;
    ULVO_LOG(LOG_LEVEL_WARNING)
        .put("ExecuteCmd(%s) failed: ret:[%d], reply:[%s]", cmd.c_str(), ret, output.c_str());
    if (ret == 1) {
        ULVO_LOG(LOG_LEVEL_WARNING)
            .put("High performance configuration is not applied as host is not in maintenance mode.");
        std::string error;
        if (SetPendingProperty(dvsId, error) < 0) {
            ULVO_ERROR("44305").put("Unable to set [%s] host property on dvs [%s]",
                                    kPendingUserActionsProperty, dvsId.c_str());
            errors.push_back(
                "Failed to set pending actions property [com.tarvex.zem.pendingUserActions] on dvs. Please "
                "resync.");
            return false;
        }
        pending.insert(kPendingMaintenanceModeCode);
        return true;
    }
    const std::string text = GetDPScriptErrorText(ret, output, dvsName);
    ULVO_LOG(LOG_LEVEL_WARNING).put("%s", text.c_str());
    errors.push_back(text);
    return false;
}

bool ConfigureHighPerformanceParams(const std::string& dvsName, std::vector<std::string>& errors,
                                    std::set<int32_t>& pending, const std::string& dvsId) {
    ZEMA_SYNCHRONIZE(HighPerformanceProfileConfigManager::Lock());
    return callToDPScript(dvsName, errors, pending, dvsId);
}

int ProcessHighPerformanceProfile(const sw::HostSwitchMsg& hostSwitch, std::vector<std::string>& errors,
                                  std::set<int32_t>& pending) {
    static const char* self = "ProcessHighPerformanceProfile";
    int r = 0;
    if (hostSwitch.has_profiles() && hostSwitch.profiles().has_high_performance_profile()) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("[%s] HighPerformanceProfileMsg Params [%s] \n", self,
                 hostSwitch.profiles().high_performance_profile().ShortDebugString().c_str());
        r = ConfigureHighPerformanceParams(hostSwitch.name(), errors, pending, hostSwitch.uuid()) ? 0 : -1;
    }
    // A failed script call is reported as such even when an earlier switch of the same apply
    // left the pending set holding 1.
    if (r == -1) {
        const int cleared = ClearPendingProperty(hostSwitch.uuid());
        if (cleared < 0) {
            ULVO_ERROR("42009").put("[%s] Failed to unset pending actions property on switch [%s], ret = %d",
                                    self, hostSwitch.uuid().c_str(), cleared);
        }
        return -1;
    }
    if (pending.count(kPendingMaintenanceModeCode) != 0) return 1;
    const int cleared = ClearPendingProperty(hostSwitch.uuid());
    if (cleared < 0) {
        ULVO_ERROR("42009").put("[%s] Failed to unset pending actions property on switch [%s], ret = %d",
                                self, hostSwitch.uuid().c_str(), cleared);
    }
    return r;
}

bool IsPendingMaintenanceModePropertyPresent(sw::HostConfigMsg& msg, bool& found, std::string& errorText) {
    errorText.clear();
    if (!Korvel::RetrieveHostConfigMsgFromFile(msg, &errorText, HppSettings().hostConfigPath)) {
        ULVO_ERROR("42009").put("HostConfig not retrieved from the disk. Error [%s]", errorText.c_str());
        found = false;
        return false;
    }
    ULVO_LOG(LOG_LEVEL_INFO).put("HostConfigMsg retrieved from the disk.");
    found = true;
    PortOpsManager* ports = PortOpsManager::Instance();
    for (const sw::HostSwitchMsg& hs : msg.host_switches()) {
        std::string error;
        const std::string value =
            ports != nullptr ? ports->GetHostConfigProp(hs.uuid(), kPendingUserActionsProperty, error)
                             : std::string();
        if (ports == nullptr) error = "switch library not open";
        if (!error.empty()) {
            ULVO_ERROR("42009").put(" [HighPerformanceProfileTask] GetHostConfigProp err %s", error.c_str());
            continue;
        }
        if (value.rfind(kPendingMaintenanceMode, 0) == 0) return true;
    }
    return false;
}

void HighPerformanceProfileTask::Run() {
    ULVO_LOG(LOG_LEVEL_INFO).put("HighPerformanceProfileTask started..");
    const int sleepSec = GetZemaOptions().hppRetryIntervalSec;
    bool found = true;
    std::vector<std::string> errors;
    std::set<int32_t> pending;
    int32_t result = 0;
    bool report = false;
    bool retryAfterPending = false;
    while (true) {
        if (TaskStopping()) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("HighPerformanceProfileTask stopped before the profiles were applied.");
            break;
        }
        errors.clear();
        pending.clear();
        sw::HostConfigMsg msg;
        std::string errorText;
        const bool present = IsPendingMaintenanceModePropertyPresent(msg, found, errorText);
        if (!present || !found) {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("isPendingMaintenanceModePropertyPresent : [%d], hostConfigFound : [%d]",
                     present ? 1 : 0, found ? 1 : 0);
            result = 0;
            break;
        }
        std::string reply;
        InvokeLumoCommand("fetchMMode()", "true", reply);
        if (reply != "true") {
            ULVO_LOG(LOG_LEVEL_INFO)
                .put("The host is not in maintenance mode. Going back to sleep for [%d] seconds.", sleepSec);
            PauseUnlessStopping(sleepSec);
            continue;
        }
        // The script said "not in maintenance mode" while the helper said it is: wait the
        // interval before asking again rather than running the script in a busy loop.
        if (retryAfterPending) {
            retryAfterPending = false;
            if (PauseUnlessStopping(sleepSec)) continue;
        }
        for (const sw::HostSwitchMsg& hs : msg.host_switches())
            ProcessHighPerformanceProfile(hs, errors, pending);
        if (!errors.empty()) {
            result = -1;
            report = true;
            break;
        }
        if (pending.count(kPendingMaintenanceModeCode) == 0) {
            ULVO_LOG(LOG_LEVEL_INFO).put("The call to DP script no more returned pending maintenance mode.");
            result = 0;
            report = true;
            break;
        }
        retryAfterPending = true;
    }
    CompleteHighPerformanceProfileTask(this);
    if (!report) return;
    sw::TransportNodeEventMsg event;
    event.set_host_id(hostId_);
    event.set_transport_node_id(tnId_);
    event.set_event_type(1);
    std::string text;
    for (const std::string& e : errors) text += e + "; ";
    event.set_error_message(text);
    event.set_result(result);
    if (sender_ != nullptr) sender_->SendTransportNodeEventMsg(replyTo_, event);
}

HighPerformanceProfileTask* StartHighPerformanceProfileTask(VekMessageSender* sender,
                                                            const std::string& correlationId,
                                                            const std::string& replyTo,
                                                            const std::string& hostId,
                                                            const std::string& tnId) {
    std::lock_guard<std::mutex> lock(runningMutex);
    if (runningTask != nullptr) {
        ULVO_LOG(LOG_LEVEL_WARNING).put("A task already exists. Hence skipping.");
        return runningTask;
    }
    runningTask = new HighPerformanceProfileTask(sender, correlationId, replyTo, hostId, tnId);
    HighPerformanceProfileTask* task = runningTask;
    // Queued under the lock: the task cannot complete (and be deleted) before the pointer is
    // kept. Without the thread the task is deleted unrun, so the pointer must not stay.
    if (FindTaskThread(kHighPerformanceProfileTaskThread) == nullptr) {
        runningTask = nullptr;
        AddHighPerformanceProfileTask(task);
        return nullptr;
    }
    AddHighPerformanceProfileTask(task);
    return task;
}

void CompleteHighPerformanceProfileTask(const HighPerformanceProfileTask* task) {
    std::lock_guard<std::mutex> lock(runningMutex);
    if (runningTask == task) {
        ULVO_LOG(LOG_LEVEL_INFO)
            .put("Completing the HighPerformanceProfileTask and setting the running task ptr to NULL.");
        runningTask = nullptr;
    }
}

const HighPerformanceProfileTask* RunningHighPerformanceProfileTask() {
    std::lock_guard<std::mutex> lock(runningMutex);
    return runningTask;
}

}  // namespace zem::zema
