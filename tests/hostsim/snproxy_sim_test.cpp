// The simulated SmartNIC proxy's control commands: the scripted state, both sides, and the
// commands of one simulated peer, each answered; bad input changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hostsim/snproxy/sim_commands.h"
#include "hostsim/snproxy/snproxy_sim.h"
#include "proto/messaging.zem.pb.h"

namespace zem::hostsim::snproxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kA = "11111111-1111-1111-1111-111111111111";
constexpr const char* kB = "22222222-2222-2222-2222-222222222222";

TEST(SnProxySimCommands, EachCommandAnswersAndBadInputChangesNothing) {
    SnProxySimOptions o;
    o.info_endpoint = "tcp://127.0.0.1:0";
    o.gateway_endpoint = "tcp://127.0.0.1:0";
    SnProxySim sim(o);
    ASSERT_TRUE(sim.Start());
    SimCommands commands(sim);
    const std::string a = kA, b = kB;
    struct Case {
        std::string line;
        std::string reply_prefix;
    };
    const std::vector<Case> cases = {
        {"list", "no peers"},
        {"peers " + a + " " + b, "ok"},
        {"peers " + a + " 2222", "error: the list holds text that is not a uuid"},
        {"uuid 44444444-4444-4444-4444-444444444444", "ok"},
        {"uuid zz", "error: 'zz' is not a uuid"},
        {"version 4.1", "ok"},
        {"version 4", "error: usage"},
        {"push", "pushed to 0 streams"},
        {"refuse on", "ok"},
        {"refuse off", "ok"},
        {"hold " + a + " on", "ok"},
        {"hold " + a + " maybe", "error: hold UUID on|off"},
        {"fail " + b + " 14 appinit", "ok"},
        {"fail " + b + " x", "error: fail UUID CODE"},
        {"received " + a, "nothing received"},
        {"release " + a, "released 0"},
        {"vanish 33333333-3333-3333-3333-333333333333", "error: no peer 33333333"},
        {"vanish", "error: unknown command 'vanish'"},
        {"frobnicate " + a, "error: unknown command 'frobnicate'"},
        {"help", "peers"},
        {"status", "info tcp://127.0.0.1:"},
    };
    EXPECT_EQ(commands.Run(""), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string reply = commands.Run(c.line);
        EXPECT_EQ(reply.compare(0, c.reply_prefix.size(), c.reply_prefix), 0) << reply;
    }
    // Both peers run behind the gateway and the list names them; the refused list changed nothing.
    ASSERT_TRUE(sim.WaitPeersConnected(10s)) << sim.Describe();
    tarvex::zem::messaging::SNProxyInfoRspMsg current = sim.Current();
    ASSERT_EQ(current.sn_proxy_info_size(), 2);
    EXPECT_EQ(current.version().major(), 4u);
    EXPECT_EQ(sim.PeerIds(), (std::vector<std::string>{a, b}));
    const std::string list = commands.Run("list");
    EXPECT_NE(list.find(a), std::string::npos) << list;
    EXPECT_NE(list.find(b), std::string::npos) << list;

    // A peer that vanishes leaves the gateway until it appears again.
    EXPECT_EQ(commands.Run("vanish " + a), "ok\n");
    EXPECT_EQ(commands.Run("appear " + a), "ok\n");
    EXPECT_TRUE(sim.WaitPeersConnected(10s)) << sim.Describe();
}

}  // namespace
}  // namespace zem::hostsim::snproxy
