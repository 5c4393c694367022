// The run-time provider: Run until stopped from another thread or from a signal handler,
// RunAsync/StopAndWait, shared handles, configuration keys, and the manual clock mode.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "platform/metrics/metric_registry.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/fixtures/eventually.h"

namespace zem {
namespace {

TEST(AsioZemProvider, RunUsesTheGivenThreadsUntilStoppedFromAnotherThread) {
    AsioZemProvider p;
    std::mutex mu;
    std::set<std::thread::id> threads;
    std::atomic<int> ran{0};
    std::promise<void> all;
    for (int i = 0; i < 5; ++i) {
        // Each handler waits until five distinct threads have entered, so all five must exist.
        p.dispatcher().Post([&] {
            {
                std::lock_guard<std::mutex> lock(mu);
                threads.insert(std::this_thread::get_id());
            }
            if (++ran == 5) all.set_value();
            test_support::Eventually([&] {
                std::lock_guard<std::mutex> lock(mu);
                return threads.size() >= 5;
            });
        });
    }
    std::thread stopper([&] {
        test_support::Ready(all.get_future());
        p.Stop(true);
    });
    p.Run(5);  // returns once stopped
    stopper.join();
    EXPECT_EQ(threads.size(), 5u);
    EXPECT_TRUE(threads.count(std::this_thread::get_id()));
    EXPECT_FALSE(p.IsRunning());
}

TEST(AsioZemProvider, StopBeforeRunMakesRunReturnAtOnce) {
    AsioZemProvider p;
    p.Stop(true);
    p.Run(2);
    // And the provider runs normally afterwards.
    p.RunAsync(1);
    std::promise<void> done;
    p.dispatcher().Post([&] { done.set_value(); });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    p.StopAndWait(true);
}

TEST(AsioZemProvider, CopiesShareOneRunTimeAndStopAndWaitJoins) {
    AsioZemProvider p(boost::property_tree::ptree(), "shared");
    AsioZemProvider copy = p;
    EXPECT_TRUE(copy == p);
    EXPECT_EQ(&copy.timers(), &p.timers());
    EXPECT_EQ(&copy.metrics(), &p.metrics());
    EXPECT_EQ(copy.name(), "shared");
    copy.RunAsync(1);
    EXPECT_TRUE(p.IsRunning());
    std::promise<void> fired;
    auto t = p.timers().Schedule(std::chrono::milliseconds(1), [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    p.StopAndWait(true);
    EXPECT_FALSE(copy.IsRunning());
}

// Nothing in this binary names the RPC library's code: the facility must come from the
// registration that linking the library brings in by itself.
TEST(AsioZemProvider, RpcFacilityComesWithTheLinkedRpcLibrary) {
    AsioZemProvider p;
    AsioZemProvider copy = p;
    rpc::RpcProvider& facility = p.rpc();
    EXPECT_EQ(&facility.io_context(), &p.io_context());
    EXPECT_EQ(&copy.rpc(), &facility);
    AsioZemProvider other;
    EXPECT_NE(&other.rpc(), &facility);
}

TEST(AsioZemProvider, RpcIsBuiltOnceUnderConcurrentFirstUse) {
    AsioZemProvider p;
    std::vector<std::thread> threads;
    std::vector<rpc::RpcProvider*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &p.rpc(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(AsioZemProvider, ManualClockOption) {
    boost::property_tree::ptree config;
    config.put("provider.manual_clock", true);
    AsioZemProvider p(config);
    ManualTimerFactory* clock = p.manual_timers();
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(&p.timers(), clock);
    int runs = 0;
    auto t = p.timers().ScheduleRepeated(
        int64_t{30000000000}, [&] { ++runs; }, TimerOptions::Default);
    clock->Advance(std::chrono::minutes(30));
    EXPECT_EQ(runs, 60);
    // Posted work runs when the test polls the loop.
    int posted = 0;
    p.dispatcher().Post([&] { ++posted; });
    EXPECT_EQ(posted, 0);
    p.Poll();
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(AsioZemProvider().manual_timers(), nullptr);
}

// The agent's shutdown path: a signal handler that calls Stop while Run(5) blocks the main
// thread. Run in a child process so the signal disposition does not leak into other tests.
AsioZemProvider* g_signal_provider = nullptr;
void StopOnSignal(int) {
    if (g_signal_provider != nullptr) g_signal_provider->Stop(true);
}

void RunUntilSignalled(bool raise_in_thread) {
    AsioZemProvider p;
    g_signal_provider = &p;
    struct sigaction sa = {};
    sa.sa_handler = StopOnSignal;
    sigfillset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    alarm(20);  // a hung loop ends the child with SIGALRM
    p.dispatcher().Post([raise_in_thread] {
        std::thread([raise_in_thread] {
            if (raise_in_thread) {
                raise(SIGTERM);  // delivered to this thread
            } else {
                kill(getpid(), SIGTERM);  // delivered to any thread of the process
            }
        }).detach();
    });
    p.Run(5);
    g_signal_provider = nullptr;
    _exit(7);
}

TEST(AsioZemProviderDeathTest, StopFromASignalHandlerEndsRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunUntilSignalled(false), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(RunUntilSignalled(true), ::testing::ExitedWithCode(7), "");
}

TEST(AsioZemProviderDeathTest, StopOnSignalsOption) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEM_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(ZEM_UNDER_TSAN)
    // ThreadSanitizer defers asynchronous signals until the receiving thread reaches
    // an intercepted call; asio's signal_set then never sees SIGINT in the re-executed
    // child. The plain and ASan builds cover this path.
    GTEST_SKIP() << "signal_set delivery is not observable under ThreadSanitizer";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            boost::property_tree::ptree config;
            config.put("provider.stop_on_signals", true);
            AsioZemProvider p(config);
            alarm(20);
            p.dispatcher().Post([] { std::thread([] { kill(getpid(), SIGINT); }).detach(); });
            p.Run(2);
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace zem
