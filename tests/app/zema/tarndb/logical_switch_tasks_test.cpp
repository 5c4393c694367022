// The logical-switch tasks: which entries of a LogicalSwitchMsg are recorded for this host (target
// hosts, missing fields, stale revisions, deletes), the full-sync task's reply through the real
// helper, and the acknowledgement batch of "lsBatchAckThread".
#include "app/zema/tarndb/logical_switch_tasks.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/zema/common/util.h"
#include "tests/fixtures/host_tools.h"
#include "tests/fixtures/local_db.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::zema {
namespace {

using Entry = tarvex::zem::switching::LogicalSwitchMsg::LogicalSwitchInfoMsg;
using test_support::SyslogCapture;

// A null uuid or zone and a negative revision leave the field unset rather than empty or zero, so
// Make("ls-1", -1, "tz") has no revision while Make("ls-1", 0, "tz") has revision 0. The operation
// is set in every entry. Without targets the list stays empty, and the cases below expect such an
// entry to apply to this host.
Entry Make(const char* uuid, int revision, const char* zone, int op = 0,
           std::vector<std::string> targets = {}) {
    Entry e;
    if (uuid) e.set_uuid(uuid);
    if (revision >= 0) e.set_revision(revision);
    if (zone) e.set_transport_zone_id(zone);
    e.set_operation(op);
    for (const auto& t : targets) e.add_target_hosts(t);
    return e;
}

class LogicalSwitchTasksTest : public ::testing::Test {
  protected:
    // The simulated tools must be read by InitVersionInfo before IsUlvoHost is asked; the
    // assertion on it stops the test early if they did not take effect, since CreateTask gives no
    // task on another system. "host-1" is the id the target lists are compared with.
    void SetUp() override {
        ASSERT_TRUE(tools.Ok());
        ASSERT_EQ(InitVersionInfo(tools.Tools()), 0);
        ASSERT_TRUE(IsUlvoHost());
        SetHostId("host-1");
    }
    void TearDown() override {
        // The host id and the version information outlive the fixture, so both are put back.
        // Reading the tools again with "Linux" matters to NoTaskOffTheHostOs, which has no fixture
        // and expects a host that is not the simulated one.
        UnsetHostId();
        test_support::SimulatedHostTools reset;
        reset.Set("uname.sysname", "Linux");
        InitVersionInfo(reset.Tools());
    }
    test_support::SimulatedHostTools tools;
};

TEST_F(LogicalSwitchTasksTest, EntriesRecordedForThisHost) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool task;
        size_t updates;  // records in zone "tz"
        size_t deletes;
        const char* line;
    };
    // Each case gives the entries of one message and what the task made from them holds; where
    // nothing is recorded, no task is made at all. In the stale case revision 5 is taken first and
    // 4 is then refused, which leaves one update. The revision 0 case expects the stale line and
    // still one entry under "tz".
    const std::vector<Case> cases = {
        {"other hosts only", {Make("ls-1", 1, "tz", 0, {"host-9"})}, false, 0, 0, "no LS update is detected"},
        {"this host among the targets", {Make("ls-1", 1, "tz", 0, {"host-9", "host-1"})}, true, 1, 0, ""},
        {"no zone", {Make("ls-1", 1, nullptr)}, false, 0, 0, "transport zone  is not set, skip task"},
        {"no uuid", {Make(nullptr, 1, "tz")}, false, 0, 0, "logical switch uuid is not set"},
        {"no revision", {Make("ls-1", -1, "tz")}, false, 0, 0, "logical switch revision is not set"},
        {"stale second update",
         {Make("ls-1", 5, "tz"), Make("ls-1", 4, "tz", 1)},
         true,
         1,
         0,
         "stale revision [4]"},
        {"revision 0 is never recorded", {Make("ls-1", 0, "tz")}, true, 1, 0, "stale revision [0]"},
        {"delete records only the uuid", {Make("ls-1", 3, "tz", 2)}, true, 0, 1, "op:delete"},
    };
    for (const Case& c : cases) {
        SyslogCapture log;
        log.AtLevel(LOG_LEVEL_DEBUG);
        tarvex::zem::switching::LogicalSwitchMsg msg;
        for (const auto& e : c.entries) *msg.add_logical_switches() = e;
        std::unique_ptr<LogicalSwitchMsgTask> task(
            LogicalSwitchMsgTask::CreateTask(msg, nullptr, "tarndb", 7));
        EXPECT_EQ(task != nullptr, c.task) << c.name;
        if (task) {
            const auto& zones = task->ZoneUpdates();
            // A delete is kept outside the zone map, so "tz" may be missing there, and at() would
            // throw for it.
            const size_t updates = zones.count("tz") ? zones.at("tz").size() : 0;
            EXPECT_EQ(updates, c.updates) << c.name;
            EXPECT_EQ(task->Deletes().size(), c.deletes) << c.name;
            EXPECT_EQ(task->Source(), "tarndb");
            EXPECT_EQ(task->Value(), 7u);
        }
        // An empty text means that the case makes no claim about the log; otherwise the line must
        // appear exactly once.
        if (*c.line) {
            EXPECT_EQ(log.Count(c.line), 1u) << c.name;
        }
    }
    SyslogCapture log;
    tarvex::zem::switching::LogicalSwitchMsg msg;
    *msg.add_logical_switches() = Make("ls-1", 1, nullptr);
    // CreateTask returns null for an entry without a zone, and deleting null does nothing; if a
    // task did come back, this would free it.
    delete LogicalSwitchMsgTask::CreateTask(msg, nullptr, "mp", 0);
    EXPECT_EQ(log.Count("errorCode=\"VEK42036\""), 1u);
}

