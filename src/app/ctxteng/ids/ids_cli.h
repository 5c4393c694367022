// The IDS rows of the command line: status, event counters, queue sizes, per-node forwarding
// figures, and the two resets.
#pragma once

namespace zem::Korvel {
class CliServer;
}

namespace Ctxt {

// Adds the six rows after the row `after` (null: at the end); false when one could not be added.
bool RegisterIdsCliCommands(zem::Korvel::CliServer& server, const char* after);

}  // namespace Ctxt
