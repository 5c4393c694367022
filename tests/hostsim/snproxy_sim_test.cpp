// The simulated SmartNIC proxy's control commands: the scripted state, both sides, and the
// commands of one simulated peer, each answered; bad input changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hostsim/snproxy/sim_commands.h"
#include "hostsim/snproxy/snproxy_sim.h"
#include "proto/messaging.zem.pb.h"
#include "proto/switching_unified.pb.h"

namespace zem::hostsim::snproxy {
namespace {

using namespace std::chrono_literals;

constexpr const char* kA = "11111111-1111-1111-1111-111111111111";
constexpr const char* kB = "22222222-2222-2222-2222-222222222222";

TEST(SnProxySimCommands, EachCommandAnswersAndBadInputChangesNothing) {
    SnProxySimOptions o;
    // Port 0 lets the system pick a free port, so runs side by side do not collide. For that
    // reason the "status" row below stops its expected text right before the port number.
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
    // The rows run in order against one simulator. "list" has to come before "peers" to see no
    // peers, and the bad list "A 2222" has to come after the good one to show that both peers
    // survive it. "refuse on" is undone by the next row, so the setting is not left on when the
    // test waits for the peers to connect.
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
    // An empty line is not an error: it gets an empty reply.
    EXPECT_EQ(commands.Run(""), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string reply = commands.Run(c.line);
        // Compares at most as many characters as the prefix has, so "ok" accepts "ok\n", while a
        // reply shorter than the prefix fails.
        EXPECT_EQ(reply.compare(0, c.reply_prefix.size(), c.reply_prefix), 0) << reply;
    }
    // Both peers run behind the gateway and the list names them; the refused list changed nothing.
    ASSERT_TRUE(sim.WaitPeersConnected(10s)) << sim.Describe();
    tarvex::zem::messaging::SNProxyInfoRspMsg current = sim.Current();
    ASSERT_EQ(current.sn_proxy_info_size(), 2);
    // The 4 comes from the row "version 4.1". The row "version 4" was refused for lack of a second
    // part and left it in place.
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

// With DPU agents each SmartNIC peer realises the host configurations relayed to it (VTEPs with
// state 4 and the DPU's MACs, msg_id kept), drops the switches of a transport-node delete,
// answers VTEP requests, and fails or stays silent by command.
TEST(SnProxySimDpuAgents, RealiseFailOrStaySilentByCommand) {
    namespace sw = tarvex::zem::switching;
    namespace msg = tarvex::zem::messaging;
    SnProxySimOptions o;
    o.info_endpoint = "tcp://127.0.0.1:0";
    o.gateway_endpoint = "tcp://127.0.0.1:0";
    o.peers = {kA, kB};
    o.dpu_agents = true;
    SnProxySim sim(o);
    ASSERT_TRUE(sim.Start());
    ASSERT_TRUE(sim.WaitPeersConnected(10s)) << sim.Describe();
    SimCommands commands(sim);
    const std::string a = kA;
    auto dpu = sim.Dpu(kA);
    ASSERT_TRUE(dpu);
    // Hands the request straight to the agent, without the gateway, and parses the bytes it
    // returns. The agent reports through held whether it kept its answer back. An empty string
    // parses as an empty message, so the silent case at the end calls Answer itself and compares
    // the bytes.
    auto ask = [&](const msg::SwitchingHostUnifiedMsg& request, bool& held) {
        mp::ReceivedMessage received;
        received.envelope.set_payload(request.SerializeAsString());
        msg::SwitchingMpUnifiedMsg answer;
        EXPECT_TRUE(answer.ParseFromString(dpu->Answer(received, held)));
        return answer;
    };
    msg::SwitchingHostUnifiedMsg config;
    sw::HostConfigMsg* hc = config.mutable_host_config_msg();
    hc->set_msg_id("hc-1");
    sw::HostSwitchMsg* hs = hc->add_host_switches();
    hs->set_uuid("hs-1");
    hs->add_vteps()->set_ip_address("192.0.2.5");
    // The second VTEP is left blank, so its state, MAC and device name in the answer have to come
    // from the agent.
    hs->add_vteps();

    struct Case {
        std::string line;
        std::string reply;
    };
    // The first row sets code 12 with the rest of the line, "no uplink", as message. The three
    // refused rows after it must leave that setting alone, which the next request shows by still
    // failing with 12.
    for (const Case& c :
         std::vector<Case>{{"dpu " + a + " fail 12 no uplink", "ok\n"},
                           {"dpu " + a + " fail x", "error: bad code 'x'"},
                           {"dpu " + a + " dance", "error: unknown dpu command 'dance'"},
                           {"dpu 33333333-3333-3333-3333-333333333333 realise", "error: no DPU agent"}}) {
        SCOPED_TRACE(c.line);
        const std::string reply = commands.Run(c.line);
        EXPECT_EQ(reply.compare(0, c.reply.size(), c.reply), 0) << reply;
    }
    // Starts as true, so the check for false proves that Answer sets it.
    bool held = true;
    msg::SwitchingMpUnifiedMsg answer = ask(config, held);
    EXPECT_FALSE(held);
    EXPECT_EQ(answer.host_config_msg().result_code(), 12);
    EXPECT_EQ(answer.host_config_msg().error_message(), "no uplink");
    // A configuration that was answered with a failure leaves no switch behind.
    EXPECT_EQ(commands.Run("dpu " + a + " switches"), "none\n");

    EXPECT_EQ(commands.Run("dpu " + a + " realise"), "ok\n");
    answer = ask(config, held);
    EXPECT_EQ(answer.type_name(), "com.tarvex.zem.switching.HostConfigMsg");
    const sw::HostConfigMsg& realised = answer.host_config_msg();
    EXPECT_EQ(realised.result_code(), 0);
    EXPECT_EQ(realised.msg_id(), "hc-1");
    ASSERT_EQ(realised.host_switches(0).vteps_size(), 2);
    EXPECT_EQ(realised.host_switches(0).vteps(0).ip_address(), "192.0.2.5");
    for (const sw::VtepMsg& v : realised.host_switches(0).vteps()) {
        EXPECT_EQ(v.state(), 4);
        EXPECT_TRUE(v.has_mac());
        EXPECT_FALSE(v.device_name().empty());
    }
    EXPECT_NE(realised.host_switches(0).vteps(0).mac(), realised.host_switches(0).vteps(1).mac());
    EXPECT_EQ(commands.Run("dpu " + a + " switches"), "hs-1\n");
    // The message still lists hs-1; the body "-1" alone turns it into the delete that drops the
    // switches.
    hc->set_body("-1");
    ask(config, held);
    EXPECT_TRUE(dpu->Switches().empty());
    // The failed, the realised and the delete configuration are all recorded, whatever their
    // result.
    EXPECT_EQ(dpu->Configs().size(), 3u);

    msg::SwitchingHostUnifiedMsg recovery;
    recovery.mutable_vtep_recovery_request_msg()->set_msg_id("rec-1");
    recovery.mutable_vtep_recovery_request_msg()->set_vtep_name("knic10");
    answer = ask(recovery, held);
    EXPECT_EQ(answer.vtep_recovery_result_msg().msg_id(), "rec-1");
    EXPECT_EQ(answer.vtep_recovery_result_msg().result_code(), 0);

    EXPECT_EQ(commands.Run("dpu " + a + " silent"), "ok\n");
    mp::ReceivedMessage received;
    received.envelope.set_payload(recovery.SerializeAsString());
    EXPECT_EQ(dpu->Answer(received, held), "");
    EXPECT_TRUE(held);
    EXPECT_FALSE(sim.Dpu("44444444-4444-4444-4444-444444444444"));
}

}  // namespace
}  // namespace zem::hostsim::snproxy
