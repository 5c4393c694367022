// zem::zema::BatchTaskThread on a real worker: windows at small intervals, tasks queued before a
// wait, non-batchable tasks, and what a batch or a task throws.
#include "app/zema/common/batch_task_thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "tests/fixtures/eventually.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::zema {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using test_support::RecordingBatch;
using test_support::RecordingTask;
using test_support::SyslogCapture;
using test_support::TaskJournal;
using Names = std::vector<std::string>;

// Runs each test against one BatchTaskThread. Tests that need the worker call Start themselves
// after Make, so a test can also drive an unstarted thread by hand.
class BatchTaskThreadTest : public ::testing::Test {
  protected:
    // Opened up to debug because the tests count log lines and also wait on them; a line filtered
    // out by level would look like a step that never happened.
    void SetUp() override { Logger::logLevel = LOG_LEVEL_DEBUG; }
    void TearDown() override {
        // The pointer is null when a test has already reset the thread. A thread that was never
        // started has no id, and Join is skipped for it. Stop may run a second time here, after a
        // test has called it itself.
        if (thread) {
            thread->Stop();
            if (thread->GetThreadId() != Thread::kNoThreadId) thread->Join();
        }
    }
    void Make(int interval, int wait, BatchRunnable* batch = nullptr) {
        thread = std::make_unique<BatchTaskThread>("lsBatchAckThread", interval, wait,
                                                   batch != nullptr ? batch : new RecordingBatch(journal));
    }
    // Returns a raw pointer that the caller must pass on to AddTask or delete. The body may stay
    // empty, and tasks are batchable unless told otherwise.
    RecordingTask* Task(const std::string& name, std::function<void()> body = {}, bool batchable = true) {
        return new RecordingTask(journal, name, std::move(body), batchable);
    }

    // Members are destroyed in reverse order, so the thread goes before the journal and the log
    // capture that its worker writes to.
    SyslogCapture logs;
    TaskJournal journal;
    std::unique_ptr<BatchTaskThread> thread;
};

// A batch that queues the next task on its thread each time it takes one, until `last` were
// queued: every wait of the window finds a task waiting, so the window's steps take no wall time.
class ChainingBatch : public RecordingBatch {
  public:
    ChainingBatch(TaskJournal& journal, std::function<void(int)> queueNext, int last)
        : RecordingBatch(journal), queueNext_(std::move(queueNext)), last_(last) {}
    void AddTask(Runnable* task) override {
        RecordingBatch::AddTask(task);
        // With last 3, taking t0 queues t1, t1 queues t2 and t2 queues t3; at t3 the count is 3
        // and nothing more is queued, which makes four tasks. The call re-enters the thread's own
        // AddTask while the batch is still being fed.
        if (queued_ < last_) queueNext_(++queued_);
    }

  private:
    std::function<void(int)> queueNext_;
    const int last_;
    int queued_ = 0;
};

TEST_F(BatchTaskThreadTest, WindowUsesUpTheIntervalWhileTasksKeepComing) {
    // The lambda reads `thread` through the fixture when it is called, because the member is not
    // set until Make returns.
    Make(3, 1,
         new ChainingBatch(
             journal, [this](int i) { thread->AddTask(Task("t" + std::to_string(i)), false); }, 3));
    thread->Start();
    thread->AddTask(Task("t0"), false);
    ASSERT_TRUE(Eventually([&] { return !journal.Runs().empty(); }, 10s));
    // One feed per wait of 1 s, the last at the interval's end; the window then closes.
    EXPECT_EQ(journal.Runs(), (Names{"batch:t0,t1,t2,t3"}));
    // Exactly one line for each step from 0 to 3 shows that elapsed time advances by the 1 s wait
    // and that no step is repeated.
    for (const char* at : {"at [0/3] time", "at [1/3] time", "at [2/3] time", "at [3/3] time"}) {
        EXPECT_EQ(logs.MessagesContaining(at).size(), 1u) << at;
    }
    EXPECT_EQ(logs.MessagesContaining("tasks in [3] sec").size(), 1u);
}

TEST_F(BatchTaskThreadTest, WindowClosesAfterTheFirstEmptyWait) {
    Make(10, 1);
    thread->Start();
    thread->AddTask(Task("only"));
    ASSERT_TRUE(Eventually([&] { return !journal.Runs().empty(); }, 10s));
    EXPECT_EQ(journal.Runs(), (Names{"batch:only"}));
    // The interval allows 10 s, but the first 1 s wait brings no task, so the window reports 1 s.
    EXPECT_EQ(logs.MessagesContaining("tasks in [1] sec").size(), 1u);
    EXPECT_EQ(journal.Deletions(), (Names{"only"}));
}

