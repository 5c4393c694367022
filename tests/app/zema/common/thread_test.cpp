// zem::zema::Thread on real pthreads: waits and signals, start/stop/join errors, the stack-size
// rule, and the unwinding clean-up that releases only a lock its own thread holds.
#include "app/zema/common/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "tests/fixtures/eventually.h"
#include "tests/fixtures/recording_task.h"

namespace zem::zema {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::Latch;

// A target that runs a function.
class FunctionRunnable : public Runnable {
  public:
    explicit FunctionRunnable(std::function<void()> fn) : fn_(std::move(fn)) {}
    void Run() override { fn_(); }

  private:
    std::function<void()> fn_;
};

// A thread whose own Run waits on its condition.
class WaitingThread : public Thread {
  public:
    explicit WaitingThread(int seconds) : Thread(true, nullptr, 0), seconds_(seconds) {}
    void Run() override {
        Lock();
        result = Wait(seconds_) ? 1 : 0;
        Unlock();
    }
    std::atomic<int> result{-1};

  private:
    int seconds_;
};

// A Signal that lands before the wait began is forgotten, so signal until the waiter has seen one.
bool SignalUntilSeen(WaitingThread& thread) {
    return Eventually([&] {
        Thread::ScopedLock lock(thread);
        thread.Signal();
        return thread.result.load() != -1;
    });
}

TEST(ZemaThreadTest, WaitZeroReturnsOnlyAfterASignal) {
    WaitingThread thread(0);
    thread.Start();
    EXPECT_FALSE(Eventually([&] { return thread.result.load() != -1; }, 300ms));
    EXPECT_TRUE(SignalUntilSeen(thread));
    thread.Join();
    EXPECT_EQ(thread.result.load(), 1);
}

TEST(ZemaThreadTest, WaitWithSecondsTimesOutWithoutASignal) {
    WaitingThread thread(1);
    const auto start = std::chrono::steady_clock::now();
    thread.Start();
    thread.Join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(thread.result.load(), 0);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
}

TEST(ZemaThreadTest, WaitWithSecondsReturnsTrueOnASignal) {
    WaitingThread thread(30);
    thread.Start();
    EXPECT_TRUE(SignalUntilSeen(thread));
    thread.Join();
    EXPECT_EQ(thread.result.load(), 1);
}

TEST(ZemaThreadTest, StartStopJoinErrors) {
    Thread idle(true, new FunctionRunnable([] {}), 0);
    EXPECT_EQ(idle.GetThreadId(), Thread::kNoThreadId);
    for (auto call : {+[](Thread& t) { t.Stop(); }, +[](Thread& t) { t.Join(); }}) {
        try {
            call(idle);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message, "Thread not started yet");
            EXPECT_EQ(e.code, 0);
        }
    }
    idle.Start();
    EXPECT_NE(idle.GetThreadId(), Thread::kNoThreadId);
    try {
        idle.Start();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "thread has been started");
        EXPECT_EQ(e.code, 0);
    }
    idle.Join();
}

// The new thread can ask for its own id at once: the handle is in place before it runs (under
// ThreadSanitizer this was a race with Start).
TEST(ZemaThreadTest, ANewThreadSeesItsOwnId) {
    Thread* self = nullptr;
    std::atomic<bool> same{false};
    Thread thread(
        true,
        new FunctionRunnable([&] { same = self->GetThreadId() == static_cast<int64_t>(pthread_self()); }), 0);
    self = &thread;
    thread.Start();
    thread.Join();
    EXPECT_TRUE(same.load());
}

// The stack of the running thread, as the thread sees it.
size_t StackOf(size_t requested) {
    std::atomic<size_t> size{0};
    Thread thread(true, new FunctionRunnable([&size] {
                      pthread_attr_t attr;
                      pthread_getattr_np(pthread_self(), &attr);
                      size_t s = 0;
                      pthread_attr_getstacksize(&attr, &s);
                      pthread_attr_destroy(&attr);
                      size = s;
                  }),
                  requested);
    thread.Start();
    thread.Join();
    return size.load();
}

TEST(ZemaThreadTest, SmallStackSizesKeepTheDefault) {
    const size_t byDefault = StackOf(0);
    EXPECT_EQ(StackOf(Thread::kMinStackSize), byDefault);
    EXPECT_EQ(StackOf(4096), byDefault);
    // Above the default, so that no cached stack of an earlier thread can serve it.
    const size_t big = 2 * byDefault + 65536;
    EXPECT_NE(byDefault, big);
    EXPECT_EQ(StackOf(big), big);
}

TEST(ZemaThreadTest, CancelledWaitReleasesTheLock) {
    WaitingThread thread(0);
    thread.Start();
    // Once the waiter is inside Wait, the lock is free for others.
    ASSERT_TRUE(Eventually([&] {
        Thread::ScopedLock lock(thread);
        return true;
    }));
    thread.Stop();
    thread.Join();
    auto taken = std::async(std::launch::async, [&] {
        Thread::ScopedLock lock(thread);
        return true;
    });
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready) << "the cancelled waiter kept the lock";
    EXPECT_TRUE(taken.get());
}

TEST(ZemaThreadTest, UnwindingWithoutTheLockLeavesItAlone) {
    // The thread throws while the test's thread holds the thread object's lock.
    Thread thread(true, new FunctionRunnable([] { throw std::runtime_error("boom"); }), 0);
    thread.Lock();
    thread.Start();
    thread.Join();
    EXPECT_TRUE(thread.HeldByCaller());
    std::atomic<bool> got{false};
    std::thread other([&] {
        Thread::ScopedLock lock(thread);
        got = true;
    });
    EXPECT_FALSE(Eventually([&] { return got.load(); }, 300ms)) << "the lock was released by another thread";
    thread.Unlock();
    other.join();
    EXPECT_TRUE(got.load());
}

TEST(ZemaThreadTest, ThreadsBlockTerminationSignals) {
    std::atomic<int> blocked{0};
    Thread thread(true, new FunctionRunnable([&blocked] {
                      sigset_t mask;
                      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
                      blocked = sigismember(&mask, SIGINT) + sigismember(&mask, SIGTERM) +
                                sigismember(&mask, SIGABRT);
                  }),
                  0);
    thread.Start();
    thread.Join();
    EXPECT_EQ(blocked.load(), 3);
}

}  // namespace
}  // namespace zem::zema
