// TEP high availability: a host switch's VTEP HA profile pushed into the overlay module with the
// module's five setter calls, in a fixed order, each only after the ones before it succeeded.
// Threads: the host-sync task thread (apply) and the start-up thread; no lock of its own.
#pragma once

#include <string>
#include <vector>

#include "proto/switching.pb.h"

namespace zem::zema {

// The text of an overlay-module TEP HA error number ("Generic error occured." for any other).
std::string TepHaErrorText(int err);

// The five calls on switch `dvsName`; true when all succeeded. At the first failure the text
// ("<call prefix><errno>:<TepHaErrorText>, on dvs <name>") is logged, appended to `errors` and
// the remaining calls are not made.
bool SetTepHaProfile(const tarvex::zem::switching::VtepHaProfileMsg& profile, const char* dvsName,
                     std::vector<std::string>& errors);

// One switch of a host-configuration apply: nothing to do (true) without a profile.
bool ProcessVtepHAProfile(const tarvex::zem::switching::HostSwitchMsg& hostSwitch,
                          std::vector<std::string>& errors);

// Start-up: every switch of the stored configuration that carries a name and a profile gets it
// again; failures are only logged.
void ProcessVtepHAProfileAndIgnoreErrors(const tarvex::zem::switching::HostConfigMsg& config);

}  // namespace zem::zema
