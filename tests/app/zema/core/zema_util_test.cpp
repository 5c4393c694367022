// The agent's nine task threads on real pthreads: which start and in what order under the
// options, the stop and join order, deletion, injected start failures, routing of every queueing
// operation, tasks for missing or stopping threads; the database thread's update list and the
// received-message copy.
#include "app/zema/core/zema_util.h"

#include <gtest/gtest.h>

#include "vekclient/message/legacy_bson.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/zema/common/options.h"
#include "app/zema/common/thread_log_context.h"
#include "app/zema/core/tn_job_task.h"
#include "framework/util/shutdown_pipe.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/host_tools.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::zema {
namespace {

using test_support::Latch;
using test_support::RecordingTask;
using test_support::SyslogCapture;
using test_support::TaskJournal;
using test_support::TempDir;
using Names = std::vector<std::string>;

// Listed in start order, which the tests rely on: with both optional threads enabled, the recorded
// start order must equal this list. The stop order differs, since the high-performance-profile
// thread is joined before the controller thread.
const Names kAllNames = {kLsBatchAckThread,       kTnJobTaskThread,      kHostSyncTaskThread,
                         kPostHostSyncTaskThread, kControllerTaskThread, kHighPerformanceProfileTaskThread,
                         kDatabaseHandlerThread,  kScaleSimTaskThread,   kSmartNicManagerTaskThread};

// Fixture around the process-wide table behind TaskSlots(). Its start hook records each thread's
// name and can fail one of them, while tasks report their runs and deletions to the journal.
// TearDown stops and deletes the threads before the members go, because queued tasks and the hook
// refer to them.
class TaskThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        TaskSlots() = TaskThreadSlots();
        // Stands in for the plain start. The name is recorded before the throw, so a thread that
        // fails is in `started` too, and Start() is never reached for it: its object stays in the
        // table without a running thread.
        TaskSlots().startThread = [this](TaskThread& thread) {
            started.push_back(thread.Name());
            if (thread.Name() == failOn) throw Exception("pthread_create", 11);
            thread.Start();
        };
        // An empty options object, so a test that sets nothing itself gets the default set of
        // threads.
        UseOptions("{}");
    }
    void TearDown() override {
        // Stop comes first, as it joins the threads whose objects are then deleted. Several tests
        // have already made both calls themselves, so both must also work on an empty table.
        StopTaskThreads();
        DeleteTaskThreadObjects();
        // The hooks capture this fixture, and some capture a test's locals, so they must not stay
        // in the table once the test is over.
        TaskSlots() = TaskThreadSlots();
    }
    // ASSERT_EQ leaves only this helper when parsing fails; the calling test carries on. Call it
    // before StartTaskThreads, which decides by the options which threads to make.
    void UseOptions(const std::string& json) { ASSERT_EQ(ParseOptions(dir.Write("zema.json", json)), 0); }
    // Names the threads that have an object in the table, in kAllNames order rather than start
    // order. A thread whose start failed still counts.
    Names Existing() {
        Names names;
        for (const std::string& n : kAllNames) {
            if (FindTaskThread(n) != nullptr) names.push_back(n);
        }
        return names;
    }
    // Returns a raw pointer whose ownership passes to whichever operation queues it; the test must
    // not delete it or use it afterwards. The journal is how a test sees that the task ran and was
    // deleted.
    RecordingTask* Task(const std::string& name, std::function<void()> body = {}) {
        return new RecordingTask(journal, name, std::move(body));
    }
    // A task that records the thread it ran on.
    RecordingTask* Where(const std::string& name) {
        // The name is captured by copy because the body runs later, on another thread, when the
        // caller's string may be gone.
        return Task(name, [this, name] {
            const ThreadLogContext* c = GetThreadLogContext();
            std::lock_guard<std::mutex> lock(mutex);
            // Tasks on different threads write this map at the same time, hence the lock. The
            // thread is known by its log context; "none" means it had no context.
            ranOn[name] = c != nullptr ? c->name : "none";
        });
    }

    SyslogCapture logs;
    TempDir dir;
    TaskJournal journal;
    Names started;  // written by the start-up (test) thread only
    // Name of the thread whose start is to throw; while empty it matches none.
    std::string failOn;
    // Guards ranOn.
    std::mutex mutex;
    std::map<std::string, std::string> ranOn;
};

