// The agent core's request tasks against real peers: the VTEP address fetching tasks and the
// host-profile task against the real helper (zemaLumo.py, scripted per device), the transport-node
// job through the simulated product tool, the upgrade restore and the "zema/reset" clean-up with
// real backup files and the helper's logical-switch sync, and the scale simulation's requests and
// pauses on a recording clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/zema/common/options.h"
#include "app/zema/common/task_thread.h"
#include "app/zema/common/util.h"
#include "app/zema/core/scale_sim_task.h"
#include "app/zema/core/task_clock.h"
#include "app/zema/core/tn_job_task.h"
#include "app/zema/core/vtep_ip_fetching_task.h"
#include "app/zema/core/zem_manager.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_health.h"
#include "framework/util/shutdown_pipe.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/host_tools.h"
#include "tests/fixtures/local_db.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/ulvo_test_clock.h"

namespace zem::Korvel {
namespace {

namespace sw = tarvex::zem::switching;
using test_support::Eventually;
using test_support::LocalDbWorld;
using test_support::RecordingSender;
using test_support::SimulatedHostTools;
using test_support::SyslogCapture;
using test_support::TempDir;

constexpr const char* kHost = "7e57a000-0000-4000-8000-0000000000dd";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The helper and the task threads, the options with a fetching pause of 0.
class HelperTasksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = 5;
        ASSERT_EQ(zema::ParseOptions(dir.Write("zema.json", R"({"vtepDhcpIpTimeoutConfig":
            {"vtepDhcpIpFetchingTimeout": 0}})")),
                  0);
        ASSERT_TRUE(world.Start());
        zema::SetHostId(kHost);
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : log.Messages()) std::fprintf(stderr, "log: %s\n", line.c_str());
        zema::UnsetHostId();
        zema::ParseOptions(dir.Write("zema.json", "{}"));
    }
    // The requests of RPC `code` the helper logged, as their data in hex.
    size_t HelperCalls(int code) {
        std::ifstream in(world.dir.Path("lumo.log"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("request " + std::to_string(code) + " ", 0) == 0) ++n;
        return n;
    }
    std::vector<sw::TransportNodeEventMsg> Events() {
        std::vector<sw::TransportNodeEventMsg> out;
        for (const auto& r : sender.Replies()) {
            if (r.op != "SendTransportNodeEventMsg") continue;
            sw::TransportNodeEventMsg event;
            event.ParseFromString(r.bytes);
            out.push_back(event);
        }
        return out;
    }

    SyslogCapture log;
    TempDir dir{"zem-coretasks"};
    LocalDbWorld world;
    RecordingSender sender;
};

TEST_F(HelperTasksTest, ReportsFoundAddressesAndRetriesThePendingOnesWithOneAttemptLess) {
    world.HelperState(R"({"vtep_devices": {"knic10": [1, "10.1.1.5~255.255.255.0~10.1.1.1"],
        "knic11": [[1, "169.254.3.4~255.255.0.0~"], [1, "10.1.1.9~255.255.255.0~10.1.1.1"]]}})");
    VtepIpFetchingTask task(&sender, "corr", "reply-q", {"knic10", "knic11"}, "tn", "host", "node", 20);
    task.Run();
    // The retry of the pending endpoint may already have reported too (its pause is 0).
    auto events = Events();
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].transport_node_id(), "tn");
    EXPECT_EQ(events[0].host_id(), "host");
    EXPECT_EQ(events[0].node_name(), "node");
    EXPECT_EQ(events[0].event_type(), 0);
    ASSERT_EQ(events[0].dhcp_ip_acquired_event().vteps_size(), 1);
    EXPECT_EQ(events[0].dhcp_ip_acquired_event().vteps(0).device_name(), "knic10");
    EXPECT_EQ(events[0].dhcp_ip_acquired_event().vteps(0).ip_address(), "10.1.1.5");
    EXPECT_EQ(sender.Replies()[0].replyTo, "reply-q");
    // The retry runs on "postHostSyncTaskThread" and asks for the pending endpoint alone.
    ASSERT_TRUE(sender.WaitReplies(2));
    events = Events();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(events[1].dhcp_ip_acquired_event().vteps_size(), 1);
    EXPECT_EQ(events[1].dhcp_ip_acquired_event().vteps(0).device_name(), "knic11");
    EXPECT_EQ(events[1].dhcp_ip_acquired_event().vteps(0).ip_address(), "10.1.1.9");
    EXPECT_EQ(HelperCalls(12), 3u);
    EXPECT_TRUE(log.Has({"Retrying to fetch vtep ips, VtepIpFetchingTask reply skipped"}));
}