TEST_F(BatchTaskThreadTest, WaitForTasksTakesWhatWasQueuedBeforeIt) {
    // Not started: the test's thread plays the worker. With tasks queued, even a wait "until
    // signalled" returns at once.
    Make(5, 0);
    thread->AddTask(Task("a"));
    thread->AddTask(Task("b"));
    TaskQueue out;
    // The result is 1 when tasks were taken, 0 when the wait ran out with an empty queue, and -1
    // once the thread is stopped.
    EXPECT_EQ(thread->WaitForTasks(0, out), 1);
    EXPECT_EQ(out.size(), 2u);
    // The tasks taken now belong to the caller, so they are deleted before clear() drops the
    // pointers.
    for (Runnable* task : out) delete task;
    out.clear();
    EXPECT_EQ(thread->WaitForTasks(1, out), 0);
    thread->Stop();
    EXPECT_EQ(thread->WaitForTasks(0, out), -1);
    // Both counts are zero because the first wait already emptied the queue and no batch was
    // filled.
    EXPECT_EQ(logs.MessagesContaining("terminating, discarding remaining task: queue:[0] batch:[0]").size(),
              1u);
}

TEST_F(BatchTaskThreadTest, NonBatchableTaskRunsAtOnceOnTheBatchThread) {
    Make(1, 1);
    thread->Start();
    // Sixteen bytes hold a Linux thread name of 15 characters and its terminator, which is why the
    // name expected below ends at "lsBatchAck".
    char name[16] = {};
    thread->AddTask(Task(
        "direct", [&name] { pthread_getname_np(pthread_self(), name, sizeof(name)); }, false));
    // Waiting for the deletion rather than the run ensures that the body has finished writing
    // `name`.
    ASSERT_TRUE(journal.WaitDeletions(1));
    EXPECT_EQ(journal.Runs().front(), "direct");
    EXPECT_STREQ(name, "zema:lsBatchAck");
}

// A batch whose every step throws.
class ThrowingBatch : public BatchRunnable {
  public:
    void Run() override { throw std::runtime_error("batch broke"); }
    void AddTask(Runnable*) override { throw Exception("AddTask", 1); }
    void Reset() override {}
    int64_t PendingCount() override { return 0; }
};

TEST_F(BatchTaskThreadTest, ThrownExceptionsAreLoggedAndTheThreadGoesOn) {
    Make(1, 1, new ThrowingBatch());
    thread->Start();
    thread->AddTask(Task("batched"));
    // An int has no what(), so the log can only say "unknown exception".
    thread->AddTask(Task(
        "direct", [] { throw 5; }, false));
    ASSERT_TRUE(
        Eventually([&] { return !logs.MessagesContaining("batch task threw exception").empty(); }, 10s));
    EXPECT_EQ(logs.MessagesContaining("errorCode=\"VEK41002\"").size(), 1u);
    EXPECT_EQ(logs.MessagesContaining("non-batchable task threw exception [unknown exception]").size(), 1u);
    EXPECT_EQ(logs.MessagesContaining("batch task threw exception [batch broke]").size(), 1u);
    thread->AddTask(Task("later", {}, false));
    // The two runs are "direct", recorded although its body threw, and "later"; ThrowingBatch
    // records nothing in the journal.
    ASSERT_TRUE(Eventually([&] { return journal.Runs().size() == 2; }, 10s));
    EXPECT_EQ(journal.Runs().back(), "later");
}

TEST_F(BatchTaskThreadTest, StopDeletesWhatIsLeft) {
    Make(30, 30);
    thread->Start();
    thread->AddTask(Task("a"));
    // Waits until the task has left the queue for the batch, so that the stop falls inside the
    // open 30 s window.
    ASSERT_TRUE(Eventually([&] { return !logs.MessagesContaining("added [1/1] tasks").empty(); }, 10s));
    thread->Stop();
    thread->Join();
    thread.reset();
    EXPECT_TRUE(journal.Runs().empty()) << "a window cut by a stop runs no batch";
    EXPECT_EQ(journal.Deletions(), (Names{"a"}));
}

}  // namespace
}  // namespace zem::zema
