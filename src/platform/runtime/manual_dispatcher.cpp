/*
 * Keeps posted functions in a mutex-guarded queue and runs them one at a time on the thread that
 * calls RunOne or RunPending.
 */
#include "platform/runtime/manual_dispatcher.h"

namespace zem {

void ManualDispatcher::Post(std::function<void()> fn) {
    if (!fn) return;
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
}

bool ManualDispatcher::RunOne() {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.empty()) return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
    }
    // Runs with mu_ released, so fn may itself call Post without deadlocking.
    fn();
    return true;
}

size_t ManualDispatcher::RunPending() {
    size_t n = 0;
    while (RunOne()) ++n;
    return n;
}

size_t ManualDispatcher::PendingCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
}

}  // namespace zem
