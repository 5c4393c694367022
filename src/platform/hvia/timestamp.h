#pragma once

#include <cstdint>

namespace zem::hvia {

// The health agent's time in milliseconds since the epoch; under the health agent's manual
// clock (HealthAgent::UseManualClock) the manual time. Any thread.
uint64_t GetTimestamp();

}  // namespace zem::hvia
