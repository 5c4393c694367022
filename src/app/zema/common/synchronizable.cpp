#include "app/zema/common/synchronizable.h"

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
