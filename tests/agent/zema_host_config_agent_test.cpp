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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/mp/unified_message.h"
#include "proto/switching.pb.h"
#include "tests/agent/host_switch_sandbox.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/eventually.h"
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
        // The stateless-host flags are not set on this host.
        Write(sandbox->Outside("/etc/tarvex/zem-korvel/zemaLumo-state.json"),
              "{\"commands\": {\"IsZemInstallStatusSet\": \"no\", \"IsZemInstallStatusOpaqueSwitchSet\": "
              "\"no\","
              " \"IsZemDvsConfigRequiredSet\": \"no\", \"GetSecurityEnabledDvsIds\": \"ok|\"}}\n");
        setenv("ZEM_HOST_MODEL", kHostModel, 1);
        PrepareHost();
        ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s))
            << sandbox->Stdout() << LastTexts();
        ASSERT_TRUE(sandbox->WaitForText("Received client registration ACK from VEK", 30s))
            << sandbox->PeerLog("zem-mp-sim");
    }

    // The agent's last log records, for a failure's message.
    std::string LastTexts() const {
        const std::vector<std::string> texts = sandbox->Texts();
        std::string out;
        for (size_t i = texts.size() > 40 ? texts.size() - 40 : 0; i < texts.size(); ++i)
            out += texts[i] + "\n";
        return out;
    }

    // The management plane's control, one for the test (its call ids count up).
    MpSimControl& Mp() {
        if (!mp_) mp_ = std::make_unique<MpSimControl>(*sandbox);
        return *mp_;
    }

    // What a variant of the host adds before the host script starts.
    virtual void PrepareHost() {}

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
        std::optional<std::string> answer =
            Mp().Call("SwitchingVertical", kL2HostService, kHostConfig, config.SerializeAsString(), 90s);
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
    std::unique_ptr<MpSimControl> mp_;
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

// A host with SmartNICs whose switches are offloaded to DPUs (the simulated SmartNIC proxy's
// peers play the DPU agents): dvs-a on the pair A (active) / B (standby), dvs-b on C alone.
class ZemaSmartNicHostConfigAgent : public ZemaHostConfigAgent {
  protected:
    static constexpr const char* kSnA = "11111111-1111-1111-1111-111111111111";
    static constexpr const char* kSnB = "22222222-2222-2222-2222-222222222222";
    static constexpr const char* kSnC = "33333333-3333-3333-3333-333333333333";

    void PrepareHost() override {
        // The host's folder of the agent's state (the backing map goes there); no map yet.
        std::error_code ec;
        fs::create_directories(sandbox->Outside("/etc/tarvex/zema"), ec);
        std::ofstream conf(sandbox->Outside("/etc/tarvex/zem-korvel/smartnic.conf"));
        conf << "persona=1\n"
             << "smartnic=" << kSnA << ",10.0.0.1,ulvo-a,dvs-sn-a\n"
             << "smartnic=" << kSnB << ",10.0.0.2,ulvo-b,dvs-sn-b\n"
             << "smartnic=" << kSnC << ",10.0.0.3,ulvo-c,dvs-sn-c\n";
    }
    void Backing(const std::string& reply) {
        Write(sandbox->Outside(kHostModel), "{\"switches\": {}, \"backing\": \"" + reply + "\"}\n");
    }
    // Once the SmartNICs are connected: dvs-a and dvs-b, backed as the helper's `backing` reply says.
    sw::HostConfigMsg ApplyTwoSwitches(const std::string& backing) {
        EXPECT_TRUE(sandbox->WaitForText("SN apps connected...", 30s)) << sandbox->Stdout();
        Backing(backing);
        sw::HostConfigMsg config;
        config.set_transport_node_id(kTn);
        AddSwitch(config, "dvs-a", "switch-a", "10.0.0.11");
        AddSwitch(config, "dvs-b", "switch-b", "10.0.0.12");
        return Apply(config);
    }
    bool SnProxyLogHas(const std::string& part) {
        return zem::test_support::Eventually(
            [&] { return sandbox->PeerLog("zem-snproxy-sim").find(part) != std::string::npos; }, 20s);
    }
};

