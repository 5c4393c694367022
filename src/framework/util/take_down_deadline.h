// The take-down's one deadline. The stop sets it as it begins; every step of the take-down that
// waits (for a child or a helper to end, a flush, work left behind) asks what is left of it
// instead of waiting its own bound in full, so that all the steps together stay inside the
// agent's stop bound whatever stalls. Before the stop a step gets its own bound.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace Util {

// Thread-safe. The clock is handed in (tests step it by hand); by default the steady clock.
class TakeDownDeadline {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // What the agent's take-down may take in all, from its signal on: room under the 10 s the
    // supervisor allows for the process's own exit after the last step.
    static constexpr std::chrono::milliseconds kBudget{6000};

    explicit TakeDownDeadline(Clock clock = {});

    // Sets the deadline `budget` from now. A deadline set already stays: the first stop counts.
    void Begin(std::chrono::milliseconds budget = kBudget);
    // Whether Begin was called (since the last Reset).
    bool Begun() const;
    // What a step whose own bound is `own` may wait now: `own` before the stop began; after it,
    // what is left of the deadline, but never less than `floor` (the room the step needs to end
    // cleanly) and never more than `own`.
    std::chrono::milliseconds Remaining(
        std::chrono::milliseconds floor,
        std::chrono::milliseconds own = std::chrono::milliseconds::max()) const;
    // Forgets the deadline (a new run in the same process, tests).
    void Reset();

    // The process's deadline, which the agent's take-down sets.
    static TakeDownDeadline& Process();

  private:
    Clock clock_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace Util
