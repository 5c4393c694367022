#include "app/zema/ulvo/profile_migration_wiring.h"

#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "app/zema/ulvo/daxo_hot_swap_task.h"
#include "app/zema/ulvo/high_performance_profile.h"
#include "app/zema/ulvo/host_config_slots.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/vnic_migration_task.h"

namespace zem::zema {

void InstallProfileAndMigrationWiring(Korvel::ZemaAppSlots& app) {
    HostConfigSlots& slots = HostConfigRealisationSlots();
    slots.processHighPerformanceProfile = ProcessHighPerformanceProfile;
    slots.startHighPerformanceProfileTask = [](HostConfigTaskUlvo& task) {
        StartHighPerformanceProfileTask(task.Sender(), task.CorrelationId(), task.ReplyTo(),
                                        task.Message().host_id(), task.Message().transport_node_id());
    };
    TaskSlots().makeDaxoHotSwapTask = [](TaskThread* hostSync, int retryIntervalSec,
                                         int attempts) -> Runnable* {
        return new DaxoHotSwapTask(hostSync, retryIntervalSec, attempts);
    };
    app.makeVnicMigrationTask = [](bool vmPorts, bool brakPnic) -> Runnable* {
        return static_cast<HostConfigTask*>(VnicMigrationTask::Create(vmPorts, brakPnic));
    };
}

}  // namespace zem::zema