TEST_F(ZemaSmartNicHostConfigAgent, OffloadedSwitchesAreRelayedToTheirDpusAndAnsweredWithTheirVteps) {
    const sw::HostConfigMsg reply = ApplyTwoSwitches("ok;dvs-a|10.0.0.1,:10.0.0.2,;dvs-b|10.0.0.3,");
    EXPECT_EQ(reply.result_code(), 0) << reply.result_message();
    ASSERT_EQ(reply.host_switches_size(), 2);
    for (const auto& hs : reply.host_switches()) {
        ASSERT_EQ(hs.vteps_size(), 1) << hs.ShortDebugString();
        EXPECT_EQ(hs.vteps(0).state(), 4) << hs.ShortDebugString();
        EXPECT_TRUE(hs.vteps(0).has_mac()) << hs.ShortDebugString();
    }
    EXPECT_EQ(reply.host_switches(0).vteps(0).ip_address(), "10.0.0.11");
    // The active DPU of dvs-a first, then its standby; dvs-b's DPU alone.
    EXPECT_TRUE(SnProxyLogHas(std::string("dpu ") + kSnA + " host config"))
        << sandbox->PeerLog("zem-snproxy-sim");
    EXPECT_TRUE(SnProxyLogHas(std::string("dpu ") + kSnB + " host config"));
    EXPECT_TRUE(SnProxyLogHas(std::string("dpu ") + kSnC + " host config"));
    const std::string log = sandbox->PeerLog("zem-snproxy-sim");
    EXPECT_LT(log.find(std::string("dpu ") + kSnA), log.find(std::string("dpu ") + kSnB)) << log;
    // The host side of each offloaded switch is in DPU mode.
    const std::string model = Model();
    EXPECT_NE(model.find("\"replication\": \"1\""), std::string::npos) << model;
    EXPECT_NE(model.find("\"mux\": \"1\""), std::string::npos) << model;

    // A VTEP recovery of an offloaded switch is answered by its active DPU.
    sw::VTEPRecoveryRequestMsg recovery;
    recovery.set_dvs_uuid("dvs-a");
    recovery.set_vtep_name("vmk10");
    recovery.set_msg_id("rec-1");
    const char* kRecovery = "com.tarvex.zem.switching.VTEPRecoveryRequestMsg";
    const char* kRecoveryResult = "com.tarvex.zem.switching.VTEPRecoveryResultMsg";
    std::optional<std::string> answer =
        Mp().Call("SwitchingVertical", kL2HostService, kRecovery, recovery.SerializeAsString(), 60s);
    ASSERT_TRUE(answer) << sandbox->PeerLog("zem-mp-sim");
    sw::VTEPRecoveryResultMsg result;
    ASSERT_TRUE(result.ParseFromString(zem::test_support::FieldOf(
        *answer, zem::hostsim::mp::UnifiedLayout::Switching().FieldFor(kRecoveryResult))));
    EXPECT_EQ(result.result_code(), 0) << result.ShortDebugString();
    EXPECT_EQ(result.result_message(), std::string("DPU ") + kSnA + " recovered vmk10")
        << result.ShortDebugString();
}

TEST_F(ZemaSmartNicHostConfigAgent, TwoSwitchesOnOneDpuAreRefused) {
    const sw::HostConfigMsg reply = ApplyTwoSwitches("ok;dvs-a|10.0.0.1,:10.0.0.2,;dvs-b|10.0.0.2,");
    EXPECT_EQ(reply.result_code(), 8700);
    EXPECT_NE(
        reply.result_message().find(std::string("Host config validation failed:2 offloaded DVSes are sharing "
                                                "the same DPU. DPU=[") +
                                    kSnB + "], DVS1=[dvs-b], DVS2=[dvs-a]."),
        std::string::npos)
        << reply.result_message();
    EXPECT_EQ(sandbox->PeerLog("zem-snproxy-sim").find(" host config "), std::string::npos);
}

}  // namespace
