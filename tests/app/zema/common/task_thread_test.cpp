// zem::zema::TaskThread on a real worker: FIFO order and deletion, the low-priority task, stop
// amid queued work, refused tasks, and tasks that throw.
#include "app/zema/common/task_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "app/zema/common/thread_log_context.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::zema {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::Latch;
using test_support::RecordingTask;
using test_support::SyslogCapture;
using test_support::TaskJournal;
using Names = std::vector<std::string>;

// Drives a real worker thread with tasks that write their runs and deletions into a shared
// journal, so a test checks order and ownership without looking inside the queue. SetUp starts the
// worker, and TearDown stops it and joins it unless the test has done so. Tests hold the worker
// inside a task with latches, queue more work meanwhile, then let it go and wait on the journal.
// Log lines caught by the syslog capture show what the journal cannot, such as refusals and
// exceptions.
class TaskThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before the worker starts, so that debug lines are let through from its first moment
        // on. TearDown does not put the old level back.
        Logger::logLevel = LOG_LEVEL_DEBUG;
        thread.Start();
    }
    void TearDown() override {
        thread.Stop();
        if (!joined) thread.Join();
    }
    // For tests that check the state after the worker has ended. The flag keeps TearDown from
    // joining a second time; its Stop still runs, on a thread that is already joined.
    void StopAndJoin() {
        thread.Stop();
        thread.Join();
        joined = true;
    }
    // The caller gets a bare pointer and hands it to the thread, which deletes it whether the task
    // runs, is discarded or is refused.
    RecordingTask* Task(const std::string& name, std::function<void()> body = {}) {
        return new RecordingTask(journal, name, std::move(body));
    }
    // A task that holds the worker until `gate` opens.
    RecordingTask* Holder(Latch& gate) {
        return Task("hold", [&gate] { gate.Wait(); });
    }

    SyslogCapture logs;
    TaskJournal journal;
    // Declared after the journal and the log capture, so it is destroyed before them: tasks
    // deleted in its destructor can still write to the journal.
    TaskThread thread{"testTaskThread"};
    bool joined = false;
};

TEST_F(TaskThreadTest, RunsTasksInOrderAndDeletesEach) {
    Latch gate;
    thread.AddTask(Holder(gate));
    thread.AddTask(Task("a"));
    thread.AddTask(Task("b"));
    thread.AddTask(Task("c"));
    gate.Open();
    // Waiting for deletions rather than runs makes both lists complete, since a task is deleted
    // after it has run.
    ASSERT_TRUE(journal.WaitDeletions(4));
    EXPECT_EQ(journal.Runs(), (Names{"hold", "a", "b", "c"}));
    EXPECT_EQ(journal.Deletions(), (Names{"hold", "a", "b", "c"}));
    EXPECT_FALSE(logs.MessagesContaining("got task").empty());
}

TEST_F(TaskThreadTest, TasksSeeTheThreadContextAndMayQueueMore) {
    std::string context;
    // The first task queues the second from the worker itself, which would hang if the queue's
    // lock were held while a task runs.
    thread.AddTask(Task("first", [&] {
        const ThreadLogContext* c = GetThreadLogContext();
        context = c != nullptr ? c->tag : "none";
        thread.AddTask(Task("second"));
    }));
    ASSERT_TRUE(journal.WaitDeletions(2));
    // A find from the back limited to position 0 is a "starts with" check; what follows the colon
    // is left open.
    EXPECT_EQ(context.rfind("ZEMA[testTaskThread:", 0), 0u) << context;
    EXPECT_EQ(journal.Runs(), (Names{"first", "second"}));
}

TEST_F(TaskThreadTest, NullAndLateTasksAreRefused) {
    thread.AddTask(nullptr);
    EXPECT_FALSE(thread.AddLowPriorityTask(nullptr, 0));
    EXPECT_EQ(logs.MessagesContaining("errorCode=\"VEK41003\"").size(), 2u);
    // Stop without a join: from here on new tasks are turned away. The deletions are checked with
    // no wait, so a refused task must be gone by the time the call returns.
    thread.Stop();
    thread.AddTask(Task("late"));
    EXPECT_FALSE(thread.AddLowPriorityTask(Task("lateLow"), 0));
    EXPECT_EQ(journal.Deletions(), (Names{"late", "lateLow"}));
    EXPECT_EQ(logs.MessagesContaining("because zema stopped").size(), 2u);
    StopAndJoin();
    EXPECT_TRUE(journal.Runs().empty());
}

