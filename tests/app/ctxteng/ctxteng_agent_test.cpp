// The whole agent in its sandbox: the bring-up starts the context engine from its file, waits
// for it without hanging while no core answers, and stops it in the take-down; on the simulated
// host, zem-guest-sim plays the multiplexer and its health report reaches the simulated
// management plane.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mp_sim_control.h"
#include "tests/fixtures/mux_health_report.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/zemda_support.h"

namespace {

using namespace zem::agent_tests;
using zem::test_support::AgentSandbox;
using zem::test_support::ContainsInOrder;
using namespace std::chrono_literals;

// This is the path as the agent names it. Tests pass it through Outside() to reach the same file
// from the test process, and the missing-file test expects this exact spelling in the agent's log
// line.
constexpr const char* kEngineFile = "/etc/tarvex/zem-korvel/zem-ctxteng.xml";

// Two values here are repeated in expected log texts: listenPort as "Listen port: 48655", and the
// client switches as the bitmap 2, logged with IdfwClient as the one client set to true. Change
// them together with those texts.
constexpr const char* kEngineXml = R"(<config><ctxteng>
  <metrics><numWorkerThreads>4</numWorkerThreads><maxEventsPerVm>16</maxEventsPerVm>
           <listenPort>48655</listenPort></metrics>
  <CoreConfig><UserMetadataCacheSize>1000</UserMetadataCacheSize><EnableProcessHash>true</EnableProcessHash>
              <UseOldProcessHashMethod>true</UseOldProcessHashMethod></CoreConfig>
  <clients><sampleClient>false</sampleClient><IdfwClient>true</IdfwClient><IdsClient>false</IdsClient>
           <QueltClient>false</QueltClient></clients>
  <IdfwConfig><CacheLimit>1000</CacheLimit><TimerInterval>60</TimerInterval><AckTimeout>10</AckTimeout>
              <CacheThreshold>100</CacheThreshold><MaxBackoffCounter>8</MaxBackoffCounter>
              <WellKnownSids><sid>S-1-5-18</sid></WellKnownSids></IdfwConfig>
</ctxteng></config>
)";

// Each test gets its own sandbox. SetUp leaves the agent unstarted, because the engine file has to
// be written or removed first; the test body then starts the agent itself or through RunOnce.
class CtxtEngAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        // A skip in SetUp also keeps the test body from running, so the bodies use sandbox_
        // without a null check.
        if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
        sandbox_ = std::make_unique<AgentSandbox>(kAgent, kSandbox);
        sandbox_->WriteNodeType("node-type: zem-ulvo\n");
        sandbox_->WriteConfig("<config><korvel><log><level>5</level></log></korvel></config>\n");
    }

    // Runs the agent through its bring-up and a SIGTERM; its log texts.
    std::vector<std::string> RunOnce() {
        // These checks are EXPECT and not ASSERT because an ASSERT returns without a value, which
        // does not compile in a function that returns a vector. After a failed start the later
        // steps still run and add their own failures.
        EXPECT_TRUE(sandbox_->Start());
        EXPECT_TRUE(sandbox_->WaitForText(kBringUpDone, 30s)) << "the engine's wait held the bring-up";
        EXPECT_TRUE(sandbox_->Signal(SIGTERM));
        EXPECT_EQ(sandbox_->WaitExit(30s), 0) << sandbox_->Stdout();
        // The texts are read after the exit, so the take-down's lines are among them.
        return sandbox_->Texts();
    }

    std::unique_ptr<AgentSandbox> sandbox_;
};

TEST_F(CtxtEngAgentTest, EngineStartsFromItsFileAndStopsInTheTakeDown) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the agent is started on the next line.
    std::ofstream(sandbox_->Outside(kEngineFile)) << kEngineXml;
    const std::vector<std::string> texts = RunOnce();
    std::string missing;
    // The order is the point of this check: the wait line comes before kBringUpDone, so the
    // bring-up did wait for the engine, and the exit lines come after it, so the engine kept
    // running until SIGTERM. A text that is present but out of order fails too.
    EXPECT_TRUE(ContainsInOrder(
        texts,
        {"CtxtEng Start...", "CtxtEng: Starting Context Engine", "CtxtEng: IDFW client is enabled",
         "\tListen port: 48655", "CtxtEng: Initializing Context core client bmap :: 2 ",
         "CtxtEng: Waiting for events from guest agents...", "Waiting for CtxtEng Start...", kBringUpDone,
         "CtxtEng: Exiting Context Engine", "ctxtEng(enabled) stopped"},
        &missing))
        << missing;
}

