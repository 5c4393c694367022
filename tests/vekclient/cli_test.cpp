// The messaging clients' CLI rows on a real CLI server, driven through its socket by
// ovs-appctl, over clients of the real registry; connected clients hold a real legacy
// connection to the simulated host's message-queue daemon.
#include "tests/fixtures/eventually.h"
#include "vekclient/cli/vek_client_cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_types.hpp>

#include "framework/cli/cli_server.h"
#include "framework/workgroup/framework_work_group.h"
#include "hostsim/mqd/mq_daemon.h"
#include "openvswitch/json.h"
#include "platform/metrics/metric_registry.h"
#include "platform/pmq/pmq_config.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/snutil/sn_util.h"
#include "platform/snutil/sn_util_control.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/cli/sn_vek_client_list.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/legacy/legacy_transport.h"

namespace zem {
namespace {

using test_support::Eventually;

using Korvel::CliServer;
using test_support::AppctlResult;
using test_support::SyslogCapture;

constexpr int64_t kAckWaitUs = 30000000;
constexpr int64_t kReconnectUs = 5000000;

boost::property_tree::ptree ManualClock() {
    boost::property_tree::ptree cfg;
    cfg.put("provider.manual_clock", true);
    return cfg;
}

class VekClientCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(test_support::AppctlPath().empty())
            << "ovs-appctl (openvswitch-common) is not installed";
        socket_ = dir_.Path("korvel-cli");
        SNUtilControl::Reset();
        SNUtilControl::SetNodePersona(SNUtil::kPersonaRegularHost);
        CreateFrameworkWorkGroup(metrics_);
        pmq::SetSocketDirectory(dir_.path().string());
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        hostsim::MqDaemon::Options options;
        options.socketDir = dir_.path().string();
        std::string error;
        daemon_ = hostsim::MqDaemon::Start(options, &error);
        ASSERT_NE(daemon_, nullptr) << error;
    }

    void TearDown() override {
        if (server_) {
            server_->Stop();
            EXPECT_TRUE(Eventually([&] { return server_->RefCount() == 1; }))
                << "the CLI loop still holds the server";
            server_.reset();
        }
        for (const std::string& app : apps_) {
            if (auto client = GetVekClient(app)) client->Close();
            UnRegisterVekClient(app);
        }
        StopLegacyEventLoop();
        daemon_.reset();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        pmq::SetSocketDirectory("");
        DestroyFrameworkWorkGroup();
        SNUtilControl::Reset();
    }

    // A server with the messaging clients' rows, serving on socket_.
    void StartServer() {
        server_ = new CliServer(socket_);
        ASSERT_TRUE(RegisterVekClientCliCommands(*server_));
        server_->Start();
        ASSERT_TRUE(Eventually([&] { return server_->IsRunning(); }));
    }

    AppctlResult Appctl(const std::vector<std::string>& args) {
        return test_support::RunAppctl(socket_, args, dir_.path().string());
    }

    std::string ReplyOf(const std::string& command) {
        const AppctlResult r = Appctl({command});
        EXPECT_EQ(r.exitCode, 0) << command << ": " << r.err;
        return test_support::StripReplyNewline(r.out);
    }

    // Registers `app` on the legacy transport; the client stays not connected until Connect.
    boost::shared_ptr<VekClient> Register(const std::string& app) {
        EXPECT_TRUE(RegisterVekClient(
            provider_, [](pmqClientMessage*) {}, app, "korvel-" + app, 1, kVekLegacyAgentPort, kAckWaitUs,
            kReconnectUs, nullptr));
        apps_.push_back(app);
        return GetVekClient(app);
    }

    // Opens the client's legacy connection and waits until the daemon has acknowledged it.
    void Connect(const boost::shared_ptr<VekClient>& client) {
        ASSERT_TRUE(OpenLegacyConnection(client));
        ASSERT_TRUE(Eventually([&] { return client->GetConnectionState() == kVekStateConnected; }));
        ASSERT_GE(client->GetCookie(), 1);
    }

    test_support::TempDir dir_{"vekcli"};
    std::string socket_;
    metrics::MetricRegistry metrics_;
    AsioZemProvider provider_{ManualClock(), "vekcli-test"};
    std::unique_ptr<hostsim::MqDaemon> daemon_;
    std::vector<std::string> apps_;
    boost::intrusive_ptr<CliServer> server_;
};

