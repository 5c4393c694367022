// Host configuration through the whole agent on the simulated host: the simulated management
// plane calls the switching host service with a HostConfigMsg; the agent applies it through the
// management-API helper (hostsim/zemalumo/zemaLumo.py with its host model, which the
// switch-library stand-in reads too) and answers with the realised tunnel endpoints, or with the
// failure text of a configuration it refuses before any command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hostsim/mp/unified_message.h"
#include "proto/switching.pb.h"
#include "tests/agent/host_switch_sandbox.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/feature_app.h"
#include "tests/fixtures/mp_sim_control.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::MpSimControl;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sw = tarvex::zem::switching;

constexpr const char* kL2HostService = "tarvex.zem.messaging.L2HostService";
constexpr const char* kHostConfig = "com.tarvex.zem.switching.HostConfigMsg";
constexpr const char* kTn = "be5a4b7e-bd6c-4a5f-9e4c-5b6a7f8e9da4";
// Inside the sandbox; the helper and the switch-library stand-in both read it.
constexpr const char* kHostModel = "/etc/tarvex/hostsim/host-model.json";

class ZemaHostConfigAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        sandbox = zem::test_support::MakeHostSwitchSandbox(&why);
        if (!sandbox) GTEST_SKIP() << why;
        std::error_code ec;
        fs::create_directories(sandbox->Outside("/etc/tarvex/hostsim"), ec);
        fs::create_directories(sandbox->Outside("/etc/tarvex/zem-korvel"), ec);
        Write(sandbox->Outside(kHostModel), "{\"switches\": {}}\n");
        zem::test_support::WriteHelperStateOfAPlainHost(*sandbox);
        setenv("ZEM_HOST_MODEL", kHostModel, 1);
        ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Received client registration ACK from VEK", 30s))
            << sandbox->PeerLog("zem-mp-sim");
    }

    void TearDown() override {
        unsetenv("ZEM_HOST_MODEL");
        if (!sandbox) return;
        sandbox->Signal(SIGTERM);
        sandbox->WaitExit(30s);
    }

    static void Write(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
    }
    std::string Model() const {
        std::ifstream in(sandbox->Outside(kHostModel));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The agent's answer to one host configuration.
    sw::HostConfigMsg Apply(const sw::HostConfigMsg& config) {
        MpSimControl mp(*sandbox);
        std::optional<std::string> answer =
            mp.Call("SwitchingVertical", kL2HostService, kHostConfig, config.SerializeAsString(), 90s);
        sw::HostConfigMsg reply;
        EXPECT_TRUE(answer) << sandbox->PeerLog("zem-mp-sim");
        if (answer) {
            EXPECT_TRUE(reply.ParseFromString(zem::test_support::FieldOf(
                *answer, zem::hostsim::mp::UnifiedLayout::Switching().FieldFor(kHostConfig))));
        }
        return reply;
    }

    static void AddSwitch(sw::HostConfigMsg& config, const std::string& id, const std::string& name,
                          const std::string& vtepIp) {
        sw::HostSwitchMsg* hs = config.add_host_switches();
        hs->set_uuid(id);
        hs->set_name(name);
        hs->set_host_switch_type(1);
        hs->set_mtu(1600);
        hs->set_vlan(0);
        hs->set_subnet_mask("255.255.255.0");
        hs->set_default_gateway("10.0.0.1");
        hs->set_static_ip_assignment(true);
        sw::PhysicalNicMsg* pnic = hs->add_pnics();
        pnic->set_device_name("vmnic-" + name);
        pnic->set_uplink_name("uplink-1");
        auto* profile = hs->mutable_profiles()->mutable_uplink_profile();
        profile->set_teaming_policy(0);
        profile->add_active_uplinks()->set_uplink_name("uplink-1");
        hs->add_vteps()->set_ip_address(vtepIp);
    }

    std::unique_ptr<AgentSandbox> sandbox;
};

TEST_F(ZemaHostConfigAgent, TwoSwitchesAreRealisedAndTheirEndpointsAnswered) {
    sw::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    AddSwitch(config, "dvs-a", "switch-a", "10.0.0.11");
    AddSwitch(config, "dvs-b", "switch-b", "10.0.0.12");
    const sw::HostConfigMsg reply = Apply(config);
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    EXPECT_EQ(reply.result_message(), "");
    ASSERT_EQ(reply.host_switches_size(), 2);
    for (const auto& hs : reply.host_switches()) {
        ASSERT_EQ(hs.vteps_size(), 1) << hs.ShortDebugString();
        EXPECT_FALSE(hs.vteps(0).device_name().empty()) << hs.ShortDebugString();
    }
    EXPECT_EQ(reply.host_switches(0).vteps(0).ip_address(), "10.0.0.11");
    const std::string model = Model();
    EXPECT_NE(model.find("\"dvs-a\""), std::string::npos) << model;
    EXPECT_NE(model.find("\"dvs-b\""), std::string::npos) << model;
}

TEST_F(ZemaHostConfigAgent, ValueThatWouldChangeAHelperCommandIsRefused) {
    sw::HostConfigMsg config;
    config.set_transport_node_id(kTn);
    AddSwitch(config, "dvs-a", "switch|reset=True", "10.0.0.11");
    const sw::HostConfigMsg reply = Apply(config);
    EXPECT_EQ(reply.result_code(), 8700);
    EXPECT_EQ(reply.result_message(), "Invalid character in host_switches[0].name: [switch|reset=True]; ");
    EXPECT_EQ(Model().find("dvs-a"), std::string::npos) << Model();
}

}  // namespace
