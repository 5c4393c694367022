// Edge maintenance mode: the PUT's bytes (golden), the database form, the status line and the
// response split; then the exchange against the simulated edge service (hostsim/edge, a real
// loopback server on port 0): 200 with enabled, disabled and neither, 404, a junk status line, an
// early close, a stall, no service at all, and the requests that contact no service.
#include "app/zema/ulvo/edge_mmode.h"

#include <gtest/gtest.h>

#include <chrono>

#include "framework/util/uuid_msg.h"
#include "hostsim/edge/edge_service_sim.h"
#include "tests/fixtures/endpoints.h"
#include "tests/fixtures/recording_sender.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::zema {
namespace {

namespace sw = tarvex::zem::switching;
namespace db = tarvex::zem::tarndb;
using hostsim::EdgeServiceSim;

constexpr const char* kTn = "11111111-2222-3333-4444-555555555555";
constexpr const char* kHost = "66666666-7777-8888-9999-aaaaaaaaaaaa";

sw::MaintenanceModeConfigMsg Request(int setting) {
    sw::MaintenanceModeConfigMsg m;
    m.set_name("mm-request");
    m.set_transport_node_id(kTn);
    m.set_host_id(kHost);
    m.set_mmode_setting(setting);
    m.set_operation_id("op-3");
    return m;
}

TEST(EdgeMmodePureTest, RequestBytesAreGolden) {
    const std::string enter =
        "PUT /api/v1/node/maintenance-mode HTTP/1.1\r\n"
        "Host: 127.0.0.1:7441\r\n"
        "Content-Type: application/json; charset=utf-8 \r\n"
        "Accept: */*\r\n"
        "Content-Length: 46\r\n"
        "Connection: close\r\n\r\n"
        "{\"maintenance_mode\": true, \"notify_vek\": true}";
    EXPECT_EQ(EdgeMaintenanceRequest(2, "127.0.0.1", "7441"), enter);
    EXPECT_EQ(EdgeMaintenanceRequest(3, "127.0.0.1", "7441"), enter);
    EXPECT_EQ(EdgeMaintenanceRequest(1, "127.0.0.1", "7441"),
              "PUT /api/v1/node/maintenance-mode HTTP/1.1\r\n"
              "Host: 127.0.0.1:7441\r\n"
              "Content-Type: application/json; charset=utf-8 \r\n"
              "Accept: */*\r\n"
              "Content-Length: 47\r\n"
              "Connection: close\r\n\r\n"
              "{\"maintenance_mode\": false, \"notify_vek\": true}");
    EXPECT_EQ(EdgeMaintenanceRequest(0, "127.0.0.1", "7441"),
              "PUT /api/v1/node/maintenance-mode HTTP/1.1\r\n"
              "Host: 127.0.0.1:7441\r\n"
              "Content-Type: application/json; charset=utf-8 \r\n"
              "Accept: */*\r\n"
              "Content-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    const int modes[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {7, 0}, {-1, 0}};
    for (const auto& m : modes) EXPECT_EQ(DbMmodeFromSetting(m[0]), m[1]) << m[0];
}

TEST(EdgeMmodePureTest, StatusLineAndResponseSplit) {
    struct Case {
        const char* line;
        bool ok;
        unsigned code;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", true, 200},
        {"HTTP/1.0 404 Not Found", true, 404},
        {"HTTP/1.1 200", true, 200},
        {"HTTP/1.1 200\r", true, 200},
        {"HTTP/1.1 2000000000 big", false, 0},
        {"HTTP/1.1 -200 OK", false, 0},
        {"HTTP/1.1 20x OK", false, 0},
        {"HTTP/1.1", false, 0},
        {"garbage", false, 0},
        {"", false, 0},
        {"   ", false, 0},
    };
    for (const Case& c : cases) {
        unsigned code = 7;
        EXPECT_EQ(ParseEdgeStatusLine(c.line, code), c.ok) << c.line;
        EXPECT_EQ(code, c.code) << c.line;
    }
    EdgeResponse r = SplitEdgeResponse("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\nbody\r\nmore");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.headers, (std::vector<std::string>{"A: 1", "B: 2"}));
    EXPECT_EQ(r.body, "body\r\nmore");
    r = SplitEdgeResponse("HTTP/1.1 200 OK\r\nA: 1\r\nenabled");
    EXPECT_EQ(r.headers, (std::vector<std::string>{"A: 1", "enabled"}));
    EXPECT_EQ(r.body, "");
    r = SplitEdgeResponse("HTTP/1.1 200 OK");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(ReadEdgeBodyState("{\"state\": \"enabled\", \"was\": \"disabled\"}"), EdgeBodyState::kEnabled);
    EXPECT_EQ(ReadEdgeBodyState("disabled"), EdgeBodyState::kDisabled);
    EXPECT_EQ(ReadEdgeBodyState("{}"), EdgeBodyState::kNeither);
}

class EdgeMmodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.Start());
        EdgeServiceSettings& s = EdgeMaintenanceSettings();
        s.port = std::to_string(sim_.Port());
        s.ioTimeout = std::chrono::milliseconds(300);
        s.connectTimeout = std::chrono::milliseconds(2000);
        s.isEdgeNode = [this] { return edgeNode_; };
    }
    void TearDown() override { EdgeMaintenanceSettings() = EdgeServiceSettings(); }

    // Encodes `request` as the database save does; the stored form in `stored`.
    int Encode(const sw::MaintenanceModeConfigMsg& request, db::MaintenanceModeConfigMsg& stored) {
        return EncodeMaintenanceModeConfigMsg(request, stored, "corr-7", "reply-7", &sender_);
    }
    // The one reply's result; fails the test when there is not exactly one.
    sw::MaintenanceModeConfigResultMsg OnlyReply() {
        sw::MaintenanceModeConfigResultMsg result;
        const auto replies = sender_.Replies();
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1) return result;
        EXPECT_EQ(replies[0].op, "TnMmodeConfigReply");
        EXPECT_EQ(replies[0].correlationId, "corr-7");
        EXPECT_EQ(replies[0].replyTo, "reply-7");
        EXPECT_TRUE(result.ParseFromString(replies[0].bytes));
        return result;
    }

    EdgeServiceSim sim_;
    test_support::RecordingSender sender_;
    test_support::SyslogCapture log_;
    bool edgeNode_ = true;
};

