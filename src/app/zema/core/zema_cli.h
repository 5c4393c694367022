// The host-switch agent's CLI rows and the hooks they call. The hooks run on the CLI server's
// thread and answer with an error text: empty on success.
#pragma once

#include <string>

#include "app/zema/common/zema_constants.h"
#include "framework/cli/cli_server.h"

namespace zem::Korvel {

// Re-reads the agent's options file ("zema.json"); "" or "Failed to reload options from config
// file" (the options in force stay as they were).
std::string CliReloadOptions(const std::string& path = zema::kOptionsFile);

// Adds "zema/reload_options" to the server's table (before the server starts); it reloads
// `optionsPath`, which must outlive the server. False when the server refused the row (logged
// by the server).
bool RegisterZemaCliCommands(CliServer& server, const char* optionsPath = zema::kOptionsFile);

}  // namespace zem::Korvel
