// The host-configuration steps' calls of the management-API helper: a command with the reply it
// must give (LumoHandler::InvokeCommand), next to the local database's calls without one
// (tarndb/db_tasks.h, which the steps use for RPCs).
#pragma once

#include <string>

#include "app/zema/tarndb/db_tasks.h"

namespace zem::zema {

// LumoHandler::InvokeCommand; -1 with "LumoHandler not initialized" without a helper link.
int InvokeHelperCommand(const std::string& command, const std::string& expected, std::string& reply);

}  // namespace zem::zema
