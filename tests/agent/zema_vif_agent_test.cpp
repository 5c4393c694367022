// VM-NIC attach and detach through the whole agent on the simulated host: the simulated host
// daemon asks for an attach, the agent (its health pre-check passed: the helper is ready) asks the
// simulated management plane, which names the port under the id the agent's manager sent; the agent then
// creates it in the switch-library stand-in with its port file under the VM's directory and answers the
// daemon with result 0. A detach takes the VIF off the port again (the port stays, as the switch
// keeps its ports). A management plane that never answers the VIF call does not hold the stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "app/zema/core/host_config_file.h"
#include "hostsim/mp/unified_message.h"
#include "proto/switching.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/agent/host_switch_sandbox.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/control_socket.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mp_sim_control.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::Eventually;
using zem::test_support::MpSimControl;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace fs = std::filesystem;

constexpr const char* kVifType = "com.tarvex.zem.switching.VifMsg";
constexpr const char* kVif = "5b1e0c3a-6d2f-4c1b-9a0e-1f2d3c4b5a60";
constexpr const char* kLs = "7c2d1e4b-8a3f-4d2c-8b1f-2e3d4c5b6a71";
constexpr const char* kLp = "9d3e2f5c-9b4a-4e3d-9c2a-3f4e5d6c7b82";
constexpr const char* kTz = "ae4f3a6d-ac5b-4f4e-8d3b-4a5f6e7d8c93";
constexpr const char* kSwitch = "dvs-vif-1";
constexpr const char* kPendo = "/tmp/zem/vm-1/vm-1.pendo";

// One command line to a line-answering control socket; the reply up to `end` (or the first
// line when `end` is empty).
std::string Ask(const std::string& path, const std::string& line, const std::string& end = "") {
    return zem::test_support::AskControlSocket(path, line, end.empty() ? "\n" : "\n" + end + "\n");
}

// The management plane's answer to the agent's VIF request `opId`.
std::string VifAnswer(const std::string& opId) {
    tarvex::zem::switching::VifMsg answer;
    answer.set_type(1);
    auto* lp = answer.mutable_lp_attachment();
    lp->set_op_id(opId);
    lp->set_vif_id(kVif);
    lp->set_lp_id(kLp);
    lp->set_ls_id(kLs);
    lp->set_tz_id(kTz);
    lp->set_vm_config_path(kPendo);
    return answer.SerializeAsString();
}

class ZemaVifAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        sandbox = zem::test_support::MakeHostSwitchSandbox(&why);
        if (!sandbox) GTEST_SKIP() << why;
        std::error_code ec;
        fs::create_directories(sandbox->Outside("/etc/tarvex/hostsim"), ec);
        fs::create_directories(sandbox->Outside("/tmp/zem/vm-1"), ec);
        WriteText(sandbox->Outside("/etc/tarvex/hostsim/lorx.init"),
                  std::string("add-switch ") + kSwitch + " vif-switch\n");
        // The last host configuration names the transport node: the agent's host id.
        tarvex::zem::switching::HostConfigMsg config;
        config.set_transport_node_id(kTn);
        fs::create_directories(sandbox->Outside("/etc/tarvex/zema"), ec);
        ASSERT_EQ(zem::Korvel::PersistHostConfigToFile(config,
                                                       sandbox->Outside("/etc/tarvex/zema/host_config.bin")),
                  0);
        // The helper names the transport zone's switch.
        WriteText(sandbox->Outside("/etc/tarvex/zem-korvel/zemaLumo-state.json"),
                  std::string("{\"commands\": {\"GetTzToDvsMapping\": \"ok|") + kTz + ":" + kSwitch +
                      ":LORX\"}}\n");
        ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Received client registration ACK from VEK", 30s))
            << sandbox->PeerLog("zem-mp-sim");
    }

    void TearDown() override {
        if (!sandbox) return;
        sandbox->Signal(SIGTERM);
        sandbox->WaitExit(30s);
    }

    static void WriteText(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

    std::string Trevd(const std::string& line) {
        return Ask(sandbox->Outside("/var/run/tarvex/zem-trevd-sim.ctl"), line);
    }
    std::string Lorx(const std::string& line) {
        return Ask(sandbox->Outside("/var/run/tarvex/lorx.ctl"), line, ".");
    }

    // Orders the daemon's request (again while the agent has not connected yet).
    void Order(const std::string& line) {
        std::string answer;
        ASSERT_TRUE(Eventually([&] { return (answer = Trevd(line)).rfind("ok", 0) == 0; }, 30s))
            << line << ": " << answer;
    }

    // The id the agent sent for operation `opId` (the operation id, "-" and the manager's
    // counter), read from its record of the call; empty when it made none within 60 s.
    std::string SentId(const std::string& opId) {
        const std::string needle = "RPC call [" + opId + "-";
        std::string id;
        Eventually(
            [&] {
                for (const std::string& text : sandbox->Texts()) {
                    const size_t at = text.find(needle);
                    if (at == std::string::npos) continue;
                    const size_t start = at + 10;
                    id = text.substr(start, text.find(']', start) - start);
                    return true;
                }
                return false;
            },
            60s);
        return id;
    }

    // Answers the agent's VIF request for `opId` (under the id it was sent with) once the zira
    // has logged the `count`-th VifMsg it received.
    void AnswerVifRequest(MpSimControl& mp, const std::string& opId, size_t count) {
        const std::string needle = std::string("from 'SwitchingVertical' type (") + kVifType + ")";
        Eventually(
            [&] {
                std::istringstream log(sandbox->PeerLog("zem-mp-sim"));
                size_t seen = 0;
                for (std::string line; std::getline(log, line);)
                    if (line.rfind("mp-sim[", 0) == 0 && line.find(needle) != std::string::npos) ++seen;
                return seen >= count;
            },
            60s);
        const std::string sentId = SentId(opId);
        ASSERT_FALSE(sentId.empty()) << "no VIF call for " << opId << Trail();
        mp.Send("call " + std::string(MpSimControl::kHostZira) + " SwitchingVertical " + kL2HostService +
                " oneway " + kVifType + " " + zem::hostsim::mp::ToHex(VifAnswer(sentId)));
    }

    // The agent's records about VIF requests and the simulator's output, for a failure's message.
    std::string Trail() const {
        std::string out;
        for (const std::string& text : sandbox->Texts())
            if (text.find("vif") != std::string::npos || text.find("VIF") != std::string::npos ||
                text.find("Vif") != std::string::npos)
                out += text + "\n";
        return out + sandbox->PeerLog("zem-mp-sim");
    }

    std::unique_ptr<AgentSandbox> sandbox;
};

