// The high-performance profile through the whole agent on the simulated host: a host
// configuration whose switches carry the profile makes the agent run the host's datapath tuning
// script (hostsim/tools/hp_dp_script.py, which the host script installs at its path, scripted by
// its hp_dp_script.json). An exit code 1 (the host is not in maintenance mode) leaves the
// pending-actions property on the switch in the switch library stand-in and starts the
// background task, which waits for maintenance mode (the helper's "fetchMMode()"), runs the
// script again, one retry interval apart while it still answers 1, clears the property and sends
// its transport-node event to the management plane.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostsim/mp/host_request.h"
#include "hostsim/mp/unified_message.h"
#include "proto/switching.pb.h"
#include "tests/agent/host_switch_sandbox.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/control_socket.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/mp_sim_control.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::Eventually;
using zem::test_support::MpSimControl;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace fs = std::filesystem;
namespace sw = tarvex::zem::switching;

// The script's state folder inside the sandbox (hostsim/tools/README.md).
constexpr const char* kToolState = "/var/run/tarvex/hostsim/tools";
constexpr const char* kPendingProperty = "com.tarvex.zem.pendingUserActions";

class ZemaProfileAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        sandbox = zem::test_support::MakeHostSwitchSandbox(&why);
        if (!sandbox) GTEST_SKIP() << why;
        std::error_code ec;
        for (const char* dir :
             {"/etc/tarvex/hostsim", "/etc/tarvex/zem-korvel", "/etc/tarvex/zema", kToolState})
            fs::create_directories(sandbox->Outside(dir), ec);
        // Where the host installs the script: the sandbox mounts it only when the root has it.
        fs::create_directories(sandbox->Root() + "/usr/lib/tarvex", ec);
        Write(kHostModel, "{\"switches\": {}}\n");
        InMaintenanceMode(false);
        // One switch-ready poll before the stateless-host wait gives up; the background task
        // waits one second between its rounds.
        Write("/etc/tarvex/zem-korvel/zema.json",
              "{\"hostConfig\": {\"dvsReadyPollTimeout\": 5}, "
              "\"highPerformanceProfile\": {\"retryIntervalSec\": 1}}\n");
        setenv("ZEM_HOST_MODEL", kHostModel, 1);
    }

    // Starts the host once the script's answers are written.
    void StartHost() {
        ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Received client registration ACK from VEK", 30s))
            << sandbox->PeerLog("zem-mp-sim");
        mp = std::make_unique<MpSimControl>(*sandbox);
    }

    void TearDown() override {
        unsetenv("ZEM_HOST_MODEL");
        mp.reset();
        if (!sandbox) return;
        sandbox->Signal(SIGTERM);
        sandbox->WaitExit(30s);
    }

    void Write(const std::string& inside, const std::string& text) {
        std::ofstream(sandbox->Outside(inside)) << text;
    }
    std::string Read(const std::string& inside) const {
        std::ifstream in(sandbox->Outside(inside));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The helper's "fetchMMode()" answer (the regular host's flags beside it).
    void InMaintenanceMode(bool in) {
        Write(kLumoState, std::string("{\"commands\": {") + zem::test_support::kPlainHostHelperCommands +
                              ", \"fetchMMode\": \"" + (in ? "true" : "false") + "\"}}\n");
    }
    // The script's answers: `switches` is the JSON object of hp_dp_script.json's "switches".
    void ScriptAnswers(const std::string& switches) {
        Write(std::string(kToolState) + "/hp_dp_script.json", "{\"switches\": " + switches + "}\n");
    }
    // The script's calls so far ("-d NAME" each).
    std::vector<std::string> ScriptCalls() const {
        std::vector<std::string> out;
        std::istringstream log(Read(std::string(kToolState) + "/hp_dp_script.log"));
        for (std::string line; std::getline(log, line);) out.push_back(line);
        return out;
    }
    // The switch's pending-actions property as the switch library stand-in holds it: the
    // control's first reply line ("ok" and the value in hex, or "error: ...").
    std::string PendingProperty(const std::string& dvsId) const {
        return zem::test_support::AskControlSocket(sandbox->Outside("/var/run/tarvex/lorx.ctl"),
                                                   "host-prop " + dvsId + " " + kPendingProperty, "\n.\n");
    }

    static void AddProfiledSwitch(sw::HostConfigMsg& config, const std::string& id, const std::string& name) {
        sw::HostSwitchMsg* hs = config.add_host_switches();
        hs->set_uuid(id);
        hs->set_name(name);
        hs->set_host_switch_type(1);
        hs->set_mtu(1600);
        sw::HighPerformanceConfigMsg* tuning =
            hs->mutable_profiles()->mutable_high_performance_profile()->add_configs();
        tuning->add_names("rx_queues");
        tuning->add_values("4");
    }

    sw::HostConfigMsg Apply(const sw::HostConfigMsg& config) {
        std::optional<std::string> answer = mp->CallOnceReached("SwitchingVertical", kL2HostService,
                                                                kHostConfig, config.SerializeAsString(), 90s);
        sw::HostConfigMsg reply;
        EXPECT_TRUE(answer) << sandbox->PeerLog("zem-mp-sim");
        if (answer) {
            EXPECT_TRUE(reply.ParseFromString(zem::test_support::FieldOf(
                *answer, zem::hostsim::mp::UnifiedLayout::Switching().FieldFor(kHostConfig))));
        }
        return reply;
    }

    // When the sandbox read each agent record whose text holds `part`, oldest first.
    std::vector<std::chrono::steady_clock::time_point> TimesOf(const std::string& part) const {
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const zem::test_support::AgentLogRecord& record : sandbox->Records())
            if (record.text.find(part) != std::string::npos) out.push_back(record.received);
        return out;
    }

    std::unique_ptr<AgentSandbox> sandbox;
    std::unique_ptr<MpSimControl> mp;
};

