// The whole agent with the simulated host: the management plane's zira opens a live-trace
// session with an upload target; the simulated data path answers with its status, two
// observations and a barrier naming the capture file it wrote; the file reaches the simulated
// HTTPS repository as a pcap file that tcpdump -r reads, and then the response and the
// barrier reach the zira. No agent line shows the upload token.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "proto/glimra.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/app/pktcap/pcap_samples.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mp_sim_control.h"
#include "tests/fixtures/script_peer.h"

namespace {

using zem::test_support::AgentSandbox;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace gl = tarvex::zem::glimra;
namespace pt = zem::Korvel::testing;

TEST(GlimraAgent, ATraceSessionUploadsItsCaptureFileBeforeItsResults) {
    std::string why;
    if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
    for (const char* peer :
         {"/hostsim/tnproxy/zem-tnproxy-sim", "/hostsim/mp/zem-mp-sim", "/hostsim/dp/zem-dp-sim"})
        if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), X_OK) != 0)
            GTEST_SKIP() << peer << " not built";

    AgentSandbox sandbox(kAgent, kSandbox);
    sandbox.WriteNodeType("node-type: zem-ulvo\n");
    sandbox.WriteConfig("<config><korvel><log><level>5</level></log></korvel></config>\n");
    const std::string libexec = sandbox.Outside(kLibexec);
    std::filesystem::create_directories(libexec);
    std::filesystem::create_directories(sandbox.Outside("/usr/bin"));
    std::filesystem::copy_file(ZEM_BINARY_DIR "/hostsim/sbundle/sbundle-upload.py",
                               libexec + "/sbundle-upload.py");
    std::filesystem::create_symlink("/usr/bin/python3", sandbox.Outside("/usr/bin/python"));
    ASSERT_TRUE(sandbox.StartHost(ZEM_BINARY_DIR));
    ASSERT_TRUE(sandbox.WaitForText("Glimra App is initialized at transport node", 60s)) << sandbox.Stdout();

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

    gl::GlimraMsg request;
    gl::GlimraRequestMsg* r = request.mutable_request();
    r->mutable_metadata()->set_session_id(4242);
    r->set_session_name("agent-trace");
    r->set_generate_id("glimra-token-1");
    r->mutable_upload_target()->set_server("127.0.0.1");
    r->mutable_upload_target()->set_port(static_cast<uint32_t>(std::stoul(server[1])));
    r->mutable_upload_target()->set_thumbprint(server[2]);
    zem::test_support::MpSimControl mp(sandbox);
    auto bytes = mp.Call("glimra", "tarvex.zem.glimra.GlimraHostService", "com.tarvex.zem.glimra.GlimraMsg",
                         request.SerializeAsString(), 60s);
    gl::GlimraMpUnifiedMsg unified;
    ASSERT_TRUE(bytes && unified.ParseFromString(*bytes)) << sandbox.PeerLog("zem-mp-sim");
    EXPECT_EQ(unified.glimra_status_msg().metadata().session_id(), 4242u);
    EXPECT_EQ(unified.glimra_status_msg().status(), 0);

    std::string stored;
    ASSERT_TRUE(zem::test_support::Eventually(
        [&] {
            std::istringstream log(sandbox.PeerLog("upload_server.py"));
            for (std::string line; std::getline(log, line);)
                if (line.rfind("upload ", 0) == 0) stored = line;
            return !stored.empty();
        },
        30s))
        << sandbox.PeerLog("upload_server.py");
    auto words = zem::test_support::ScriptPeer::Words(stored);
    ASSERT_EQ(words.size(), 5u);
    EXPECT_EQ(words[3], "glimra-4242.pcap");
    EXPECT_EQ(pt::TcpdumpLines(sandbox.Outside(words[4])).size(), 3u);
    EXPECT_NE(
        sandbox.PeerLog("upload_server.py").find("request api/v1/glimras/4242/capturefile/glimra-token-1"),
        std::string::npos);
    // The results follow the upload: the response first, then the barrier.
    ASSERT_TRUE(zem::test_support::Eventually(
        [&] {
            return sandbox.PeerLog("zem-mp-sim").find("(com.tarvex.zem.glimra.Glimra.GlimraBarrierMsg)") !=
                   std::string::npos;
        },
        30s))
        << sandbox.PeerLog("zem-mp-sim");
    const std::string mpLog = sandbox.PeerLog("zem-mp-sim");
    EXPECT_LT(mpLog.find("(com.tarvex.zem.glimra.Glimra.GlimraResponseMsg)"),
              mpLog.find("(com.tarvex.zem.glimra.Glimra.GlimraBarrierMsg)"));
    EXPECT_FALSE(std::filesystem::exists(sandbox.Outside("/tmp/glimra/pktcap/glimra-4242.pcap")));
    for (const zem::test_support::AgentLogRecord& record : sandbox.Records())
        EXPECT_EQ(record.text.find("glimra-token-1"), std::string::npos) << record.text;

    ASSERT_TRUE(sandbox.Signal(SIGTERM));
    ASSERT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
}

}  // namespace
