/*
 * Keeps an optional point in time behind a mutex: Begin fixes it, Reset clears it, and Remaining
 * turns it into a bounded wait.
 */
#include "framework/util/take_down_deadline.h"

#include <algorithm>

namespace Util {

TakeDownDeadline::TakeDownDeadline(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void TakeDownDeadline::Begin(std::chrono::milliseconds budget) {
    const auto now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deadline_) deadline_ = now + budget;
}

bool TakeDownDeadline::Begun() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deadline_.has_value();
}

std::chrono::milliseconds TakeDownDeadline::Remaining(std::chrono::milliseconds floor,
                                                      std::chrono::milliseconds own) const {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
        // Copied out so that the clock, a callable handed in, runs without the mutex held.
        std::lock_guard<std::mutex> lock(mutex_);
        deadline = deadline_;
    }
    if (!deadline) return own;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_());
    // With 1200 ms left, a floor of 500 and an own bound of 3000 give 1200; past the deadline
    // `left` is negative and the floor wins. `own` is applied last, so it caps even a larger
    // floor.
    return std::min(own, std::max(floor, left));
}

void TakeDownDeadline::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_.reset();
}

TakeDownDeadline& TakeDownDeadline::Process() {
    static auto* deadline = new TakeDownDeadline();
    return *deadline;
}

}  // namespace Util
