// Plugs the feature clients into the per-service clients. Thread-safe; call them before the
// features register (a client registered earlier keeps what it was built with).
//
// RegisterSwitchingFeatures: "SwitchingVertical" gets a zem::VekClientSwitching with a
// zem::l2HostService, "ControllerMgmtVertical" a zem::VekClientControllerMgmt with a
// zem::CtrlMgmtHostService.
//
// RegisterFeatureVerticals: the thirteen single-message features of vek_feature_verticals.h,
// each with its host service where it has one.
#pragma once

namespace zem {

void RegisterSwitchingFeatures();
void RegisterFeatureVerticals();

}  // namespace zem
