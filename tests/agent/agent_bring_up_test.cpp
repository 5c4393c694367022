// Whole-agent tests of the bring-up: the CLI table ("list-commands" through stock ovs-appctl
// names every row the applications register, and the library's own rows, and no other, on a
// plain host and on a host with SmartNICs, where the SmartNIC rows come in; dropping one
// registration call fails here), and the SmartNIC start-up wait, which a SIGTERM ends.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/agent/agent_constants.h"
#include "tests/agent/smartnic_sandbox.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::Eventually;
using zem::test_support::TempDir;
using namespace std::chrono_literals;
using namespace zem::agent_tests;

// The rows of every host, in registration order.
const std::vector<std::string> kEveryHost = {
    "set/loglevel",
    "get/loglevel",
    "set/lib-metrics/loglevel",
    "get/lib-metrics/loglevel",
    "set/lib-net/loglevel",
    "get/lib-net/loglevel",
    "set/lib-rpc/loglevel",
    "get/lib-rpc/loglevel",
    "set/lib-rix/tracelevel",
    "get/lib-rix/tracelevel",
    "set/lib-rix/loglevel",
    "get/lib-rix/loglevel",
    "get/lib-rix/stats",
    "get/vekclient",
    "get/lib-hvia/loglevel",
    "set/lib-hvia/loglevel",
    "get/snvekclient",
    "get/lumo",
    "get/protocolMask",
    "set/protocolMask",
    "get/idfwStatus",
    "get/idsStatus",
    "get/idsStats",
    "get/idsQueueStats",
    "clear/idsStats",
    "get/idsRPCFwderStats",
    "clear/idsRPCFwderStats",
    "set/alarm",
    "zema/reset",
    "zema/reload_options",
    "zema/migration",
    "glimra/session/list",
    "glimra/session/get",
    "packet-capture/status",
    "packet-capture/query",
    "packet-capture/list",
    "packet-capture/get",
    "packet-capture/start",
    "packet-capture/stop",
};
// Only on a host with SmartNICs.
const std::vector<std::string> kSmartNicHost = {"get/lib-sndemux/loglevel", "set/lib-sndemux/loglevel",
                                                "simulate-snic-failover"};
// The guest-context aggregator's rows.
const std::vector<std::string> kAggregator = {"get/guestContextStatus", "publish/guestContext"};

// The command names of a "list-commands" reply, the library's own rows left out.
std::set<std::string> CommandNames(const std::string& reply) {
    std::set<std::string> names;
    std::istringstream lines(reply);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != ' ') continue;  // the heading
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == "list-commands" || name == "version" || name == "help" || name == "exit" ||
            name.rfind("vlog/", 0) == 0 || name.rfind("coverage/", 0) == 0)
            continue;
        names.insert(name);
    }
    return names;
}

std::string Diff(const std::set<std::string>& got, const std::set<std::string>& want) {
    std::string out;
    for (const std::string& name : want)
        if (!got.count(name)) out += " missing " + name + ";";
    for (const std::string& name : got)
        if (!want.count(name)) out += " unexpected " + name + ";";
    return out;
}

class AgentBringUpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
        if (zem::test_support::AppctlPath().empty()) GTEST_SKIP() << "no ovs-appctl";
    }

    // Starts the agent in `sandbox`, asks for its table once `ready` is logged (the bring-up has
    // passed the CLI server's start) and stops it.
    std::set<std::string> TableOf(AgentSandbox& sandbox, bool host, const char* ready) {
        sandbox.WriteNodeType("node-type: zem-ulvo\n");
        sandbox.WriteConfig(kLevel5Config);
        EXPECT_TRUE(host ? sandbox.StartHost(ZEM_BINARY_DIR) : sandbox.Start());
        EXPECT_TRUE(sandbox.WaitForText(ready, 60s)) << sandbox.Stdout();
        zem::test_support::AppctlResult result;
        EXPECT_TRUE(Eventually(
            [&] {
                result = zem::test_support::RunAppctl(sandbox.Outside(kCliSocket), {"list-commands"},
                                                      scratch_.Path(""));
                return result.exitCode == 0;
            },
            20s))
            << result.err;
        EXPECT_TRUE(sandbox.Signal(SIGTERM));
        EXPECT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
        return CommandNames(result.out);
    }

    TempDir scratch_{"agent-cli-table"};
};

TEST_F(AgentBringUpTest, APlainHostListsEveryRowButTheSmartNicOnes) {
    AgentSandbox sandbox(kAgent, kSandbox);
    std::set<std::string> want(kEveryHost.begin(), kEveryHost.end());
    want.insert(kAggregator.begin(), kAggregator.end());
    ASSERT_EQ(want.size(), 39u + 2u);
    const std::set<std::string> got = TableOf(sandbox, false, kBringUpDone);
    EXPECT_EQ(got, want) << Diff(got, want);
}

TEST_F(AgentBringUpTest, AHostWithSmartNicsListsTheSmartNicRowsToo) {
    AgentSandbox sandbox(kAgent, kSandbox);
    zem::test_support::smartnic::WriteSmartNicHost(sandbox);
    std::set<std::string> want(kEveryHost.begin(), kEveryHost.end());
    want.insert(kSmartNicHost.begin(), kSmartNicHost.end());
    want.insert(kAggregator.begin(), kAggregator.end());
    ASSERT_EQ(want.size(), 42u + 2u);
    const std::set<std::string> got = TableOf(sandbox, true, "Waiting for SN apps to connect");
    EXPECT_EQ(got, want) << Diff(got, want);
}

// No SmartNIC proxy answers: the relay clients never connect, so the bring-up keeps waiting and
// says so every 5 s; a SIGTERM ends the wait and the agent stops in order.
TEST_F(AgentBringUpTest, ASigtermDuringTheSmartNicWaitEndsItAndTheAgentStops) {
    AgentSandbox sandbox(kAgent, kSandbox);
    zem::test_support::smartnic::WriteSmartNicHost(sandbox, 2);
    sandbox.WriteNodeType("node-type: zem-ulvo\n");
    sandbox.WriteConfig(kLevel5Config);
    ASSERT_TRUE(sandbox.Start());
    ASSERT_TRUE(sandbox.WaitForText("Waiting for SN apps to connect. Num remote proxies: 2", 60s))
        << sandbox.Stdout();
    ASSERT_TRUE(sandbox.WaitForText("Still waiting for SN apps to connect...", 20s)) << sandbox.Stdout();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(sandbox.Signal(SIGTERM));
    ASSERT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
    std::string missing;
    EXPECT_TRUE(zem::test_support::ContainsInOrder(
        sandbox.Texts(),
        {"Signal 15 received.", "Stop requested while waiting for SN apps to connect", "ShutdownPipe stopped",
         "VekClient stopped", "frameWork stopped", "hviaClient stopped", "ZEM korvel stopped"},
        &missing))
        << missing;
    for (const std::string& text : sandbox.Texts()) {
        EXPECT_EQ(text.find("SN apps connected..."), std::string::npos);
        EXPECT_EQ(text.find("Starting TNProxyClient"), std::string::npos) << text;
    }
}

}  // namespace