// Seven of the nine: the batch acknowledgement and scale simulation threads need options that are
// absent here.
TEST_F(TaskThreadsTest, DefaultOptionsStartSevenThreadsInOrder) {
    ASSERT_EQ(StartTaskThreads(), 0);
    const Names expected = {kTnJobTaskThread,
                            kHostSyncTaskThread,
                            kPostHostSyncTaskThread,
                            kControllerTaskThread,
                            kHighPerformanceProfileTaskThread,
                            kDatabaseHandlerThread,
                            kSmartNicManagerTaskThread};
    EXPECT_EQ(started, expected);
    // The two lists can be compared directly because the threads start in kAllNames order.
    EXPECT_EQ(Existing(), expected);
    EXPECT_FALSE(logs.MessagesContaining("Started all threads successfully").empty());
    EXPECT_TRUE(logs.MessagesContaining("scaleSimOptions").empty());
}

TEST_F(TaskThreadsTest, BatchAndScaleSimulationThreadsFollowTheOptions) {
    ScaleSimParams seen;
    // Called while StartTaskThreads runs, which is why `seen` can be checked right after it
    // without waiting. The returned task runs on the scale simulation thread.
    TaskSlots().makeScaleSimTask = [&](const ScaleSimParams& p) {
        seen = p;
        return Task("scaleSim");
    };
    UseOptions(R"({"mp": {"lsAckBatchInterval": 4, "lsIncomingWaitInBatch": 2},
                   "scaleSimulation": {"state": "enabled", "numLp": 3, "batchSize": 0, "batchIntervalSec": 0,
                                       "tzUuid": "tz-1", "lsList": "ls1,ls2"}})");
    ASSERT_EQ(StartTaskThreads(), 0);
    EXPECT_EQ(started, kAllNames);
    auto* batch = dynamic_cast<BatchTaskThread*>(FindTaskThread(kLsBatchAckThread));
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->BatchInterval(), 4);
    EXPECT_EQ(batch->WaitThreshold(), 2);
    EXPECT_EQ(seen.numLp, 3);
    // The options give 0 for both batch values, and 0 is replaced by a default: 30 for the size
    // and 5 for the interval. The nonzero numLp of 3 is kept as given.
    EXPECT_EQ(seen.batchSize, 30);
    EXPECT_EQ(seen.batchIntervalSec, 5);
    EXPECT_EQ(seen.tzUuid, "tz-1");
    EXPECT_EQ(seen.lsNames, (Names{"ls1", "ls2"}));
    // The task runs on its own thread, so its run has to be waited for.
    EXPECT_TRUE(journal.WaitRuns(1));
    EXPECT_FALSE(logs.MessagesContaining("scaleSimTaskThread started.").empty());
}

