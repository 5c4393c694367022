// The host-switch agent in the whole agent with the simulated host: a host node registers
// "SwitchingVertical" and is acknowledged, the management plane's host profile goes to the helper
// and is answered with its status (1) and no error text, a type the agent only ever sends (an
// acknowledgement) is refused with a logged error, and SIGTERM stops the agent with the
// host-switch agent in its place.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "hostsim/mp/unified_message.h"
#include "proto/switching.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/mp_sim_control.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::ContainsInOrder;
using namespace std::chrono_literals;
using namespace zem::agent_tests;

TEST(ZemaAgent, HostNodeAnswersTheManagementPlaneAndStopsInOrder) {
    std::string why;
    if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
    for (const char* peer : {"/hostsim/tnproxy/zem-tnproxy-sim", "/hostsim/mp/zem-mp-sim",
                             "/hostsim/tarndb/zem-tarndb-sim", "/hostsim/mqd/zem-mqd"})
        if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), X_OK) != 0)
            GTEST_SKIP() << peer << " not built";
    AgentSandbox sandbox(kAgent, kSandbox);
    sandbox.WriteNodeType("node-type: zem-ulvo\n");
    sandbox.WriteConfig("<config><korvel><log><level>5</level></log></korvel></config>\n");
    std::error_code ec;
    std::filesystem::create_directories(sandbox.Outside("/usr/lib64/tarvex/zem-korvel/pylumo"), ec);
    std::filesystem::copy_file(ZEM_BINARY_DIR "/hostsim/lumo/zemLumo.py",
                               sandbox.Outside("/usr/lib64/tarvex/zem-korvel/pylumo/zemLumo.py"), ec);
    ASSERT_TRUE(sandbox.StartHost(ZEM_BINARY_DIR));
    ASSERT_GT(sandbox.AgentPid(10s), 0) << sandbox.Stdout();
    ASSERT_TRUE(sandbox.WaitForText("Finished setting up zemaApp", 30s));
    ASSERT_TRUE(sandbox.WaitForText("Received client registration ACK from VEK", 30s))
        << sandbox.PeerLog("zem-mp-sim");

    zem::test_support::MpSimControl mp(sandbox);
    const std::string kHostProfile = "com.tarvex.zem.switching.HostProfileMsg";
    tarvex::zem::switching::HostProfileMsg request;
    request.set_body("profile");
    std::optional<std::string> answer =
        mp.Call("SwitchingVertical", kL2HostService, kHostProfile, request.SerializeAsString(), 30s);
    ASSERT_TRUE(answer) << sandbox.PeerLog("zem-mp-sim");
    tarvex::zem::switching::HostProfileMsg reply;
    ASSERT_TRUE(reply.ParseFromString(zem::test_support::FieldOf(
        *answer, zem::hostsim::mp::UnifiedLayout::Switching().FieldFor(kHostProfile))));
    // The profile went to the helper (RPC 14), which applied it.
    EXPECT_EQ(reply.status(), 1);
    EXPECT_EQ(reply.error_message(), "");
    EXPECT_TRUE(sandbox.WaitForText("Host profile message processing Success", 20s));

    // An acknowledgement is the agent's to send, never to receive: refused.
    mp.Send("call " + std::string(zem::test_support::MpSimControl::kHostZira) + " SwitchingVertical " +
            kL2HostService + " rpc com.tarvex.zem.switching.HostConfigAckMsg " +
            zem::hostsim::mp::ToHex("\x12\x01x"));
    EXPECT_TRUE(sandbox.WaitForText(
        "Unsupported message type [com.tarvex.zem.switching.HostConfigAckMsg] from VEK", 20s));

    ASSERT_TRUE(sandbox.Signal(SIGTERM));
    ASSERT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
    std::string missing;
    EXPECT_TRUE(ContainsInOrder(
        sandbox.Texts(),
        {"Zema Start...", "Finished setting up zemaApp", "Signal 15 received.",
         "zema shutting down, setting zema status down", "zema stopped", "ZEM korvel stopped"},
        &missing))
        << "missing or out of order: " << missing;
}

}  // namespace
