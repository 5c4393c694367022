// The whole agent in its sandbox with the IDS client on: the simulated IDS engine writes to the
// agent's event socket from outside, and the six IDS rows of the command line answer through
// ovs-appctl.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "hostsim/idps/idps_sim.h"
#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using namespace zem::agent_tests;
using zem::test_support::AgentSandbox;
using namespace std::chrono_literals;

// The test plants an engine configuration in the sandbox's file tree, starts the agent, then
// follows one set of counters through the command line: zero at first, two alerts taken in, the
// same two dropped, zero again after a clear. The counters live in the running agent, so the steps
// build on one another and cannot be reordered. A SIGTERM ends the run, and the log must then show
// the start and stop lines in sequence.
constexpr const char* kEngineFile = "/etc/tarvex/zem-korvel/zem-ctxteng.xml";

// The queue sizes are read back by the test through get/idsQueueStats, and idsSocketName must
// match the path given to IdpsSim, or the alerts reach no reader. The send periods of one second
// keep the wait for the dropped count short.
constexpr const char* kEngineXml = R"(<config><ctxteng>
  <metrics><numWorkerThreads>4</numWorkerThreads><maxEventsPerVm>16</maxEventsPerVm>
           <listenPort>48655</listenPort></metrics>
  <CoreConfig><UserMetadataCacheSize>1000</UserMetadataCacheSize><EnableProcessHash>true</EnableProcessHash>
              <UseOldProcessHashMethod>true</UseOldProcessHashMethod></CoreConfig>
  <clients><sampleClient>false</sampleClient><IdfwClient>false</IdfwClient><IdsClient>true</IdsClient>
           <QueltClient>false</QueltClient></clients>
  <IdsConfig><criticalQSize>500</criticalQSize><nonCriticalQSize>1000</nonCriticalQSize>
             <kafkaQSize>500</kafkaQSize><extLogQSize>1000</extLogQSize>
             <criticalSendFreqS>1</criticalSendFreqS><nonCriticalSendFreqS>1</nonCriticalSendFreqS>
             <sendKafkaFreqS>1</sendKafkaFreqS><sendPcapKafkaFreqS>1</sendPcapKafkaFreqS>
             <extLogSendFreqS>1</extLogSendFreqS><pcapCleanFreq>30</pcapCleanFreq>
             <idsCriticalSeverity>2</idsCriticalSeverity><idsSocketName>/var/log/zem-idps/eve.socket</idsSocketName>
             <idsSocketRecvLen>1500</idsSocketRecvLen>
             <extLogSocketName>/var/log/zem-idps/zem-idps-events.socket</extLogSocketName></IdsConfig>
</ctxteng></config>
)";

TEST(IdsAgentTest, AlertsFromTheIdsEngineShowInTheCliRows) {
    std::string why;
    if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
    if (zem::test_support::AppctlPath().empty()) GTEST_SKIP() << "no ovs-appctl";
    AgentSandbox sandbox(kAgent, kSandbox);
    sandbox.WriteNodeType("node-type: zem-ulvo\n");
    sandbox.WriteConfig("<config><korvel><log><level>5</level></log></korvel></config>\n");
    // One call also makes the parent directory, where both sockets named in kEngineXml belong.
    std::filesystem::create_directories(sandbox.Outside("/var/log/zem-idps/pcaps"));
    std::ofstream(sandbox.Outside(kEngineFile)) << kEngineXml;
    ASSERT_TRUE(sandbox.Start());
    // Waiting for the reader thread's line keeps the queries and alerts below from racing the
    // agent's start.
    ASSERT_TRUE(sandbox.WaitForText("Event consumption thread. Pipe read", 30s)) << sandbox.Stdout();

    zem::test_support::TempDir scratch("idscli");
    // The lambda returns a value, so it can use EXPECT but not ASSERT. A non-zero exit inside a
    // polling loop still fails the test, even if a later poll succeeds.
    auto cli = [&](const std::string& row) {
        auto r = zem::test_support::RunAppctl(sandbox.Outside(kCliSocket), {row}, scratch.path().string());
        EXPECT_EQ(r.exitCode, 0) << row << ": " << r.err;
        return r.out;
    };
    EXPECT_NE(cli("get/idsStats").find("\"total\":0,\"critical\":0"), std::string::npos);
    // The match covers names, order and adjacency of the four fields; 500, 1000, 500, 1000 come
    // from kEngineXml.
    EXPECT_NE(cli("get/idsQueueStats")
                  .find("\"maxCritQSize\":500,\"maxNonCritQSize\":1000,\"maxKafkaQSize\":500,"
                        "\"maxExtLogQSize\":1000"),
              std::string::npos);

    zem::hostsim::idps::IdpsSim sim(sandbox.Outside("/var/log/zem-idps/eve.socket"),
                                    sandbox.Outside("/var/log/zem-idps/pcaps"));
    zem::hostsim::idps::AlertSpec alert;
    // The same alert goes twice and must count as 2: the totals count alerts, not distinct ones.
    ASSERT_TRUE(sim.SendAlert(alert));
    ASSERT_TRUE(sim.SendAlert(alert));
    ASSERT_TRUE(zem::test_support::Eventually([&] {
        return cli("get/idsStats").find("\"total\":2,\"critical\":2") != std::string::npos;
    })) << cli("get/idsStats");
    // No management plane answers in the sandbox: the batch is counted as dropped.
    EXPECT_TRUE(zem::test_support::Eventually([&] {
        return cli("get/idsStats").find("\"alert-dropped-mp\":2") != std::string::npos;
    })) << cli("get/idsStats");
    // Both stay false although alerts were just counted, as the test delivers neither a toggle nor
    // a Kafka configuration.
    EXPECT_NE(cli("get/idsStatus").find("\"ids_status_kv\":false,\"kafka_status_kv\":false"),
              std::string::npos);
    EXPECT_NE(cli("get/idsRPCFwderStats").find("{\"Node-UUID\":\"\",\"send_seq\":0"), std::string::npos);
    // The clear comes after both alerts were counted; one counted later would make the next total
    // non-zero.
    EXPECT_NE(cli("clear/idsStats").find("Status OK"), std::string::npos);
    EXPECT_NE(cli("get/idsStats").find("\"total\":0"), std::string::npos);
    EXPECT_NE(cli("clear/idsRPCFwderStats").find("Status OK"), std::string::npos);

    EXPECT_TRUE(sandbox.Signal(SIGTERM));
    // Exit code 0 means the agent ended by itself, not killed by the signal.
    EXPECT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
    std::string missing;
    EXPECT_TRUE(zem::test_support::ContainsInOrder(
        sandbox.Texts(),
        {"CtxtEng: IDS client is enabled", "Initializing event processing threads",
         "CtxtCore: Notify context engine has been started", "Interrupting IDS event processing threads",
         "IDS Engine shutdown done", "CtxtEng: Exiting Context Engine"},
        &missing))
        << missing;
}

}  // namespace
