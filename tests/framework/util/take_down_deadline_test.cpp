// The take-down's deadline on a clock the test steps by hand.
#include "framework/util/take_down_deadline.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Util::TakeDownDeadline;

struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    TakeDownDeadline::Clock Fn() {
        return [this] { return now; };
    }
};

TEST(TakeDownDeadline, BeforeTheStopEachStepHasItsOwnBound) {
    ManualClock clock;
    TakeDownDeadline deadline(clock.Fn());
    EXPECT_FALSE(deadline.Begun());
    EXPECT_EQ(deadline.Remaining(100ms, 3s), 3s);
    clock.now += 1h;
    EXPECT_EQ(deadline.Remaining(100ms, 3s), 3s);
}

// Each step takes what is left, never more than its own bound and never less than its floor;
// the first stop counts, and a later Begin does not move the deadline.
TEST(TakeDownDeadline, EachStepTakesWhatIsLeftWithinItsBoundAndFloor) {
    ManualClock clock;
    TakeDownDeadline deadline(clock.Fn());
    deadline.Begin(8s);
    EXPECT_TRUE(deadline.Begun());
    struct Case {
        std::chrono::milliseconds step;  // the clock moves on by this much first
        std::chrono::milliseconds floor;
        std::chrono::milliseconds own;
        std::chrono::milliseconds want;
    };
    const Case cases[] = {
        {0ms, 100ms, 3s, 3s},       // its own bound is less than what is left
        {6000ms, 100ms, 3s, 2s},    // 2 s left
        {0ms, 2500ms, 3s, 2500ms},  // the floor is more than what is left
        {0ms, 5s, 3s, 3s},          // the floor never passes the step's own bound
        {1999ms, 0ms, 3s, 1ms},     // 1 ms left
        {1ms, 0ms, 3s, 0ms},        // none left
        {5s, 200ms, 3s, 200ms},     // long past: the floor
        {0ms, 0ms, 3s, 0ms},
    };
    for (const Case& c : cases) {
        clock.now += c.step;
        deadline.Begin(8s);
        EXPECT_EQ(deadline.Remaining(c.floor, c.own), c.want)
            << "floor " << c.floor.count() << " own " << c.own.count();
    }
    // Without a bound of its own a step has what is left.
    deadline.Reset();
    deadline.Begin(4s);
    clock.now += 1500ms;
    EXPECT_EQ(deadline.Remaining(0ms), 2500ms);
}

}  // namespace
