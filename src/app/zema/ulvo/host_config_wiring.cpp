#include "app/zema/ulvo/host_config_wiring.h"

#include "app/zema/core/core_task_wiring.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
#include "app/zema/ulvo/smartnic_wiring.h"
#include "app/zema/ulvo/trevd_request.h"
#include "app/zema/ulvo/ulvo_slots.h"

namespace zem::zema {

void InstallHostConfigWiring(Korvel::ZemaAppSlots& app, UlvoSlots& ulvo) {
    app.makeHostConfigTask = [](Korvel::ZemaApp& sender, const std::string& correlationId,
                                const std::string& replyTo,
                                const tarvex::zem::switching::HostConfigMsg& msg) -> Runnable* {
        return static_cast<HostConfigTask*>(new HostConfigTaskUlvo(&sender, correlationId, replyTo, msg));
    };
    app.updateCacheMap = HostConfigTaskUlvo::UpdateCacheMap;
    // The port caches are filled when the helper link starts; then the router ports, the SPF
    // ports, Velquist and, last, the configuration saved before an upgrade.
    app.restoreHostSwitch = [] {
        HostConfigTaskUlvo::RunKavoPortReconnection();
        HostConfigTaskUlvo::CreateSpfPorts();
        HostConfigTaskUlvo::EnableVelquist();
        Korvel::RestoreHostSwitchFromBackup();
    };
    // The upgrade restore and the reset apply on their own thread, through a task made here. The
    // reset builds the reply; the restore sends none, so it takes only the result and does not
    // wait for the host daemon as a reply would.
    app.applyHostConfig = [](const tarvex::zem::switching::HostConfigMsg& msg, bool upgradeCase, bool reset,
                             tarvex::zem::switching::HostConfigMsg& reply) {
        HostConfigTaskUlvo task;
        task.Request() = msg;
        task.ApplyHostConfig(upgradeCase, reset);
        if (upgradeCase) {
            reply.set_result_code(task.Result());
        } else {
            reply = task.BuildReply();
        }
        return reply.result_code() == 0;
    };
    ulvo.shouldDeferVifOperation = [](const TrevdRequest& request) {
        return HostConfigTaskUlvo::ShouldDeferVifOperation(request);
    };
    InstallSmartNicWiring(app, ulvo);
}

}  // namespace zem::zema
