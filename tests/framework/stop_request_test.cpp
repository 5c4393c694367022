// StopRequest: a stop asked for before, during and after a start-up wait, for both kinds of wait.
#include "framework/startup/stop_request.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/fixtures/eventually.h"
#include "tests/fixtures/thread_state.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using test_support::BlockedIn;
using test_support::Eventually;
using test_support::Ready;
using test_support::ThreadId;

enum class When { kBefore, kDuring, kAfter };
enum class Wait { kSleep, kUntilDone };

struct Case {
    const char* name;
    Wait wait;
    When when;
    bool expected;  // what the wait returns
};

// Asks for the stop when a case ends, so that a failed check never leaves a waiter behind.
struct StopAtEnd {
    StopRequest& stop;
    ~StopAtEnd() { stop.Request(); }
};

// A wait long enough that only a stop request (or, for WaitUntil, what it waits for) ends it
// within the test's bounded waits.
constexpr auto kLongSleep = std::chrono::hours(1);

TEST(StopRequestTable, StopBeforeDuringAndAfterAWait) {
    const Case cases[] = {
        {"sleep, stop before", Wait::kSleep, When::kBefore, true},
        {"sleep, stop during", Wait::kSleep, When::kDuring, true},
        {"sleep ends, stop after", Wait::kSleep, When::kAfter, false},
        {"wait, stop before", Wait::kUntilDone, When::kBefore, false},
        {"wait, stop during", Wait::kUntilDone, When::kDuring, false},
        {"wait done, stop after", Wait::kUntilDone, When::kAfter, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopRequest stop;
        std::atomic<bool> done{false};
        std::atomic<int> evaluations{0};
        std::atomic<pid_t> tid{0};
        if (c.when == When::kBefore) stop.Request();
        const auto sleepFor = c.when == When::kAfter ? std::chrono::nanoseconds(20ms) : kLongSleep;
        auto result = std::async(std::launch::async, [&] {
            tid = ThreadId();
            if (c.wait == Wait::kSleep) return stop.SleepFor(sleepFor);
            return stop.WaitUntil([&] {
                ++evaluations;
                return done.load();
            });
        });
        StopAtEnd release{stop};
        if (c.when == When::kDuring) {
            // The waiter is blocked in its wait before the request comes.
            ASSERT_TRUE(Eventually([&] {
                return tid != 0 && (c.wait == Wait::kSleep || evaluations > 0) && BlockedIn(tid, {SYS_futex});
            }));
            EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
            stop.Request();
        }
        if (c.when == When::kAfter && c.wait == Wait::kUntilDone) {
            ASSERT_TRUE(Eventually([&] { return evaluations > 0 && BlockedIn(tid, {SYS_futex}); }));
            done = true;
            stop.Notify();
        }
        ASSERT_TRUE(Ready(result)) << "the wait did not end";
        EXPECT_EQ(result.get(), c.expected);
        if (c.when == When::kAfter) {
            EXPECT_FALSE(stop.IsRequested());
            stop.Request();
        }
        EXPECT_TRUE(stop.IsRequested());
        // Once asked for, every later wait ends at once.
        EXPECT_TRUE(stop.SleepFor(kLongSleep));
        EXPECT_FALSE(stop.WaitUntil([] { return true; }));
    }
}

TEST(StopRequestTable, NotifyMakesTheWaiterLookAgainAndOnlyDoneEndsIt) {
    StopRequest stop;
    std::atomic<int> evaluations{0};
    std::atomic<int> needed{3};
    std::atomic<pid_t> tid{0};
    auto result = std::async(std::launch::async, [&] {
        tid = ThreadId();
        return stop.WaitUntil([&] { return ++evaluations >= needed; });
    });
    StopAtEnd release{stop};
    for (int seen = 1; seen < 3; ++seen) {
        ASSERT_TRUE(Eventually([&] { return evaluations == seen && BlockedIn(tid, {SYS_futex}); }));
        EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
        stop.Notify();
    }
    ASSERT_TRUE(Ready(result));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(evaluations.load(), 3);
    EXPECT_FALSE(stop.IsRequested());
}

}  // namespace
}  // namespace zem