TEST_F(TaskThreadTest, NewerLowPriorityTaskReplacesTheOlder) {
    // An hour's delay keeps the old task pending, so it is still there to be replaced. The names
    // are sorted below because the order of the two deletions is not part of the rule.
    ASSERT_TRUE(thread.AddLowPriorityTask(Task("old"), 3600));
    ASSERT_TRUE(thread.AddLowPriorityTask(Task("new"), 0));
    ASSERT_TRUE(journal.WaitDeletions(2));
    EXPECT_EQ(journal.Runs(), (Names{"new"}));
    Names deleted = journal.Deletions();
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (Names{"new", "old"}));
    EXPECT_EQ(logs.MessagesContaining("replaces old").size(), 1u);
}

TEST_F(TaskThreadTest, LowPriorityTaskWaitsForTheQueueEvenWhenDue) {
    // Negative delay: due at once, but the regular tasks still go first.
    Latch gate;
    thread.AddTask(Holder(gate));
    thread.AddTask(Task("a"));
    ASSERT_TRUE(thread.AddLowPriorityTask(Task("low"), -5));
    thread.AddTask(Task("b"));
    gate.Open();
    ASSERT_TRUE(journal.WaitDeletions(4));
    EXPECT_EQ(journal.Runs(), (Names{"hold", "a", "b", "low"}));
}

TEST_F(TaskThreadTest, LowPriorityTaskDueWhileTheQueueIsBusyRunsAfterIt) {
    Latch gate;
    thread.AddTask(Holder(gate));
    ASSERT_TRUE(Eventually([&] { return journal.Runs().size() == 1; }));
    // Read before the task is added, so the task's own due second may be one later. Read at 100.99
    // this gives 101, while an add at 101.00 is due at 102; waiting until the clock is past 101
    // covers both.
    const time_t due = time(nullptr) + 1;
    ASSERT_TRUE(thread.AddLowPriorityTask(Task("low"), 1));
    ASSERT_TRUE(Eventually([&] { return time(nullptr) > due; }, 5s));
    thread.AddTask(Task("a"));
    gate.Open();
    ASSERT_TRUE(journal.WaitDeletions(3));
    EXPECT_EQ(journal.Runs(), (Names{"hold", "a", "low"}));
}

TEST_F(TaskThreadTest, IdleThreadRunsTheLowPriorityTaskWhenDue) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(thread.AddLowPriorityTask(Task("low"), 2));
    ASSERT_TRUE(journal.WaitRuns(1, 5s));
    // If due times count in whole seconds, a delay of 2 can be little over one second: asked at
    // 10.95, due at 12, it waits 1.05 s. Hence a bound of 900 ms and not 2 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(TaskThreadTest, StopAmidQueuedTasksRunsOnlyTheRunningOne) {
    Latch first;
    Latch gate;
    Latch running;
    thread.AddTask(Task("first", [&] { first.Wait(); }));
    // The run is recorded before the task's body ends, so this returns while "first" still blocks.
    // The next two tasks then pile up in the queue and are taken together.
    ASSERT_TRUE(journal.WaitRuns(1));
    thread.AddTask(Task("hold", [&] {
        running.Open();
        gate.Wait();
    }));
    thread.AddTask(Task("a"));  // taken with "hold" into the worker's list
    first.Open();
    ASSERT_TRUE(running.Wait());
    thread.AddTask(Task("b"));  // waits in the queue
    ASSERT_TRUE(thread.AddLowPriorityTask(Task("low"), 3600));
    // Stopped while "hold" is running, so neither "a" in the worker's list nor "b" in the queue
    // may start once the gate opens.
    thread.Stop();
    gate.Open();
    StopAndJoin();
    EXPECT_EQ(journal.Runs(), (Names{"first", "hold"}));
    Names deleted = journal.Deletions();
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (Names{"a", "b", "first", "hold", "low"}));
    EXPECT_EQ(logs.MessagesContaining("terminating, discarding remaining [2] task").size(), 1u)
        << "the count covers the queue and the low-priority task";
    EXPECT_EQ(logs.MessagesContaining("ended").size(), 1u);
}

