// The command-line row "set/alarm" ("[EventTypeId], [ThresholdValue]"): a new threshold for one
// of the IDS host alarm manager's memory event types.
#pragma once

#include <cstdint>
#include <string>

namespace zem::Korvel {
class CliServer;
}

namespace Ctxt {

// Adds the row after the row `after` (null: at the end); false when it could not be added.
bool RegisterAlarmCliCommands(zem::Korvel::CliServer& server, const char* after);

// The reply to "set/alarm" with its two arguments (numbers with base prefixes).
std::string SetAlarmThreshold(const std::string& eventType, const std::string& threshold);

}  // namespace Ctxt