// True when the text parses to the same JSON value as `expected`: arrays in order, object
// members in any order (the library writes them in its own hash order).
bool SameJson(const std::string& text, const std::string& expected) {
    struct json* a = json_from_string(text.c_str());
    struct json* b = json_from_string(expected.c_str());
    const bool same = a->type == JSON_ARRAY && json_equal(a, b);
    json_destroy(a);
    json_destroy(b);
    return same;
}

std::string Entry(const std::string& app, const char* status, int cookie) {
    return "{\"APP\":\"" + app + "\",\"STATUS\":\"" + status + "\",\"COOKIEID\":" + std::to_string(cookie) +
           "}";
}

TEST_F(VekClientCliTest, RowsJoinTheTableRightAfterTheirNeighbours) {
    SyslogCapture capture;
    StartServer();
    const std::vector<std::string> names = server_->CommandNames();
    const auto at = [&](const char* name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    ASSERT_LT(at("get/vekclient"), static_cast<long>(names.size()));
    ASSERT_LT(at("get/snvekclient"), static_cast<long>(names.size()));
    EXPECT_EQ(at("get/vekclient"), at("get/lib-rix/stats") + 1);
    EXPECT_EQ(at("get/lib-hvia/loglevel"), at("get/vekclient") + 1);
    EXPECT_EQ(at("get/snvekclient"), at("set/lib-hvia/loglevel") + 1);

    const std::string list = ReplyOf("list-commands");
    for (const char* line : {"\n  get/vekclient           \n", "\n  get/snvekclient         \n"}) {
        EXPECT_NE(list.find(line), std::string::npos) << line << " in\n" << list;
    }
    for (const char* command : {"get/vekclient", "get/snvekclient"}) {
        const AppctlResult r = Appctl({command, "extra"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(std::string("\"") + command + "\" command takes at most 0 arguments"),
                  std::string::npos)
            << r.err;
    }

    // A second call finds both names taken; the running server's table is fixed anyway.
    boost::intrusive_ptr<CliServer> other = new CliServer(dir_.Path("other-cli"));
    ASSERT_TRUE(RegisterVekClientCliCommands(*other));
    capture.Clear();
    EXPECT_FALSE(RegisterVekClientCliCommands(*other));
    EXPECT_EQ(capture
                  .MessagesContaining(
                      "CliServer: command get/vekclient not added: the name is already in the table")
                  .size(),
              1u);
    EXPECT_EQ(capture
                  .MessagesContaining(
                      "CliServer: command get/snvekclient not added: the name is already in the table")
                  .size(),
              1u);
    EXPECT_FALSE(RegisterVekClientCliCommands(*server_));
}

TEST_F(VekClientCliTest, EmptyRegistriesAnswerAnEmptyArrayOnEveryPersona) {
    SyslogCapture capture;
    StartServer();
    for (int persona : {SNUtil::kPersonaRegularHost, SNUtil::kPersonaHostWithSmartNICs,
                        SNUtil::kPersonaSmartNIC, SNUtil::kPersonaUnknown}) {
        SCOPED_TRACE(persona);
        ResetVekClientRegistryForTest(persona);
        capture.Clear();
        EXPECT_EQ(ReplyOf("get/vekclient"), "[]");
        EXPECT_EQ(ReplyOf("get/snvekclient"), "[]");
        EXPECT_EQ(capture.MessagesContaining("CliServer: getting vek connection []").size(), 1u);
        EXPECT_EQ(capture.MessagesContaining("CliServer: getting sn/snhost vek connection []").size(), 1u);
    }
}

TEST_F(VekClientCliTest, ListsEveryRegisteredClientWithItsStateAndCookieInAppTypeOrder) {
    SyslogCapture capture;
    StartServer();
    // Registered in the other order: the reply follows the registry's key order.
    auto zeta = Register("ZetaCliApp");
    auto alpha = Register("AlphaCliApp");
    Connect(alpha);
    const int cookie = alpha->GetCookie();

    const std::string reply = ReplyOf("get/vekclient");
    EXPECT_TRUE(SameJson(
        reply, "[" + Entry("AlphaCliApp", "UP", cookie) + "," + Entry("ZetaCliApp", "DOWN", -1) + "]"))
        << reply;
    const auto logged = capture.MessagesContaining("CliServer: getting vek connection " + reply);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("korvel"), std::string::npos) << logged[0];
    // The relay registries are not the main one.
    EXPECT_EQ(ReplyOf("get/snvekclient"), "[]");

    // The connection goes: the client reads as down without a cookie.
    alpha->Close();
    ASSERT_TRUE(Eventually([&] { return alpha->GetConnectionState() == kVekStateNotConnected; }));
    EXPECT_TRUE(SameJson(ReplyOf("get/vekclient"), "[" + Entry("AlphaCliApp", "DOWN", -1) + "," +
                                                       Entry("ZetaCliApp", "DOWN", -1) + "]"));

    UnRegisterVekClient("AlphaCliApp");
    EXPECT_TRUE(SameJson(ReplyOf("get/vekclient"), "[" + Entry("ZetaCliApp", "DOWN", -1) + "]"));
}

TEST_F(VekClientCliTest, RelayListFollowsTheNodePersona) {
    StartServer();
    auto host = Register("HostRelayApp");
    auto nic = Register("NicRelayApp");
    nic->SetConnectionState(kVekStateConnected);
    {
        // Nothing registers relay clients yet; place two real clients in the relay registries.
        boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
        SNHostVekClientRegistry["HostRelayApp"] = host;
        SNVekClientRegistry["NicRelayApp"] = nic;
    }
    const struct {
        int persona;
        std::string reply;
    } cases[] = {
        {SNUtil::kPersonaHostWithSmartNICs, "[" + Entry("HostRelayApp", "DOWN", -1) + "]"},
        {SNUtil::kPersonaSmartNIC, "[" + Entry("NicRelayApp", "UP", -1) + "]"},
        {SNUtil::kPersonaRegularHost, "[]"},
        {SNUtil::kPersonaUnknown, "[]"},
    };
    SyslogCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.persona);
        {
            boost::unique_lock<boost::shared_mutex> lock(VekClientRegistryLock);
            NodePersona = c.persona;
        }
        capture.Clear();
        const std::string reply = ReplyOf("get/snvekclient");
        EXPECT_TRUE(SameJson(reply, c.reply)) << reply;
        EXPECT_EQ(capture.MessagesContaining("CliServer: getting sn/snhost vek connection " + reply).size(),
                  1u);
        std::vector<VekClientListEntry> listed = {{"kept", 2, 9}};
        GetSNVekClientList(listed);  // appends
        EXPECT_TRUE(
            SameJson(BuildVekClientStatusJson(listed),
                     "[" + Entry("kept", "UP", 9) + (c.reply == "[]" ? "]" : "," + c.reply.substr(1))));
        // The main registry lists both, on every persona.
        EXPECT_TRUE(SameJson(ReplyOf("get/vekclient"), "[" + Entry("HostRelayApp", "DOWN", -1) + "," +
                                                           Entry("NicRelayApp", "UP", -1) + "]"));
    }
}

