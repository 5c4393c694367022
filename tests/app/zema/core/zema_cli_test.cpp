// The host-switch agent's CLI row on a real CLI server, driven through its socket by
// ovs-appctl: a reload of a good options file and of a broken one.
#include "app/zema/core/zema_cli.h"

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

#include "app/zema/common/options.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/metrics/metric_registry.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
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
    test_support::Eventually([&] { return server->RefCount() == 1; });
    server.reset();
    DestroyFrameworkWorkGroup();
}

}  // namespace
}  // namespace zem::Korvel
