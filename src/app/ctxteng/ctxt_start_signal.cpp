/*
 * Latches a start's outcome, success or failure, for the whole process, so that threads can block
 * on it, poll it or be called back through a single listener.
 */
#include "app/ctxteng/ctxt_start_signal.h"

namespace Ctxt {

CtxtStartSignal& CtxtStartSignal::Instance() {
    static CtxtStartSignal signal;
    return signal;
}

void CtxtStartSignal::Report(bool started) {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        (started ? started_ : failed_) = true;
        // Copied under the lock but called after it is released, so the listener can itself call
        // `Done` or `Reset` without deadlocking on `mutex_`.
        listener = listener_;
    }
    cond_.notify_all();
    if (listener) listener();
}

void CtxtStartSignal::NotifyStarted() {
    Report(true);
}

void CtxtStartSignal::NotifyFailed() {
    Report(false);
}

void CtxtStartSignal::Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    started_ = false;
    failed_ = false;
}

bool CtxtStartSignal::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return started_ || failed_; });
    // If both outcomes were reported since the last `Reset`, success wins.
    return started_;
}

bool CtxtStartSignal::Done(bool* started) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (started) *started = started_;
    return started_ || failed_;
}

// A report made earlier is not replayed to a new listener; `Done` tells whether one was.
void CtxtStartSignal::SetListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> guard(mutex_);
    listener_ = std::move(listener);
}

}  // namespace Ctxt