TEST_F(HelperTasksTest, AReplyOfTwoPiecesEndsTheAttemptWithoutAnyReport) {
    world.HelperState(R"({"vtep_devices": {"knic10": [1, "10.1.1.5~m~g"], "knic11": [1, "10.1.1.6~m"]}})");
    VtepIpFetchingTask(&sender, "", "", {"knic10", "knic11"}, "tn", "host", "node", 20).Run();
    EXPECT_TRUE(Events().empty());
    EXPECT_TRUE(
        log.Has({"VEK42066", "Failed to fetch the ip of vtep [knic11]. Invalid response: 10.1.1.6~m"}));
}

TEST_F(HelperTasksTest, UnassignedEndpointsOnTheLastAttemptAreReportedWhenAsked) {
    world.HelperState(
        R"({"vtep_devices": {"knic10": [1, "~IpNotAssigned~"], "knic12": [0, "no such device"]}})");
    VtepIpFetchingTask task(&sender, "", "", {"knic10", "knic12"}, "tn", "host", "node", 0);
    task.SetReportUnassigned();
    task.Run();
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].dhcp_ip_acquired_event().vteps_size(), 1);
    EXPECT_EQ(events[0].dhcp_ip_acquired_event().vteps(0).ip_address(), "0.0.0.0");
    EXPECT_TRUE(log.Has({"VEK42067", "The vtep ip fetching retry limit exceeded. Abort the task."}));
    EXPECT_TRUE(log.Has({"VEK42066", "Failed to fetch the ip of vtep [knic12]. Error: no such device"}));
}

TEST_F(HelperTasksTest, Ipv6PendingAddressesAndRefusedNames) {
    world.HelperState(R"({"vtep_devices": {"knic1": [1, "a~::~b"], "knic2": [1, "a~~b"],
        "knic3": [1, "a~fd00::3~b"]}})");
    VtepIpv6FetchingTask task(&sender, "", "",
                              {{"knic1", "DHCPv6"},
                               {"knic2", "AUTO_CONF"},
                               {"knic3", "DHCPv6"},
                               {"knic|4", "DHCPv6"},
                               {"knic5", "DHCPv6=x"}},
                              "tn", "host", "node", 0);
    task.Run();
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].dhcp_ip_acquired_event().vteps_size(), 1);
    EXPECT_EQ(events[0].dhcp_ip_acquired_event().vteps(0).ipv6_address(), "fd00::3");
    EXPECT_EQ(log.Count("does not have ipv6 yet"), 2u);
    // The names with a separator never reach the helper.
    EXPECT_EQ(HelperCalls(12), 3u);
    EXPECT_EQ(log.Count("holds a separator of the helper's data"), 2u);
}

// The pause before the fetch ends at the stop of the task's thread (and at once at the agent's
// shutdown): nothing is asked and nothing reported.
TEST_F(HelperTasksTest, TheFetchingPauseEndsAtTheStopOfItsThread) {
    ASSERT_EQ(zema::ParseOptions(dir.Write("zema.json", R"({"vtepDhcpIpTimeoutConfig":
        {"vtepDhcpIpFetchingTimeout": 8}})")),
              0);
    world.HelperState(R"({"vtep_devices": {"knic10": [1, "10.1.1.5~255.255.255.0~10.1.1.1"]}})");
    test_support::UlvoTestClock clock;
    zema::SetTaskClock(&clock);
    zema::TaskThread thread("fetchStopTestThread");
    thread.Start();
    test_support::TaskJournal journal;
    thread.AddTask(new test_support::RecordingTask(journal, "fetch", [&] {
        thread.Stop();
        VtepIpFetchingTask(&sender, "", "", {"knic10"}, "tn", "host", "node", 20).Run();
    }));
    thread.Join();
    zema::SetTaskClock(nullptr);
    EXPECT_EQ(journal.Runs(), std::vector<std::string>{"fetch"});
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_EQ(HelperCalls(12), 0u);
    EXPECT_TRUE(Events().empty());
}

