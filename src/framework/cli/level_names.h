// The names under which the CLI reads and writes log levels and workflow-trace levels.
// Pure functions; any thread.
#pragma once

#include <string>

namespace zem::Korvel {

// "off" 0, "fatal" 1, "error" 2, "warn" 3, "info" 4, "debug" 5, "trace" 6. Exact and
// case-sensitive; -1 for any other text.
int LogLevelFromName(const std::string& name);

// "off" 0, "warn" 1, "info" 2, "debug" 3, "trace" 4 for the workflow tracer; -1 for any
// other text.
int TraceLevelFromName(const std::string& name);
// The name of a trace level; the empty text for a value outside 0 to 4.
std::string TraceLevelToName(int level);

}  // namespace zem::Korvel
