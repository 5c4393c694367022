// The messaging clients' rows of the agent's CLI: "get/vekclient" lists the clients of the
// main registry, "get/snvekclient" those of the node persona's SmartNIC relay registry.
#pragma once

#include <string>
#include <vector>

#include "vekclient/core/vek_client_registry.h"

namespace zem {

namespace Korvel {
class CliServer;
}

// Adds "get/vekclient" (after "get/lib-rix/stats") and "get/snvekclient" (after
// "set/lib-hvia/loglevel") to `server`'s table. Call once per server, before server.Start().
// Both take no argument, have an empty usage text and are served on every node. Returns true
// when both rows were added; false when the server refused either (it logs why; a row it took
// stays).
bool RegisterVekClientCliCommands(Korvel::CliServer& server);

// The reply of both commands: a compact JSON array with one object per entry, in the given
// order, {"APP": app type, "STATUS": "DOWN" (state 1) | "UP" (state 2) | "UNKNOWN",
// "COOKIEID": cookie}; "[]" for no entry.
std::string BuildVekClientStatusJson(const std::vector<VekClientListEntry>& clients);

}  // namespace zem
