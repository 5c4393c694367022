#include "app/zema/ulvo/ulvo_clock.h"

#include <poll.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "app/zema/common/task_thread.h"
#include "framework/util/descriptor_io.h"
#include "framework/util/shutdown_pipe.h"

namespace zem::zema {

void UlvoClock::SleepUsec(uint64_t usec) {
    std::this_thread::sleep_for(std::chrono::microseconds(usec));
}

void UlvoClock::SleepUsecUnlessReadable(uint64_t usec, int fd) {
    if (fd < 0) {
        SleepUsec(usec);
        return;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(usec / 1000));
}

bool UlvoClock::WaitForShutdown(int seconds) {
    bool shutdown = false;
    Util::IsReadyToBeRead(-1, &shutdown, seconds);
    return shutdown || Util::IsShuttingDown();
}

int UlvoClock::WaitReadable(int fd, int seconds) {
    struct pollfd pfd = {fd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, seconds * 1000);
    if (rc < 0) return -1;
    return rc > 0 ? 1 : 0;
}

int64_t UlvoClock::NowSec() {
    return static_cast<int64_t>(std::time(nullptr));
}

UlvoClock& DefaultUlvoClock() {
    static UlvoClock clock;
    return clock;
}

bool StopOfTheCallerAsked() {
    const TaskThread* thread = TaskThread::Current();
    return Util::IsShuttingDown() || (thread != nullptr && thread->IsStopping());
}

bool PauseUnlessStopped(UlvoClock& clock, uint64_t usec) {
    if (StopOfTheCallerAsked()) return true;
    clock.SleepUsecUnlessReadable(usec, fdShutdown[0]);
    return StopOfTheCallerAsked();
}

}  // namespace zem::zema
