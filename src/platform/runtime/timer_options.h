// Options of a repeating timer. Default is what nearly every caller uses; the one flag makes the
// first run come right away (still never inside the scheduling call) instead of after one period.
#pragma once

namespace zem {

struct TimerOptions {
    constexpr TimerOptions() = default;
    constexpr explicit TimerOptions(bool runImmediately) : run_immediately(runImmediately) {}

    // First run as soon as the event loop gets to it, then once per period.
    bool run_immediately = false;

    static const TimerOptions Default;
};

inline constexpr TimerOptions TimerOptions::Default{};

}  // namespace zem
