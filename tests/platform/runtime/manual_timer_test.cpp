// Timers on the manual clock: order, repetition, cancellation by handle drop and from inside a
// callback, and that nothing runs inside the scheduling call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/manual_timer_factory.h"

namespace zem {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Timers are scheduled out of due order on purpose, so the result shows sorting by due time first
// and by scheduling order for the two that share 2 s.
TEST(ManualTimerFactory, RunsDueTimersInTimeOrderThenSchedulingOrder) {
    ManualTimerFactory f;
    std::vector<std::string> ran;
    // The callback reads the clock while it runs: it must see its own due time of 3 s, not the
    // 3.999 s that the surrounding Advance is heading for.
    auto c = f.Schedule(seconds(3), [&] { ran.push_back("c@" + std::to_string(f.Now().count())); });
    auto a = f.Schedule(seconds(1), [&] { ran.push_back("a"); });
    auto b1 = f.Schedule(seconds(2), [&] { ran.push_back("b1"); });
    auto b2 = f.Schedule(seconds(2), [&] { ran.push_back("b2"); });
    auto late = f.Schedule(seconds(10), [&] { ran.push_back("late"); });

    // One millisecond short of the first timer, so nothing runs, yet the clock still moves and the
    // next 3 s step ends at 3.999 s.
    EXPECT_EQ(f.Advance(milliseconds(999)), 0u);
    EXPECT_EQ(f.Advance(seconds(3)), 4u);  // now 3.999 s
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b1", "b2", "c@3000000000"}));
    EXPECT_EQ(f.Now(), nanoseconds(3999000000));
    EXPECT_TRUE(a->IsDone());
    EXPECT_FALSE(late->IsDone());
    EXPECT_EQ(f.PendingCount(), 1u);
    EXPECT_EQ(f.NextDue(), nanoseconds(seconds(10)));
    // Jumps straight from 3.999 s to the earliest due time, 10 s, and runs what is due there.
    EXPECT_EQ(f.AdvanceToNext(), 1u);
    EXPECT_EQ(f.Now(), nanoseconds(seconds(10)));
}

TEST(ManualTimerFactory, NeverRunsInsideSchedule) {
    ManualTimerFactory f;
    int runs = 0;
    auto t = f.Schedule(nanoseconds(0), [&] { ++runs; });
    // With TimerOptions(true) the first run is due at once instead of after one period; that is
    // why RunDue finds two timers although the clock has not moved.
    auto r = f.ScheduleRepeated(
        seconds(1), [&] { ++runs; }, TimerOptions(true));
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(f.RunDue(), 2u);  // both due now, neither ran before
    EXPECT_EQ(runs, 2);
}

TEST(ManualTimerFactory, UnitForms) {
    ManualTimerFactory f;
    std::vector<int64_t> at;
    // The plain integer form counts nanoseconds, while ScheduleMs and the static Schedule count
    // milliseconds. The latest timer is armed first, so the recorded times also prove the units:
    // 1000 ms, 2000 ms, then 5000000000 ns.
    auto ns = f.Schedule(int64_t{5000000000}, [&] { at.push_back(f.Now().count()); });
    auto ms = f.ScheduleMs(2000, [&] { at.push_back(f.Now().count()); });
    auto st = TimerFactory::Schedule(f, 1000, [&] { at.push_back(f.Now().count()); });
    f.Advance(seconds(6));
    EXPECT_EQ(at, (std::vector<int64_t>{1000000000, 2000000000, 5000000000}));
}

TEST(ManualTimerFactory, RepeatedRunsEveryPeriodWithinOneAdvance) {
    ManualTimerFactory f;
    std::vector<int64_t> at;
    auto t = f.ScheduleRepeated(seconds(30), [&] { at.push_back(f.Now().count() / 1000000000); });
    // The end of the step is inclusive: 120 s is the fourth multiple of 30 s and still runs.
    EXPECT_EQ(f.Advance(std::chrono::minutes(2)), 4u);
    EXPECT_EQ(at, (std::vector<int64_t>{30, 60, 90, 120}));
    t->Cancel();
    EXPECT_EQ(f.Advance(std::chrono::minutes(30)), 0u);
    EXPECT_TRUE(t->IsDone());
}

TEST(ManualTimerFactory, DroppingOrReplacingTheHandleCancels) {
    ManualTimerFactory f;
    int one = 0, rep = 0;
    auto t1 = f.Schedule(seconds(1), [&] { ++one; });
    auto t2 = f.ScheduleRepeated(seconds(1), [&] { ++rep; });
    f.Advance(seconds(1));
    EXPECT_EQ(rep, 1);
    // Armed with the clock at 1 s, so it is due at 6 s. The distinct amounts 1, 10, 100 and 1000
    // let the sum tell which callbacks ran.
    t1 = f.Schedule(seconds(5), [&] { one += 10; });  // replaces a fired one-shot
    auto t3 = f.Schedule(seconds(1), [&] { one += 100; });
    t3 = f.Schedule(seconds(2), [&] { one += 1000; });  // replacing cancels the first
    // Dropping the handle is the only cancellation here; without it the 10 s step would add ten
    // more runs to rep.
    t2.reset();
    f.Advance(seconds(10));
    EXPECT_EQ(one, 1 + 10 + 1000);
    EXPECT_EQ(rep, 1);
    EXPECT_EQ(f.PendingCount(), 0u);
}

TEST(ManualTimerFactory, CancelAndDropInsideCallback) {
    ManualTimerFactory f;
    int runs = 0;
    // Declared before scheduling because the callback captures the variable by reference and reads
    // the handle only when it runs.
    boost::shared_ptr<Timer> self;
    self = f.ScheduleRepeated(seconds(1), [&] {
        if (++runs == 3) self->Cancel();
    });
    f.Advance(seconds(10));
    EXPECT_EQ(runs, 3);

    // The handle is the only owner of the callback, and the callback drops the handle.
    int drops = 0;
    boost::shared_ptr<Timer> held;
    // The reset happens while the callback is still executing, so the factory has to keep the
    // callable alive until it returns, and must not arm it again afterwards.
    held = f.ScheduleRepeated(seconds(1), [&] {
        ++drops;
        held.reset();
    });
    f.Advance(seconds(10));
    EXPECT_EQ(drops, 1);
}

TEST(ManualTimerFactory, CallbackArmsTimersThatRunInTheSameStep) {
    ManualTimerFactory f;
    std::vector<int64_t> at;
    boost::shared_ptr<Timer> next;
    auto first = f.Schedule(seconds(1), [&] {
        at.push_back(f.Now().count());
        // Due 2 s after the clock seen inside the callback: 1 s + 2 s = 3 s, within the 5 s step.
        // Were the clock already at 5 s here, it would be due at 7 s and not run.
        next = f.Schedule(seconds(2), [&] { at.push_back(f.Now().count()); });
    });
    f.Advance(seconds(5));
    EXPECT_EQ(at, (std::vector<int64_t>{1000000000, 3000000000}));
}

TEST(ManualTimerFactory, RefusesNonPositivePeriodAndSurvivesThrowingCallback) {
    ManualTimerFactory f;
    int runs = 0;
    // A zero period would be due again at the same instant forever. The caller still gets a usable
    // handle, one that is already done.
    auto bad = f.ScheduleRepeated(nanoseconds(0), [&] { ++runs; });
    EXPECT_TRUE(bad->IsDone());
    auto thrower = f.ScheduleRepeated(seconds(1), [&] {
        ++runs;
        throw std::runtime_error("boom");
    });
    // An exception neither leaves Advance nor ends the repetition, and each throwing run is
    // counted.
    EXPECT_EQ(f.Advance(seconds(3)), 3u);
    EXPECT_EQ(runs, 3);
}

TEST(ManualTimerFactory, HandlesOutliveTheFactory) {
    boost::shared_ptr<Timer> t;
    {
        ManualTimerFactory f;
        t = f.Schedule(seconds(1), [] {});
    }
    // The factory is gone by now, so Cancel must work without reaching back into it.
    t->Cancel();
    EXPECT_TRUE(t->IsDone());
}

TEST(ManualTimerFactory, DestroyingTheFactoryReleasesCallbacksOfHeldHandles) {
    // The callback holds a token; the handle is kept past the factory, as an owner that is
    // torn down later would keep it. The factory must let go of the callback itself.
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> watch = token;
    boost::shared_ptr<Timer> t;
    {
        ManualTimerFactory f;
        t = f.Schedule(seconds(1), [token] {});
        // Leaves the copy inside the callback as the sole owner, so watch expires exactly when the
        // callback is destroyed.
        token.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(t->IsDone());
}

}  // namespace
}  // namespace zem
