// The capture uploader with the real upload script and the simulated HTTPS repository.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/pktcap/pktcap_lookups.h"
#include "app/pktcap/pktcap_uploader.h"
#include "tests/app/sbundle/sbundle_peers.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {
using testing::kPython;
using testing::ScriptPeer;
using testing::UploadServer;

class PktcapUploaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PktcapTools tools;
        tools.python = kPython;
        tools.uploadScript = std::string(ZEM_SOURCE_DIR) + "/hostsim/sbundle/sbundle-upload.py";
        SetPktcapTools(tools);
        file_ = dir_.path().string() + "/s1.pcap";
        const uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
        std::ofstream(file_, std::ios::binary).write(reinterpret_cast<const char*>(header), sizeof(header));
    }
    void TearDown() override { SetPktcapTools(PktcapTools{}); }

    boost::intrusive_ptr<PktcapUploader> Make(uint32_t port, const std::string& thumbprint, int* result) {
        return boost::intrusive_ptr<PktcapUploader>(
            new PktcapUploader("s1", file_, "tok-123", PktcapUploadPath("s1", "tok-123"), "127.0.0.1",
                               std::to_string(port), thumbprint, [result](const std::string& id, int rc) {
                                   EXPECT_EQ(id, "s1");
                                   *result = rc;
                               }));
    }

    test_support::TempDir dir_{"pktcap-up"};
    std::string file_;
};

TEST_F(PktcapUploaderTest, UploadsTheFileWithoutShowingTheToken) {
    UploadServer server(dir_.path().string() + "/repo");
    test_support::SyslogCapture syslog;
    int result = 99;
    Make(server.port, server.thumbprint, &result)->Upload();
    EXPECT_EQ(result, 0);
    auto words = ScriptPeer::Words(server.peer.WaitForLine("upload "));
    ASSERT_EQ(words.size(), 5u);
    EXPECT_EQ(words[2], "24");
    EXPECT_EQ(words[3], "s1.pcap");
    EXPECT_TRUE(syslog.MessagesContaining("tok-123").empty());
    EXPECT_EQ(syslog.Count("Session s1 uploaded file"), 1u);
}

TEST_F(PktcapUploaderTest, FailuresAndStop) {
    UploadServer server(dir_.path().string() + "/repo");
    int result = 99;
    // Another certificate than the one named.
    Make(server.port, std::string(64, 'a'), &result)->Upload();
    EXPECT_EQ(result, -1);
    server.Mode("refuse");
    result = 99;
    Make(server.port, server.thumbprint, &result)->Upload();
    EXPECT_EQ(result, -1);

    // A stalled repository: Stop interrupts the script.
    server.Mode("stall");
    result = 99;
    auto up = Make(server.port, server.thumbprint, &result);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        up->Stop();
    });
    const auto begin = std::chrono::steady_clock::now();
    up->Upload();
    stopper.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
    server.Mode("ok");
}

TEST_F(PktcapUploaderTest, DocumentPathAndWipe) {
    PktcapUploader up("s1", "/tmp/a\"b\\c.pcap", "tok", "api/v1/x", "srv", "443", "th", nullptr);
    std::string doc;
    up.BuildUploadParams(doc);
    EXPECT_EQ(
        doc,
        "{\n\t\"local_path\":\"/tmp/a\\\"b\\\\c.pcap\",\n\t\"generate_id\":\"tok\",\n\t\"manager_info\":{\n"
        "\t\t\"manager_uri\":\"api/v1/x\",\n\t\t\"port\":443,\n\t\t\"server\":\"srv\",\n"
        "\t\t\"thumbprint\":\"th\"}\n}\n");
    EXPECT_EQ(up.MaskedParams().find("tok"), std::string::npos);

    EXPECT_EQ(PktcapUploadPath("s1", "t1"), "api/v1/pktcap/session/s1/capturefile/t1");
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb"}) {
        EXPECT_EQ(PktcapUploadPath(bad, "t1"), "") << bad;
        EXPECT_EQ(PktcapUploadPath("s1", bad), "") << bad;
    }
}

}  // namespace
}  // namespace zem::Korvel
