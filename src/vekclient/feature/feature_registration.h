// Plugs the switching and controller-management features into the per-service clients: after
// RegisterSwitchingFeatures, a client registered for "SwitchingVertical" builds a
// zem::VekClientSwitching with a zem::l2HostService, and one for "ControllerMgmtVertical" a
// zem::VekClientControllerMgmt with a zem::CtrlMgmtHostService. Thread-safe; call it before
// the features register.
#pragma once

namespace zem {

void RegisterSwitchingFeatures();

}  // namespace zem
