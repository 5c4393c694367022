// The unused-switch hot swap against the real helper: one "HotSwapUnusedDaxo()" per attempt, the
// successor a failure leaves as the host-sync thread's low-priority task, and the growth of its
// interval (doubled every eighth failure, never above 600 s).
#include "app/zema/ulvo/daxo_hot_swap_task.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "app/zema/common/task_thread.h"
#include "tests/fixtures/helper_link.h"

namespace zem::zema {
namespace {

// A host-sync thread that is never started: what a task leaves as its low-priority task is
// taken here instead of being run later.
class HeldLowPriorityThread : public TaskThread {
  public:
    HeldLowPriorityThread() : TaskThread("hostSyncTaskThread") {}
    // The waiting successor (now owned by the caller) and its delay from now in seconds.
    DaxoHotSwapTask* Take(int64_t& delay) {
        ScopedLock lock(*this);
        auto* task = dynamic_cast<DaxoHotSwapTask*>(lowPriorityTask_);
        delay = lowPriorityDue_ - static_cast<int64_t>(std::time(nullptr));
        lowPriorityTask_ = nullptr;
        return task;
    }
};

constexpr const char* kAlwaysFails = R"({"commands": {"HotSwapUnusedDaxo": "not now"}})";

TEST(DaxoHotSwapTaskTest, FailuresRetryWithTheIntervalDoubledEveryEighthUpToTheCap) {
    test_support::HelperLink helper(kAlwaysFails);
    ASSERT_TRUE(helper.started());
    HeldLowPriorityThread thread;
    // Delay after failure n with the default interval.
    auto expected = [](int n) {
        return n < 8 ? 30 : n < 16 ? 60 : n < 24 ? 120 : n < 32 ? 240 : n < 40 ? 480 : 600;
    };
    auto* task = new DaxoHotSwapTask(&thread, 30, 0);
    for (int n = 1; n <= 42; ++n) {
        task->Run();
        delete task;
        int64_t delay = 0;
        task = thread.Take(delay);
        ASSERT_NE(task, nullptr) << "failure " << n;
        EXPECT_EQ(task->Attempts(), n);
        EXPECT_EQ(task->RetryIntervalSec(), expected(n)) << "failure " << n;
        EXPECT_GE(delay, expected(n) - 1) << "failure " << n;
        EXPECT_LE(delay, expected(n)) << "failure " << n;
    }
    delete task;
    EXPECT_EQ(helper.CountOf("HotSwapUnusedDaxo()"), 42u);
}

TEST(DaxoHotSwapTaskTest, OneAttemptFromEachStartingPoint) {
    struct Case {
        int interval;
        int attempts;
        bool succeeds;
        bool retried;
        int nextInterval;
    };
    const Case cases[] = {
        {0, 0, false, false, 0},      // no retry at all
        {-5, 3, false, false, 0},     // a negative interval neither
        {400, 7, false, true, 600},   // the eighth failure doubles to the cap, not 800
        {600, 7, false, true, 600},   // at the cap: never doubled
        {700, 15, false, true, 700},  // above it: kept, not lowered
        {30, 6, false, true, 30},     // the seventh failure keeps it
        {30, 0, true, false, 0},      // success queues nothing
        {30, 39, true, false, 0},
    };
    for (const Case& c : cases) {
        test_support::HelperLink helper(c.succeeds ? "{}" : kAlwaysFails);
        ASSERT_TRUE(helper.started());
        HeldLowPriorityThread thread;
        DaxoHotSwapTask task(&thread, c.interval, c.attempts);
        task.Run();
        int64_t delay = 0;
        DaxoHotSwapTask* next = thread.Take(delay);
        EXPECT_EQ(next != nullptr, c.retried) << c.interval << "/" << c.attempts;
        if (next != nullptr) {
            EXPECT_EQ(next->RetryIntervalSec(), c.nextInterval) << c.interval << "/" << c.attempts;
            EXPECT_EQ(next->Attempts(), c.attempts + 1);
            EXPECT_LE(delay, c.nextInterval);
            EXPECT_GE(delay, c.nextInterval - 1);
        }
        delete next;
        EXPECT_EQ(helper.CountOf("HotSwapUnusedDaxo()"), 1u);
    }
}

}  // namespace
}  // namespace zem::zema
