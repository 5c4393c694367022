// How the host-switch agent's start routine meets the switch library, the host-daemon link and
// the port operations. InstallHostSwitchWiring fills the agent's slots (AppSlots) with the
// switch-library binding, the management-API helper and the TrevdHandler, and the host-daemon
// link's slots (Slots) with the port operations and the agent's VIF requests to the management
// plane; the ZemaHealth and host-configuration slots stay empty until those are built.
//
// Threads: InstallHostSwitchWiring runs on the bring-up thread before the agent starts. The
// filled slots run on the threads that call them; a VIF request to the management plane waits
// on its handler thread for the answer, which the receive path hands over on its own thread.
#pragma once

#include <string>

#include "app/zema/core/mp_rpc_obj.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/ulvo/port_attached.h"
#include "app/zema/ulvo/vif_request.h"

namespace zem::zema {

// Fills both slot tables; a later call fills them again.
void InstallHostSwitchWiring();

// The management plane's answer as the host-daemon link reads it.
PortAttached ToUlvoPortAttached(const zem::Korvel::PortAttached& answer);
// A management-plane port request (detach, restore) as a request for the handler pool.
VifRequestPtr ToVifRequest(const zem::Korvel::VifRequestInfo& info);

}  // namespace zem::zema
