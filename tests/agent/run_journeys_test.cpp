// Whole-agent tests of the journeys a user takes under scripts/run, run as docs/running.md says:
// an IDS alert of the simulated IDS engine read back from the "ids-data" topic of the simulated
// Kafka cluster, the simulated guests programming the firewall without error, the management
// plane's answer to the host configuration's acknowledgement, a healthy run that logs no record at
// ERROR or above past the guest-context aggregator's first publication and the context engine's
// health checks, the SmartNIC preset, and scripts/run stopped through tee, given a build it cannot
// use or a bad setting.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/context_ids.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/kafka_peer.h"
#include "tests/fixtures/net_namespace.h"
#include "tests/fixtures/run_script.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::Eventually;
using zem::test_support::RunScript;
using zem::test_support::TempDir;
using namespace std::chrono_literals;
using namespace zem::agent_tests;

std::string FirstLine(const std::string& path) {
    std::string line;
    std::ifstream in(path);
    std::getline(in, line);
    return line;
}

class RunJourneysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
        for (const char* peer : {"/hostsim/tarndb/zem-tarndb-sim", "/hostsim/mp/zem-mp-sim",
                                 "/hostsim/idps/zem-idps-sim", "/hostsim/kafka/zem-kafka-sim"}) {
            if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), X_OK) != 0)
                GTEST_SKIP() << peer << " not built";
        }
    }

    TempDir scratch_{"run-journeys"};
};