TEST_F(EdgeMmodeTest, EnterAndLeaveThroughTheService) {
    db::MaintenanceModeConfigMsg stored;
    ASSERT_EQ(Encode(Request(1), stored), 0);
    ASSERT_EQ(sim_.Requests().size(), 1u);
    EXPECT_EQ(sim_.Requests()[0], EdgeMaintenanceRequest(2, "127.0.0.1", std::to_string(sim_.Port())));
    EXPECT_TRUE(sim_.InMaintenanceMode());
    sw::MaintenanceModeConfigResultMsg result = OnlyReply();
    EXPECT_EQ(result.state(), 1);
    EXPECT_EQ(result.result_code(), 0);
    EXPECT_EQ(result.transport_node_id(), kTn);
    EXPECT_EQ(result.host_id(), kHost);
    EXPECT_EQ(result.operation_id(), "op-3");
    // The stored form: key from the host id, the mode translated, the texts copied.
    EXPECT_EQ(Util::UuidMsgToString(stored.id()), kHost);
    EXPECT_EQ(Util::UuidMsgToString(stored.transport_node_id()), kTn);
    EXPECT_EQ(stored.mmode(), 2);
    EXPECT_EQ(stored.name(), "mm-request");
    EXPECT_EQ(stored.operation_id(), "op-3");
    EXPECT_EQ(log_.Count("Successfully enabled Maintenance mode"), 1u);

    sender_.Clear();
    ASSERT_EQ(Encode(Request(0), stored), 0);
    EXPECT_FALSE(sim_.InMaintenanceMode());
    result = OnlyReply();
    EXPECT_EQ(result.state(), 3);
    EXPECT_EQ(result.result_code(), 0);
    EXPECT_EQ(stored.mmode(), 1);
}