// One apply: each switch's script answer decides its part of the reply. The switch name reaches
// the script as one argument, shell text and all (through a shell, "&& exit 7" would fail the
// first switch with code 7).
TEST_F(ZemaProfileAgent, ScriptExitCodesDecideTheApplyReply) {
    ScriptAnswers(
        "{\"switch-ok && exit 7\": [[0, \"\", \"\"]], \"switch-keys\": [[100, \"rx_queues=4\", \"\"]], "
        "\"switch-other\": [[3, \"\", \"\"]]}");
    ASSERT_NO_FATAL_FAILURE(StartHost());
    sw::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    config.set_host_id(kHostUuid);
    AddProfiledSwitch(config, "dvs-ok", "switch-ok && exit 7");
    AddProfiledSwitch(config, "dvs-keys", "switch-keys");
    AddProfiledSwitch(config, "dvs-other", "switch-other");
    const sw::HostConfigMsg reply = Apply(config);
    EXPECT_EQ(reply.result_code(), 8700) << reply.result_message();
    EXPECT_NE(reply.result_message().find(
                  "Setting high performance parameters on datapath failed with error code 100 for dvs "
                  "switch-keys.Reason : High performance configuration parameters rx_queues=4 have incorrect "
                  "key/value."),
              std::string::npos)
        << reply.result_message();
    EXPECT_NE(reply.result_message().find("error code 3 for dvs switch-other.Reason :  Failure received"),
              std::string::npos)
        << reply.result_message();
    EXPECT_EQ(reply.result_message().find("switch-ok"), std::string::npos) << reply.result_message();
    EXPECT_EQ(ScriptCalls(),
              (std::vector<std::string>{"-d switch-ok && exit 7", "-d switch-keys", "-d switch-other"}));
    // Nothing waits: no property, no background task.
    for (const char* dvs : {"dvs-ok", "dvs-keys", "dvs-other"})
        EXPECT_EQ(PendingProperty(dvs).find("ok\n6d61"), std::string::npos) << dvs << PendingProperty(dvs);
    EXPECT_FALSE(sandbox->WaitForText("HighPerformanceProfileTask started", 0s));
}

// Exit code 1: the switch waits with its property; the background task waits for maintenance
// mode, retries one interval apart while the script still answers 1, then reports success.
TEST_F(ZemaProfileAgent, PendingProfileIsAppliedByTheBackgroundTaskInMaintenanceMode) {
    ScriptAnswers("{\"switch-hp\": [[1, \"\", \"\"], [1, \"\", \"\"], [0, \"\", \"\"]]}");
    ASSERT_NO_FATAL_FAILURE(StartHost());
    sw::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    config.set_host_id(kHostUuid);
    AddProfiledSwitch(config, "dvs-hp", "switch-hp");
    const sw::HostConfigMsg reply = Apply(config);
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(reply.result_message(), "");
    // "maintenance_mode" with its terminating zero.
    EXPECT_NE(PendingProperty("dvs-hp").find("ok\n6d61696e74656e616e63655f6d6f646500"), std::string::npos)
        << PendingProperty("dvs-hp");

    // Not in maintenance mode yet: the task sleeps and asks again, without running the script.
    ASSERT_TRUE(sandbox->WaitForText("HighPerformanceProfileTask started", 30s)) << sandbox->Stdout();
    ASSERT_TRUE(sandbox->WaitForText(
        "The host is not in maintenance mode. Going back to sleep for [1] seconds.", 30s));
    EXPECT_EQ(ScriptCalls().size(), 1u);

    InMaintenanceMode(true);
    ASSERT_TRUE(sandbox->WaitForText("The call to DP script no more returned pending maintenance mode.", 60s))
        << ::testing::PrintToString(ScriptCalls());
    EXPECT_EQ(ScriptCalls(), (std::vector<std::string>(3, "-d switch-hp")));
    // The script said 1 again in maintenance mode: the next call waited the interval.
    const auto runs = TimesOf("[callToDPScript] executing [");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_GE(runs[2] - runs[1], 900ms) << std::chrono::duration<double>(runs[2] - runs[1]).count();
    EXPECT_TRUE(
        Eventually([&] { return PendingProperty("dvs-hp").find("ok\n6d61") == std::string::npos; }, 10s))
        << PendingProperty("dvs-hp");

    // Its event goes to the management plane: type 1, result 0, no error text.
    ASSERT_TRUE(sandbox->WaitForText("sending TransportNodeEventMsg", 30s));
    std::string event;
    for (const std::string& text : sandbox->Texts())
        if (text.find("sending TransportNodeEventMsg") != std::string::npos) event = text;
    EXPECT_NE(event.find(std::string("transport_node_id: \"") + kTn + "\""), std::string::npos) << event;
    EXPECT_NE(event.find(std::string("host_id: \"") + kHostUuid + "\""), std::string::npos) << event;
    EXPECT_NE(event.find("event_type: 1"), std::string::npos) << event;
    EXPECT_NE(event.find("result: 0"), std::string::npos) << event;
    EXPECT_TRUE(Eventually(
        [&] {
            return sandbox->PeerLog("zem-mp-sim")
                       .find("type (com.tarvex.zem.switching.TransportNodeEventMsg)") != std::string::npos;
        },
        30s))
        << sandbox->PeerLog("zem-mp-sim");
    EXPECT_TRUE(sandbox->WaitForText("setting the running task ptr to NULL", 0s));
}

