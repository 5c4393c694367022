// The wait of a loop's destruction for work handed on to the system executor, bounded by a
// limit handed in (the agent's take-down deadline) and not waited again once given up.
#include "platform/runtime/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zem {
namespace {

using namespace std::chrono_literals;

// Work that holds the system executor's thread until Release.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mu);
            open = true;
        }
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return open; });
    }
};

std::chrono::steady_clock::duration DestroyALoop() {
    auto loop = std::make_unique<EventLoop>("held-work");
    const auto start = std::chrono::steady_clock::now();
    loop.reset();
    return std::chrono::steady_clock::now() - start;
}

TEST(EventLoopHeldWork, TheHandedInLimitBoundsTheWaitAndAGivenUpWaitIsNotWaitedAgain) {
    std::chrono::milliseconds askedWith{0};
    EventLoop::LimitHeldWorkWait([&askedWith](std::chrono::milliseconds own) {
        askedWith = own;
        return 100ms;
    });
    auto gate = std::make_shared<Gate>();
    EventLoop::PostHoldingLoopObjects([gate] { gate->Wait(); });
    // Its own bound is 2 s; the limit leaves 100 ms.
    EXPECT_LT(DestroyALoop(), 1s);
    EXPECT_EQ(askedWith, std::chrono::milliseconds(EventLoop::kHeldWorkWait));
    // The same work still held: the next loop does not wait for it again.
    askedWith = 0ms;
    EXPECT_LT(DestroyALoop(), 50ms);
    EXPECT_EQ(askedWith, 0ms);
    gate->Release();
    // Once all of it is done, a later loop waits as before (for nothing now).
    auto second = std::make_shared<Gate>();
    second->Release();
    EventLoop::PostHoldingLoopObjects([second] { second->Wait(); });
    EXPECT_LT(DestroyALoop(), 1s);
    EventLoop::LimitHeldWorkWait(nullptr);
}

}  // namespace
}  // namespace zem
