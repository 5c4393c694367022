#include "app/zema/ulvo/host_config_wiring.h"

#include "app/zema/core/zema_app.h"
#include "app/zema/ulvo/host_config_task_ulvo.h"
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
    // The port caches and RestoreHostSwitch of the host-switch restore join these when they land.
    app.restoreHostSwitch = [] {
        HostConfigTaskUlvo::RunKavoPortReconnection();
        HostConfigTaskUlvo::CreateSpfPorts();
        HostConfigTaskUlvo::EnableVelquist();
    };
    ulvo.shouldDeferVifOperation = [](const TrevdRequest& request) {
        return HostConfigTaskUlvo::ShouldDeferVifOperation(request);
    };
}

}  // namespace zem::zema
