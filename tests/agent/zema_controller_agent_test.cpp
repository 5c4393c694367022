// The controller list and the host reset through the whole agent with the simulated host. The
// controller-list application registers "ControllerMgmtVertical"; on its acknowledgement it asks
// the management plane for the list, whose scripted answer becomes the controller-information
// file that the simulated local proxy (hostsim/tools/zem-proxy) reloads; lists pushed later by
// the management plane rewrite it, a corrupt certificate leaves it as it was. "zema/reset"
// through ovs-appctl removes the host switches and logical switches, and answers the helper's
// failure when its clear fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/uuid.h"
#include "hostsim/mp/unified_message.h"
#include "proto/config_ext.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/agent/host_switch_sandbox.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mp_sim_control.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/x509_certs.h"

namespace {

using zem::test_support::AgentSandbox;
using zem::test_support::Eventually;
using zem::test_support::MpSimControl;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace fs = std::filesystem;
namespace cfg = tarvex::zem::config;

constexpr const char* kMpLcp = "com.tarvex.zem.config.MpLcpMsg";
constexpr const char* kHostService = "tarvex.zem.config.CtrlMgmtHostService";
constexpr const char* kFile = "/etc/tarvex/zem/controller-info.xml";
constexpr const char* kTn = "7e57a000-0000-4000-8000-0000000000aa";
constexpr const char* kCtlA = "c0000000-0000-4000-8000-00000000000a";
constexpr const char* kCtlB = "c0000000-0000-4000-8000-00000000000b";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void SetUuid(const char* text, tarvex::zem::UuidMsg* msg) {
    ::UUID uuid;
    ::UUID::FromString(text, &uuid);
    msg->set_left(uuid.High());
    msg->set_right(uuid.Low());
}

cfg::ControllerInfoMsg Controller(const char* uuid, uint32_t ipv4, const std::string& pem, uint32_t major) {
    cfg::ControllerInfoMsg c;
    c.mutable_host_address()->add_addresses()->set_ipv4(ipv4);
    c.set_port(1235);
    SetUuid(uuid, c.mutable_uuid());
    c.mutable_product_version()->set_major(major);
    c.set_ssl_enabled(true);
    c.set_certificate(pem);
    return c;
}

cfg::MpLcpMsg List(const std::vector<cfg::ControllerInfoMsg>& controllers) {
    cfg::MpLcpMsg msg;
    cfg::MpLcpUpdateMsg* update = msg.mutable_update();
    for (const auto& c : controllers) *update->add_controllers() = c;
    ::UUID tn;
    ::UUID::FromString(kTn, &tn);
    const auto bytes = tn.Bytes();
    update->set_transport_node_id(std::string(bytes.begin(), bytes.end()));
    return msg;
}

// The answer to the agent's request: the host unified message of the controller-management
// feature carrying the list, as hexadecimal text for the simulator's commands.
std::string AnswerHex(const std::vector<cfg::ControllerInfoMsg>& controllers) {
    cfg::CtrlMgmtHostUnifiedMsg unified;
    *unified.mutable_mp_lcp_msg() = List(controllers);
    unified.set_type_name(kMpLcp);
    return zem::hostsim::mp::ToHex(unified.SerializeAsString());
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ZemaControllerAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        sandbox = zem::test_support::MakeHostSwitchSandbox(&why);
        if (!sandbox) GTEST_SKIP() << why;
        pemA = zem::test_support::SelfSignedPem("controller-a");
        pemB = zem::test_support::SelfSignedPem("controller-b");
        ASSERT_FALSE(pemA.empty());
        std::error_code ec;
        // As on a host (scripts/run): the reset keeps the emptied host configuration there.
        for (const char* dir :
             {"/etc/tarvex/zem", "/etc/tarvex/hostsim", "/etc/tarvex/zem-korvel", "/etc/tarvex/zema"})
            fs::create_directories(sandbox->Outside(dir), ec);
        std::ofstream(sandbox->Outside(kFile))
            << "<?xml version=\"1.0\"?>\n<config><other>kept</other></config>\n";
        zem::test_support::WriteHelperStateOfAPlainHost(*sandbox);
        std::ofstream(sandbox->Outside("/etc/tarvex/zem-korvel/zema.json"))
            << R"({"zema": {"controller-info": true}})";
        // The management plane answers the agent's controller-list request with two TLS controllers.
        std::ofstream(sandbox->Outside("/etc/tarvex/hostsim/mp-sim.commands"))
            << "reply " << MpSimControl::kHostZira << " " << kMpLcp << " "
            << AnswerHex({Controller(kCtlA, 0x0a000001, pemA, 4), Controller(kCtlB, 0x0a000002, pemB, 4)})
            << "\n";
    }

