// The command-line row "publish/guestContext": ends the guest-context aggregator's collection
// interval at once, so an operator (or a test) sees the record on the context topic without
// waiting for the aggregator thread's next minute.
#pragma once

#include <string>

namespace zem::Korvel {
class CliServer;
}

namespace Ctxt::KiralClient {

class Kiral;

// Adds the row after the row `after` (null: at the end); false when it could not be added.
bool RegisterKiralCliCommands(zem::Korvel::CliServer& server, const char* after);

// The reply to "publish/guestContext" after `kiral.PublishNow()`; `ok` false for a failed build.
std::string PublishGuestContext(Kiral& kiral, bool* ok);

}  // namespace Ctxt::KiralClient
