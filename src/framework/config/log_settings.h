// The agent's log level as the configuration file and the CLI server set it. SetLogLevel may be
// called from any thread; readers see the old or the new value.
#pragma once

#include <string>

// Stores `level` in zem::Logger::logLevel as given (no range check); when the new level is above
// 3 logs "SetLogLevel set korvel logLevel to: <name>" at level 4.
void SetLogLevel(int level);

// "off", "fatal", "error", "warn", "info", "debug", "trace" for 0 to 6; "" for any other value.
std::string LogLevelToName(int level);
