// The whole agent on the simulated host: the management plane's zira runs one packet-path
// tracing round (the simulated data path answers with its status and one observation) and one
// VLAN/MTU health check on the simulated host's switch (two uplinks), whose report is published
// and whose check properties are removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "proto/healthcheck.pb.h"
#include "proto/velquist.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mp_sim_control.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::Eventually;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace vq = tarvex::zem::velquist;
namespace hc = tarvex::zem::healthcheck;

TEST(TroubleshootAgent, ATracingRoundAndAVlanMtuCheckCompleteEndToEnd) {
    std::string why;
    if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
    for (const char* peer :
         {"/hostsim/tnproxy/zem-tnproxy-sim", "/hostsim/mp/zem-mp-sim", "/hostsim/dp/zem-dp-sim"})
        if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), X_OK) != 0)
            GTEST_SKIP() << peer << " not built";

    AgentSandbox sandbox(kAgent, kSandbox);
    sandbox.WriteNodeType("node-type: zem-ulvo\n");
    sandbox.WriteConfig("<config><korvel><log><level>5</level></log></korvel></config>\n");
    ASSERT_TRUE(sandbox.StartHost(ZEM_BINARY_DIR));
    ASSERT_TRUE(sandbox.WaitForText("Velquist App start!", 30s)) << sandbox.Stdout();
    // Both clients hold their stub of the zira (observations and reports go out through it).
    ASSERT_TRUE(sandbox.WaitForText("[Velquist] FinishInitHandshake", 30s)) << sandbox.Stdout();
    ASSERT_TRUE(sandbox.WaitForText("[HealthCheck] FinishInitHandshake", 30s)) << sandbox.Stdout();
    zem::test_support::MpSimControl mp(sandbox);
    // Whether the zira has logged a message of `type` from the agent (within 20 s).
    auto ZiraReceived = [&](const std::string& type) {
        return Eventually(
            [&] {
                return sandbox.PeerLog("zem-mp-sim").find("from 'SwitchingVertical' type (" + type + ")") !=
                       std::string::npos;
            },
            20s);
    };

    // Packet-path tracing: the data path's status is the round's reply.
    vq::VelquistPacketOutRequestMsg out;
    out.mutable_round_id()->set_left(0x1111);
    out.mutable_round_id()->set_right(0x8000000000002222ULL);
    out.mutable_logical_switch_port_id()->set_left(42);
    auto reply = mp.Call("Velquist", "tarvex.zem.velquist.VelquistHostService",
                         "com.tarvex.zem.velquist.VelquistPacketOutRequestMsg", out.SerializeAsString(), 60s);
    ASSERT_TRUE(reply) << sandbox.PeerLog("zem-mp-sim");
    vq::VelquistMpUnifiedMsg unified;
    ASSERT_TRUE(unified.ParseFromString(*reply));
    EXPECT_EQ(unified.velquist_packet_out_request_status_msg().round_id().left(), 0x1111u);
    EXPECT_EQ(unified.velquist_packet_out_request_status_msg().status(), 0);
    EXPECT_TRUE(sandbox.WaitForText("Sent observation to MP", 20s));
    // The zira received it (the data path's observation, as a packet-in message).
    EXPECT_TRUE(ZiraReceived("com.tarvex.zem.velquist.Velquist.VelquistPacketInRequestMsg"))
        << sandbox.PeerLog("zem-mp-sim");

    // The VLAN/MTU check of the simulated switch: accepted, deployed, reported, removed.
    hc::HealthCheckRequestMsg check;
    check.mutable_round_id()->set_left(0x3333);
    check.mutable_round_id()->set_right(0x8000000000004444ULL);
    check.set_duration(0);
    check.mutable_vlan_mtu_check()->set_switch_alias("sim-switch");
    auto* range = check.mutable_vlan_mtu_check()->add_vlan_ranges();
    range->set_first(10);
    range->set_last(12);
    auto status = mp.Call("HealthCheck", "tarvex.zem.healthcheck.HealthCheckHostService",
                          "com.tarvex.zem.healthcheck.HealthCheckRequestMsg", check.SerializeAsString(), 60s);
    ASSERT_TRUE(status) << sandbox.PeerLog("zem-mp-sim");
    hc::HealthCheckMpUnifiedMsg accepted;
    ASSERT_TRUE(accepted.ParseFromString(*status));
    EXPECT_EQ(accepted.health_check_report_msg().request_status().status(), 2);
    EXPECT_TRUE(sandbox.WaitForText("Deployed VLAN/MTU check for LORX dvs-sim-1", 20s)) << sandbox.Stdout();
    EXPECT_TRUE(sandbox.WaitForText("Succeeded in sending VLAN-MTU check results for DVS sim-switch", 20s));
    // The zira received the report.
    EXPECT_TRUE(ZiraReceived("com.tarvex.zem.healthcheck.Healthcheck.HealthCheckReportMsg"))
        << sandbox.PeerLog("zem-mp-sim");
    EXPECT_TRUE(sandbox.WaitForText("Cleaned up VLAN/MTU LORX properties for LORX dvs-sim-1", 20s));
    for (const zem::test_support::AgentLogRecord& record : sandbox.Records())
        EXPECT_EQ(record.text.find("Failed to remove health check instance"), std::string::npos)
            << record.text;

    ASSERT_TRUE(sandbox.Signal(SIGTERM));
    ASSERT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
}

}  // namespace