// IDS is on from the start: the status shows it enabled with its Kafka producer, and an alert of
// the simulated IDS engine is read back from "ids-data" as the event the engine sent.
TEST_F(RunJourneysTest, AnIdsAlertReachesTheIdsDataTopic) {
    RunScript run(scratch_.Path("run-ids.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(kBringUpDone, 60s)) << run.Output();
    std::string status;
    EXPECT_TRUE(Eventually(
        [&] {
            status = run.Cli("get/idsStatus", scratch_.Path("status.out"));
            return status.find("{\"ids_status_kv\":true,\"kafka_status_kv\":true}") == 0;
        },
        30s))
        << status;

    // As docs/running.md shows: an alert written to the engine's FIFO.
    {
        std::ofstream ctl(run.Root() + "/run/tarvex/zem-idps-sim.ctl");
        ctl << "alert 1\n";
    }
    const std::string bootstrap = FirstLine(run.Root() + "/run/tarvex/zem-kafka-sim.bootstrap");
    ASSERT_FALSE(bootstrap.empty());
    std::vector<std::string> records;
    std::string why;
    ASSERT_TRUE(zem::test_support::RunInNetNamespaceOf(
        run.AgentPid(),
        [&] {
            zem::test_support::KafkaTestConsumer consumer(bootstrap, "ids-data");
            records = consumer.Read(1, 30s);
        },
        &why))
        << why;
    ASSERT_EQ(records.size(), 1u) << run.Output();
    tarvex::zem::context::ids::EventInfoMsg event;
    ASSERT_TRUE(event.ParseFromString(records[0]));
    ASSERT_GE(event.event_info_size(), 1);
    EXPECT_EQ(event.event_info(0).signature(), "ZEM test signature") << event.ShortDebugString();

    EXPECT_EQ(run.Stop(), 0) << run.Output();
    EXPECT_FALSE(std::filesystem::exists(run.Root())) << "the root outlived the run";
}

// The records at ERROR or above in a run's output: syslog severity 3 (ERROR) down to 0, whatever
// the facility ("<179>" for an ERROR of the agent's LOCAL6, "<178>" for its FATAL), or a level
// named ERROR or FATAL.
std::vector<std::string> ErrorRecords(const std::string& out) {
    static const std::regex severe(R"(^<([0-9]{1,3})>)");
    std::vector<std::string> errors;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch pri;
        const bool bySeverity = std::regex_search(line, pri, severe) && std::stoi(pri[1]) % 8 <= 3;
        if (bySeverity || line.find("level=\"ERROR\"") != std::string::npos ||
            line.find("level=\"FATAL\"") != std::string::npos)
            errors.push_back(line);
    }
    return errors;
}

// The simulated guests' logons and connections program the host's firewall as on a real host:
// each guest's VM has its filter before the users log on, so the identity firewall finds it at
// the logon (no "No filters found for VM", no failed group programming), and the Linux user's
// first connection programs that user's groups.
TEST_F(RunJourneysTest, TheGuestsLogonsAndConnectionsProgramTheFirewallWithoutError) {
    RunScript run(scratch_.Path("run-guests.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(Eventually(
        [&] { return run.Output().find("host: guest-sim: delivered=") != std::string::npos; }, 120s))
        << run.Output();
    for (const std::string& line : ErrorRecords(run.Output())) {
        for (const char* code : {"\"CTX1001\"", "\"CTX101\"", "\"CTX102\""})
            EXPECT_EQ(line.find(code), std::string::npos) << line;
    }
    EXPECT_NE(
        run.Output().find("DfwConnector: Adding user-group membership for user S-1-5-21-1001 on filter 100"),
        std::string::npos);
    // The Linux user's groups go in on the first connection, after the firewall's answer that
    // they are not there yet; the connection is then set again.
    const std::string bob = "L-4210cb2f-1b2a-4c6e-8e3b-5d2a9f0c1e7e:1000";
    ASSERT_TRUE(
        Eventually([&] { return run.Output().find("Re-program user id: " + bob) != std::string::npos; }, 60s))
        << run.Output();
    const std::string out = run.Output();
    size_t at = 0;
    for (const std::string& step :
         {std::string("No user-group membership yet for filter"), "user: " + bob + ", process key: ",
          "Adding user-group membership for user " + bob, "Re-program user id: " + bob}) {
        at = out.find(step, at);
        ASSERT_NE(at, std::string::npos) << step << "\n" << out;
    }
    EXPECT_EQ(run.Stop(), 0) << run.Output();
}

// A host configuration from the simulated management plane: the agent's acknowledgement is
// answered as a real management plane answers it, not echoed back (which the agent would take
// for an unsupported message).
TEST_F(RunJourneysTest, TheHostConfigurationsAcknowledgementIsAnsweredNotEchoed) {
    RunScript run(scratch_.Path("run-host-config.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(kBringUpDone, 60s)) << run.Output();
    // A host configuration naming the node's transport node, sent again until the agent takes it.
    const std::string call =
        "call 5a1d0e7c-6b2f-4c3a-9d8e-7f6a5b4c3d2e SwitchingVertical tarvex.zem.messaging.L2HostService rpc "
        "com.tarvex.zem.switching.HostConfigMsg "
        "2a2430613062306330642d303030302d343030302d383030302d303030303030303030303031";
    bool acked = false;
    for (int attempt = 0; attempt < 20 && !acked; ++attempt) {
        run.WriteFifo("zem-mp-sim.ctl", call);
        acked = Eventually(
            [&] {
                return run.Output().find(
                           "from 'SwitchingVertical' type (com.tarvex.zem.switching.HostConfigAckMsg)") !=
                       std::string::npos;
            },
            3s);
    }
    ASSERT_TRUE(acked) << run.Output();
    // The answer has come back once the agent logs the call's response.
    EXPECT_TRUE(Eventually(
        [&] { return run.Output().find("[SwitchingVertical] Rpc response") != std::string::npos; }, 10s));
    // The take-down ends the delivering threads, so once it has run the agent's handling of that
    // response is in the output, refused or not.
    EXPECT_EQ(run.Stop(), 0) << run.Output();
    EXPECT_EQ(run.Output().find("Unsupported message type [com.tarvex.zem.switching.HostConfigAckMsg]"),
              std::string::npos);
}

// The guest-context aggregator's count of the records it published ("messages_sent" and
// "messages_dropped" of "get/guestContextStatus"); -1 when the CLI did not answer.
long PublishedRecords(const RunScript& run, const std::string& scratch) {
    const std::string status = run.Cli("get/guestContextStatus", scratch);
    std::smatch sent;
    std::smatch dropped;
    if (!std::regex_search(status, sent, std::regex("\"messages_sent\":([0-9]+)")) ||
        !std::regex_search(status, dropped, std::regex("\"messages_dropped\":([0-9]+)")))
        return -1;
    return std::stol(sent[1]) + std::stol(dropped[1]);
}

// A healthy run logs no record at ERROR or above (docs/running.md) for its first 190 s: past the
// aggregator's first publication of the guests' context (its pass runs once a minute), which reads
// every guest's logon with its client address, and past two of the context engine's once-a-minute
// health checks after the first at which a VM without timer events would be flagged (FATAL CTX308,
// a minute after its power-on). The Linux guest's first connection meets the firewall's "no
// membership" answer (a Linux logon programs no groups), an INFO step after which the engine
// programs the groups and the connection again. The CLI answers what is true: every messaging
// client is up (the support-bundle client too, which holds no stub), and "version" gives the
// agent's version.
TEST_F(RunJourneysTest, AHealthyRunLogsNoErrorOrFatalRecordForItsFirst190Seconds) {
    RunScript run(scratch_.Path("run-healthy.out"));
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(Eventually([&] { return run.AgentPid() > 0; }, 60s)) << run.Output();
    const auto window = std::chrono::steady_clock::now() + 190s;
    const std::string scratch = scratch_.Path("cli.out");
    ASSERT_TRUE(Eventually([&] { return PublishedRecords(run, scratch) >= 1; }, 150s))
        << run.Cli("get/guestContextStatus", scratch) << run.Output();
    // The whole window on the wall clock: the property is about a real run's minutes.
    Eventually([&] { return std::chrono::steady_clock::now() >= window; }, 200s);
    // The CLI's own record comes after every record logged before it: once it is in the output,
    // so is every record of the window.
    const std::string clients = run.Cli("get/vekclient", scratch);
    ASSERT_TRUE(run.WaitFor("CliServer: getting vek connection", 10s)) << run.Output();
    const std::string out = run.Output();
    ASSERT_NE(out.find(kBringUpDone), std::string::npos) << out;
    EXPECT_EQ(ErrorRecords(out), std::vector<std::string>{});
    EXPECT_EQ(out.find("OVSecUtil: IP address not currently available"), std::string::npos);
    // The guests' timer events arrive (the health statistics line of each minute counts them).
    EXPECT_TRUE(std::regex_search(out, std::regex("timerEvents:[1-9]"))) << out;

    EXPECT_NE(clients.find("{\"STATUS\":\"UP\",\"APP\":\"SupportBundle\""), std::string::npos) << clients;
    EXPECT_EQ(clients.find("\"DOWN\""), std::string::npos) << clients;
    EXPECT_EQ(run.Cli("version", scratch).rfind("zem-korvel 2.3\n", 0), 0u) << run.Cli("version", scratch);
    EXPECT_EQ(run.Stop(), 0) << run.Output();
}

// ---- scripts/run as people start and stop it.

// Ctrl-C with the run's output piped through tee ends tee at once; the stop still goes its whole
// way (its lines are lost with the pipe) and the run's status is that of the run, not of a line
// it could no longer write.
TEST_F(RunJourneysTest, CtrlCWithTheOutputThroughTeeEndsWithTheRunsStatus) {
    RunScript run(scratch_.Path("run-tee.out"), false, {}, true);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(run.WaitFor(kBringUpDone, 60s)) << run.Output();
    const std::string root = run.Root();
    ASSERT_FALSE(root.empty()) << run.Output();
    ASSERT_EQ(kill(-run.Pid(), SIGINT), 0);
    EXPECT_EQ(run.WaitExit(60s), 0) << run.Output();
    EXPECT_FALSE(std::filesystem::exists(root)) << "the root outlived the run";
}

// The status and output of scripts/run started with `env` (assignments) and its input closed.
int RunScriptWith(const std::string& env, const std::string& out) {
    const std::string cmd = env + " bash " ZEM_SOURCE_DIR "/scripts/run > " + out + " 2>&1 < /dev/null";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A build directory that the sandbox would hide (each folder it replaces with the run's own) is
// refused before anything starts, with what to do instead.
TEST_F(RunJourneysTest, ABuildDirectoryInAFolderTheSandboxReplacesIsRefusedBeforeTheRun) {
    TempDir inTmp("run-build", "/tmp");
    const std::string out = scratch_.Path("run-hidden-build.out");
    for (const auto& [folder, build] : std::vector<std::pair<std::string, std::string>>{
             {"/tmp", inTmp.Path("")},
             {"/var/log", "/var/log/zem-run-build.absent"},
             {"/usr/lib/tarvex", "/usr/lib/tarvex/zem-run-build.absent"}}) {
        EXPECT_EQ(RunScriptWith("ZEM_RUN_NO_BUILD=1 ZEM_RUN_BUILD=" + build, out), 2)
            << zem::test_support::RunFileText(out);
        const std::string text = zem::test_support::RunFileText(out);
        EXPECT_NE(text.find("which the run's sandbox replaces with its own: use a build directory outside " +
                            folder + " "),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("host directories in"), std::string::npos) << text;
    }
}

// A bad ZEM_RUN_EXTLOG_SEND_FREQ is said before any stage of the run (packages, build, host
// directories) starts.
TEST_F(RunJourneysTest, ABadExternalLogPeriodIsRefusedBeforeTheBuild) {
    const std::string out = scratch_.Path("run-bad-freq.out");
    for (const char* bad : {"0", "abc", "10000"}) {
        EXPECT_EQ(RunScriptWith(std::string("ZEM_RUN_NO_BUILD=1 ZEM_RUN_BUILD=" ZEM_BINARY_DIR
                                            " ZEM_RUN_EXTLOG_SEND_FREQ=") +
                                    bad,
                                out),
                  2)
            << bad;
        const std::string text = zem::test_support::RunFileText(out);
        EXPECT_NE(text.find("ZEM_RUN_EXTLOG_SEND_FREQ must be a number of seconds from 1 to 9999"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("scripts/run: ["), std::string::npos) << text;
    }
}

// scripts/run --smartnic: the agent runs as a host with SmartNICs against the simulated SmartNIC
// proxy, which serves its two DPUs and the agent's subscription.
TEST_F(RunJourneysTest, TheSmartNicPresetRunsAHostWithSmartNics) {
    if (access(ZEM_BINARY_DIR "/hostsim/snproxy/zem-snproxy-sim", X_OK) != 0)
        GTEST_SKIP() << "peers not built";
    RunScript run(scratch_.Path("run-smartnic.out"), false, {"--smartnic"});
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(Eventually(
        [&] { return run.Output().find("snproxy-sim[4]: Subscribe from") != std::string::npos; }, 60s))
        << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find("node persona 1, 2 SmartNICs"), std::string::npos);
    EXPECT_NE(out.find("snproxy-sim[4]: peer 11111111-1111-1111-1111-111111111111 started"),
              std::string::npos);
    EXPECT_NE(out.find("snproxy-sim[4]: peer 22222222-2222-2222-2222-222222222222 started"),
              std::string::npos);
    EXPECT_EQ(run.Stop(), 0) << run.Output();
    EXPECT_NE(run.Output().find("host: zem-snproxy-sim stopped (status 0)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(run.Root())) << "the root outlived the run";
}

}  // namespace
