// The agent's CLI command table, in registration order.
#pragma once

#include <span>

#include "framework/cli/cli_command.h"

namespace zem::Korvel {

// Every command the agent serves today. A subsystem's commands join the table, one row each,
// when that subsystem is built; until then the server does not know them. The rows live for
// the life of the process.
std::span<const CliCommand> AgentCliCommands();

}  // namespace zem::Korvel
