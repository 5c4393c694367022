// The agent's CLI command table, in registration order.
#pragma once

#include <span>

#include "framework/cli/cli_command.h"

namespace zem::Korvel {

// The framework's own commands, the start of every server's table. A subsystem below or in the
// framework adds its rows here when it is built; a layer above the framework adds its rows to
// a server with CliServer::AddCommand. The rows live for the life of the process.
std::span<const CliCommand> AgentCliCommands();

}  // namespace zem::Korvel
