// The context engine's rows of the agent's CLI server: "get/idfwStatus".
#pragma once

namespace zem::Korvel {
class CliServer;
}

namespace Ctxt {

// Adds the rows; false when one could not be added. Before the server starts.
bool RegisterCtxtCliCommands(zem::Korvel::CliServer& server);

}  // namespace Ctxt
