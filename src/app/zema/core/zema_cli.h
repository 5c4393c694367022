// The host-switch agent's CLI rows and the hooks they call. The hooks run on the CLI server's
// thread and answer with an error text: empty on success.
#pragma once

#include <string>

#include "app/zema/common/zema_constants.h"
#include "framework/cli/cli_server.h"

namespace zem::Korvel {

// Removes every host switch and logical switch through the host-switch manager, on the calling
// thread; the manager's error text ("" on success).
std::string CliResetHost();

// Re-reads the agent's options file ("zema.json"); "" or "Failed to reload options from config
// file" (the options in force stay as they were).
std::string CliReloadOptions(const std::string& path = zema::kOptionsFile);

// Queues a vNIC migration task with the two flags on "hostSyncTaskThread"; "" once queued, else
// why not ("HostConfigTask is ignored because of no HostConfig thread." before the threads run).
std::string CliScheduleMigration(bool vmPorts, bool kernelNics);

// The DPU failover of a switch on the SmartNIC manager, as a failover event of the host daemon
// would run it, under an operation id of its own; true on success (`error`, when given, gets why
// not).
bool CliSimulateSnicFailover(const std::string& dvsId, const std::string& failedSn,
                             const std::string& newActiveSn, const std::string& reason,
                             std::string* error = nullptr);

// Adds "simulate-snic-failover" (SmartNIC host only; its arguments are checked first), "zema/reset",
// "zema/reload_options" and "zema/migration" to the server's table (before the server starts); the reload
// reads `optionsPath`, which must outlive the server. False when the server refused a row (logged by the
// server).
bool RegisterZemaCliCommands(CliServer& server, const char* optionsPath = zema::kOptionsFile);

}  // namespace zem::Korvel
