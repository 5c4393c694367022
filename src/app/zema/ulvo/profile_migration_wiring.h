// What the high-performance profile, the unused-switch hot swap and the vNIC migration fill at
// the agent's start: the realisation chain's two profile slots, the host-sync thread's hot-swap
// factory and the CLI's migration-task factory.
#pragma once

namespace zem::Korvel {
struct ZemaAppSlots;
}

namespace zem::zema {

void InstallProfileAndMigrationWiring(Korvel::ZemaAppSlots& app);

}  // namespace zem::zema
