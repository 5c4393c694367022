// Back-off schedule for retry loops: the first NextDelay is the initial delay, each later one the
// previous times the multiplier, capped at the maximum delay. After the allowed number of
// attempts NextDelay returns a negative value; Reset starts over. A value type, copied freely;
// one copy is used by one thread at a time.
#pragma once

#include <cstdint>

namespace zem {

class RetryPolicy {
  public:
    // maxAttempts below zero, or 0xFFFFFFFF and above (all bits of an unsigned 32-bit count),
    // means no limit.
    static constexpr int64_t kUnlimited = -1;

    // 1,000 ms growing by 2.0 up to 30,000 ms, unlimited attempts.
    RetryPolicy();
    // The same delay every time, unlimited attempts.
    explicit RetryPolicy(int64_t delayMs);
    // Delays in milliseconds. A negative delay counts as 0; a maximum below the initial delay
    // is raised to it; a multiplier below 1.0 counts as 1.0.
    RetryPolicy(int64_t initialDelayMs, int64_t maxDelayMs, double multiplier, int64_t maxAttempts);

    // The next delay in milliseconds, or -1 once maxAttempts delays have been handed out.
    int64_t NextDelay();
    // Back to the initial delay with the full number of attempts.
    void Reset();

    int64_t initial_delay_ms() const { return initial_delay_ms_; }
    int64_t max_delay_ms() const { return max_delay_ms_; }
    double multiplier() const { return multiplier_; }
    int64_t max_attempts() const { return max_attempts_; }
    bool unlimited() const { return max_attempts_ < 0; }
    int64_t attempts() const { return attempts_; }

  private:
    int64_t initial_delay_ms_;
    int64_t max_delay_ms_;
    double multiplier_;
    int64_t max_attempts_;  // negative: unlimited
    int64_t attempts_ = 0;
    int64_t next_delay_ms_;
};

}  // namespace zem
