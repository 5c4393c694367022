/*
 * Takes and releases the mutex, and keeps the wait report and the holder record in step with it.
 * Lock and LockUnless both read the clock before waiting and finish in Held, which runs with the
 * mutex already taken. LockUnless waits in slices of 100 ms so that it can ask its callback
 * between them.
 */
#include "app/zema/common/synchronizable.h"

#include <cerrno>
#include <ctime>

#include "framework/logger.h"

namespace zem::zema {

Synchronizable::Synchronizable(Clock clock) : clock_(std::move(clock)) {
    pthread_mutex_init(&mutex_, nullptr);
}

Synchronizable::~Synchronizable() {
    pthread_mutex_destroy(&mutex_);
}

int64_t Synchronizable::Now() const {
    if (clock_) return clock_();
    return static_cast<int64_t>(time(nullptr));
}

void Synchronizable::Lock(const char* file, int line, int64_t threadId) {
    const int64_t before = Now();
    pthread_mutex_lock(&mutex_);
    Held(before, file, line, threadId);
}

namespace {

#if defined(__SANITIZE_THREAD__)
#define ZEMA_NO_CLOCKLOCK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEMA_NO_CLOCKLOCK 1
#endif
#endif

// Waits for the mutex until `until` on the steady clock, so that a step of the wall clock neither
// stretches nor shortens the wait. The thread sanitizer of this toolchain does not know
// pthread_mutex_clocklock; its builds wait on the wall clock.
int TimedLockSteady(pthread_mutex_t* mutex, const struct timespec& until) {
#ifdef ZEMA_NO_CLOCKLOCK
    struct timespec now {};
    struct timespec steady {};
    clock_gettime(CLOCK_MONOTONIC, &steady);
    clock_gettime(CLOCK_REALTIME, &now);
    // The time left on the steady clock is added to the wall clock's nanoseconds. With 100,000,000
    // ns left and now.tv_nsec at 950,000,000, nsec is 1,050,000,000, which gives one more second
    // and 50,000,000 ns.
    long long nsec = (static_cast<long long>(until.tv_sec) - steady.tv_sec) * 1000000000LL +
                     (until.tv_nsec - steady.tv_nsec) + now.tv_nsec;
    if (nsec < now.tv_nsec) nsec = now.tv_nsec;  // a deadline already passed
    struct timespec wall {};
    wall.tv_sec = now.tv_sec + static_cast<time_t>(nsec / 1000000000LL);
    wall.tv_nsec = static_cast<long>(nsec % 1000000000LL);
    return pthread_mutex_timedlock(mutex, &wall);
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &until);
#endif
}

}  // namespace

bool Synchronizable::LockUnless(const char* file, int line, int64_t threadId,
                                const std::function<bool()>& giveUp) {
    constexpr long kSliceNsec = 100L * 1000 * 1000;
    const int64_t before = Now();
    for (;;) {
        if (giveUp && giveUp()) return false;
        struct timespec until {};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kSliceNsec;
        // Both addends are below one second, so a single carry is enough; a tv_nsec of a full
        // second or more would be rejected as invalid.
        if (until.tv_nsec >= 1000L * 1000 * 1000) {
            until.tv_nsec -= 1000L * 1000 * 1000;
            ++until.tv_sec;
        }
        const int rc = TimedLockSteady(&mutex_, until);
        if (rc == 0) break;
        // A timeout or an interruption starts a new slice after asking giveUp again. Another error
        // also returns false, with the holder record untouched.
        if (rc != ETIMEDOUT && rc != EINTR) return false;
    }
    Held(before, file, line, threadId);
    return true;
}

void Synchronizable::Held(int64_t before, const char* file, int line, int64_t threadId) {
    const int64_t waited = Now() - before;
    if (waited > kReportAfterSeconds) {
        ZEM_LOG(LOG_LEVEL_INFO, "zema")
            .put("Synchronizable lock took [%ld] on threadId [%ld], filename [%s] and line No. [%d]",
                 static_cast<long>(waited), static_cast<long>(threadId), file != nullptr ? file : "", line);
    }
    holderFile_.store(file);
    holderLine_.store(line);
    holderThread_.store(threadId);
}

void Synchronizable::Unlock() {
    // Cleared while the mutex is still held; after the release these stores could wipe out the
    // record of the next holder.
    holderFile_.store(nullptr);
    holderLine_.store(-1);
    holderThread_.store(-1);
    pthread_mutex_unlock(&mutex_);
}

}  // namespace zem::zema