// A stop of the task's thread that comes while the fetching pause runs ends the pause then, on the
// wall clock, not at its end.
TEST_F(HelperTasksTest, AStopDuringTheFetchingPauseEndsItAtOnce) {
    ASSERT_EQ(zema::ParseOptions(dir.Write("zema.json", R"({"vtepDhcpIpTimeoutConfig":
        {"vtepDhcpIpFetchingTimeout": 8}})")),
              0);
    zema::TaskThread thread("fetchPauseTestThread");
    thread.Start();
    test_support::TaskJournal journal;
    thread.AddTask(new test_support::RecordingTask(journal, "fetch", [&] {
        VtepIpFetchingTask(&sender, "", "", {"knic10"}, "tn", "host", "node", 20).Run();
    }));
    ASSERT_TRUE(Eventually([&] { return log.Has({"VtepIpFetchingTask started"}); }));
    const auto stopped = std::chrono::steady_clock::now();
    thread.Stop();
    thread.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    EXPECT_TRUE(log.Has({"VtepIpFetchingTask stopped before its fetch"}));
    EXPECT_EQ(HelperCalls(12), 0u);
}

TEST_F(HelperTasksTest, WithoutAHostIdNothingIsAsked) {
    zema::UnsetHostId();
    VtepIpFetchingTask(&sender, "", "", {"knic10"}, "tn", "host", "node", 20).Run();
    EXPECT_EQ(HelperCalls(12), 0u);
    EXPECT_TRUE(log.Has({"Skipping VtepIpFetchingTask as host is currently not setup for zem operation"}));
}

TEST_F(HelperTasksTest, HostProfileRepliesWithTheHelpersResult) {
    sw::HostProfileMsg profile;
    profile.set_body("secret-profile-bytes");
    {
        HostProfileTask task(&sender, "c1", "r1");
        task.Request() = profile;
        task.Run();
    }
    world.HelperState(R"({"rpc": {"14": [1, "profile refused"]}})");
    {
        HostProfileTask task(&sender, "c2", "r2");
        task.Request() = profile;
        task.Run();
    }
    const auto replies = sender.Replies();
    ASSERT_EQ(replies.size(), 2u);
    sw::HostProfileMsg ok, failed;
    ok.ParseFromString(replies[0].bytes);
    failed.ParseFromString(replies[1].bytes);
    EXPECT_EQ(ok.status(), 1);
    EXPECT_EQ(replies[0].correlationId, "c1");
    EXPECT_EQ(failed.status(), 2);
    EXPECT_EQ(failed.error_message(), "profile refused");
    EXPECT_EQ(HelperCalls(14), 2u);
    EXPECT_EQ(log.Count("secret-profile-bytes"), 0u);
}

TEST(TnJobTaskTest, JobsRunTheToolWithTheirCommandAsOneArgument) {
    SimulatedHostTools tools;
    ASSERT_TRUE(tools.Ok());
    struct Case {
        std::string command;
        std::string argument;
    };
    const Case cases[] = {
        {"get logical-switches", "get logical-switches | json"},
        {"getx", "getx | json"},
        {"list ports", "list ports | json"},
        {"show version", "show version"},
        {"show \"a b\"; rm -rf $HOME", "show \"a b\"; rm -rf $HOME"},
    };
    RecordingSender sender;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        TNJobTask task(&sender, "corr", "reply");
        task.SetZemCli(tools.Path("zemcli"));
        task.Request().set_job_id("job");
        task.Request().set_node_id("node");
        task.Request().set_command(c.command);
        task.Request().set_max_output_kb(0);
        const sw::TransportNodeJobMsg reply = task.ExecuteJob();
        EXPECT_EQ(tools.LastArgv("zemcli"), (std::vector<std::string>{"--cmd", c.argument}));
        EXPECT_EQ(reply.job_id(), "job");
        EXPECT_EQ(reply.node_id(), "node");
        EXPECT_EQ(reply.command(), c.command);
        EXPECT_EQ(reply.return_code(), 0);
        EXPECT_EQ(reply.output(), "ok\n");
    }
    tools.Set("zemcli.rc", "1");
    tools.Set("zemcli.reply", "no such command\n");
    TNJobTask task(&sender, "corr", "reply");
    task.SetZemCli(tools.Path("zemcli"));
    task.Request().set_command("show nothing");
    task.Request().set_max_output_kb(4000000000u);
    task.Run();
    ASSERT_EQ(sender.Replies().size(), 1u);
    sw::TransportNodeJobMsg reply;
    reply.ParseFromString(sender.Replies()[0].bytes);
    EXPECT_EQ(reply.return_code(), 1);
    EXPECT_EQ(reply.output(), "no such command\n");
    EXPECT_EQ(sender.Replies()[0].correlationId, "corr");
}

