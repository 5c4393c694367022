// The CLI loop's stop and the Open vSwitch library's log messages, on a real server loop on a
// "framework" worker and real clients of its socket.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/intrusive_ptr.hpp>

#include "framework/cli/cli_server.h"
#include "framework/logger.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/metrics/metric_registry.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/cli_hangup.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

using test_support::Eventually;
using test_support::SyslogCapture;
using test_support::TempDir;

class CliWakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        CreateFrameworkWorkGroup(registry_);
        log_.Clear();
        Logger::logLevel = LOG_LEVEL_DEBUG;
        server_ = new CliServer(socket_);
        server_->Start();
        ASSERT_TRUE(Eventually([&] { return server_->IsRunning(); }));
    }

    void TearDown() override {
        if (server_) {
            server_->Stop();
            EXPECT_TRUE(Eventually([&] { return server_->RefCount() == 1; }))
                << "the CLI loop still holds the server";
            server_.reset();
        }
        DestroyFrameworkWorkGroup();
        SNUtilControl::Reset();
    }

    bool Logged(const std::string& part) { return !log_.MessagesContaining(part).empty(); }

    SyslogCapture log_;
    TempDir dir_{"cli-wake"};
    const std::string socket_ = dir_.Path("korvel-cli");
    metrics::MetricRegistry registry_;
    boost::intrusive_ptr<CliServer> server_;
};

TEST_F(CliWakeTest, StopEndsTheLoopWhenItsSocketFileIsGone) {
    ASSERT_TRUE(std::filesystem::remove(socket_));
    server_->Stop();
    // The loop lets go of its reference when it ends; the framework group's join then returns.
    if (!Eventually([&] { return server_->RefCount() == 1; }, std::chrono::seconds(5))) {
        ADD_FAILURE() << "the loop was not woken: the framework group's join would never return";
        // Nothing can stop the worker now; leave without joining it.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_FALSE(server_->IsRunning());
    EXPECT_TRUE(Logged("unixctl client create failed")) << "the connect's failure is still reported";
    EXPECT_TRUE(Logged("OPS00301"));
    EXPECT_TRUE(Eventually([&] { return Logged("Cli server terminated"); }));
    DestroyFrameworkWorkGroup();
}

// A client that sends its request and hangs up before the reply: the library's complaint about
// the reply it could not send is one of the agent's own records, with the library's module.
TEST_F(CliWakeTest, LibraryMessagesBecomeAgentRecords) {
    ASSERT_TRUE(test_support::HangUpUntil(socket_, [&] { return Logged("send error"); }))
        << "the library's warning never arrived";
    for (const std::string& record : log_.MessagesContaining("send error")) {
        EXPECT_EQ(record.rfind("ZEM ", 0), 0u) << record;
        EXPECT_NE(record.find("[zem@47219 "), std::string::npos) << record;
        EXPECT_NE(record.find("subcomp=\"korvel\" s2comp=\"framework\""), std::string::npos) << record;
        EXPECT_NE(record.find("level=\"WARNING\""), std::string::npos) << record;
        EXPECT_NE(record.find("ovsModule=\"jsonrpc\""), std::string::npos) << record;
        EXPECT_EQ(record.find("|jsonrpc|"), std::string::npos) << "not in the library's format: " << record;
    }
    // Stop's own library calls are drained too; nothing of the library stays queued.
    server_->Stop();
    ASSERT_TRUE(Eventually([&] { return server_->RefCount() == 1; }));
    for (const std::string& record : log_.Messages()) {
        EXPECT_EQ(record.find("ovs|"), std::string::npos) << record;
    }
}

}  // namespace
}  // namespace zem::Korvel