// SIGTERM while the background task waits for a maintenance mode that never comes: the agent
// ends within 10 s, the task's wait cut short by the stop.
TEST_F(ZemaProfileAgent, StopEndsTheTaskThatWaitsForMaintenanceMode) {
    ScriptAnswers("{\"switch-hp\": [[1, \"\", \"\"]]}");
    ASSERT_NO_FATAL_FAILURE(StartHost());
    sw::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    config.set_host_id(kHostUuid);
    AddProfiledSwitch(config, "dvs-hp", "switch-hp");
    EXPECT_EQ(Apply(config).result_code(), 0);
    ASSERT_TRUE(sandbox->WaitForText(
        "The host is not in maintenance mode. Going back to sleep for [1] seconds.", 30s));
    mp.reset();
    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    EXPECT_EQ(sandbox->WaitExit(10s), 0) << sandbox->Stdout();
    EXPECT_TRUE(
        sandbox->WaitForText("HighPerformanceProfileTask stopped before the profiles were applied.", 0s));
    sandbox.reset();
}

// A row of the stall table: the datapath script never ends; SIGTERM while it hangs ends the
// agent within 10 s (the script's group is killed at the shutdown).
TEST_F(ZemaProfileAgent, StopEndsTheAgentWhileTheDatapathScriptHangs) {
    ScriptAnswers("{\"switch-hp\": [\"stall\"]}");
    ASSERT_NO_FATAL_FAILURE(StartHost());
    sw::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    config.set_host_id(kHostUuid);
    AddProfiledSwitch(config, "dvs-hp", "switch-hp");
    // The apply runs the script itself, so its answer is not waited for; sent again until the
    // script has been called.
    const std::string call = std::string("call ") + MpSimControl::kHostZira + " SwitchingVertical " +
                             kL2HostService + " rpc " + kHostConfig + " " +
                             zem::hostsim::mp::ToHex(config.SerializeAsString());
    ASSERT_TRUE(zem::test_support::Eventually(
        [&] {
            if (!ScriptCalls().empty()) return true;
            mp->Send(call);
            return zem::test_support::Eventually([&] { return !ScriptCalls().empty(); }, 3s);
        },
        30s))
        << "the script never ran";
    std::this_thread::sleep_for(1s);
    mp.reset();
    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    EXPECT_EQ(sandbox->WaitExit(10s), 0) << sandbox->Stdout();
    sandbox.reset();
}

// A script failure in the background (already in maintenance mode) ends the task with an event
// of result -1 carrying the failure's text, and takes the property off the switch.
TEST_F(ZemaProfileAgent, BackgroundFailureIsReportedInTheEvent) {
    ScriptAnswers("{\"switch-hp\": [[1, \"\", \"\"], [101, \"numa\", \"\"]]}");
    InMaintenanceMode(true);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    sw::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    config.set_host_id(kHostUuid);
    AddProfiledSwitch(config, "dvs-hp", "switch-hp");
    EXPECT_EQ(Apply(config).result_code(), 0);
    ASSERT_TRUE(sandbox->WaitForText("sending TransportNodeEventMsg", 60s))
        << ::testing::PrintToString(ScriptCalls());
    std::string event;
    for (const std::string& text : sandbox->Texts())
        if (text.find("sending TransportNodeEventMsg") != std::string::npos) event = text;
    EXPECT_NE(
        event.find(
            "error_message: \"Setting high performance parameters on datapath failed with error code 101 "
            "for dvs switch-hp.Reason : Failed to apply high performance configuration parameters for "
            "high performance configuration type : numa; \""),
        std::string::npos)
        << event;
    EXPECT_NE(event.find("result: -1"), std::string::npos) << event;
    EXPECT_EQ(ScriptCalls().size(), 2u);
    EXPECT_EQ(PendingProperty("dvs-hp").find("ok\n6d61"), std::string::npos) << PendingProperty("dvs-hp");
}

}  // namespace
