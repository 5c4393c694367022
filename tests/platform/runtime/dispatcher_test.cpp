// Dispatchers: order of posted work, posts from other threads, stop with and without draining,
// and the queue-only dispatcher for tests.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/asio_dispatcher.h"
#include "platform/runtime/manual_dispatcher.h"
#include "tests/fixtures/eventually.h"

namespace zem {
namespace {

TEST(AsioDispatcher, RunsPostsInOrderOnItsThreadNeverInline) {
    AsioDispatcher d("disp");
    std::vector<int> order;
    bool inline_run = false;
    for (int i = 0; i < 100; ++i) {
        d.Post([&, i] { order.push_back(i); });
    }
    d.Post([&] {
        bool posting = true;
        d.Post([&] { inline_run = posting; });
        posting = false;
    });
    std::promise<std::thread::id> ran_on;
    d.Post([&] { ran_on.set_value(std::this_thread::get_id()); });
    ASSERT_TRUE(d.RunAsync(1));
    auto ran = ran_on.get_future();
    ASSERT_TRUE(test_support::Ready(ran));
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    d.StopAndWait(false);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(inline_run);
}

TEST(AsioDispatcher, CrossThreadPostsAllRunAndKeepPerThreadOrder) {
    AsioDispatcher d("disp");
    ASSERT_TRUE(d.RunAsync(1));
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::vector<int>> seen(kThreads);  // only the dispatcher thread writes
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) d.Post([&, t, i] { seen[t].push_back(i); });
        });
    }
    for (auto& p : posters) p.join();
    d.StopAndWait(false);  // drains what was posted before
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

TEST(AsioDispatcher, DrainingStopRunsEarlierWorkImmediateStopLeavesItQueued) {
    AsioDispatcher d("disp");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> after{0};
    d.Post([&] {
        entered.set_value();
        test_support::Ready(released);
    });
    d.Post([&] { ++after; });
    ASSERT_TRUE(d.RunAsync(1));
    ASSERT_TRUE(test_support::Ready(entered.get_future()));
    std::thread stopper([&] { d.StopAndWait(false); });
    release.set_value();
    stopper.join();
    EXPECT_EQ(after.load(), 1);
    EXPECT_FALSE(d.IsRunning());

    // Immediate stop: the blocked handler finishes, the one behind it waits for the next run.
    std::promise<void> entered2, release2;
    auto released2 = release2.get_future().share();
    d.Post([&] {
        entered2.set_value();
        test_support::Ready(released2);
    });
    d.Post([&] { ++after; });
    ASSERT_TRUE(d.RunAsync(1));
    ASSERT_TRUE(test_support::Ready(entered2.get_future()));
    std::thread stopper2([&] { d.StopAndWait(true); });
    // Once the stop is recorded, let the blocked handler return.
    EXPECT_TRUE(test_support::Eventually([&] { return d.io_context().stopped(); }));
    release2.set_value();
    stopper2.join();
    EXPECT_EQ(after.load(), 1);
    EXPECT_EQ(d.Poll(), 1u);  // the queued one is still there
    EXPECT_EQ(after.load(), 2);
}

TEST(AsioDispatcher, RunsAgainAfterStopAndRefusesDoubleRun) {
    AsioDispatcher d("disp");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(d.RunAsync(2));
        EXPECT_FALSE(d.RunAsync(1));
        std::promise<void> done;
        d.Post([&] { done.set_value(); });
        ASSERT_TRUE(test_support::Ready(done.get_future()));
        d.StopAndWait(true);
        EXPECT_FALSE(d.IsRunning());
    }
}

TEST(AsioDispatcher, ThrowingWorkDoesNotEndTheThread) {
    AsioDispatcher d("disp");
    d.Post([] { throw std::runtime_error("bad handler"); });
    std::promise<void> done;
    d.Post([&] { done.set_value(); });
    d.RunAsync(1);
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    d.StopAndWait(true);
}

TEST(ManualDispatcher, QueuesUntilRunPendingIncludingNestedPosts) {
    ManualDispatcher d;
    std::vector<int> order;
    d.Post([&] {
        order.push_back(1);
        d.Post([&] { order.push_back(3); });
    });
    d.Post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(d.PendingCount(), 2u);
    EXPECT_EQ(d.RunPending(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(d.RunOne());
}

}  // namespace
}  // namespace zem
