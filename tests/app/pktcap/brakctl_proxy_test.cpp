// The kernel-control proxy link against the simulated helper, a real child process: the world
// list, restarts after a dead, stalled or out-of-step helper, and the helper's own errors.
#include "app/pktcap/brakctl_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "tests/app/pktcap/pktcap_tool_dir.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/process_state.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel::testing {
namespace {

namespace pt = boost::property_tree;

TEST(BrakctlProxyTest, ListsScriptedAndRealWorldsOverOneHelper) {
    PktcapToolDir tools;
    tools.SetWorlds(
        R"([{"name": "pktcap-yq", "pid": 41, "cmdline": "pktcap-yq --switchport 7"}, {"name": "init"}])");
    BrakctlProxy proxy;
    std::vector<WorldInfo> worlds;
    ASSERT_EQ(BrakctlProxy::ListWorlds(proxy, &worlds), 0);
    ASSERT_EQ(worlds.size(), 2u);
    EXPECT_EQ(worlds[0].worldName, "pktcap-yq");
    EXPECT_EQ(worlds[0].worldId, 41u);
    EXPECT_EQ(worlds[0].commandLine, "pktcap-yq --switchport 7");
    const pid_t helper = proxy.HelperPid();
    EXPECT_GT(helper, 0);

    // The /proc listing names this test process; the same helper serves the second request.
    tools.SetWorlds("null");
    ASSERT_EQ(BrakctlProxy::ListWorlds(proxy, &worlds), 0);
    bool self = false;
    for (const WorldInfo& w : worlds) self = self || w.worldId == static_cast<uint64_t>(getpid());
    EXPECT_TRUE(self);
    EXPECT_EQ(proxy.HelperPid(), helper);

    proxy.StopHelper();
    EXPECT_EQ(proxy.HelperPid(), 0);
    EXPECT_EQ(waitpid(helper, nullptr, WNOHANG), -1) << "the helper was not reaped";
}

TEST(BrakctlProxyTest, FailedExchangesRestartTheHelperUpToTenAttempts) {
    PktcapToolDir tools;
    test_support::SyslogCapture log;
    struct Case {
        const char* fault;
        int count;
        int expected;
        size_t attemptLines;
    } cases[] = {
        {"die", 2, 0, 2},      // dead twice, then answered by a third helper
        {"zero", 1, 0, 1},     // a length-0 header fails the attempt
        {"status3", 1, 3, 0},  // the helper's own error is its status
        {"die", 1000, -1, 9},  // never answered: -1 after the tenth attempt
    };
    for (const Case& c : cases) {
        log.Clear();
        tools.SetWorlds("[]", c.fault, c.count);
        BrakctlProxy proxy;
        pt::ptree response;
        EXPECT_EQ(BrakctlProxy::Request(proxy, pt::ptree(), "/world/all", "GET", &response), c.expected)
            << c.fault;
        EXPECT_EQ(log.MessagesContaining("brakctlProxy: Attempt ").size(), c.attemptLines) << c.fault;
        if (c.expected == 3) {
            EXPECT_TRUE(log.Has({"brakctlProxy returned an error: busy at /world/all"}));
        }
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a helper was left unreaped";
}

// The helper's stop ends its whole process group: a process the helper started goes with it,
// whether the helper ends at its input's end, ignores SIGTERM (as its process does) or is frozen.
TEST(BrakctlProxyTest, StoppingTheHelperEndsWhatItStarted) {
    PktcapToolDir tools;
    struct Case {
        const char* name;
        const char* faults;
        bool freeze;
    } cases[] = {
        {"ends at its input's end", R"(["child"])", false},
        {"ignores SIGTERM", R"(["child", "ignore-term"])", false},
        {"frozen", R"(["child"])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(tools.Path("brakctl-sim.json.child").c_str());
        std::ofstream(tools.Path("brakctl-sim.json"))
            << R"({"worlds": [], "helper_faults": )" << c.faults << "}";
        BrakctlProxy proxy;
        std::vector<WorldInfo> worlds;
        ASSERT_EQ(BrakctlProxy::ListWorlds(proxy, &worlds), 0);
        const pid_t helper = proxy.HelperPid();
        pid_t child = 0;
        std::ifstream(tools.Path("brakctl-sim.json.child")) >> child;
        ASSERT_GT(child, 0);
        if (c.freeze) {
            ASSERT_EQ(kill(helper, SIGSTOP), 0);
        }
        proxy.StopHelper();
        EXPECT_EQ(waitpid(helper, nullptr, WNOHANG), -1) << "the helper was not reaped";
        EXPECT_TRUE(test_support::Eventually([&] { return test_support::GoneOrZombie(child); }))
            << "its process " << child << " was left running";
    }
}

TEST(BrakctlProxyTest, AStalledHelperHoldsTheCallerOnlyForTheBound) {
    PktcapToolDir tools;
    tools.SetWorlds("[]", "stall", 3);
    BrakctlProxy proxy(200);
    std::vector<WorldInfo> worlds;
    const auto begin = std::chrono::steady_clock::now();
    // Three stalled helpers are given up on, the fourth answers.
    EXPECT_EQ(BrakctlProxy::ListWorlds(proxy, &worlds), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST(BrakctlProxyTest, BodiesAndResponsesAtTheirLimits) {
    std::string body;
    pt::ptree request;
    request.put("key", "a \"quoted\" value");
    ASSERT_TRUE(BrakctlProxy::EncodeRequest("/world/all", "GET", request, &body));
    int status = -7;
    std::string error;
    pt::ptree response;
    EXPECT_EQ(BrakctlProxy::DecodeResponse(R"({"status": 0, "error_msg": "", "response": [1, 2]})", &status,
                                           &error, &response),
              0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(response.size(), 2u);
    for (const char* bad : {"", "not json", R"({"status": 0, "error_msg": ""})",
                            R"({"status": "x", "error_msg": "", "response": 1})"})
        EXPECT_EQ(BrakctlProxy::DecodeResponse(bad, &status, &error, &response), -1) << bad;

    // An oversized body fails every attempt before a byte is written; the helper logs nothing.
    PktcapToolDir tools;
    BrakctlProxy proxy;
    pt::ptree big;
    big.put("data", std::string(1048576, 'a'));
    EXPECT_EQ(BrakctlProxy::Request(proxy, big, "/world/all", "GET", &response), -1);
    EXPECT_EQ(tools.BrakctlLog(), "");
}

}  // namespace
}  // namespace zem::Korvel::testing