    void Start() {
        ASSERT_TRUE(sandbox->StartHost(ZEM_BINARY_DIR));
        ASSERT_GT(sandbox->AgentPid(10s), 0) << sandbox->Stdout();
        ASSERT_TRUE(sandbox->WaitForText("Finished setting up zemaApp", 60s)) << sandbox->Stdout();
    }

    void TearDown() override {
        if (!sandbox) return;
        if (HasFailure()) {
            std::fprintf(stderr, "management plane:\n%s\n", sandbox->PeerLog("zem-mp-sim").c_str());
            for (const std::string& text : sandbox->Texts())
                if (text.find("Controller") != std::string::npos || text.find("VEK") != std::string::npos ||
                    text.find("reset") != std::string::npos || text.find("Cleanup") != std::string::npos)
                    std::fprintf(stderr, "agent: %s\n", text.c_str());
        }
        sandbox->Signal(SIGTERM);
        sandbox->WaitExit(30s);
    }

    std::string ProxyLog() const { return sandbox->PeerLog("zem-proxy"); }
    // Pushes a controller list from the management plane to the agent's host service.
    void Push(const std::vector<cfg::ControllerInfoMsg>& controllers) {
        MpSimControl mp(*sandbox);
        mp.Send("call " + std::string(MpSimControl::kHostZira) + " ControllerMgmtVertical " + kHostService +
                " rpc " + kMpLcp + " " + zem::hostsim::mp::ToHex(List(controllers).SerializeAsString()));
    }

    std::unique_ptr<AgentSandbox> sandbox;
    std::string pemA;
    std::string pemB;
};

