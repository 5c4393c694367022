// The host-switch agent's CLI row on a real CLI server, driven through its socket by
// ovs-appctl: a reload of a good options file and of a broken one.
#include "app/zema/core/zema_cli.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "app/zema/common/options.h"
#include "app/zema/common/zema_constants.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/metrics/metric_registry.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/recording_task.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

TEST(ZemaCliTest, ReloadOptionsAnswersThroughAppctl) {
    ASSERT_FALSE(test_support::AppctlPath().empty()) << "ovs-appctl (openvswitch-common) is not installed";
    test_support::SyslogCapture log;
    test_support::TempDir dir("zemacli");
    metrics::MetricRegistry metrics;
    CreateFrameworkWorkGroup(metrics);
    const std::string options = dir.Write("zema.json", "{\"zema\": {\"HealthUpdateRetryCount\": 7}}");
    boost::intrusive_ptr<CliServer> server(new CliServer(dir.Path("korvel-cli")));
    ASSERT_TRUE(RegisterZemaCliCommands(*server, options.c_str()));
    server->Start();
    ASSERT_TRUE(test_support::Eventually([&] { return server->IsRunning(); }));

    auto run = [&] {
        return test_support::RunAppctl(dir.Path("korvel-cli"), {"zema/reload_options"}, dir.path().string());
    };
    test_support::AppctlResult ok = run();
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_EQ(test_support::StripReplyNewline(ok.out), "Reloaded zema options from file");
    EXPECT_EQ(zema::GetHealthUpdateRetryCount(), 7);
    EXPECT_EQ(log.Count("CliServer: reloading zema options from file"), 1u);

    dir.Write("zema.json", "{ not json");
    test_support::AppctlResult bad = run();
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_NE(bad.err.find("Failed to reload options from config file"), std::string::npos) << bad.err;
    EXPECT_EQ(zema::GetHealthUpdateRetryCount(), 7);

    server->Stop();
    EXPECT_TRUE(test_support::Eventually([&] { return server->RefCount() == 1; }))
        << "the CLI loop still holds the server";
    server.reset();
    DestroyFrameworkWorkGroup();
}

// "zema/reset" answers with the manager's clean-up; "zema/migration" reads its two words,
// refuses a line without either, and queues the migration task on the host-sync thread (which
// must exist).
TEST(ZemaCliTest, ResetAndMigrationAnswerThroughAppctl) {
    ASSERT_FALSE(test_support::AppctlPath().empty()) << "ovs-appctl (openvswitch-common) is not installed";
    test_support::SyslogCapture log;
    test_support::TempDir dir("zemacli");
    metrics::MetricRegistry metrics;
    CreateFrameworkWorkGroup(metrics);
    test_support::TaskJournal journal;
    std::string cleanupError;
    std::vector<std::string> made;  // the flags of each task made, "vm/nic"
    std::mutex mutex;
    AppSlots() = ZemaAppSlots();
    AppSlots().hostSwitchAndLsCleanup = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return cleanupError;
    };
    AppSlots().makeVnicMigrationTask = [&](bool vmPorts, bool kernelNics) -> zema::Runnable* {
        std::lock_guard<std::mutex> lock(mutex);
        made.push_back(std::to_string(vmPorts) + "/" + std::to_string(kernelNics));
        return new test_support::RecordingTask(journal, "VnicMigrationTask");
    };
    boost::intrusive_ptr<CliServer> server(new CliServer(dir.Path("korvel-cli")));
    ASSERT_TRUE(RegisterZemaCliCommands(*server));
    server->Start();
    ASSERT_TRUE(test_support::Eventually([&] { return server->IsRunning(); }));
    auto run = [&](std::vector<std::string> args) {
        return test_support::RunAppctl(dir.Path("korvel-cli"), args, dir.path().string());
    };
    struct Case {
        std::vector<std::string> args;
        bool threads;       // whether "hostSyncTaskThread" runs
        const char* error;  // the manager's clean-up error
        bool ok;
        std::string answer;  // the reply, or a part of the error
        const char* made;    // the flags of the task made; null: none
    };
    const std::vector<Case> cases = {
        {{"zema/reset"}, false, "", true, "Removed all host switches and logical switches", nullptr},
        {{"zema/reset"}, false, "cleanup failed", false, "cleanup failed", nullptr},
        {{"zema/migration"}, false, "", true, "", nullptr},
        {{"zema/migration", "foo"}, false, "", false, "Invalid command: zema/migration foo", nullptr},
        {{"zema/migration", "foo", "vm_ports"},
         false,
         "",
         false,
         "HostConfigTask is ignored because of no HostConfig thread.",
         "1/0"},
        {{"zema/migration", "foo", "vm_ports"}, true, "", true, "scheduled task to prepare vms ports", "1/0"},
        {{"zema/migration", "brak_pnic"}, true, "", true, "scheduled task to migrate braks/pnics", "0/1"},
        {{"zema/migration", "vm_ports", "brak_pnic"},
         true,
         "",
         true,
         "scheduled task to prepare vms ports and migrate braks/pnics",
         "1/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        if (c.threads && zema::FindTaskThread(zema::kHostSyncTaskThread) == nullptr) {
            ASSERT_EQ(zema::StartHostSyncTaskThread(), 0);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            cleanupError = c.error;
            made.clear();
        }
        test_support::AppctlResult r = run(c.args);
        if (c.ok) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(test_support::StripReplyNewline(r.out), c.answer);
        } else {
            EXPECT_NE(r.exitCode, 0);
            EXPECT_NE(r.err.find(c.answer), std::string::npos) << r.err;
        }
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(made, c.made != nullptr ? std::vector<std::string>{c.made} : std::vector<std::string>{});
    }
    EXPECT_EQ(log.Count("CliServer: resetting host"), 2u);
    EXPECT_EQ(log.Count("CliServer: zema/migration vm_ports brak_pnic."), 1u);
    // The task dropped for want of its thread is deleted; the queued ones run there.
    EXPECT_TRUE(test_support::Eventually([&] { return journal.Runs().size() == 3; }));
    EXPECT_GE(journal.Deletions().size(), 1u);

    server->Stop();
    EXPECT_TRUE(test_support::Eventually([&] { return server->RefCount() == 1; }))
        << "the CLI loop still holds the server";
    server.reset();
    zema::StopTaskThreads();
    zema::DeleteTaskThreadObjects();
    AppSlots() = ZemaAppSlots();
    DestroyFrameworkWorkGroup();
}

}  // namespace
}  // namespace zem::Korvel
