#include "framework/startup/stop_request.h"

namespace zem {

void StopRequest::Request() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    wake_.notify_all();
}

bool StopRequest::IsRequested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

bool StopRequest::SleepFor(std::chrono::nanoseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, duration, [this] { return requested_; });
}

bool StopRequest::WaitUntil(const std::function<bool()>& done) {
    for (;;) {
        unsigned long seen = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (requested_) return false;
            seen = generation_;
        }
        if (done()) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return requested_ || generation_ != seen; });
    }
}

void StopRequest::Notify() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
    }
    wake_.notify_all();
}

}  // namespace zem