TEST_F(CtxtEngAgentTest, TheEngineStartsItsCoreAndTheCliTellsTheIdfwStatus) {
    if (zem::test_support::AppctlPath().empty()) GTEST_SKIP() << "no ovs-appctl";
    std::ofstream(sandbox_->Outside(kEngineFile)) << kEngineXml;
    // The commands below need a running agent, so a failed start ends the test here and does not
    // turn into a row of misleading command failures.
    ASSERT_TRUE(sandbox_->Start());
    ASSERT_TRUE(sandbox_->WaitForText(kBringUpDone, 30s));
    zem::test_support::TempDir scratch("idfwcli");
    const auto result =
        zem::test_support::RunAppctl(sandbox_->Outside("/var/run/tarvex/zem-korvel/korvel-cli"),
                                     {"get/idfwStatus"}, scratch.path().string());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The client runs; the management plane has not switched the identity firewall on.
    EXPECT_NE(result.out.find("\"idfw_status_kv\":true"), std::string::npos) << result.out;
    // The agent's side is true and the management plane's side is false, and the overall value is
    // false: the running client alone does not switch the feature on.
    EXPECT_NE(result.out.find("\"idfw_status_mp\":false"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"idfw_status_overall\":false"), std::string::npos) << result.out;

    // The protocol mask: all three protocols on after the start; one switched off and read back;
    // a switch that changes nothing says so.
    const auto cli = [&](const std::vector<std::string>& args) {
        auto r = zem::test_support::RunAppctl(sandbox_->Outside("/var/run/tarvex/zem-korvel/korvel-cli"),
                                              args, scratch.path().string());
        // Each command has to exit with 0, and that includes the switches below that change
        // nothing: the outcome is told by the text and not by the exit status.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };
    const std::string initial = cli({"get/protocolMask"});
    EXPECT_NE(initial.find("\"TCP\":true"), std::string::npos) << initial;
    EXPECT_NE(initial.find("\"UDP\":true"), std::string::npos) << initial;
    EXPECT_NE(initial.find("\"ICMP\":true"), std::string::npos) << initial;
    EXPECT_NE(cli({"set/protocolMask", "udp", "off"})
                  .find("CliServer: Successfully set protocol mask to TCP:on UDP:off ICMP:on"),
              std::string::npos);
    EXPECT_NE(cli({"get/protocolMask"}).find("\"UDP\":false"), std::string::npos);
    // The first row relies on UDP having been switched off just above. The other two name a
    // protocol and a switch value that the mask does not take up; they get the same "masks are the
    // same" answer and no error of their own.
    for (const auto& same : std::vector<std::vector<std::string>>{{"set/protocolMask", "udp", "off"},
                                                                  {"set/protocolMask", "sctp", "on"},
                                                                  {"set/protocolMask", "tcp", "yes"}}) {
        EXPECT_NE(cli(same).find("CliServer: Current and new protocol masks are the same"), std::string::npos)
            << same[1] << " " << same[2];
    }
    EXPECT_TRUE(sandbox_->Signal(SIGTERM));
    EXPECT_EQ(sandbox_->WaitExit(30s), 0) << sandbox_->Stdout();
    std::string missing;
    // The masks are the protocol bits as decimal and binary numbers. With all three protocols on
    // the mask is 3584 (0xe00, bits 9 to 11); switching UDP off clears bit 10, and 3584 - 1024 =
    // 2560, which the core logs as 101000000000.
    EXPECT_TRUE(ContainsInOrder(
        sandbox_->Texts(),
        {"CtxtCore: Context library initialized successfully",
         "CtxtCore: Notify context engine has been started", kBringUpDone, "CliServer: Getting IDFW status",
         "CliServer: Current protocol mask is 3584", "CliServer: Setting protocol mask to 2560",
         "CtxtCore: Protocol mask config received for all VMs, protocolMask: 101000000000",
         "CtxtCore: Unloaded Context library", "CtxtEng: Exiting Context Engine"},
        &missing))
        << missing;
}

TEST_F(CtxtEngAgentTest, OnTheSimulatedHostTheMuxIsConfiguredAndItsHealthReachesTheManagementPlane) {
    // The helpers are separate programs that a build may leave out. The first one that cannot be
    // executed skips the test before anything is written or started.
    for (const char* peer : {"/hostsim/tnproxy/zem-tnproxy-sim", "/hostsim/mp/zem-mp-sim",
                             "/hostsim/tarndb/zem-tarndb-sim", "/hostsim/guestsim/zem-guest-sim"})
        if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), X_OK) != 0)
            GTEST_SKIP() << peer << " not built";
    std::ofstream(sandbox_->Outside(kEngineFile)) << kEngineXml;
    // An output stream creates a file but no directories, so without this line the two files below
    // would silently not be written.
    std::filesystem::create_directories(sandbox_->Outside("/etc/tarvex/hostsim"));
    std::ofstream(sandbox_->Outside("/etc/tarvex/hostsim/mux-health.xml"))
        << zem::test_support::kMuxHealthReport;
    // The multiplexer connects, reports its health, and shows the configurations it was given.
    std::ofstream(sandbox_->Outside("/etc/tarvex/hostsim/guests"))
        << "mux 0\nhealth-file /etc/tarvex/hostsim/mux-health.xml\nmux 2\nidle 5000\nmuxconfigs\n";
    ASSERT_TRUE(sandbox_->StartHost(ZEM_BINARY_DIR));
    // The engine's lines, for a failure's message.
    const auto engine = [&] {
        // Collects just the log lines that mention the engine, its pushes or the malware
        // configuration. The text streamed into an assertion is evaluated only when that assertion
        // fails, so passing checks do not pay for it.
        std::string out;
        for (const std::string& t : sandbox_->Texts())
            if (t.find("Ctxt") != std::string::npos || t.find("Pelgi") != std::string::npos ||
                t.find("AMConfig") != std::string::npos)
                out += t + "\n";
        return out;
    };
    // The engine's own entry and the first full malware-prevention load, both pushed at the start.
    ASSERT_TRUE(sandbox_->WaitForText("PelgiConfig: Configured Mux with context engine config", 60s))
        << engine();
    ASSERT_TRUE(sandbox_->WaitForText("AMConfig: TarnDbGetCallback called", 30s)) << engine();
    // The multiplexer got the engine's own entry (zem-guest-sim prints what it was pushed).
    ASSERT_TRUE(zem::test_support::Eventually(
        [&] { return sandbox_->Stdout().find("host: guest-sim: MuxConfigMsg 0:") != std::string::npos; },
        30s))
        << sandbox_->Stdout();
    // The pushed entry is looked up as printed text, so this depends on the field order and
    // spacing of the simulator's output. The port here is 48656, one above the listenPort in
    // kEngineXml.
    EXPECT_NE(sandbox_->Stdout().find(
                  "solution_id: \"100\" connections { type: 2 ip_address { ipv4: 0 } port: 48656"),
              std::string::npos)
        << sandbox_->Stdout();

    // Once the health client is registered, a database restart brings the channel up again: a
    // full load is pushed and its health report (300) reaches the management plane.
    ASSERT_TRUE(sandbox_->WaitForText("[Context-Health] Received PelgiHostUnifiedMsg", 60s)) << engine();
    // The answer is checked because a refused restart would otherwise show up only later, as a
    // health report that never arrives.
    ASSERT_EQ(
        zem::test_support::HelperControl(sandbox_->Outside("/var/run/tarvex/zem-tarndb-sim.ctl"), "restart"),
        "ok");
    zem::test_support::MpSimControl mp(*sandbox_);
    const std::string health = "type (com.tarvex.zem.context.HealthStatusMsg)";
    EXPECT_TRUE(zem::test_support::Eventually(
        [&] {
            // The request is sent again on each try, since the report arrives at an unknown moment
            // and one early request could be answered before it is there. The simulator's log is
            // then searched for the health message type.
            mp.Send(std::string("received ") + zem::test_support::MpSimControl::kHostZira);
            return sandbox_->PeerLog("zem-mp-sim").find(health) != std::string::npos;
        },
        30s))
        << engine() << sandbox_->PeerLog("zem-mp-sim");
    EXPECT_TRUE(sandbox_->Signal(SIGTERM));
    // This waits for the agent to end but leaves its exit status unchecked; the clean exit is
    // covered by the tests above.
    sandbox_->WaitExit(30s);
}

TEST_F(CtxtEngAgentTest, MissingFileIsReportedAndTheBringUpGoesOn) {
    // Removing a path that does not exist returns false and does not throw, so this works whether
    // or not the sandbox has such a file.
    std::filesystem::remove(sandbox_->Outside(kEngineFile));
    const std::vector<std::string> texts = RunOnce();
    std::string missing;
    // The failed load comes before the wait line, and kBringUpDone still follows: a missing file
    // must not keep the bring-up waiting. The engine also reports itself stopped in the take-down
    // although it never had a configuration.
    EXPECT_TRUE(ContainsInOrder(texts,
                                {"CtxtEng: Starting Context Engine",
                                 std::string("CtxtEng: Failed to load config file ") + kEngineFile,
                                 "Waiting for CtxtEng Start...", kBringUpDone, "ctxtEng(enabled) stopped"},
                                &missing))
        << missing;
}

}  // namespace