// The upgrade restore and the clean-up; the host-configuration apply is its slot's.
class RestoreResetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ZemManager::CreateInstance();
        AppSlots().applyHostConfig = [this](const sw::HostConfigMsg& msg, bool upgrade, bool reset,
                                            sw::HostConfigMsg& reply) {
            applied.push_back({msg.transport_node_id(), upgrade, reset});
            if (!applyError.empty()) {
                reply.set_result_code(8700);
                reply.set_result_message(applyError);
                return false;
            }
            return true;
        };
        backup = dir.Path("host_config.bin");
        restored = dir.Path("host_config_saved.bin");
    }
    void TearDown() override {
        AppSlots().applyHostConfig = nullptr;
        ZemManager::DeleteInstance();
    }
    void Restore() { ZemManager::GetInstance()->RestoreHostSwitchFrom(backup, restored); }
    std::string Good() {
        sw::HostConfigMsg msg;
        msg.set_transport_node_id(kHost);
        return msg.SerializeAsString();
    }

    struct Apply {
        std::string tn;
        bool upgrade;
        bool reset;
    };
    SyslogCapture log;
    TempDir dir{"zem-restore"};
    std::vector<Apply> applied;
    std::string applyError;
    std::string backup;
    std::string restored;
};

TEST_F(RestoreResetTest, BackupsThatAreMissingEmptyJunkOrUnsafeAreNotApplied) {
    Restore();
    EXPECT_TRUE(log.Has({"Could not find backup host config - not an upgrade"}));
    dir.Write("host_config.bin", "");
    Restore();
    EXPECT_TRUE(log.Has({"VEK41531", "HostConfigMsg retrieved from backup is empty"}));
    dir.Write("host_config.bin", std::string("\xff\xff\xff\xff", 4));
    Restore();
    EXPECT_TRUE(log.Has({"Error: Could not parse backup host config"}));
    EXPECT_TRUE(std::filesystem::exists(backup));

    dir.Write("host_config.bin", Good());
    chmod(backup.c_str(), 0666);
    Restore();
    EXPECT_TRUE(log.Has({"VEK41531", "it is writable by group or others"}));
    std::filesystem::remove(backup);
    const std::string target = dir.Write("elsewhere.bin", Good());
    ASSERT_EQ(symlink(target.c_str(), backup.c_str()), 0);
    Restore();
    EXPECT_TRUE(log.Has({"VEK41531", "it is a symbolic link"}));
    EXPECT_TRUE(applied.empty());
}

TEST_F(RestoreResetTest, AGoodBackupIsAppliedOnceAndRenamed) {
    dir.Write("restored-before", "");
    dir.Write("host_config_saved.bin", "old");
    dir.Write("host_config.bin", Good());
    chmod(backup.c_str(), 0600);
    Restore();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].tn, kHost);
    EXPECT_TRUE(applied[0].upgrade);
    EXPECT_FALSE(applied[0].reset);
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(ReadFile(restored), Good());
    Restore();
    EXPECT_EQ(applied.size(), 1u);
}

// A failed apply is attempted once: the backup is set aside under its "failed" name, logged, and
// the next start applies nothing.
TEST_F(RestoreResetTest, AFailedApplySetsTheBackupAsideAndIsNotAppliedAgain) {
    applyError = "switch creation failed";
    dir.Write("host_config.bin", Good());
    chmod(backup.c_str(), 0600);
    Restore();
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_FALSE(std::filesystem::exists(restored));
    EXPECT_EQ(ReadFile(backup + ".failed"), Good());
    EXPECT_TRUE(log.Has({"VEK41531", "ApplyHostConfig of the backup failed (switch creation failed)",
                         "moved to [" + backup + ".failed]"}));
    Restore();
    EXPECT_EQ(applied.size(), 1u);
    EXPECT_TRUE(log.Has({"Could not find backup host config - not an upgrade"}));
}

