// The live-trace commands on a real CLI server, driven through its socket by ovs-appctl, over
// a running GlimraApp whose sessions come from the simulated management plane and the data
// path's handler.
#include "app/glimra/glimra_cli.h"

#include <algorithm>

#include "app/pktcap/pktcap_cli.h"
#include "framework/cli/cli_server.h"
#include "framework/workgroup/framework_work_group.h"
#include "openvswitch/json.h"
#include "tests/app/glimra/glimra_test_world.h"
#include "tests/fixtures/appctl.h"

namespace zem::Korvel::testing {
namespace {

using test_support::AppctlResult;

// True when `text` parses to the same JSON value as `expected` (object members in any order).
bool SameJson(const std::string& text, const std::string& expected) {
    // json_from_string reports a parse error as a JSON string holding the message, so a string
    // result counts as a failure here. Otherwise two malformed texts with the same error would
    // compare equal.
    struct json* a = json_from_string(text.c_str());
    struct json* b = json_from_string(expected.c_str());
    const bool same = a->type != JSON_STRING && json_equal(a, b);
    json_destroy(a);
    json_destroy(b);
    return same;
}

class GlimraCliTest : public GlimraWorld {
  protected:
    void SetUp() override {
        ASSERT_FALSE(test_support::AppctlPath().empty())
            << "ovs-appctl (openvswitch-common) is not installed";
        GlimraWorld::SetUp();
        CreateFrameworkWorkGroup(metrics_);
        server_ = new CliServer(dir_.Path("korvel-cli"));
        // The order of these two registrations is the order of the rows, which the first test
        // checks.
        ASSERT_TRUE(RegisterGlimraCliCommands(*server_));
        ASSERT_TRUE(RegisterPktcapCliCommands(*server_));
        server_->Start();
        ASSERT_TRUE(Eventually([&] { return server_->IsRunning(); }));
    }
    void TearDown() override {
        server_->Stop();
        // A count of 1 is the fixture's own reference. Waiting for it means the reset below really
        // destroys the server, before the work group goes.
        EXPECT_TRUE(Eventually([&] { return server_->RefCount() == 1; }))
            << "the CLI loop still holds the server";
        server_.reset();
        DestroyFrameworkWorkGroup();
        GlimraWorld::TearDown();
    }

    AppctlResult Appctl(const std::vector<std::string>& args) {
        return test_support::RunAppctl(dir_.Path("korvel-cli"), args, dir_.path().string());
    }
    std::string Ok(const std::vector<std::string>& args) {
        const AppctlResult r = Appctl(args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        return test_support::StripReplyNewline(r.out);
    }
    // ovs-appctl exits with 2 when the server answers with an error. It prints the reply first and
    // a line of its own after it, so only the first line is kept.
    std::string Error(const std::vector<std::string>& args) {
        const AppctlResult r = Appctl(args);
        EXPECT_EQ(r.exitCode, 2) << args[0] << ": " << r.out;
        std::string err = r.err;
        return err.substr(0, err.find('\n'));
    }

    metrics::MetricRegistry metrics_;
    boost::intrusive_ptr<CliServer> server_;
};

TEST_F(GlimraCliTest, RowsStandBeforePacketCaptureAndAnswerNotRunning) {
    const std::vector<std::string> names = server_->CommandNames();
    // Gives the position of a name in the command list, or the list's size when the name is
    // absent.
    auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_EQ(at("glimra/session/list"), at("get/lumo") + 1);
    EXPECT_EQ(at("glimra/session/get"), at("glimra/session/list") + 1);
    EXPECT_EQ(at("packet-capture/status"), at("glimra/session/get") + 1);
    // This test never calls BringUp, so the commands are registered while no app is running.
    EXPECT_EQ(Error({"glimra/session/list"}), "Not running");
    EXPECT_EQ(Error({"glimra/session/get", "1"}), "Not running");
    // The argument count is the library's to check.
    EXPECT_NE(Appctl({"glimra/session/get"}).exitCode, 0);
    EXPECT_NE(Appctl({"glimra/session/list", "x"}).exitCode, 0);
}

TEST_F(GlimraCliTest, ListAndGetSessions) {
    hostsim::dp::GlimraDpScript script;
    // With neither a status nor a barrier from the data path, nothing completes the session, and
    // the app's manual clock is not stepped afterwards, so no time-out removes it while the
    // commands run.
    script.answer_status = false;
    script.observations = 0;
    script.barrier = false;
    link_.dp->SetGlimraScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());
    EXPECT_EQ(Ok({"glimra/session/list"}), "[]");

    // The quotes in the name check that the reply escapes it.
    Call(Request(31, "web \"east\""));
    ASSERT_TRUE(Eventually([&] { return Ids().size() == 1; }));
    const std::string one = R"([{"sessionID":"31","sessionName":"web \"east\""}])";
    EXPECT_TRUE(SameJson(Ok({"glimra/session/list"}), one));
    // The id is read in decimal, hex or octal: 0x1f is 16 + 15 and 037 is 3 * 8 + 7, both 31. The
    // reply shows it in decimal each time.
    for (const char* arg : {"31", "0x1f", "037"})
        EXPECT_TRUE(SameJson(Ok({"glimra/session/get", arg}), one)) << arg;
    // Text that is not a number looks up id 0.
    EXPECT_EQ(Error({"glimra/session/get", "abc"}), "Session not found");
    // An onboard message with id 0 makes the session that "abc" then finds, which tells the
    // fallback to 0 apart from a plain refusal of the text.
    gl::GlimraMsg onboard;
    *onboard.mutable_onboard()->mutable_metadata() = Meta(0);
    app_->OnDpMessage(onboard);
    EXPECT_TRUE(SameJson(Ok({"glimra/session/get", "abc"}), R"([{"sessionID":"0","sessionName":""}])"));
    // The order of the sessions is not fixed and JSON arrays compare in order, so either order is
    // accepted.
    EXPECT_TRUE(
        SameJson(Ok({"glimra/session/list"}),
                 R"([{"sessionID":"31","sessionName":"web \"east\""},{"sessionID":"0","sessionName":""}])") ||
        SameJson(Ok({"glimra/session/list"}),
                 R"([{"sessionID":"0","sessionName":""},{"sessionID":"31","sessionName":"web \"east\""}])"));
}

}  // namespace
}  // namespace zem::Korvel::testing
