// The clock of the agent core's task pauses (the address fetching pause, the scale-simulation
// waits and batches). The wall clock unless a test installs its own.
//
// Threads: any task thread reads it; SetTaskClock only before the tasks run.
#pragma once

#include "app/zema/ulvo/ulvo_clock.h"

namespace zem::zema {

UlvoClock& TaskClock();
// Null puts the wall clock back.
void SetTaskClock(UlvoClock* clock);

}  // namespace zem::zema
