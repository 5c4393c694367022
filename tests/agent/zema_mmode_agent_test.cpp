// Maintenance mode through the whole agent on the simulated host: the simulated management plane
// calls the switching host service with MaintenanceModeConfigMsg requests; the agent asks the
// helper (hostsim/zemalumo/zemaLumo.py with its host model) for VM NICs still connected, keeps
// the request in its file, switches the host's product tool (hostsim/tools/zemcli) and answers
// with the state in force.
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
using namespace zem::agent_tests;
namespace fs = std::filesystem;
namespace sw = tarvex::zem::switching;

constexpr const char* kRequest = "com.tarvex.zem.switching.MaintenanceModeConfigMsg";
constexpr const char* kResult = "com.tarvex.zem.switching.MaintenanceModeConfigResultMsg";
constexpr const char* kMmodeFile = "/etc/tarvex/zema/host_config_mmode.bin";

class ZemaMmodeAgent : public ::testing::Test {
  protected:
    // Starts the simulated host and the agent as `nodeType`; false (the test skipped) when the
    // sandbox cannot run here.
    bool Start(const char* nodeType) {
        std::string why;
        sandbox = zem::test_support::MakeHostSwitchSandbox(&why);
        if (!sandbox) {
            skipped = why;
            return false;
        }
        sandbox->WriteNodeType(std::string("node-type: ") + nodeType + "\n");
        std::error_code ec;
        fs::create_directories(sandbox->Outside("/etc/tarvex/hostsim"), ec);
        fs::create_directories(sandbox->Outside("/etc/tarvex/zem-korvel"), ec);
        // The agent's own folder, where the host keeps its configuration files.
        fs::create_directories(sandbox->Outside("/etc/tarvex/zema"), ec);
        Write(sandbox->Outside(kHostModel), "{\"switches\": {}}\n");
        Write(sandbox->Outside("/etc/tarvex/zem-korvel/zemaLumo-state.json"),
              "{\"commands\": {\"IsZemInstallStatusSet\": \"no\", \"IsZemInstallStatusOpaqueSwitchSet\": "
              "\"no\", \"IsZemDvsConfigRequiredSet\": \"no\", \"GetSecurityEnabledDvsIds\": \"ok|\"}}\n");
        setenv("ZEM_HOST_MODEL", kHostModel, 1);
        EXPECT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        EXPECT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
        EXPECT_TRUE(sandbox->WaitForText("Received client registration ACK from VEK", 60s))
            << sandbox->Stdout() << sandbox->PeerLog("zem-mp-sim");
        // One control for the whole test: it numbers the calls, and a call's answer is found by
        // its number.
        mp = std::make_unique<MpSimControl>(*sandbox);
        return true;
    }

    void TearDown() override {
        unsetenv("ZEM_HOST_MODEL");
        mp.reset();
        if (!sandbox) return;
        sandbox->Signal(SIGTERM);
        sandbox->WaitExit(30s);
    }

