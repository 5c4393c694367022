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
#include "tests/agent/agent_constants.h"
#include "tests/app/pktcap/pcap_samples.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/appctl.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mp_sim_control.h"
#include "tests/fixtures/script_peer.h"

namespace {

using zem::test_support::AgentSandbox;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace pc = tarvex::zem::packetcapture;
namespace pt = zem::Korvel::testing;

constexpr const char* kHostService = "tarvex.zem.packetcapture.PckCapHostService";
constexpr const char* kToHostType = "tarvex.zem.packetcapture.Pktcapcli$PktCapManagerToHostMsg";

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

// The zira starts capture `sessionId` (vnic 1234, mode 1, direction in, ip 10.0.0.1 port 80,
// `duration` seconds), waits for its end, has it uploaded with `token` and returns the path
// (inside the sandbox) where the simulated repository stored it; empty on a failure (recorded).
std::string ZiraCaptureAndUpload(AgentSandbox& sandbox, const std::string& sessionId,
                                 const std::string& token, uint32_t duration) {
    std::string listening;
    if (!zem::test_support::Eventually(
            [&] {
                std::istringstream log(sandbox.PeerLog("upload_server.py"));
                for (std::string line; std::getline(log, line);)
                    if (line.rfind("listening ", 0) == 0) listening = line;
                return !listening.empty();
            },
            30s)) {
        ADD_FAILURE() << "the upload server did not start";
        return "";
    }
    auto server = zem::test_support::ScriptPeer::Words(listening);
    if (server.size() != 4u) {
        ADD_FAILURE() << listening;
        return "";
    }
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
    start.set_session_id(sessionId);
    pc::PktCapRequestMsg* r = start.mutable_request();
    r->set_cap_type(1);
    r->set_cap_value("1234");
    r->set_cap_mode(1);
    r->set_direction(1);
    r->set_cap_duration(duration);
    for (auto [name, value] : {std::pair{"ip", "10.0.0.1"}, std::pair{"port", "80"}}) {
        auto* p = r->add_params();
        p->set_name(name);
        p->set_value(value);
    }
    EXPECT_EQ(call(start).status(), 1u);
    if (!sandbox.WaitForText("Send report status 1 to mp", std::chrono::seconds(duration + 20))) {
        ADD_FAILURE() << "the capture did not end";
        return "";
    }
    pc::PktCapOperationMsg upload;
    upload.set_op_type(3);
    upload.set_session_id(sessionId);
    upload.set_upload_token(token);
    upload.mutable_https_repo_info()->set_server("127.0.0.1");
    upload.mutable_https_repo_info()->set_port(static_cast<uint32_t>(std::stoul(server[1])));
    upload.mutable_https_repo_info()->set_thumbprint(server[2]);
    EXPECT_EQ(call(upload).status(), 2u);
    if (!sandbox.WaitForText("Session " + sessionId + " finished with status ok", 30s)) {
        ADD_FAILURE() << "the upload did not finish";
        return "";
    }
    std::string stored;
    std::istringstream log(sandbox.PeerLog("upload_server.py"));
    for (std::string line; std::getline(log, line);)
        if (line.rfind("upload ", 0) == 0) stored = line;
    auto words = zem::test_support::ScriptPeer::Words(stored);
    if (words.size() != 5u) {
        ADD_FAILURE() << sandbox.PeerLog("upload_server.py");
        return "";
    }
    EXPECT_NE(sandbox.PeerLog("upload_server.py")
                  .find("request api/v1/pktcap/session/" + sessionId + "/capturefile/" + token),
              std::string::npos);
    return words[4];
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
    const std::string stored = ZiraCaptureAndUpload(sandbox, "mp-1", "agent-token-1", 60);
    ASSERT_FALSE(stored.empty());
    ExpectOnlyMatchingPackets(sandbox.Outside(stored));
    // No line of the agent shows the token, not even the messaging client's debug lines that
    // show whole requests.
    for (const zem::test_support::AgentLogRecord& record : sandbox.Records())
        EXPECT_EQ(record.text.find("agent-token-1"), std::string::npos) << record.text;

    ASSERT_TRUE(sandbox.Signal(SIGTERM));
    ASSERT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
}

// A zira's capture of live traffic: the capture tool runs tcpdump on the sandbox's veth pair,
// where the host script sends port-80 and port-22 frames; the uploaded file holds only port 80.
TEST(PktcapAgent, AZiraCaptureOfLiveVethTrafficHoldsOnlyMatchingPackets) {
    std::string why;
    if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
    for (const char* peer : {"/hostsim/tnproxy/zem-tnproxy-sim", "/hostsim/mp/zem-mp-sim"})
        if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), X_OK) != 0)
            GTEST_SKIP() << peer << " not built";

    AgentSandbox sandbox(kAgent, kSandbox);
    sandbox.WriteNodeType("node-type: zem-ulvo\n");
    sandbox.WriteConfig("<config><korvel><log><level>5</level></log></korvel></config>\n");
    InstallTools(sandbox);
    std::ofstream(sandbox.Outside(kLibexec) + "/pktcap-sim.json")
        << R"({"ports": {"switchport/1234": "1234 50H1eIab"}, "capture": {"veth": {"1234": "zem-veth1"}}})";
    ASSERT_TRUE(sandbox.StartHost(ZEM_BINARY_DIR));
    ASSERT_TRUE(sandbox.WaitForText("Pktcap Start...", 30s)) << sandbox.Stdout();
    ASSERT_TRUE(zem::test_support::Eventually(
        [&] { return sandbox.PeerLog("veth-traffic").find("sending on zem-veth0") != std::string::npos; },
        20s))
        << "no traffic on the veth pair: " << sandbox.Stdout();

    const std::string stored = ZiraCaptureAndUpload(sandbox, "live-1", "live-token-1", 3);
    ASSERT_FALSE(stored.empty());
    auto lines = pt::TcpdumpLines(sandbox.Outside(stored));
    EXPECT_GE(lines.size(), 10u) << "about 25 matching frames a second for 3 s; file of "
                                 << std::filesystem::file_size(sandbox.Outside(stored)) << " bytes";
    if (HasFailure()) {
        for (const zem::test_support::AgentLogRecord& record : sandbox.Records())
            if (record.text.find("xporter") != std::string::npos ||
                record.text.find("stderr") != std::string::npos ||
                record.text.find("ession live-1") != std::string::npos)
                std::fprintf(stderr, "agent: %s\n", record.text.c_str());
        std::fprintf(stderr, "stdout: %s\n", sandbox.Stdout().c_str());
    }
    for (const std::string& line : lines)
        EXPECT_NE(line.find("10.0.0.1.40000 > 10.0.0.2.80"), std::string::npos) << line;

    ASSERT_TRUE(sandbox.Signal(SIGTERM));
    ASSERT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
}

}  // namespace