TEST_F(EdgeMmodeTest, ScriptedAnswers) {
    struct Case {
        const char* name;
        EdgeServiceSim::Script script;
        int rc;
        bool replied;
        int state;  // 0: absent
        int code;
        const char* line;
    };
    using B = EdgeServiceSim::Behaviour;
    const Case cases[] = {
        {"200 enabled",
         {B::kAnswer, "", "{\"mode\": \"enabled\"}", true},
         0,
         true,
         1,
         0,
         "Successfully enabled Maintenance mode"},
        {"200 disabled",
         {B::kAnswer, "", "now disabled", true},
         0,
         true,
         3,
         0,
         "Successfully disabled Maintenance mode"},
        {"200 neither", {B::kAnswer, "", "{}", true}, -1, true, 0, 8702, "Invalid response data"},
        {"404",
         {B::kAnswer, "HTTP/1.1 404 Not Found", "enabled", true},
         -1,
         false,
         0,
         0,
         "Maintenance mode action request returned: 404"},
        {"junk status",
         {B::kAnswer, "bogus-status-line", "enabled", true},
         -1,
         false,
         0,
         0,
         "Maintenance mode action request returned: 0"},
        {"early close",
         {B::kCloseEarly, "", "", false},
         -1,
         false,
         0,
         0,
         "Maintenance mode action request returned: 0"},
        {"stall", {B::kStall, "", "", false}, -1, false, 0, 0, "Failed to read response: timed out"},
        // What lies beyond the response cap is not read: the state there is not seen.
        {"200 beyond the cap",
         {B::kAnswer, "", std::string(70 * 1024, 'x') + "enabled", true},
         -1,
         true,
         0,
         8702,
         "Invalid response data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sender_.Clear();
        log_.Clear();
        sim_.SetScript(c.script);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(SendActionToEdgeService(2, Request(1), "corr-7", "reply-7", &sender_), c.rc);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(log_.Count(c.line), 1u);
        if (!c.replied) {
            EXPECT_TRUE(sender_.Replies().empty());
            continue;
        }
        const sw::MaintenanceModeConfigResultMsg result = OnlyReply();
        EXPECT_EQ(result.has_state(), c.state != 0);
        EXPECT_EQ(result.state(), c.state);
        EXPECT_EQ(result.result_code(), c.code);
    }
}

TEST_F(EdgeMmodeTest, NoServiceIsLoggedAndNotAnswered) {
    test_support::RefusingPort gone;
    ASSERT_TRUE(gone.ok());
    EdgeMaintenanceSettings().port = std::to_string(gone.port());
    db::MaintenanceModeConfigMsg stored;
    // The exchange fails; the stored form is made all the same.
    EXPECT_EQ(Encode(Request(1), stored), 0);
    EXPECT_EQ(stored.mmode(), 2);
    EXPECT_EQ(log_.Count("Connection not extablished"), 1u);
    EXPECT_TRUE(sender_.Replies().empty());
    // An address that is no number is refused before any connection (no name lookup).
    EdgeMaintenanceSettings().host = "localhost";
    EXPECT_EQ(SendActionToEdgeService(2, Request(1), "c", "r", &sender_), -1);
    EXPECT_EQ(log_.Count("Connection not extablished"), 2u);
    EXPECT_TRUE(sender_.Replies().empty());
}

TEST_F(EdgeMmodeTest, RequestsThatContactNoServiceOrSendEmptyBodies) {
    db::MaintenanceModeConfigMsg stored;
    sw::MaintenanceModeConfigMsg noKey = Request(1);
    noKey.clear_host_id();
    EXPECT_EQ(Encode(noKey, stored), -1);
    EXPECT_EQ(log_.Count("Failed to set key for MaintenanceModeConfigMsg"), 1u);

    edgeNode_ = false;
    stored.Clear();
    EXPECT_EQ(Encode(Request(2), stored), 0);
    EXPECT_EQ(stored.mmode(), 3);
    EXPECT_TRUE(sim_.Requests().empty());
    EXPECT_TRUE(sender_.Replies().empty());

    // An unknown setting is stored as mode 0 and sends a PUT with an empty body.
    edgeNode_ = true;
    stored.Clear();
    EXPECT_EQ(Encode(Request(7), stored), 0);
    EXPECT_EQ(stored.mmode(), 0);
    ASSERT_EQ(sim_.Requests().size(), 1u);
    EXPECT_NE(sim_.Requests()[0].find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(sim_.Requests()[0].substr(sim_.Requests()[0].size() - 4), "\r\n\r\n");
    // No setting at all: stored without a mode, no service asked.
    sw::MaintenanceModeConfigMsg noSetting = Request(1);
    noSetting.clear_mmode_setting();
    stored.Clear();
    EXPECT_EQ(Encode(noSetting, stored), 0);
    EXPECT_FALSE(stored.has_mmode());
    EXPECT_EQ(sim_.Requests().size(), 1u);
}

}  // namespace
}  // namespace zem::zema