    static void Write(const std::string& path, const std::string& text) {
        std::ofstream out(path);
        out << text;
    }
    std::string Read(const std::string& inside) const {
        std::ifstream in(sandbox->Outside(inside), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    sw::MaintenanceModeConfigResultMsg Ask(int setting) {
        sw::MaintenanceModeConfigMsg request;
        request.set_name("mm");
        request.set_transport_node_id("be5a4b7e-bd6c-4a5f-9e4c-5b6a7f8e9da4");
        request.set_host_id("0c9d3b7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5");
        request.set_mmode_setting(setting);
        std::optional<std::string> answer =
            mp->Call("SwitchingVertical", kL2HostService, kRequest, request.SerializeAsString(), 60s);
        sw::MaintenanceModeConfigResultMsg result;
        EXPECT_TRUE(answer) << sandbox->PeerLog("zem-mp-sim");
        if (answer) {
            EXPECT_TRUE(result.ParseFromString(zem::test_support::FieldOf(
                *answer, zem::hostsim::mp::UnifiedLayout::Switching().FieldFor(kResult))));
        }
        return result;
    }

    std::unique_ptr<AgentSandbox> sandbox;
    std::unique_ptr<MpSimControl> mp;
    std::string skipped;
};

TEST_F(ZemaMmodeAgent, EnterRefusedLeaveAndInvalidSetting) {
    if (!Start("zem-ulvo")) GTEST_SKIP() << skipped;
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
    // A VM NIC still on a network of the product: refused, the state stays out.
    Write(sandbox->Outside(kHostModel), "{\"switches\": {}, \"connected_vnics\": [\"vm-1.eth0\"]}\n");
    sw::MaintenanceModeConfigResultMsg result = Ask(1);
    EXPECT_EQ(result.result_code(), 8751);
    EXPECT_EQ(result.state(), 3);
    EXPECT_EQ(result.host_id(), "0c9d3b7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5");

    Write(sandbox->Outside(kHostModel), "{\"switches\": {}}\n");
    result = Ask(1);
    EXPECT_EQ(result.result_code(), 0) << sandbox->Stdout();
    EXPECT_EQ(result.state(), 1);
    sw::MaintenanceModeConfigMsg kept;
    ASSERT_TRUE(kept.ParseFromString(Read(kMmodeFile)));
    EXPECT_EQ(kept.mmode_setting(), 1);

    result = Ask(5);
    EXPECT_EQ(result.result_code(), 8750);
    EXPECT_EQ(result.state(), 1);

    result = Ask(0);
    EXPECT_EQ(result.result_code(), 0);
    EXPECT_EQ(result.state(), 3);
    ASSERT_TRUE(kept.ParseFromString(Read(kMmodeFile)));
    EXPECT_EQ(kept.mmode_setting(), 0);
}

// Maintenance mode across a restart of the whole host: the start-up reads the kept request back
// (UpdateCache), so the agent answers in maintenance mode before any new request, and leaving
// works on the restored state.
TEST_F(ZemaMmodeAgent, MaintenanceModeComesBackAfterARestartAndCanBeLeft) {
    if (!Start("zem-ulvo")) GTEST_SKIP() << skipped;
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
    sw::MaintenanceModeConfigResultMsg result = Ask(1);
    ASSERT_EQ(result.result_code(), 0) << sandbox->Stdout();
    ASSERT_EQ(result.state(), 1);

    // The simulated host starts again with its peers: a new management plane, a new control.
    mp.reset();
    ASSERT_TRUE(sandbox->Restart(30s));
    ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
    ASSERT_TRUE(sandbox->WaitForText("Received client registration ACK from VEK", 60s))
        << sandbox->Stdout() << sandbox->PeerLog("zem-mp-sim");
    ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
    EXPECT_TRUE(sandbox->WaitForText("[UpdateCache] reading persisted mmconfig file", 0s));
    mp = std::make_unique<MpSimControl>(*sandbox);

    // An invalid setting changes nothing and shows the state in force: still in.
    result = Ask(5);
    EXPECT_EQ(result.result_code(), 8750);
    EXPECT_EQ(result.state(), 1) << sandbox->Stdout();

    result = Ask(0);
    EXPECT_EQ(result.result_code(), 0) << sandbox->Stdout();
    EXPECT_EQ(result.state(), 3);
    sw::MaintenanceModeConfigMsg kept;
    ASSERT_TRUE(kept.ParseFromString(Read(kMmodeFile)));
    EXPECT_EQ(kept.mmode_setting(), 0);
}

// On an edge node the stored request goes to the local edge service (hostsim/edge, started by the
// simulated host at 127.0.0.1:7441), whose answer the agent relays.
TEST_F(ZemaMmodeAgent, EdgeNodeAsksItsEdgeService) {
    if (!Start("zem-edge")) GTEST_SKIP() << skipped;
    ASSERT_FALSE(HasFailure());
    sw::MaintenanceModeConfigResultMsg result = Ask(1);
    EXPECT_EQ(result.result_code(), 0) << sandbox->Stdout();
    EXPECT_EQ(result.state(), 1);
    const std::string log = Read("/var/run/tarvex/zem-edge-sim.log");
    EXPECT_NE(log.find("PUT /api/v1/node/maintenance-mode HTTP/1.1\r\nHost: 127.0.0.1:7441\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("state enabled"), std::string::npos) << log;

    // A service that answers 404: logged, the manager gets no answer.
    Write(sandbox->Outside("/var/run/tarvex/zem-edge-sim.script"), "status=HTTP/1.1 404 Not Found\n");
    sw::MaintenanceModeConfigMsg request;
    request.set_host_id("0c9d3b7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5");
    request.set_mmode_setting(0);
    EXPECT_FALSE(mp->Call("SwitchingVertical", kL2HostService, kRequest, request.SerializeAsString(), 8s));
    EXPECT_TRUE(sandbox->WaitForText("Maintenance mode action request returned: 404", 20s))
        << sandbox->Stdout();
}

}  // namespace