TEST(VekClientStatusJson, StatesCookiesAndNamesAsTheyAre) {
    EXPECT_EQ(BuildVekClientStatusJson({}), "[]");
    const struct {
        VekClientListEntry entry;
        std::string json;  // the object as parsed back
    } cases[] = {
        {{"SwitchingVertical", 1, -1}, R"({"APP":"SwitchingVertical","STATUS":"DOWN","COOKIEID":-1})"},
        {{"Ids", 2, 17}, R"({"APP":"Ids","STATUS":"UP","COOKIEID":17})"},
        {{"Zero", 0, 0}, R"({"APP":"Zero","STATUS":"UNKNOWN","COOKIEID":0})"},
        {{"Three", 3, INT32_MAX}, R"({"APP":"Three","STATUS":"UNKNOWN","COOKIEID":2147483647})"},
        {{"Negative", -2, INT32_MIN}, R"({"APP":"Negative","STATUS":"UNKNOWN","COOKIEID":-2147483648})"},
        // Names are escaped, never spliced into the text.
        {{"a\"b\\c\n", 2, 1}, R"({"APP":"a\"b\\c\n","STATUS":"UP","COOKIEID":1})"},
        {{"", 1, 5}, R"({"APP":"","STATUS":"DOWN","COOKIEID":5})"},
    };
    std::vector<VekClientListEntry> all;
    std::string expected = "[";
    for (const auto& c : cases) {
        EXPECT_TRUE(SameJson(BuildVekClientStatusJson({c.entry}), "[" + c.json + "]")) << c.json;
        all.push_back(c.entry);
        expected += (expected.size() > 1 ? "," : "") + c.json;
    }
    const std::string text = BuildVekClientStatusJson(all);
    EXPECT_TRUE(SameJson(text, expected + "]")) << text;
    // Compact: no blank outside the texts.
    EXPECT_EQ(BuildVekClientStatusJson({{"Ids", 2, 17}}).find(' '), std::string::npos);
}

}  // namespace
}  // namespace zem
