// Correlation ids of the requests and reports that the alarms provider originates.
#pragma once

#include <string>

namespace zem::Korvel {

// A fresh random version-4 UUID as 36 lower-case characters (8-4-4-4-12), from one process-wide
// generator (never reseeded, so ids do not repeat). Thread-safe. Throws std::runtime_error when
// the random source fails.
std::string NewCorrelationId();

}  // namespace zem::Korvel