TEST_F(ZemaControllerAgent, TheListAnsweringTheRequestIsWrittenReloadedAndFollowsLaterLists) {
    Start();
    const std::string reload2 = std::string("reload ") + kFile + " connections=2 uuid=" + kTn;
    ASSERT_TRUE(Eventually([&] { return ProxyLog().find(reload2) != std::string::npos; }, 60s))
        << ProxyLog() << "\n"
        << sandbox->PeerLog("zem-mp-sim");
    std::string missing;
    EXPECT_TRUE(zem::test_support::ContainsInOrder(
        sandbox->Texts(),
        {"Received client registration ACK from VEK",
         "[RequestControllerList] sending controller list request message..",
         "Sending message (type:com.tarvex.zem.config.MpLcpMsg", "Controller info message"},
        &missing))
        << missing;
    // The request reached the management plane's controller-management service.
    MpSimControl mp(*sandbox);
    mp.Send("received " + std::string(MpSimControl::kHostZira));
    EXPECT_TRUE(Eventually([&] {
        const std::string log = sandbox->PeerLog("zem-mp-sim");
        return log.find("CtrlMgmtMpService/") != std::string::npos && log.find(kMpLcp) != std::string::npos;
    })) << sandbox->PeerLog("zem-mp-sim");

    const std::string written = ReadAll(sandbox->Outside(kFile));
    EXPECT_NE(written.find("<other>kept</other>"), std::string::npos) << written;
    EXPECT_EQ(Count(written, "<connection "), 2u) << written;
    EXPECT_EQ(Count(written, "BEGIN CERTIFICATE"), 2u) << written;
    EXPECT_NE(written.find(kCtlA), std::string::npos) << written;

    // The same list again, then one controller at a changed version: rewritten and reloaded each time.
    Push({Controller(kCtlA, 0x0a000001, pemA, 4), Controller(kCtlB, 0x0a000002, pemB, 4)});
    ASSERT_TRUE(Eventually([&] { return Count(ProxyLog(), reload2) >= 2; }, 30s)) << ProxyLog();
    Push({Controller(kCtlA, 0x0a000001, pemA, 5), Controller(kCtlB, 0x0a000002, pemB, 4)});
    ASSERT_TRUE(Eventually([&] { return Count(ProxyLog(), reload2) >= 3; }, 30s)) << ProxyLog();
    EXPECT_EQ(Count(ReadAll(sandbox->Outside(kFile)), "<connection "), 2u);

    // A corrupt certificate: the file stays as it was and the proxy is not asked again.
    const std::string before = ReadAll(sandbox->Outside(kFile));
    std::string corrupt = pemB;
    corrupt.replace(corrupt.find('\n') + 5, 8, "!!!!!!!!");
    Push({Controller(kCtlA, 0x0a000001, pemA, 5), Controller(kCtlB, 0x0a000002, corrupt, 6)});
    ASSERT_TRUE(sandbox->WaitForText("Controller certificate format error", 30s));
    EXPECT_EQ(ReadAll(sandbox->Outside(kFile)), before);
    // An empty list, handled after the corrupt one on the same thread: every connection goes.
    Push({});
    const std::string reload0 = std::string("reload ") + kFile + " connections=0 uuid=" + kTn;
    ASSERT_TRUE(Eventually([&] { return ProxyLog().find(reload0) != std::string::npos; }, 30s)) << ProxyLog();
    EXPECT_EQ(Count(ProxyLog(), "reload "), 4u) << "the corrupt list was reloaded:\n" << ProxyLog();
    const std::string emptied = ReadAll(sandbox->Outside(kFile));
    EXPECT_EQ(Count(emptied, "<connection "), 0u) << emptied;
    EXPECT_NE(emptied.find("<other>kept</other>"), std::string::npos) << emptied;
}

TEST_F(ZemaControllerAgent, ResetThroughTheCliAnswersTheHelpersFailure) {
    if (zem::test_support::AppctlPath().empty()) GTEST_SKIP() << "no ovs-appctl";
    // One host switch in the host model that the helper and the switch library share.
    std::ofstream(sandbox->Outside(kHostModel))
        << R"({"switches": {"dvs-a": {"name": "switch-a", "status": "up", "vteps": []}}})"
        << "\n";
    setenv("ZEM_HOST_MODEL", kHostModel, 1);
    Start();
    unsetenv("ZEM_HOST_MODEL");
    zem::test_support::TempDir scratch("zem-reset");
    auto reset = [&] {
        return zem::test_support::RunAppctl(sandbox->Outside(kCliSocket), {"zema/reset"}, scratch.Path(""));
    };
    struct Case {
        const char* name;
        const char* state;  // the helper's state members
        const char* error;  // in the error answer; null: the reset succeeds
    };
    for (const Case& c : std::vector<Case>{
             {"every RPC 11 refused", R"("rpc": {"11": [5, "clear refused"]}, )", "clear refused"},
             {"a plain host", "", nullptr},
         }) {
        SCOPED_TRACE(c.name);
        zem::test_support::WriteHelperStateOfAPlainHost(*sandbox, c.state);
        const zem::test_support::AppctlResult answer = reset();
        if (c.error == nullptr) {
            EXPECT_EQ(answer.exitCode, 0) << answer.err;
            EXPECT_EQ(zem::test_support::StripReplyNewline(answer.out),
                      "Removed all host switches and logical switches");
        } else {
            EXPECT_NE(answer.exitCode, 0) << answer.out;
            EXPECT_NE(answer.err.find(c.error), std::string::npos) << answer.err;
        }
    }
}

}  // namespace
