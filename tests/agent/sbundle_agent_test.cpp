// The whole agent with the simulated host: the management plane's zira asks the agent for a
// support bundle through the transport-node proxy's gateway, polls it with status requests, and
// the bundle the agent's collect script wrote arrives at the simulated HTTPS upload server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "hostsim/mp/host_request.h"
#include "proto/support_bundle.pb.h"
#include "tests/agent/agent_constants.h"
#include "tests/app/sbundle/sbundle_peers.h"
#include "tests/fixtures/agent_sandbox.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/mp_sim_control.h"

namespace {

using zem::test_support::AgentSandbox;
using namespace std::chrono_literals;
using namespace zem::agent_tests;
namespace sb = tarvex::zem::support_bundle;

constexpr const char* kHostService = "tarvex.zem.support_bundle.BundleHostService";

// Calls the agent's support-bundle host service with one request and returns the status answer,
// or nothing when no answer came within `limit`.
std::optional<sb::BundleStatusResponseMsg> Call(zem::test_support::MpSimControl& mp,
                                                const std::string& typeName, const std::string& inner,
                                                std::chrono::seconds limit = 20s) {
    std::optional<std::string> bytes = mp.Call("SupportBundle", kHostService, typeName, inner, limit);
    sb::BundleMpUnifiedMsg unified;
    if (!bytes || !unified.ParseFromString(*bytes)) return std::nullopt;
    return unified.bundle_status_response_msg();
}

TEST(SbundleAgent, ManagementPlaneRequestIsCollectedAndUploadedByTheAgent) {
    std::string why;
    if (!AgentSandbox::Usable(kAgent, kSandbox, &why)) GTEST_SKIP() << why;
    for (const char* peer : {"/hostsim/tnproxy/zem-tnproxy-sim", "/hostsim/mp/zem-mp-sim"})
        if (access((std::string(ZEM_BINARY_DIR) + peer).c_str(), X_OK) != 0)
            GTEST_SKIP() << peer << " not built";
    if (access("/usr/bin/python", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python (scripts/setup installs it)";

    AgentSandbox sandbox(kAgent, kSandbox);
    sandbox.WriteNodeType("node-type: zem-ulvo\n");
    sandbox.WriteConfig("<config><korvel><log><level>5</level></log></korvel></config>\n");
    const std::string libexec = sandbox.Outside("/opt/tarvex/zem-korvel/libexec");
    std::filesystem::create_directories(libexec);
    for (const char* script : {"sbundle-collect.py", "sbundle-upload.py"})
        std::filesystem::copy_file(zem::Korvel::testing::kScriptDir + script, libexec + "/" + script);
    std::filesystem::create_directories(sandbox.Outside("/usr/lib64/tarvex/zem-korvel/pylumo"));
    std::error_code ec;
    std::filesystem::copy_file(ZEM_BINARY_DIR "/hostsim/lumo/zemLumo.py",
                               sandbox.Outside("/usr/lib64/tarvex/zem-korvel/pylumo/zemLumo.py"), ec);

    ASSERT_TRUE(sandbox.StartHost(ZEM_BINARY_DIR));
    ASSERT_TRUE(sandbox.WaitForText("Support Bundle Client start completed", 30s)) << sandbox.Stdout();
    std::string listening;
    zem::test_support::Eventually(
        [&] {
            std::istringstream log(sandbox.PeerLog("upload_server.py"));
            for (std::string line; std::getline(log, line);)
                if (line.rfind("listening ", 0) == 0) listening = line;
            return !listening.empty();
        },
        30s);
    auto words = zem::test_support::ScriptPeer::Words(listening);
    ASSERT_EQ(words.size(), 4u) << "the upload server did not start: " << sandbox.PeerLog("upload_server.py");

    sb::BundleGenerationRequestMsg request;
    request.set_request("size=123456");
    request.set_generate_id("agent-1");
    request.set_content_filter(sb::BundleGenerationRequestMsg::ALL);
    request.mutable_manager_info()->set_address("127.0.0.1");
    request.mutable_manager_info()->set_port(static_cast<uint32_t>(std::stoul(words[1])));
    request.mutable_manager_info()->set_thumbprint(words[2]);
    zem::test_support::MpSimControl mp(sandbox);
    auto accepted = Call(mp, "com.tarvex.zem.support_bundle.BundleGenerationRequestMsg",
                         request.SerializeAsString(), 60s);
    ASSERT_TRUE(accepted) << sandbox.PeerLog("zem-mp-sim");
    EXPECT_EQ(accepted->status(), 6u);

    sb::BundleStatusRequestMsg status;
    status.set_generate_id("agent-1");
    uint32_t state = 0;
    std::string message;
    zem::test_support::Eventually(
        [&] {
            auto answer =
                Call(mp, "com.tarvex.zem.support_bundle.BundleStatusRequestMsg", status.SerializeAsString());
            if (!answer) {
                ADD_FAILURE() << "no answer to the status request";
                return true;
            }
            state = answer->status();
            message = answer->message();
            return state != 5 && state != 6 && state != 7;
        },
        60s);
    EXPECT_EQ(state, 3u) << message;
    std::string upload;
    {
        std::istringstream log(sandbox.PeerLog("upload_server.py"));
        for (std::string line; std::getline(log, line);)
            if (line.rfind("upload ", 0) == 0) upload = line;
    }
    auto up = zem::test_support::ScriptPeer::Words(upload);
    ASSERT_EQ(up.size(), 5u) << sandbox.PeerLog("upload_server.py");
    EXPECT_EQ(message, "Bundle " + up[3] + " uploaded to manager 127.0.0.1\n");
    EXPECT_EQ(zem::Korvel::testing::ReadFile(sandbox.Outside(up[4])),
              zem::Korvel::testing::ExpectedBundle("size=123456", "ALL", 0, false, 123456));
    EXPECT_TRUE(sandbox.WaitForText("Successfully uploaded bundle to manager", 10s));

    ASSERT_TRUE(sandbox.Signal(SIGTERM));
    ASSERT_EQ(sandbox.WaitExit(30s), 0) << sandbox.Stdout();
    EXPECT_TRUE(zem::test_support::ContainsInOrder(
        sandbox.Texts(),
        {"shutting down ...", "support-bundle-client shutdown completed", "sbundleClient(enabled) stopped"},
        &why))
        << why;
}

}  // namespace
