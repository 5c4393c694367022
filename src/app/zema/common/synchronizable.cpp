#include "app/zema/common/synchronizable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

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

bool Synchronizable::LockUnless(const char* file, int line, int64_t threadId,
                                const std::function<bool()>& giveUp) {
    using Steady = std::chrono::steady_clock;
    // Measured on the steady clock, so that a step of the wall clock neither stretches a slice
    // nor the wait: the mutex is tried again after a pause that grows from 0.1 ms to 10 ms.
    constexpr std::chrono::milliseconds kSlice{100};
    constexpr std::chrono::microseconds kLongestPause{10000};
    const int64_t before = Now();
    std::chrono::microseconds pause{100};
    Steady::time_point nextLook = Steady::now();
    for (;;) {
        if (Steady::now() >= nextLook) {
            if (giveUp && giveUp()) return false;
            nextLook = Steady::now() + kSlice;
        }
        const int rc = pthread_mutex_trylock(&mutex_);
        if (rc == 0) break;
        if (rc != EBUSY) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, kLongestPause);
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
    holderFile_.store(nullptr);
    holderLine_.store(-1);
    holderThread_.store(-1);
    pthread_mutex_unlock(&mutex_);
}

}  // namespace zem::zema