// The backup's folder is checked as the file is, and the file is read without following a
// link: a backup in a folder others may write, or reached through a linked folder, is not applied.
TEST_F(RestoreResetTest, ABackupInAnUntrustedFolderIsNotApplied) {
    const std::string open = dir.Path("open");
    std::filesystem::create_directory(open);
    chmod(open.c_str(), 0777);
    dir.Write("open/host_config.bin", Good());
    chmod((open + "/host_config.bin").c_str(), 0600);
    ZemManager::GetInstance()->RestoreHostSwitchFrom(open + "/host_config.bin", open + "/saved.bin");
    EXPECT_TRUE(
        log.Has({"VEK41531", "not used", "is not owned by the agent's user or is writable by others"}));
    EXPECT_TRUE(std::filesystem::exists(open + "/host_config.bin"));

    const std::string real = dir.Path("real");
    std::filesystem::create_directory(real);
    chmod(real.c_str(), 0700);
    dir.Write("real/host_config.bin", Good());
    chmod((real + "/host_config.bin").c_str(), 0600);
    const std::string linked = dir.Path("linked");
    ASSERT_EQ(symlink(real.c_str(), linked.c_str()), 0);
    log.Clear();
    ZemManager::GetInstance()->RestoreHostSwitchFrom(linked + "/host_config.bin", linked + "/saved.bin");
    EXPECT_TRUE(log.Has({"VEK41531", "not used", linked + " is not a directory"}));
    EXPECT_TRUE(std::filesystem::exists(real + "/host_config.bin"));
    EXPECT_TRUE(applied.empty());
}

TEST_F(RestoreResetTest, AFailingRemovalStopsTheResetBeforeTheLogicalSwitches) {
    applyError = "could not remove hostswitch";
    EXPECT_EQ(ZemManager::GetInstance()->HostSwitchAndLSCleanup(), "could not remove hostswitch");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_FALSE(applied[0].upgrade);
    EXPECT_TRUE(applied[0].reset);
    EXPECT_TRUE(log.Has({"VEK42074", "Failed to cleanup HostSwitches on host: could not remove hostswitch"}));
}

// The agent's stop cuts the reset's removal short: the caller still learns that it failed, but
// a stop is no fault, so each failed step is one INFO line and none is an ERROR.
TEST_F(RestoreResetTest, AResetTheStopCutsShortLogsNoError) {
    applyError = "LumoHandler stopped";
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    Util::CloseShutdownPipe();
    log.Clear();
    EXPECT_EQ(ZemManager::GetInstance()->HostSwitchAndLSCleanup(), "LumoHandler stopped");
    ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    EXPECT_EQ(log.Count("level=\"ERROR\""), 0u) << log.All();
    EXPECT_EQ(log.Count("cut short by the stop: Failed to cleanup HostSwitches on host: LumoHandler stopped"),
              1u)
        << log.All();
}

TEST_F(RestoreResetTest, WithoutTheApplyTheResetIsNoSuccess) {
    AppSlots().applyHostConfig = nullptr;
    EXPECT_FALSE(ZemManager::GetInstance()->REST_RemoveHostSwitch().empty());
}

class ResetWithHelperTest : public RestoreResetTest {
  protected:
    void SetUp() override {
        RestoreResetTest::SetUp();
        ASSERT_TRUE(tools.Ok());
        ASSERT_TRUE(world.Start());
    }
    void TearDown() override {
        tools.Set("uname.sysname", "Brakos");
        zema::InitVersionInfo(tools.Tools());
        RestoreResetTest::TearDown();
    }
    SimulatedHostTools tools;
    LocalDbWorld world;
};

TEST_F(ResetWithHelperTest, TheLogicalSwitchClearReportsTheHelpersFailure) {
    ASSERT_EQ(zema::InitVersionInfo(tools.Tools()), 0);
    ASSERT_TRUE(zema::IsUlvoHost());
    EXPECT_EQ(ZemManager::GetInstance()->HostSwitchAndLSCleanup(), "");
    world.HelperState(R"({"rpc": {"11": [1, "helper could not clear"]}})");
    EXPECT_EQ(ZemManager::GetInstance()->HostSwitchAndLSCleanup(),
              "Failed to remove all logical switches, error: helper could not clear");
    EXPECT_TRUE(log.Has({"VEK41539", "helper could not clear"}));

    // Not a ULVO host: the logical switches are not the agent's to clear.
    tools.Set("uname.sysname", "Linux");
    tools.Set("uname.release", "5.4.0");
    ASSERT_EQ(zema::InitVersionInfo(tools.Tools()), 0);
    ASSERT_FALSE(zema::IsUlvoHost());
    EXPECT_EQ(ZemManager::GetInstance()->HostSwitchAndLSCleanup(), "");
    EXPECT_EQ(applied.size(), 3u);
}

