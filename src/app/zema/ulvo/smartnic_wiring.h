// What the SmartNIC manager and the TEP HA code fill at the agent's start: the manager's
// start-up (Init, the backing map on a host with SmartNICs), the host-daemon link's failover and
// uplink-update operations, the host-configuration apply's queries of the manager and the
// backing map's persistence, and the TEP HA profile of the apply and of the start-up.
#pragma once

namespace zem::Korvel {
struct ZemaAppSlots;
}

namespace zem::zema {

struct UlvoSlots;

void InstallSmartNicWiring(Korvel::ZemaAppSlots& app, UlvoSlots& ulvo);

}  // namespace zem::zema
