// The whole agent with the simulated host and packet capture's host tools: an operator runs a
// capture into a named file through ovs-appctl, and the management plane's zira starts a vnic
// capture and has its file uploaded to the simulated HTTPS repository; tcpdump -r reads both
// files and finds only the matching packets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "proto/packetcapture.pb.h"
#include "tests/app/pktcap/pcap_samples.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mp_sim_control.h"
#include "tests/fixtures/script_peer.h"

namespace {

using zem::test_support::AgentSandbox;
using namespace std::chrono_literals;
namespace pc = tarvex::zem::packetcapture;
namespace pt = zem::Korvel::testing;

constexpr const char* kAgent = ZEM_BINARY_DIR "/src/framework/zem-korvel";
constexpr const char* kSandbox = ZEM_SOURCE_DIR "/hostsim/run/sandbox";
constexpr const char* kCliSocket = "/var/run/tarvex/zem-korvel/korvel-cli";
constexpr const char* kHostService = "tarvex.zem.packetcapture.PckCapHostService";
constexpr const char* kToHostType = "tarvex.zem.packetcapture.Pktcapcli$PktCapManagerToHostMsg";
constexpr const char* kLibexec = "/opt/tarvex/zem-korvel/libexec";

// Places the capture tools, the helpers and a sample of traffic (every third packet
// 10.0.0.1 -> 10.0.0.2 port 80) where the sandboxed agent runs them.
void InstallTools(AgentSandbox& sandbox) {
    const std::string libexec = sandbox.Outside(kLibexec);
    std::filesystem::create_directories(libexec);
    std::filesystem::create_directories(sandbox.Outside("/bin"));
    std::filesystem::create_directories(sandbox.Outside("/usr/bin"));
    const std::string src = ZEM_SOURCE_DIR "/hostsim/";
    for (const char* tool : {"pktcap-yq", "tcpdump-yq", "ps"})
        std::filesystem::copy_file(src + "pktcap/" + tool, sandbox.Outside("/bin/") + tool);
    std::filesystem::copy_file(src + "pktcap/find_portid", libexec + "/find_portid");
    std::filesystem::copy_file(src + "brakctl/brakctlProxy", libexec + "/brakctlProxy");
    std::filesystem::copy_file(ZEM_BINARY_DIR "/hostsim/sbundle/sbundle-upload.py",
                               libexec + "/sbundle-upload.py");
    std::filesystem::create_symlink("/usr/bin/python3", sandbox.Outside("/usr/bin/python"));
    std::vector<pt::Packet> packets;
    for (uint32_t i = 0; i < 30; ++i)
        packets.push_back(
            {i % 3 == 0 ? pt::Frame(1, 2, 40000, 80) : pt::Frame(1, 2, 40000, 22), 4000 + i, 0});
    pt::WritePcap(libexec + "/sample.pcap", packets);
    std::ofstream(libexec + "/pktcap-sim.json")
        << R"({"ports": {"switchport/1234": "1234 50H1eIab"}, "capture": {"replay": ")" << kLibexec
        << R"(/sample.pcap"}})";
    std::ofstream(libexec + "/brakctl-sim.json") << R"({"worlds": []})";
}

// Every line of `path` (outside) as tcpdump -r prints it; only the port-80 packets are expected.
void ExpectOnlyMatchingPackets(const std::string& path) {
    auto lines = pt::TcpdumpLines(path);
    ASSERT_EQ(lines.size(), 10u) << path;
    for (const std::string& line : lines)
        EXPECT_NE(line.find("10.0.0.1.40000 > 10.0.0.2.80"), std::string::npos);
}

