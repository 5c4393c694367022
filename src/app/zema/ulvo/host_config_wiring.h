// What the host-configuration code fills at the agent's start: the receive path's factories of
// HostConfigTaskUlvo and MmodeConfigTaskUlvo, the maintenance-mode restore at start, the
// host-daemon link's deferral test during a kernel-NIC move, the cache restore from the
// persisted configuration and the start-up calls (router-port reconnection, SPF ports, Velquist).
#pragma once

namespace zem::Korvel {
struct ZemaAppSlots;
}

namespace zem::zema {

struct UlvoSlots;

void InstallHostConfigWiring(Korvel::ZemaAppSlots& app, UlvoSlots& ulvo);

// Part of the above: the DPU offload steps of the apply and the realisation
// (host_config_smartnic.h) and the SmartNIC manager's answers about a switch (whether it is
// offloaded, its active DPU, clearing its record).
void InstallSmartNicOffloadWiring(Korvel::ZemaAppSlots& app);

}  // namespace zem::zema
