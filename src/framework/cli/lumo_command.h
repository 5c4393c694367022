// "get/lumo": the helper-script links and their states.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/cli/cli_command.h"

namespace zem::Korvel {

// The reply text for links given as {name, state} in the client's order: a compact JSON array
// of {"Channel": name, "Status": "UP" (state 0) | "DOWN" (state 1) | "UNKNOWN"}.
std::string LumoLinksJsonText(const std::vector<std::pair<std::string, int>>& links);

// Replies LumoLinksJsonText of the process-wide helper-link client's links ("[]" when there is
// no client or no link) and logs it at info.
void HandleGetLumo(CliServer& server, unixctl_conn* conn, int argc, const char* argv[], const void* data);

}  // namespace zem::Korvel
