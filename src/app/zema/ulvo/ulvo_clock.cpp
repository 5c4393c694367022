/*
 * Implements the link's pauses over sleep and poll, and ties them to two stop signals: the
 * process-wide shutdown and the stop of the caller's task thread. PauseUnlessStopped joins both:
 * it asks StopOfTheCallerAsked, pauses on the two descriptors, then asks again.
 */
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
    SleepUsecUnlessEitherReadable(usec, fd, -1);
}

void UlvoClock::SleepUsecUnlessEitherReadable(uint64_t usec, int fd, int otherFd) {
    struct pollfd pfds[2];
    nfds_t n = 0;
    for (int each : {fd, otherFd}) {
        // Leaving out negative descriptors keeps the filled entries at the front, so n is both the
        // count and the next index: {-1, 7} gives one entry.
        if (each >= 0) pfds[n++] = {each, POLLIN, 0};
    }
    if (n == 0) {
        SleepUsec(usec);
        return;
    }
    ::poll(pfds, n, static_cast<int>(usec / 1000));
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
    // A hang-up or an error on fd also counts as 1; the caller's next read then reports it.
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
    const TaskThread* thread = TaskThread::Current();
    clock.SleepUsecUnlessEitherReadable(usec, fdShutdown[0], thread != nullptr ? thread->StopFd() : -1);
    // The pause does not tell whether time or a stop ended it, so the flags are asked again.
    return StopOfTheCallerAsked();
}

}  // namespace zem::zema
