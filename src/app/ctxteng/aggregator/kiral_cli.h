// The guest-context aggregator's command-line rows: "get/guestContextStatus" (collection on or
// off, the interval, whether a producer is configured, the queues, the messages sent) and
// "publish/guestContext", which ends the collection interval at once, so an operator (or a test)
// sees the record on the context topic without waiting for the aggregator thread's next minute.
#pragma once

#include <string>

namespace zem::Korvel {
class CliServer;
}

namespace Ctxt::KiralClient {

class Kiral;

// Adds the two rows after the row `after` (null: at the end); false when one could not be added.
bool RegisterKiralCliCommands(zem::Korvel::CliServer& server, const char* after);

// The reply to "publish/guestContext" after `kiral.PublishNow()`; `ok` false for a failed build.
std::string PublishGuestContext(Kiral& kiral, bool* ok);
// The reply to "get/guestContextStatus": one JSON object, e.g. {"collection":true,
// "interval_ms":60000,"producer":true,"vm_queue":0,"conn_queue":2,"user_queue":1,"messages_sent":3,"messages_dropped":0}.
std::string GuestContextStatus(const Kiral& kiral);

}  // namespace Ctxt::KiralClient