TEST_F(TaskThreadTest, DiscardAllTasksDeletesWhatWaits) {
    Latch gate;
    Latch running;
    thread.AddTask(Task("hold", [&] {
        running.Open();
        gate.Wait();
    }));
    // Without this wait "a" could be taken into the worker's list along with "hold", out of the
    // queue that is discarded below.
    ASSERT_TRUE(running.Wait());
    thread.AddTask(Task("a"));
    ASSERT_TRUE(thread.AddLowPriorityTask(Task("low"), 0));
    thread.DiscardAllTasks();
    // The queue goes first, then the low-priority task; "hold" is missing because it is still
    // running. The thread stays usable, as "after" shows.
    EXPECT_EQ(journal.Deletions(), (Names{"a", "low"}));
    gate.Open();
    thread.AddTask(Task("after"));
    ASSERT_TRUE(journal.WaitRuns(2));
    EXPECT_EQ(journal.Runs(), (Names{"hold", "after"}));
}

struct Thrown {
    const char* name;
    std::function<void()> body;
    const char* text;
};

TEST_F(TaskThreadTest, EveryKindOfExceptionIsLoggedAndTheThreadGoesOn) {
    const std::vector<Thrown> cases = {
        {"exception", [] { throw Exception("pthread_create", 11); }, "threw exception [pthread_create]"},
        {"standard", [] { throw std::runtime_error("bad thing"); }, "threw exception [bad thing]"},
        {"other", [] { throw 42; }, "threw exception [unknown exception]"},
    };
    for (const Thrown& c : cases) thread.AddTask(Task(c.name, c.body));
    ASSERT_TRUE(thread.AddLowPriorityTask(Task("low", [] { throw std::logic_error("low broke"); }), 0));
    thread.AddTask(Task("after"));
    // Five deletions are the three cases, "low" and "after". The log is read right after, so a
    // task's error line has to be written before the task is deleted.
    ASSERT_TRUE(journal.WaitDeletions(5));
    for (const Thrown& c : cases) {
        EXPECT_EQ(logs.MessagesContaining(c.text).size(), 1u) << c.name;
    }
    EXPECT_EQ(logs.MessagesContaining("errorCode=\"VEK41004\"").size(), 4u);
    EXPECT_EQ(logs.MessagesContaining(": low-priority task [").size(), 1u);
    thread.AddTask(Task("still"));
    // Six runs: the five above and "still", which shows that the worker outlived all four
    // exceptions.
    ASSERT_TRUE(journal.WaitRuns(6));
}

TEST_F(TaskThreadTest, ProducersAndAStopMidTaskLoseNoTask) {
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    Latch running;
    Latch gate;
    thread.AddTask(Task("hold", [&] {
        running.Open();
        gate.Wait();
    }));
    ASSERT_TRUE(running.Wait());
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                thread.AddTask(Task("p" + std::to_string(p) + "-" + std::to_string(i)), false);
                // Producer 0 stops the thread after its 251st task, while the others may still be
                // adding, so tasks land on both sides of the stop. The gate is still shut, so none
                // of them can run.
                if (i == kEach / 2 && p == 0) thread.Stop();
            }
        });
    }
    for (auto& t : producers) t.join();
    gate.Open();
    StopAndJoin();
    // Every task was deleted exactly once: run, discarded at the stop, or refused after it.
    EXPECT_EQ(journal.Deletions().size(), static_cast<size_t>(kProducers * kEach + 1));
    EXPECT_EQ(journal.Runs(), (Names{"hold"}));
}

TEST(TaskThreadLifetimeTest, AThreadThatNeverRanDeletesWhatWasQueued) {
    TaskJournal journal;
    {
        // Never started, stopped or joined: the destructor alone has to delete what waits. The
        // journal sits outside the block to outlive it.
        TaskThread thread("neverStarted");
        thread.AddTask(new RecordingTask(journal, "queued"));
        thread.AddLowPriorityTask(new RecordingTask(journal, "low"), 10);
    }
    EXPECT_EQ(journal.Deletions(), (Names{"queued", "low"}));
    EXPECT_TRUE(journal.Runs().empty());
}

}  // namespace
}  // namespace zem::zema