// Bad scale simulation options never fail the start as a whole: StartTaskThreads gives 0 in each
// case, and only the scale simulation thread is left out. The state is matched with its case, so
// "Enabled" counts as not enabled and is passed over without a line.
TEST_F(TaskThreadsTest, ScaleSimulationOptionCases) {
    struct Case {
        const char* name;
        const char* sim;
        bool thread;
        const char* line;  // null: no scale-simulation line at all
        // Compared only when the thread is expected. A list of just "," gives one empty name, not
        // none, and so passes the check that refuses an empty list.
        Names lsNames;
    };
    const std::vector<Case> cases = {
        {"other case", R"({"state": "Enabled", "numLp": 3, "lsList": "a"})", false, nullptr, {}},
        {"empty state", R"({"state": "", "numLp": 3, "lsList": "a"})", false, nullptr, {}},
        {"no logical switches",
         R"({"state": "enabled", "numLp": 3, "lsList": ""})",
         false,
         "Empty 'lsList' param value",
         {}},
        {"only a comma",
         R"({"state": "enabled", "numLp": 3, "lsList": ","})",
         true,
         "scaleSimTaskThread started.",
         {""}},
        {"no ports",
         R"({"state": "enabled", "numLp": 0, "lsList": "a"})",
         false,
         "Invalid 'numLp' param value [0]",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.Clear();
        // A marker that no case expects, so a hook that was never called cannot pass for one that
        // received the right names.
        Names names = {"untouched"};
        TaskSlots().makeScaleSimTask = [&](const ScaleSimParams& p) {
            names = p.lsNames;
            // The case that expects a thread gets no task here, and its thread must start and log
            // its line all the same. The hook refers to this round's `names`, so it is set anew
            // for each case.
            return nullptr;
        };
        UseOptions(std::string(R"({"scaleSimulation": )") + c.sim + "}");
        ASSERT_EQ(StartTaskThreads(), 0);
        EXPECT_EQ(FindTaskThread(kScaleSimTaskThread) != nullptr, c.thread);
        if (c.line == nullptr) {
            // Looks for the options file's name instead of one wording, so any line that mentions
            // the file fails a case that should be silent.
            EXPECT_TRUE(logs.MessagesContaining("zema.json").empty());
        } else {
            EXPECT_FALSE(logs.MessagesContaining(c.line).empty()) << c.line;
        }
        if (c.thread) {
            EXPECT_EQ(names, c.lsNames);
        }
        // Without this, a scale simulation thread from one case would still be found by the next,
        // which may expect none.
        StopTaskThreads();
        DeleteTaskThreadObjects();
    }
}

// The batch interval of 1 adds the batch acknowledgement thread to the seven default ones, which
// makes eight running threads.
TEST_F(TaskThreadsTest, StopJoinsInOrderAndDeleteClearsTheTable) {
    UseOptions(R"({"mp": {"lsAckBatchInterval": 1}})");
    ASSERT_EQ(StartTaskThreads(), 0);
    // Collected before the stop and read after it: stopping leaves the objects in place, and only
    // the deletion further down ends these pointers. The entry for the scale simulation thread is
    // null, as it was not enabled.
    std::vector<TaskThread*> threads;
    for (const std::string& n : kAllNames) threads.push_back(FindTaskThread(n));
    StopTaskThreads();
    for (TaskThread* t : threads) {
        if (t != nullptr) {
            EXPECT_TRUE(t->IsStopping()) << t->Name();
        }
    }
    std::vector<std::string> order;
    for (const std::string& m : logs.MessagesContaining("waiting for ")) {
        // Cuts the name out of the line: 12 is the length of "waiting for ", so `at` is the first
        // character of the name, which runs up to the next space or, if there is none, to the end
        // of the line.
        size_t at = m.find("waiting for ") + 12;
        order.push_back(m.substr(at, m.find(' ', at) - at));
    }
    // The list is not the set of running threads: the scale simulation thread has a line though it
    // does not exist here, while the batch acknowledgement thread has none. Its end shows only in
    // the count of eight below.
    EXPECT_EQ(order, (Names{kTnJobTaskThread, kHostSyncTaskThread, kPostHostSyncTaskThread,
                            kHighPerformanceProfileTaskThread, kControllerTaskThread, kDatabaseHandlerThread,
                            kScaleSimTaskThread, kSmartNicManagerTaskThread}));
    EXPECT_EQ(logs.MessagesContaining("ended").size(), 8u) << "every started thread ended";
    DeleteTaskThreadObjects();
    EXPECT_TRUE(Existing().empty());
    EXPECT_FALSE(logs.MessagesContaining("deleted TaskThreads").empty());
}

// The first failure ends the start: the two threads before it run, the failed one keeps its
// object, and none of the later ones is created.
TEST_F(TaskThreadsTest, FailedStartGivesMinusOneAndStopAndDeleteStillFinish) {
    failOn = kPostHostSyncTaskThread;
    ASSERT_EQ(StartTaskThreads(), -1);
    EXPECT_EQ(logs.MessagesContaining("failed to start postHostSyncTaskThread: pthread_create").size(), 1u);
    EXPECT_FALSE(logs.MessagesContaining("errorCode=\"VEK41526\"").empty());
    EXPECT_EQ(Existing(), (Names{kTnJobTaskThread, kHostSyncTaskThread, kPostHostSyncTaskThread}));
    // A task queued to the thread that never started is never run, and not lost either.
    AddRestoreTask(Task("restore"));
    StopTaskThreads();
    // Only the one failed thread is passed over; joining a pthread that was never created would be
    // undefined.
    EXPECT_EQ(logs.MessagesContaining("never started, not joined").size(), 1u);
    DeleteTaskThreadObjects();
    EXPECT_TRUE(Existing().empty());
    // The task sat in the queue of a thread with no one to run it, so stop and delete have to free
    // it. That it appears once also rules out a double deletion.
    EXPECT_EQ(journal.Deletions(), (Names{"restore"}));
    EXPECT_TRUE(journal.Runs().empty());
}

// Calls each start function alone, first failing and then succeeding, to show that a failure
// leaves nothing behind that blocks a later start once the table is cleared.
TEST_F(TaskThreadsTest, SingleStartFailuresCarryTheirCodes) {
    struct Case {
        const char* thread;
        int (*start)();
        const char* code;
    };
    for (const Case& c :
         {Case{kHostSyncTaskThread, &StartHostSyncTaskThread, "41525"},
          Case{kControllerTaskThread, &StartControllerTaskThread, "41526"},
          Case{kHighPerformanceProfileTaskThread, &StartHighPerformanceProfileTaskThread, "41548"},
          Case{kSmartNicManagerTaskThread, &StartSmartNICManagerTaskThread, "44437"}}) {
        SCOPED_TRACE(c.thread);
        failOn = c.thread;
        EXPECT_EQ(c.start(), -1);
        // The log is not cleared between the cases; the four codes differ, so a line from an
        // earlier case cannot satisfy a later one.
        EXPECT_FALSE(logs.MessagesContaining(std::string("errorCode=\"VEK") + c.code + "\"").empty());
        failOn.clear();
        // The failed thread's object is still in the table and has to go before the same start
        // function is tried again.
        StopTaskThreads();
        DeleteTaskThreadObjects();
        EXPECT_EQ(c.start(), 0);
        StopTaskThreads();
        DeleteTaskThreadObjects();
    }
}

// Opening and then closing the shutdown pipe puts the process in its shutting-down state. Skipping
// the start is then a success, 0 and not -1, and creates no thread.
TEST_F(TaskThreadsTest, ShuttingDownSkipsTheStart) {
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    Util::CloseShutdownPipe();
    EXPECT_EQ(StartTaskThreads(), 0);
    EXPECT_TRUE(Existing().empty());
    EXPECT_FALSE(logs.MessagesContaining("Agent is shutting down, skip StartTaskThreads").empty());
    // The pipe's state belongs to the process, not to the fixture. Left closed, it would make
    // StartTaskThreads skip in the tests that follow.
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
}

// Each task is named after the operation that queues it and notes the thread it ran on, so the map
// at the end is the routing table. A new queueing operation needs a call, an entry and a higher
// count here.
TEST_F(TaskThreadsTest, EveryQueueingOperationReachesItsThread) {
    UseOptions(R"({"scaleSimulation": {"state": "enabled", "numLp": 1, "lsList": "a"}})");
    TaskSlots().makeScaleSimTask = [this](const ScaleSimParams&) { return Where("StartScaleSimTask"); };
    // The hot-swap operation takes no task from its caller; it has one made through this hook, so
    // the recording task has to come in this way.
    TaskSlots().makeDaxoHotSwapTask = [this](TaskThread*, int, int) {
        return Where("AddHotSwapUnusedDaxoTask");
    };
    ASSERT_EQ(StartTaskThreads(), 0);
    // An empty string means the task was queued; without a host sync thread the same call returns
    // the reason instead.
    EXPECT_EQ(AddHostConfigTask(Where("AddHostConfigTask")), "");
    AddMmodeConfigTask(Where("AddMmodeConfigTask"));
    AddLogicalSwitchFullSyncTask(Where("AddLogicalSwitchFullSyncTask"));
    AddTarnDbOpTask(Where("AddTarnDbOpTask"));
    AddHostProfileTask(Where("AddHostProfileTask"), false);
    AddVtepRecoveryTask(Where("AddVtepRecoveryTask"));
    AddVtepAdminStateTask(Where("AddVtepAdminStateTask"));
    AddHotSwapUnusedDaxoTask(0, 30);
    AddVtepIpFetchingTask(Where("AddVtepIpFetchingTask"));
    AddVtepIpv6FetchingTask(Where("AddVtepIpv6FetchingTask"));
    AddRestoreTask(Where("AddRestoreTask"));
    AddControllerTask(Where("AddControllerTask"));
    AddTNJobTask(Where("AddTNJobTask"));
    AddHighPerformanceProfileTask(Where("AddHighPerformanceProfileTask"));
    AddTarndbUpdateTask(Where("AddTarndbUpdateTask"), true);
    AddSmartNICVDBCreateTask(Where("AddSmartNICVDBCreateTask"));
    // Sixteen queueing calls plus the scale simulation task made during the start. Waiting for
    // deletions instead of runs means each body has finished and its entry is in the map.
    ASSERT_TRUE(journal.WaitDeletions(17));
    const std::map<std::string, std::string> expected = {
        {"AddHostConfigTask", kHostSyncTaskThread},
        {"AddMmodeConfigTask", kHostSyncTaskThread},
        {"AddLogicalSwitchFullSyncTask", kHostSyncTaskThread},
        {"AddTarnDbOpTask", kHostSyncTaskThread},
        {"AddHostProfileTask", kHostSyncTaskThread},
        {"AddVtepRecoveryTask", kHostSyncTaskThread},
        {"AddVtepAdminStateTask", kHostSyncTaskThread},
        {"AddHotSwapUnusedDaxoTask", kHostSyncTaskThread},
        {"AddVtepIpFetchingTask", kPostHostSyncTaskThread},
        {"AddVtepIpv6FetchingTask", kPostHostSyncTaskThread},
        {"AddRestoreTask", kPostHostSyncTaskThread},
        {"AddControllerTask", kControllerTaskThread},
        {"AddTNJobTask", kTnJobTaskThread},
        {"AddHighPerformanceProfileTask", kHighPerformanceProfileTaskThread},
        {"AddTarndbUpdateTask", kDatabaseHandlerThread},
        {"AddSmartNICVDBCreateTask", kSmartNicManagerTaskThread},
        {"StartScaleSimTask", kScaleSimTaskThread},
    };
    std::lock_guard<std::mutex> lock(mutex);
    // Whole maps are compared, so a missing, extra or misrouted task fails, while the order in
    // which the threads got to their tasks does not matter.
    EXPECT_EQ(ranOn, expected);
}

// No thread is started, so no operation finds its target. Each one must still take ownership and
// delete the task, with or without a line.
TEST_F(TaskThreadsTest, TasksForMissingThreadsAreDeletedWithTheirLine) {
    struct Case {
        std::function<void(Runnable*)> queue;
        const char* line;  // null: deleted without a line
    };
    const std::vector<Case> cases = {
        {[](Runnable* t) {
             EXPECT_EQ(AddHostConfigTask(t), "HostConfigTask is ignored because of no HostConfig thread.");
         },
         "HostConfigTask [0x"},
        {[](Runnable* t) { AddVtepRecoveryTask(t); }, "VtepRecoveryTask [0x"},
        {[](Runnable* t) { AddVtepAdminStateTask(t); }, "vtepAdminStateTask [0x"},
        {[](Runnable* t) { AddHighPerformanceProfileTask(t); },
         "because of no highPerformanceProfile thread."},
        {[](Runnable* t) { AddSmartNICVDBCreateTask(t); }, "because of no smartNICManagerTaskThread thread."},
        {[](Runnable* t) { AddTNJobTask(t); }, nullptr},
        {[](Runnable* t) { AddRestoreTask(t); }, nullptr},
        {[](Runnable* t) { AddTarndbUpdateTask(t, true); }, nullptr},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        logs.Clear();
        cases[i].queue(Task("t" + std::to_string(i)));
        // Checked with no wait: the deletion happens within the queueing call itself. The journal
        // keeps growing over the loop, so after case i it holds i + 1 deletions.
        EXPECT_EQ(journal.Deletions().size(), i + 1);
        if (cases[i].line != nullptr) {
            EXPECT_EQ(logs.MessagesContaining(cases[i].line).size(), 1u) << cases[i].line;
        } else {
            EXPECT_TRUE(logs.MessagesContaining("ignored").empty());
        }
    }
    // Kept out of the table because the caller passes no task whose deletion could be counted;
    // only the line is checked.
    AddHotSwapUnusedDaxoTask(0, 30);
    EXPECT_FALSE(logs.MessagesContaining("HotSwapUnusedDaxo Task is ignored because of no HostConfig thread.")
                     .empty());
    EXPECT_TRUE(journal.Runs().empty());
}

// Queues from a second thread while the table is being filled. A task may meet no thread, a new
// one or a running one, and in each case must be deleted exactly once.
TEST_F(TaskThreadsTest, QueueingWhileTheThreadsStartSeesWholeThreadsOrNone) {
    std::atomic<bool> done{false};
    std::atomic<int> queued{0};
    std::thread producer([&] {
        while (!done.load()) {
            AddTNJobTask(Task("job"));
            AddHostConfigTask(Task("config"));
            // Counted after both calls, and `done` is read only between rounds, so once the
            // producer is joined the count equals the number of tasks made.
            queued += 2;
        }
    });
    ASSERT_EQ(StartTaskThreads(), 0);
    // More than 200 means at least 101 full rounds, so queueing does not end before the threads
    // are in use.
    ASSERT_TRUE(test_support::Eventually([&] { return queued.load() > 200; }));
    done = true;
    // Joined before the stop and the deletion, so that the producer cannot reach a thread object
    // that is being deleted.
    producer.join();
    StopTaskThreads();
    DeleteTaskThreadObjects();
    // Holds only after the deletion, when tasks still waiting in a queue are gone too. With 101
    // rounds there must be 202 deletions: fewer is a leak, more a double deletion.
    EXPECT_EQ(journal.Deletions().size(), static_cast<size_t>(queued.load()));
}

// A job whose tool hangs does not hold the take-down: the job thread's stop request (here
// without the agent's shutdown, as after a failed start) kills the tool, the job answers -1 and
// the join returns.
TEST_F(TaskThreadsTest, TheJobThreadsStopEndsAHungTool) {
    test_support::SimulatedHostTools tools;
    ASSERT_TRUE(tools.Ok());
    tools.Set("zemcli.stall", "");
    test_support::RecordingSender sender;
    ASSERT_EQ(StartTaskThreads(), 0);
    auto* job = new Korvel::TNJobTask(&sender, "corr", "reply");
    job->SetZemCli(tools.Path("zemcli"));
    // The request is filled in before queueing, since from then on the job belongs to the job
    // thread and may be deleted at any time.
    job->Request().set_command("show version");
    AddTNJobTask(job);
    // Waits until the tool has really been launched. Stopping earlier could catch the job still in
    // the queue, and the test would then not cover a running tool.
    ASSERT_TRUE(test_support::Eventually([&] { return !tools.LastArgv("zemcli").empty(); }));
    const auto begin = std::chrono::steady_clock::now();
    StopTaskThreads();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    // No wait is needed: the stop has joined the job thread, so the reply has been sent by now.
    ASSERT_EQ(sender.Replies().size(), 1u);
    tarvex::zem::switching::TransportNodeJobMsg reply;
    ASSERT_TRUE(reply.ParseFromString(sender.Replies()[0].bytes));
    EXPECT_EQ(reply.return_code(), -1);
}

// Between stop and delete the thread objects still exist, so the task meets a stopping thread and
// not a missing one. Here a late job gets a line, whereas with no job thread it is dropped
// silently.
TEST_F(TaskThreadsTest, TasksForStoppingThreadsAreDeletedWithTheirLine) {
    ASSERT_EQ(StartTaskThreads(), 0);
    StopTaskThreads();
    AddTNJobTask(Task("late"));
    EXPECT_EQ(journal.Deletions(), (Names{"late"}));
    EXPECT_EQ(logs.MessagesContaining("because zema stopped").size(), 1u);
}

TEST_F(TaskThreadsTest, HotSwapTaskReplacesAnOlderOne) {
    int made = 0;
    // Checks what the operation hands to the maker: the host sync thread from the table, its own
    // second argument as the retry value, and 0 attempts so far.
    TaskSlots().makeDaxoHotSwapTask = [&](TaskThread* hostSync, int retry, int attempts) {
        EXPECT_EQ(hostSync, FindTaskThread(kHostSyncTaskThread));
        EXPECT_EQ(retry, 30);
        EXPECT_EQ(attempts, 0);
        return Task("hotSwap" + std::to_string(++made));
    };
    ASSERT_EQ(StartTaskThreads(), 0);
    // Queued with 3600, this task is still waiting when the next call comes. The second call
    // replaces it, so hotSwap1 is deleted without a run and hotSwap2 runs at once.
    AddHotSwapUnusedDaxoTask(3600, 30);
    AddHotSwapUnusedDaxoTask(0, 30);
    ASSERT_TRUE(journal.WaitDeletions(2));
    EXPECT_EQ(journal.Runs(), (Names{"hotSwap2"}));
    Names deleted = journal.Deletions();
    // Sorted because the replaced task and the one that ran may be deleted in either order.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (Names{"hotSwap1", "hotSwap2"}));
}

// Only waiting tasks are cleared; the one already running is left to finish.
TEST_F(TaskThreadsTest, ClearPostHostSyncTasksDeletesWhatWaits) {
    ASSERT_EQ(StartTaskThreads(), 0);
    Latch gate;
    AddVtepIpFetchingTask(Task("hold", [&] { gate.Wait(); }));
    // The holding task must have left the queue first, or the clearing below would delete it along
    // with the others. Its run is recorded before its body ends, so this wait returns while it is
    // still blocked on the gate.
    ASSERT_TRUE(journal.WaitRuns(1));
    AddVtepIpFetchingTask(Task("a"));
    AddVtepIpv6FetchingTask(Task("b"));
    ClearPostHostSyncTasks();
    // The thread is still held, so these two deletions can only come from the clearing call,
    // oldest task first.
    EXPECT_EQ(journal.Deletions(), (Names{"a", "b"}));
    gate.Open();
    // Also keeps `gate` alive until the holding task, which refers to it, is gone.
    ASSERT_TRUE(journal.WaitDeletions(3));
    EXPECT_EQ(journal.Runs(), (Names{"hold"}));
}

// Builds a logical switch update with a real serialized message, because adding one parses it. For
// other types the value is just the name, enough to recognise the entry later.
tarvex::zem::tarndb::MonitorUpdateMsg Update(tarvex::zem::tarndb::ObjectType type, const std::string& name) {
    tarvex::zem::tarndb::MonitorUpdateMsg update;
    update.set_object_type(type);
    if (type == tarvex::zem::tarndb::OPAQUE_LOG_SWITCH_CONFIG) {
        tarvex::zem::tarndb::OpaqueLogSwitchConfigMsg ls;
        ls.set_name(name);
        ls.set_revision(3);
        update.set_new_value(ls.SerializeAsString());
    } else {
        update.set_new_value(name);
    }
    return update;
}

TEST_F(TaskThreadsTest, UpdatesQueueTransportNodeFirst) {
    using tarvex::zem::tarndb::OPAQUE_LOG_SWITCH_CONFIG;
    using tarvex::zem::tarndb::TRANSPORT_NODE_CONFIG;
    AddUpdateMsg(Update(OPAQUE_LOG_SWITCH_CONFIG, "before"));  // no database thread: nothing
    // With no database thread the id is dropped, not kept for later: the thread created next
    // starts at 0.
    UpdateDbBarrierId(5);
    ASSERT_EQ(StartTaskThreads(), 0);
    auto* db = dynamic_cast<DbSvcTaskThread*>(FindTaskThread(kDatabaseHandlerThread));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->BarrierId(), 0u);
    AddUpdateMsg(Update(OPAQUE_LOG_SWITCH_CONFIG, "ls1"));
    AddUpdateMsg(Update(TRANSPORT_NODE_CONFIG, "tn1"));
    AddUpdateMsg(Update(OPAQUE_LOG_SWITCH_CONFIG, "ls2"));
    AddUpdateMsg(Update(TRANSPORT_NODE_CONFIG, "tn2"));
    AddUpdateMsg(Update(tarvex::zem::tarndb::VIF_STATE, "vif"));
    tarvex::zem::tarndb::MonitorUpdateMsg broken = Update(OPAQUE_LOG_SWITCH_CONFIG, "x");
    // Bytes that do not parse as a switch message; the update must be logged as a failure and left
    // out of the list.
    broken.set_new_value(std::string("\xff\xff\xff", 3));
    AddUpdateMsg(broken);
    UpdateDbBarrierId(42);
    EXPECT_EQ(db->BarrierId(), 42u);
    Names order;
    for (const auto& u : db->PendingUpdates()) {
        if (u.object_type() == TRANSPORT_NODE_CONFIG) {
            order.push_back(u.new_value());
        } else {
            tarvex::zem::tarndb::OpaqueLogSwitchConfigMsg ls;
            ASSERT_TRUE(ls.ParseFromString(u.new_value()));
            order.push_back(ls.name());
        }
    }
    // Transport node updates go to the front and switches to the back: ls1; tn1, ls1; tn1, ls1,
    // ls2; tn2, tn1, ls1, ls2. So the later transport node comes first. The VIF state and the
    // broken switch add nothing.
    EXPECT_EQ(order, (Names{"tn2", "tn1", "ls1", "ls2"}));
    EXPECT_EQ(logs.MessagesContaining("Processing Opaque Log Switch Message LS Name [ls1]").size(), 1u);
    EXPECT_EQ(logs.MessagesContaining("Adding a TN Config message to cache").size(), 2u);
    EXPECT_EQ(logs.MessagesContaining("Failed to parse Opaque Log Switch Message").size(), 1u);
}