TEST_F(ZemaVifAgent, AttachCreatesThePortWithItsFileAndVifAndDetachTakesTheVifOff) {
    MpSimControl mp(*sandbox);
    Order(std::string("attach op-attach-1 ") + kVif + " " + kLs + " " + kPendo);
    AnswerVifRequest(mp, "op-attach-1", 1);
    const std::string attached = Trevd("reply 60");
    EXPECT_NE(attached.find("ok result=0"), std::string::npos) << attached << Trail();
    EXPECT_NE(attached.find("opid=op-attach-1"), std::string::npos) << attached;

    const std::string ports = Lorx(std::string("ports ") + kSwitch);
    EXPECT_NE(ports.find(kLp), std::string::npos) << ports;
    const std::string props = Lorx(std::string("props ") + kSwitch + " " + kLp);
    EXPECT_EQ(props.rfind("ok", 0), 0u) << props;
    // The port carries the VIF and its logical switch (each value with its terminating NUL).
    const std::string vifProperty =
        "com.tarvex.port.extraConfig.vnic.external.id " + zem::hostsim::mp::ToHex(kVif) + "00";
    const std::string lsProperty =
        "com.tarvex.port.extraConfig.opaqueNetwork.id " + zem::hostsim::mp::ToHex(kLs) + "00";
    EXPECT_NE(props.find(vifProperty), std::string::npos) << props;
    EXPECT_NE(props.find(lsProperty), std::string::npos) << props;
    bool portFile = false;
    std::error_code ec;
    const fs::path dvsData = sandbox->Outside("/tmp/zem/vm-1/.dvsData");
    for (auto it = fs::recursive_directory_iterator(dvsData, ec); !ec && it != fs::end(it); it.increment(ec))
        if (it->is_regular_file() && it->path().filename() == kLp) portFile = true;
    EXPECT_TRUE(portFile) << "no port file under " << dvsData;

    Order(std::string("detach op-detach-1 ") + kVif + " " + kLs + " " + kPendo);
    AnswerVifRequest(mp, "op-detach-1", 2);
    const std::string detached = Trevd("reply 60");
    EXPECT_NE(detached.find("ok result=0"), std::string::npos) << detached << Trail();
    EXPECT_NE(detached.find("opid=op-detach-1"), std::string::npos) << detached;
    const std::string after = Lorx(std::string("props ") + kSwitch + " " + kLp);
    EXPECT_EQ(after.rfind("ok", 0), 0u) << after;
    EXPECT_EQ(after.find("com.tarvex.port.extraConfig.vnic.external.id"), std::string::npos)
        << "the VIF is still on the port: " << after;
    EXPECT_NE(after.find(lsProperty), std::string::npos) << after;
}

// A row of the stall table: the management plane never answers the agent's VIF call; SIGTERM
// while the handler waits for it ends the agent within 10 s, in order, its CLI socket gone (and
// the sandbox checks that nothing of the run is left), with no time-out logged and no answer.
TEST_F(ZemaVifAgent, StopWhileTheManagementPlaneNeverAnswersAVifCallEndsWithinTenSeconds) {
    Order(std::string("attach op-stall-1 ") + kVif + " " + kLs + " " + kPendo);
    ASSERT_FALSE(SentId("op-stall-1").empty()) << "no VIF call" << Trail();
    ASSERT_TRUE(sandbox->WaitForText("waiting for ZEM RPC call [op-stall-1-", 10s)) << Trail();
    ASSERT_TRUE(sandbox->Signal(SIGTERM));
    EXPECT_EQ(sandbox->WaitExit(10s), 0) << "the handler's wait held the stop" << sandbox->Stdout();
    std::string missing;
    EXPECT_TRUE(zem::test_support::ContainsInOrder(sandbox->Texts(), kHostTakeDown, &missing)) << missing;
    EXPECT_FALSE(fs::exists(sandbox->Outside(kCliSocket)));
    EXPECT_TRUE(sandbox->WaitForText("the wait for the reply ends, the caller is stopping", 0s)) << Trail();
    // A wait the stop ended is no time-out of the management plane: nothing logs one, and the
    // daemon is left unanswered, as the requests still queued at the stop are.
    EXPECT_TRUE(sandbox->WaitForText("request [op-stall-1] cut short by the stop; not answered", 0s))
        << Trail();
    for (const std::string& text : sandbox->Texts()) {
        EXPECT_EQ(text.find("management plane timout"), std::string::npos) << text;
        EXPECT_EQ(text.find("MP_AddVnicAttachment() failed"), std::string::npos) << text;
    }
}

}  // namespace