TEST(ScaleSimTaskTest, RequestsTakeTheSwitchesInTurnWithAPauseBeforeEachBatch) {
    test_support::UlvoTestClock clock;
    zema::SetTaskClock(&clock);
    ZemaHealth::CreateInstance(1);
    ZemaHealth::GetInstance()->vekConnected();
    zema::SetHostId(kHost);
    std::vector<zema::VifRequestPtr> requests;
    ScaleSimTask task(5, 2, 7, "tz-1", {"ls-a", "ls-b"});
    task.SetSink([&](const zema::VifRequestPtr& r) { requests.push_back(r); });
    task.Run();
    ASSERT_EQ(requests.size(), 5u);
    const char* order[] = {"ls-a", "ls-b", "ls-a", "ls-b", "ls-a"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(requests[i]->ls, order[i]);
        EXPECT_EQ(requests[i]->op, zema::kVifTrevdAttachPortToVifUuid);
        EXPECT_EQ(requests[i]->opId, std::to_string(i) + "-" + order[i]);
        EXPECT_EQ(requests[i]->vif.rfind(std::to_string(i) + "-" + order[i] + "-", 0), 0u);
        EXPECT_EQ(requests[i]->pendo, "braknic");
        EXPECT_EQ(requests[i]->tz, "tz-1");
        EXPECT_TRUE(requests[i]->lp.empty());
    }
    EXPECT_EQ(clock.Sleeps(), (std::vector<uint64_t>{7000000, 7000000, 7000000}));

    ScaleSimTask empty(1, 2, 7, "tz-1", {});
    empty.SetSink([&](const zema::VifRequestPtr& r) { requests.push_back(r); });
    EXPECT_THROW(empty.Run(), std::out_of_range);

    ZemaHealth::GetInstance()->vekDisconnected();
    std::vector<uint64_t> before = clock.Sleeps();
    ScaleSimTask waiting(1, 2, 7, "tz-1", {"ls-a"});
    waiting.SetSink([&](const zema::VifRequestPtr& r) { requests.push_back(r); });
    waiting.Run();
    EXPECT_EQ(clock.Sleeps().size(), before.size() + 20);
    EXPECT_EQ(requests.size(), 5u);

    zema::UnsetHostId();
    ZemaHealth::DeleteInstance();
    zema::SetTaskClock(nullptr);
}

// The scale simulation's waits (6 s a check) end at the stop of its thread and at the agent's
// shutdown, on the wall clock, instead of holding the take-down's join.
TEST(ScaleSimTaskTest, ItsWaitsEndAtTheStopOfItsThreadAndAtTheShutdown) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "thread stop");
        SyslogCapture log;
        ZemaHealth::CreateInstance(1);
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
        zema::TaskThread thread("scaleSimTestThread");
        thread.Start();
        test_support::TaskJournal journal;
        thread.AddTask(new test_support::RecordingTask(
            journal, "scale", [] { ScaleSimTask(1, 1, 0, "tz-1", {"ls-a"}).Run(); }));
        ASSERT_TRUE(Eventually([&] { return log.Has({"ScaleSimTask waiting for VEK connection"}); }));
        const auto stopped = std::chrono::steady_clock::now();
        if (shutdown) {
            Util::CloseShutdownPipe();
        } else {
            thread.Stop();
        }
        thread.Stop();
        thread.Join();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
        EXPECT_TRUE(log.Has({"ScaleSimTask ends at the stop"}));
        EXPECT_FALSE(log.Has({"timeout waiting for VEK connection"}));
        ZemaHealth::DeleteInstance();
        ASSERT_EQ(Util::OpenShutdownPipe(), 0);
    }
}

}  // namespace
}  // namespace zem::Korvel