TEST(PktcapAgent, ACliCaptureAndAManagementPlaneCaptureBothReachTheirFiles) {
    std::string why;
    if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
    for (const char* peer : {"/hostsim/tnproxy/zem-tnproxy-sim", "/hostsim/mp/zem-mp-sim"})
        if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), X_OK) != 0)
            GTEST_SKIP() << peer << " not built";
    if (zem::test_support::AppctlPath().empty()) GTEST_SKIP() << "no ovs-appctl";

    AgentSandbox sandbox(kAgent, kSandbox);
    sandbox.WriteNodeType("node-type: zem-ulvo\n");
    sandbox.WriteConfig("<config><korvel><log><level>5</level></log></korvel></config>\n");
    InstallTools(sandbox);
    ASSERT_TRUE(sandbox.StartHost(ZEM_BINARY_DIR));
    ASSERT_TRUE(sandbox.WaitForText("Pktcap Start...", 30s)) << sandbox.Stdout();
    const std::string scratch = sandbox.Outside("/tmp");
    auto appctl = [&](const std::vector<std::string>& args) {
        return zem::test_support::RunAppctl(sandbox.Outside(kCliSocket), args, scratch);
    };
    ASSERT_TRUE(
        zem::test_support::Eventually([&] { return appctl({"packet-capture/list"}).exitCode == 0; }, 30s));

    // The host script runs the kernel probe tool; the host's listing names it.
    EXPECT_TRUE(zem::test_support::Eventually([&] {
        return zem::test_support::StripReplyNewline(appctl({"packet-capture/status"}).out)
                   .find("\"SKERRA_RUNNING\":true") != std::string::npos;
    })) << appctl({"packet-capture/status"}).out;

    // The operator's capture into a named file.
    auto started = appctl({"packet-capture/start", "cli-1", "vnic", "1234", "dir", "in", "file",
                           "/tmp/cli-1.pcap", "--", "ip", "10.0.0.1", "port", "80"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ASSERT_TRUE(zem::test_support::Eventually(
        [&] { return zem::test_support::StripReplyNewline(appctl({"packet-capture/list"}).out) == "[]"; },
        20s));
    ExpectOnlyMatchingPackets(sandbox.Outside("/tmp/cli-1.pcap"));

    // The management plane's capture, then its upload.
    std::string listening;
    ASSERT_TRUE(zem::test_support::Eventually(
        [&] {
            std::istringstream log(sandbox.PeerLog("upload_server.py"));
            for (std::string line; std::getline(log, line);)
                if (line.rfind("listening ", 0) == 0) listening = line;
            return !listening.empty();
        },
        30s));
    auto server = zem::test_support::ScriptPeer::Words(listening);
    ASSERT_EQ(server.size(), 4u);
    zem::test_support::MpSimControl mp(sandbox);
    auto call = [&](const pc::PktCapOperationMsg& op) {
        pc::PktCapManagerToHostMsg inner;
        *inner.mutable_operation() = op;
        auto bytes = mp.Call("PacketCapture", kHostService, kToHostType, inner.SerializeAsString(), 60s);
        pc::PktCapMpUnifiedMsg unified;
        EXPECT_TRUE(bytes && unified.ParseFromString(*bytes)) << sandbox.PeerLog("zem-mp-sim");
        return unified.pkt_cap_host_to_manager_msg().status_report();
    };
    pc::PktCapOperationMsg start;
    start.set_op_type(4);
    start.set_session_id("mp-1");
    pc::PktCapRequestMsg* r = start.mutable_request();
    r->set_cap_type(1);
    r->set_cap_value("1234");
    r->set_cap_mode(1);
    r->set_direction(1);
    r->set_cap_duration(60);
    for (auto [name, value] : {std::pair{"ip", "10.0.0.1"}, std::pair{"port", "80"}}) {
        auto* p = r->add_params();
        p->set_name(name);
        p->set_value(value);
    }
    EXPECT_EQ(call(start).status(), 1u);
    ASSERT_TRUE(sandbox.WaitForText("Send report status 1 to mp", 20s)) << "the capture did not end";
    pc::PktCapOperationMsg upload;
    upload.set_op_type(3);
    upload.set_session_id("mp-1");
    upload.set_upload_token("agent-token-1");
    upload.mutable_https_repo_info()->set_server("127.0.0.1");
    upload.mutable_https_repo_info()->set_port(static_cast<uint32_t>(std::stoul(server[1])));
    upload.mutable_https_repo_info()->set_thumbprint(server[2]);
    EXPECT_EQ(call(upload).status(), 2u);
    ASSERT_TRUE(sandbox.WaitForText("Session mp-1 finished with status ok", 30s));
    std::string stored;
    {
        std::istringstream log(sandbox.PeerLog("upload_server.py"));
        for (std::string line; std::getline(log, line);)
            if (line.rfind("upload ", 0) == 0) stored = line;
    }
    auto words = zem::test_support::ScriptPeer::Words(stored);
    ASSERT_EQ(words.size(), 5u) << sandbox.PeerLog("upload_server.py");
    ExpectOnlyMatchingPackets(sandbox.Outside(words[4]));
    EXPECT_NE(sandbox.PeerLog("upload_server.py")
                  .find("request api/v1/pktcap/session/mp-1/capturefile/agent-token-1"),
              std::string::npos);
    // No line of the agent shows the token, not even the messaging client's debug lines that
    // show whole requests.
    for (const zem::test_support::AgentLogRecord& record : sandbox.Records())
        EXPECT_EQ(record.text.find("agent-token-1"), std::string::npos) << record.text;

    ASSERT_TRUE(sandbox.Signal(SIGTERM));
    ASSERT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
}

}  // namespace
