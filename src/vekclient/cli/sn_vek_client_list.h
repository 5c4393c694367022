// The connection states of the SmartNIC relay messaging clients, as the CLI and the start-up
// checks list them.
#pragma once

#include <vector>

#include "vekclient/core/vek_client_registry.h"

namespace zem {

// Appends one entry per client of the SmartNIC relay registry that belongs to the node
// persona, in app-type order: SNHostVekClientRegistry on a host with SmartNICs (persona 1),
// SNVekClientRegistry on a SmartNIC (persona 2); on any other persona it appends nothing. Reads
// the persona and the registry under VekClientRegistryLock (shared), each client's state and
// cookie under the client's own lock. No failure. Callable from any thread that holds no lock
// of the messaging layer.
void GetSNVekClientList(std::vector<VekClientListEntry>& out);

}  // namespace zem
