/*
 * Computes each delay ahead: NextDelay hands out the stored delay and then works out the following
 * one.
 */
#include "platform/runtime/retry_policy.h"

#include <algorithm>

namespace zem {

namespace {
constexpr int64_t kAllBits32 = 0xFFFFFFFFLL;
constexpr int64_t kDefaultInitialMs = 1000;
constexpr int64_t kDefaultMaxMs = 30000;
}  // namespace

RetryPolicy::RetryPolicy() : RetryPolicy(kDefaultInitialMs, kDefaultMaxMs, 2.0, kUnlimited) {}

RetryPolicy::RetryPolicy(int64_t delayMs) : RetryPolicy(delayMs, delayMs, 1.0, kUnlimited) {}

// Members are initialised in declaration order, so the maximum and the next delay can use the
// already clamped initial delay.
RetryPolicy::RetryPolicy(int64_t initialDelayMs, int64_t maxDelayMs, double multiplier, int64_t maxAttempts)
    : initial_delay_ms_(std::max<int64_t>(0, initialDelayMs)),
      max_delay_ms_(std::max(initial_delay_ms_, maxDelayMs)),
      multiplier_(multiplier >= 1.0 ? multiplier : 1.0),
      max_attempts_(maxAttempts < 0 || maxAttempts >= kAllBits32 ? kUnlimited : maxAttempts),
      next_delay_ms_(initial_delay_ms_) {}

int64_t RetryPolicy::NextDelay() {
    if (max_attempts_ >= 0 && attempts_ >= max_attempts_) return -1;
    ++attempts_;
    int64_t delay = next_delay_ms_;
    double grown = static_cast<double>(delay) * multiplier_;
    // Compared as double before the cast, so a huge product never overflows int64_t; the defaults
    // give 1000, 2000, 4000, 8000, 16000, then 30000 in place of 32000.
    next_delay_ms_ =
        grown >= static_cast<double>(max_delay_ms_) ? max_delay_ms_ : static_cast<int64_t>(grown);
    return delay;
}

void RetryPolicy::Reset() {
    attempts_ = 0;
    next_delay_ms_ = initial_delay_ms_;
}

}  // namespace zem