// The header carries its own length in its first four bytes, and that claim is checked against the
// number of bytes held before anything is copied.
TEST(CopyRawMessageTest, HeaderIsBoundedByWhatWasReceived) {
    SyslogCapture logs;
    struct Case {
        const char* name;
        std::string header;  // empty: no header
        size_t held;
        bool ok;
    };
    const std::string doc("\x0a\x00\x00\x00\x02\x61\x00\x00\x00\x00", 10);
    // The length word of `doc` says 10. With 10 or 14 bytes held the copy is made; with 9 it is
    // refused. A claim of 4 is below the smallest document, and 2 held bytes cannot even contain
    // the length word.
    const std::vector<Case> cases = {
        {"no header", "", 0, true},
        {"exact", doc, 10, true},
        {"more held than claimed", doc + "junk", 14, true},
        {"claims more than held", doc.substr(0, 9), 9, false},
        {"shorter than a document", std::string("\x04\x00\x00\x00", 4), 4, false},
        {"no length word", std::string("\x0a\x00", 2), 2, false},
        {"huge claim", std::string("\xff\xff\xff\x7f\x00", 5), 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload = "payload-bytes";
        pmqClientMessage msg{};
        std::string header = c.header;
        // A null pointer, not an empty buffer, is what stands for a message without a header.
        msg.amqpHeader = c.header.empty() ? nullptr : header.data();
        msg.amqpPayload = payload.data();
        msg.amqpPayloadLen = payload.size();
        RawMessageCopy copy;
        EXPECT_EQ(CopyRawMessage(msg, c.held, copy), c.ok);
        if (!c.ok) {
            // A refusal leaves nothing half done: the payload is not copied either, though it was
            // fine by itself.
            EXPECT_EQ(copy.header, nullptr);
            EXPECT_EQ(copy.payload, nullptr);
            continue;
        }
        ASSERT_NE(copy.payload, nullptr);
        EXPECT_EQ(std::string(copy.payload, copy.payloadLen), payload);
        if (c.header.empty()) {
            EXPECT_EQ(copy.header, nullptr);
        } else {
            // Compared with `doc` and not with the case's header: when 14 bytes are held and 10
            // claimed, only the 10 are copied and "junk" is cut off.
            EXPECT_EQ(std::string(copy.header, copy.headerLen), doc);
        }
    }
    pmqClientMessage noPayload{};
    // A length of 10 with a null payload pointer has to be refused before any byte is read.
    noPayload.amqpPayloadLen = 10;
    RawMessageCopy copy;
    EXPECT_FALSE(CopyRawMessage(noPayload, 0, copy));
}

// A delivered header is copied by its own length word only when that word is within the cap
// and the document it claims is whole; a payload of length 0 gives an empty copy.
TEST(CopyRawMessageTest, PmqMessageCopyTrustsOnlyAWholeDocument) {
    SyslogCapture logs;
    bsonlegacy::bson built{};
    bsonlegacy::bson_init(&built);
    bsonlegacy::bson_append_string(&built, "__TypeId__", "com.tarvex.zem.switching.HostConfigMsg");
    bsonlegacy::bson_finish(&built);
    // Copied out before bson_destroy, which releases the buffer that bson_data points into.
    const std::string doc(bsonlegacy::bson_data(&built), static_cast<size_t>(bsonlegacy::bson_size(&built)));
    bsonlegacy::bson_destroy(&built);
    // A string element whose length runs past the document's end.
    const std::string corrupt("\x0e\x00\x00\x00\x02\x61\x00\x40\x00\x00\x00\x62\x00\x00", 14);
    struct Case {
        const char* name;
        std::string header;  // empty: no header
        std::string payload;
        bool ok;
    };
    // This call gets no count of held bytes. The last case claims 16,777,217 bytes where only 16
    // exist, so it must be refused on the length word alone; looking further would read past the
    // buffer.
    const std::vector<Case> cases = {
        {"whole", doc, "payload", true},
        {"no header", "", "payload", true},
        {"empty payload", doc, "", true},
        {"corrupt element", corrupt, "payload", false},
        {"claim above the cap", std::string("\x01\x00\x00\x01", 4) + std::string(12, '\0'), "payload", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string header = c.header;
        std::string payload = c.payload;
        pmqClientMessage msg{};
        msg.amqpHeader = header.empty() ? nullptr : header.data();
        msg.amqpPayload = payload.data();
        msg.amqpPayloadLen = payload.size();
        RawMessageCopy copy;
        EXPECT_EQ(CopyPmqMessage(msg, copy), c.ok);
        if (!c.ok) {
            EXPECT_EQ(copy.header, nullptr);
            EXPECT_EQ(copy.payload, nullptr);
            continue;
        }
        EXPECT_EQ(std::string(copy.payload, copy.payloadLen), payload);
        if (header.empty()) {
            EXPECT_EQ(copy.header, nullptr);
        } else {
            EXPECT_EQ(std::string(copy.header, copy.headerLen), header);
        }
    }
    // The total over all cases: one line each for the corrupt element and the claim above the cap,
    // and none for a message without a header.
    EXPECT_EQ(logs.Count("is no whole document; message dropped"), 2u);
}

}  // namespace
}  // namespace zem::zema
