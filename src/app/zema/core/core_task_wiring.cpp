#include "app/zema/core/core_task_wiring.h"

#include <exception>

#include "app/zema/core/controller_info.h"
#include "app/zema/core/controller_list_app.h"
#include "app/zema/core/scale_sim_task.h"
#include "app/zema/core/tn_job_task.h"
#include "app/zema/core/vtep_ip_fetching_task.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/ulvo/ulvo_log.h"

namespace zem::Korvel {

namespace sw = tarvex::zem::switching;

void RestoreHostSwitchFromBackup() {
    ZemManager* manager = ZemManager::GetInstance();
    if (manager == nullptr) return;
    try {
        manager->RestoreHostSwitch();
    } catch (const std::exception& e) {
        // Logged by the restore; the start goes on and the backup stays for the next one.
        ULVO_ERROR("41531").put("[%s] restore of the backup ended: %s", "RestoreHostSwitch", e.what());
    }
}

void InstallCoreTaskWiring() {
    ZemaAppSlots& app = AppSlots();
    app.makeVtepIpFetchingTask = MakeVtepIpFetchingTask;
    app.makeVtepIpv6FetchingTask = MakeVtepIpv6FetchingTask;
    app.makeTnJobTask = [](ZemaApp& sender, const std::string& correlationId, const std::string& replyTo,
                           const sw::TransportNodeJobMsg& msg) -> zema::Runnable* {
        auto* task = new TNJobTask(&sender, correlationId, replyTo);
        task->Request() = msg;
        return task;
    };
    app.makeHostProfileTask = [](ZemaApp& sender, const std::string& correlationId,
                                 const std::string& replyTo,
                                 const sw::HostProfileMsg& msg) -> zema::Runnable* {
        auto* task = new HostProfileTask(&sender, correlationId, replyTo);
        task->Request() = msg;
        return task;
    };
    app.hostSwitchAndLsCleanup = []() -> std::string {
        ZemManager* manager = ZemManager::GetInstance();
        if (manager == nullptr) return "The host-switch manager is not running";
        return manager->HostSwitchAndLSCleanup();
    };
    app.isTnUuidSavedWithController = IsTnUuidSavedInControllerInfo;
    app.makeUpdateTnUuidTask = [](const std::string& tnUuid) -> zema::Runnable* {
        return new UpdateTnUuidTask(tnUuid);
    };
    app.startControllerList = [](ZemaApp& agent) { ControllerListApp::GetInstance(agent.provider)->Start(); };
    zema::TaskSlots().makeScaleSimTask = [](const zema::ScaleSimParams& p) -> zema::Runnable* {
        return new ScaleSimTask(p.numLp, p.batchSize, p.batchIntervalSec, p.tzUuid, p.lsNames);
    };
}

}  // namespace zem::Korvel
