#include "app/zema/core/task_clock.h"

#include <atomic>

namespace zem::zema {
namespace {
std::atomic<UlvoClock*> installed{nullptr};
}

UlvoClock& TaskClock() {
    UlvoClock* clock = installed.load();
    return clock != nullptr ? *clock : DefaultUlvoClock();
}

void SetTaskClock(UlvoClock* clock) {
    installed.store(clock);
}

}  // namespace zem::zema
