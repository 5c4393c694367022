// zem::zema::Synchronizable / Synchronizer: the holder record and the long-wait report, on a
// stepped clock.
#include "app/zema/common/synchronizable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "tests/fixtures/syslog_capture.h"

namespace zem::zema {
namespace {

using test_support::SyslogCapture;

// A clock that hands out the given readings in turn (the last one for ever).
Synchronizable::Clock Readings(std::deque<int64_t> values) {
    auto state = std::make_shared<std::deque<int64_t>>(std::move(values));
    return [state] {
        int64_t v = state->front();
        if (state->size() > 1) state->pop_front();
        return v;
    };
}

// LockUnless against a holder on another thread: it gives up within a slice of being told to, and
// otherwise takes the mutex soon after the holder lets it go.
TEST(SynchronizableTest, LockUnlessGivesUpWhenToldAndTakesTheMutexOnceFree) {
    using Steady = std::chrono::steady_clock;
    Synchronizable lock;
    lock.Lock("holder.cpp", 1, 1);
    std::atomic<bool> giveUp{false};
    std::atomic<int> looks{0};
    auto waiter = std::async(std::launch::async, [&] {
        return lock.LockUnless("waiter.cpp", 2, 2, [&] {
            ++looks;
            return giveUp.load();
        });
    });
    while (looks.load() < 3) std::this_thread::yield();  // the waiter is well inside its wait
    const Steady::time_point told = Steady::now();
    giveUp = true;
    EXPECT_FALSE(waiter.get());
    EXPECT_LT(Steady::now() - told, std::chrono::milliseconds(500));

    giveUp = false;
    // The taker lets the mutex go on its own thread: a mutex is unlocked by the thread that holds it.
    auto taker = std::async(std::launch::async, [&] {
        const bool taken = lock.LockUnless("waiter.cpp", 3, 2, [] { return false; });
        if (taken) lock.Unlock();
        return taken;
    });
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    const Steady::time_point freed = Steady::now();
    lock.Unlock();
    EXPECT_TRUE(taker.get());
    EXPECT_LT(Steady::now() - freed, std::chrono::milliseconds(500));
}

TEST(SynchronizableTest, ReportsOnlyWaitsOfElevenSecondsOrMore) {
    SyslogCapture logs;
    struct Case {
        int64_t waited;
        size_t lines;
    };
    for (Case c : {Case{0, 0}, Case{10, 0}, Case{11, 1}, Case{600, 1}}) {
        logs.Clear();
        Synchronizable lock(Readings({1000, 1000 + c.waited}));
        { Synchronizer hold(lock, "some_file.cpp", 42, 77); }
        auto lines = logs.MessagesContaining("Synchronizable lock took");
        ASSERT_EQ(lines.size(), c.lines) << c.waited;
        if (c.lines == 1) {
            EXPECT_NE(lines[0].find("took [" + std::to_string(c.waited) +
                                    "] on threadId [77], filename [some_file.cpp] and line No. [42]"),
                      std::string::npos)
                << lines[0];
        }
    }
}

TEST(SynchronizableTest, HolderRecordFollowsTheLock) {
    Synchronizable lock;
    EXPECT_EQ(lock.HolderFile(), nullptr);
    EXPECT_EQ(lock.HolderLine(), -1);
    EXPECT_EQ(lock.HolderThread(), 0);
    int line = 0;
    {
        line = __LINE__ + 1;
        ZEMA_SYNCHRONIZE(lock);
        EXPECT_STREQ(lock.HolderFile(), __FILE__);
        EXPECT_EQ(lock.HolderLine(), line);
        EXPECT_EQ(lock.HolderThread(), static_cast<int64_t>(pthread_self()));
    }
    EXPECT_EQ(lock.HolderFile(), nullptr);
    EXPECT_EQ(lock.HolderLine(), -1);
    EXPECT_EQ(lock.HolderThread(), -1);
}

TEST(SynchronizableTest, ExcludesOtherThreads) {
    Synchronizable lock;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ZEMA_SYNCHRONIZE(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace zem::zema
