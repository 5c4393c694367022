// Real timers on asio steady timers, briefly: they fire on the loop's threads, repeat, and stop
// when cancelled or dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/runtime/asio_dispatcher.h"
#include "platform/runtime/asio_timer_factory.h"
#include "tests/fixtures/eventually.h"

namespace zem {
namespace {

using std::chrono::milliseconds;

TEST(AsioTimerFactory, OneShotFiresOnTheLoopThread) {
    AsioDispatcher d("timer-test");
    AsioTimerFactory f(d);
    ASSERT_TRUE(d.RunAsync(1));
    std::promise<bool> fired;
    auto t = f.Schedule(milliseconds(5), [&] { fired.set_value(d.RunningInThisThread()); });
    auto fut = fired.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    d.StopAndWait(true);
    EXPECT_TRUE(t->IsDone());
}

TEST(AsioTimerFactory, RepeatsUntilCancelledAndDroppedHandleNeverFires) {
    AsioDispatcher d("timer-test");
    AsioTimerFactory f(d);
    std::atomic<int> reps{0}, dropped{0};
    std::promise<void> three;
    auto rep = f.ScheduleRepeated(milliseconds(2), [&] {
        if (++reps == 3) three.set_value();
    });
    f.Schedule(milliseconds(1), [&] { ++dropped; });  // handle dropped at once
    auto cancelled = f.Schedule(milliseconds(1), [&] { ++dropped; });
    cancelled->Cancel();
    ASSERT_TRUE(d.RunAsync(2));
    ASSERT_EQ(three.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    rep->Cancel();
    int after = reps.load();
    // Work posted now runs after any run of the timer that was already under way.
    std::promise<void> flushed;
    d.Post([&] { flushed.set_value(); });
    ASSERT_TRUE(test_support::Ready(flushed.get_future()));
    std::promise<void> later;
    auto t = f.Schedule(milliseconds(20), [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LE(reps.load(), after + 1);  // at most the run that was in flight when cancelled
    EXPECT_EQ(dropped.load(), 0);
    d.StopAndWait(true);
}

TEST(AsioTimerFactory, DestroyingTheFactoryCancelsItsTimers) {
    AsioDispatcher d("timer-test");
    std::atomic<int> runs{0};
    boost::shared_ptr<Timer> t;
    {
        AsioTimerFactory f(d);
        t = f.Schedule(milliseconds(1), [&] { ++runs; });
    }
    EXPECT_TRUE(t->IsDone());
    AsioTimerFactory later(d);
    std::promise<void> fence;
    auto f2 = later.Schedule(milliseconds(10), [&] { fence.set_value(); });  // due after the first
    d.RunAsync(1);
    ASSERT_TRUE(test_support::Ready(fence.get_future()));
    d.StopAndWait(true);
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace zem