TEST(LogicalSwitchTasks, NoTaskOffTheHostOs) {
    tarvex::zem::switching::LogicalSwitchMsg msg;
    *msg.add_logical_switches() = Make("ls-1", 1, "tz");
    EXPECT_EQ(LogicalSwitchMsgTask::CreateTask(msg, nullptr, "mp", 0), nullptr);
}

TEST(LogicalSwitchTasks, FullSyncTaskAnswersWithTheHelpersResult) {
    SyslogCapture log;
    log.AtLevel(LOG_LEVEL_DEBUG);
    test_support::LocalDbWorld world;
    ASSERT_TRUE(world.Start());
    test_support::RecordingSender sender;
    tarvex::zem::switching::LogicalSwitchBulkMsg bulk;
    bulk.add_zones()->set_transport_zone_id("tz");
    // This first run comes before the fault is set up and so gives the successful reply. Run is
    // called directly, so the replies are there when it returns and keep the order of the calls.
    LogicalSwitchFullSyncTask(&sender, "c-1", "mp-q", bulk.SerializeAsString()).Run();
    // The fault hits the second task: its result 1 and text "no" come back as the status and error
    // message of the reply to "c-2".
    world.HelperState(
        R"({"rpc_faults": [{"code": 11, "call": 2, "action": "fail", "result": 1, "text": "no"}]})");
    LogicalSwitchFullSyncTask(&sender, "c-2", "mp-q", bulk.SerializeAsString()).Run();
    // A task without a sender still calls the helper and only skips the reply, hence three bulks
    // but two replies below.
    LogicalSwitchFullSyncTask(nullptr, "c-3", "mp-q", bulk.SerializeAsString()).Run();
    const auto replies = sender.Replies();
    ASSERT_EQ(replies.size(), 2u);
    tarvex::zem::switching::LogicalSwitchBulkMsg ok, failed;
    ASSERT_TRUE(ok.ParseFromString(replies[0].bytes));
    ASSERT_TRUE(failed.ParseFromString(replies[1].bytes));
    EXPECT_EQ(replies[1].correlationId, "c-2");
    EXPECT_EQ(ok.kind(), 2u);
    EXPECT_EQ(ok.status(), 0);
    EXPECT_FALSE(ok.has_error_message());
    EXPECT_EQ(failed.status(), 1);
    EXPECT_EQ(failed.error_message(), "no");
    EXPECT_EQ(log.Count("LogicalSwitchFullSyncTask reply skipped"), 1u);
    // The helper got the manager's bytes as they came.
    ASSERT_EQ(world.Bulks().size(), 3u);
    EXPECT_EQ(world.Bulks()[0].SerializeAsString(), bulk.SerializeAsString());
}

TEST(LogicalSwitchTasks, AcknowledgementBatchOneMessagePerReplyKey) {
    test_support::RecordingSender sender;
    LogicalSwitchBatchMsgTask batch;
    // The four acknowledgements fall under two reply keys. "ls-b" comes twice under "key-1", first
    // with revision 3 and then with 4, and the later one replaces the earlier, so that message
    // carries two switches and not three.
    LogicalSwitchAckTask a("key-1", "ls-b", 3, &sender), b("key-1", "ls-a", 2, &sender),
        c("key-2", "ls-c", 1, nullptr), again("key-1", "ls-b", 4, nullptr);
    // A null task adds nothing: the pending count below is 2, one for each reply key, not one for
    // each task.
    LogicalSwitchMsgTask* other = nullptr;
    batch.AddTask(other);
    for (Runnable* t : std::vector<Runnable*>{&a, &b, &c, &again}) batch.AddTask(t);
    EXPECT_EQ(batch.PendingCount(), 2);
    batch.Run();
    const auto replies = sender.Replies();
    // The only task for "key-2" has no sender, yet two replies are recorded: the batch sends
    // through a sender that another of its tasks brought.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].replyTo, "key-1");
    tarvex::zem::switching::LogicalSwitchMsg first;
    ASSERT_TRUE(first.ParseFromString(replies[0].bytes));
    ASSERT_EQ(first.logical_switches_size(), 2);
    // Within a message the switches come in uuid order, not in the order they were added: "ls-b"
    // was added first but stands second.
    EXPECT_EQ(first.logical_switches(0).uuid(), "ls-a");
    EXPECT_EQ(first.logical_switches(1).revision(), 4u);
    EXPECT_EQ(first.logical_switches(1).operation(), 3);
    batch.Reset();
    EXPECT_EQ(batch.PendingCount(), 0);
}

}  // namespace
}  // namespace zem::zema
