// The packet-capture application end to end below the messaging client: requests delivered as
// the client delivers them, captures by the simulated capture tool and Debian's tcpdump (real
// children), uploads by the real upload script to the simulated HTTPS repository, and every
// reply and report as the application hands it on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/pktcap/pktcap_app.h"
#include "tests/app/pktcap/pcap_samples.h"
#include "tests/app/pktcap/pktcap_app_harness.h"
#include "tests/app/sbundle/sbundle_peers.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel::testing {
namespace {

using test_support::Eventually;

std::vector<Packet> MixedTraffic() {
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 30; ++i) {
        // Every third packet is 10.0.0.1 -> 10.0.0.2 port 80; the rest other hosts or ports.
        packets.push_back({i % 3 == 0   ? Frame(1, 2, 40000, 80)
                           : i % 3 == 1 ? Frame(1, 2, 40000, 22)
                                        : Frame(3, 4, 1, 80),
                           1000 + i, 0});
    }
    return packets;
}

class PktcapAppTest : public ::testing::Test {
  protected:
    void Replay(const std::vector<Packet>& packets) {
        const std::string src = h_.tools.Path("src.pcap");
        WritePcap(src, packets);
        h_.tools.SetCapture(R"({"replay": ")" + src + R"("})");
    }
    void Stall() { h_.tools.SetCapture(R"({"stall": true})"); }

    test_support::SyslogCapture log_;
    PktcapAppHarness h_;
};

TEST_F(PktcapAppTest, RefusedStartsAnswerTheirCodeAndLeaveNothingBehind) {
    Stall();
    struct Case {
        const char* what;
        std::function<void(pc::PktCapRequestMsg&)> change;
        uint32_t code;
        uint32_t category;
        const char* text;  // as the management plane reads it
    } cases[] = {
        {"no duration, no type", [](auto& r) { r.clear_cap_duration(), r.clear_cap_type(); }, 13, 2,
         "missing cap duration"},
        {"no type", [](auto& r) { r.clear_cap_type(); }, 15, 2, "missing cap type"},
        {"no value", [](auto& r) { r.clear_cap_value(); }, 16, 2, "missing cap value"},
        {"no mode", [](auto& r) { r.clear_cap_mode(); }, 14, 2, "missing cap mode"},
        {"mode 3", [](auto& r) { r.set_cap_mode(3); }, 18, 2, "unknown cap mode"},
        {"stream without port", [](auto& r) { r.set_cap_mode(2), r.set_stream_address("127.0.0.1"); }, 17, 2,
         "missing stream address"},
        {"type 7", [](auto& r) { r.set_cap_type(7); }, 19, 2, "unknown cap type"},
        {"unknown vnic", [](auto& r) { r.set_cap_value("999"); }, 3, 1, "get vnic port client name fail"},
        {"direction 4", [](auto& r) { r.set_direction(4); }, 25, 2, "unknown or unsupported direction"},
        {"no direction", [](auto& r) { r.clear_direction(); }, 25, 2, "unknown or unsupported direction"},
        {"stage 3", [](auto& r) { r.set_stage(3); }, 28, 2, "unknown stage"},
        {"core on a host", [](auto& r) { r.set_core(2); }, 1, 0, "general error"},
        {"unknown param",
         [](auto& r) {
             auto* p = r.add_params();
             p->set_name("bogus"), p->set_value("1");
         },
         1, 0, "general error"},
    };
    for (const Case& c : cases) {
        pc::PktCapRequestMsg r = PktcapAppHarness::FileRequest();
        c.change(r);
        const pc::PktCapStatusReportMsg reply = h_.Start("s1", r);
        EXPECT_EQ(reply.session_id(), "s1") << c.what;
        EXPECT_EQ(reply.status(), 4u) << c.what;
        EXPECT_EQ(reply.error_category(), c.category) << c.what;
        EXPECT_EQ(reply.error_text(), ErrorCodeToString(c.code)) << c.what;
        EXPECT_EQ(reply.error_text(), c.text) << c.what;
        EXPECT_TRUE(h_.app->ListSessions().empty()) << c.what;
    }
    EXPECT_EQ(h_.app->ActiveExporters(), 0u);
    EXPECT_EQ(log_.MessagesContaining("Invalid Param bogus or value 1 is ignored").size(), 1u);
}

TEST_F(PktcapAppTest, AFileCaptureWaitsForItsUploadThenReachesTheRepository) {
    Replay(MixedTraffic());
    UploadServer server(h_.tools.Path("repo"));
    pc::PktCapRequestMsg r = PktcapAppHarness::FileRequest();
    for (auto [name, value] : {std::pair{"ip", "10.0.0.1"}, std::pair{"port", "80"}}) {
        auto* p = r.add_params();
        p->set_name(name);
        p->set_value(value);
    }
    const size_t from = h_.Sent().size();
    EXPECT_EQ(h_.Start("mp-1", r).status(), 1u);
    pc::PktCapStatusReportMsg report;
    ASSERT_TRUE(h_.WaitReport(from, &report));
    EXPECT_EQ(report.session_id(), "mp-1");
    EXPECT_EQ(report.status(), 2u);
    EXPECT_TRUE(report.file_ready());
    // The ended capture still counts as a session; a stop without token is refused.
    EXPECT_EQ(h_.Operate(1, "mp-1").status(), 1u);
    EXPECT_EQ(h_.Operate(2, "mp-1").error_category(), 8u);
    // An upload without repository is dropped with a line only.
    pc::PktCapManagerToHostMsg bare;
    bare.mutable_operation()->set_op_type(3);
    bare.mutable_operation()->set_session_id("mp-1");
    const size_t sentBefore = h_.Sent().size();
    ASSERT_TRUE(h_.Deliver(bare));
    EXPECT_EQ(h_.Sent().size(), sentBefore);
    EXPECT_TRUE(log_.Has({"Invalid UPLOAD with non httpsreposerver"}));

    pc::HttpsRepositoryInfoMsg repo;
    repo.set_server("127.0.0.1");
    repo.set_port(server.port);
    repo.set_thumbprint(server.thumbprint);
    // A token that would change the repository path is refused; the file keeps waiting.
    EXPECT_EQ(h_.Operate(3, "mp-1", nullptr, "../../etc", &repo).error_category(), 8u);
    ASSERT_EQ(h_.app->ListSessions().size(), 1u);
    const size_t uploadFrom = h_.Sent().size();
    EXPECT_EQ(h_.Operate(3, "mp-1", nullptr, "tok-secret-77", &repo).status(), 2u);
    ASSERT_TRUE(h_.WaitReport(uploadFrom, &report));
    EXPECT_EQ(report.status(), 3u);
    EXPECT_FALSE(report.file_ready());

    EXPECT_FALSE(
        server.peer.WaitForLine("request api/v1/pktcap/session/mp-1/capturefile/tok-secret-77").empty());
    auto upload = ScriptPeer::Words(server.peer.WaitForLine("upload "));
    ASSERT_EQ(upload.size(), 5u);
    auto lines = TcpdumpLines(upload[4]);
    ASSERT_EQ(lines.size(), 10u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("10.0.0.1.40000 > 10.0.0.2.80"), std::string::npos);
    EXPECT_TRUE(h_.app->ListSessions().empty());
    EXPECT_EQ(h_.Operate(1, "mp-1").error_category(), 3u);
    EXPECT_TRUE(log_.MessagesContaining("tok-secret-77").empty()) << log_.All();
}

TEST_F(PktcapAppTest, AFailedCaptureIsReportedAndRemovesItsFile) {
    log_.AtLevel(LOG_LEVEL_DEBUG);
    h_.tools.SetCapture(R"({"die": true})");
    const size_t from = h_.Sent().size();
    EXPECT_EQ(h_.Start("d1", PktcapAppHarness::FileRequest()).status(), 1u);
    pc::PktCapStatusReportMsg report;
    ASSERT_TRUE(h_.WaitReport(from, &report));
    EXPECT_EQ(report.status(), 4u);
    EXPECT_EQ(report.error_category(), 4u);
    EXPECT_EQ(report.error_text(), "launch pktcap-yq fail");
    auto opened = log_.MessagesContaining("Session d1 Opened Local File ");
    ASSERT_EQ(opened.size(), 1u);
    const std::string file = opened[0].substr(opened[0].rfind(' ') + 1);
    EXPECT_EQ(file.rfind(h_.tools.Path("pktcapApp-tmp."), 0), 0u) << file;
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(h_.app->ListSessions().empty());
}

// The request's byte limit reaches the exporter, and a packet rate of 0 means no limit.
TEST_F(PktcapAppTest, ByteLimitAndARateOfZeroFromTheRequest) {
    log_.AtLevel(LOG_LEVEL_DEBUG);
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 50; ++i) packets.push_back({Frame(1, 2, 1, 2), 5000, 10 * i});
    Replay(packets);
    pc::PktCapRequestMsg r = PktcapAppHarness::FileRequest();
    r.set_cap_bytes(540);  // ten 54-byte frames
    r.set_cap_rate(0);
    const size_t from = h_.Sent().size();
    EXPECT_EQ(h_.Start("b1", r).status(), 1u);
    pc::PktCapStatusReportMsg report;
    ASSERT_TRUE(h_.WaitReport(from, &report));
    EXPECT_EQ(report.status(), 2u);
    auto opened = log_.MessagesContaining("Session b1 Opened Local File ");
    ASSERT_EQ(opened.size(), 1u);
    const std::string file = opened[0].substr(opened[0].rfind(' ') + 1);
    EXPECT_EQ(TcpdumpLines(file).size(), 10u);
    std::filesystem::remove(file);
}

TEST_F(PktcapAppTest, AdmissionCountsSessionsAndCaptureTools) {
    Replay({});
    const std::string four =
        R"([{"name": "pktcap-yq"}, {"name": "pktcap-yq"}, {"name": "pktcap-yq"}, {"name": "pktcap-yq"}])";
    h_.tools.SetWorlds(four);
    EXPECT_EQ(h_.Start("a", PktcapAppHarness::FileRequest()).error_text(),
              "max active session reached on host");
    EXPECT_EQ(log_.MessagesContaining("Found active pktcap-yq process").size(), 4u);
    h_.tools.SetWorlds(R"([{"name": "pktcap-yq"}, {"name": "pktcap-yq"}, {"name": "pktcap-yq"}])");

    // Two ended captures waiting for their upload fill the table.
    size_t from = h_.Sent().size();
    EXPECT_EQ(h_.Start("a", PktcapAppHarness::FileRequest()).status(), 1u);
    pc::PktCapStatusReportMsg report;
    ASSERT_TRUE(h_.WaitReport(from, &report));
    from = h_.Sent().size();
    EXPECT_EQ(h_.Start("b", PktcapAppHarness::FileRequest()).status(), 1u);
    ASSERT_TRUE(h_.WaitReport(from, &report));
    EXPECT_EQ(h_.Start("c", PktcapAppHarness::FileRequest()).error_category(), 7u);
    EXPECT_EQ(h_.app->ListSessions().size(), 2u);

    // An id in the table is refused before the admission is looked at.
    EXPECT_EQ(h_.Start("a", PktcapAppHarness::FileRequest()).error_text(), "invalid session id");
}

TEST_F(PktcapAppTest, ADuplicateIdLeavesTheRunningSessionAndStopEndsIt) {
    log_.AtLevel(LOG_LEVEL_DEBUG);
    Stall();
    EXPECT_EQ(h_.Start("s1", PktcapAppHarness::FileRequest()).status(), 1u);
    EXPECT_EQ(h_.Start("s1", PktcapAppHarness::FileRequest()).error_text(), "invalid session id");
    ASSERT_EQ(h_.app->ListSessions().size(), 1u);
    const size_t from = h_.Sent().size();
    // A stop without token: accepted; the end reports the file ready for an upload.
    EXPECT_EQ(h_.Operate(2, "s1").status(), 2u);
    pc::PktCapStatusReportMsg report;
    ASSERT_TRUE(h_.WaitReport(from, &report, 10s));
    EXPECT_EQ(report.status(), 2u);
    EXPECT_TRUE(report.file_ready());
    EXPECT_EQ(h_.Operate(2, "s1").status(), 4u);
    EXPECT_EQ(h_.Operate(2, "unknown").error_text(), "host not support packet capture CLI");
    // The file still waits for its upload when the application ends: it goes with it.
    auto opened = log_.MessagesContaining("Session s1 Opened Local File ");
    ASSERT_EQ(opened.size(), 1u);
    const std::string file = opened[0].substr(opened[0].rfind(' ') + 1);
    EXPECT_TRUE(std::filesystem::exists(file));
    h_.app.reset();
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

TEST_F(PktcapAppTest, AStopWithATokenUploadsAsSoonAsTheCaptureEnds) {
    Stall();
    UploadServer server(h_.tools.Path("repo"));
    EXPECT_EQ(h_.Start("s2", PktcapAppHarness::FileRequest()).status(), 1u);
    pc::HttpsRepositoryInfoMsg repo;
    repo.set_server("127.0.0.1");
    repo.set_port(server.port);
    repo.set_thumbprint(server.thumbprint);
    const size_t from = h_.Sent().size();
    EXPECT_EQ(h_.Operate(2, "s2", nullptr, "tok-2", &repo).status(), 2u);
    pc::PktCapStatusReportMsg report;
    ASSERT_TRUE(h_.WaitReport(from, &report));
    EXPECT_EQ(report.status(), 2u);
    EXPECT_FALSE(report.file_ready()) << "the token was known: nothing waits";
    ASSERT_TRUE(h_.WaitReport(from + 2, &report));  // after the reply and the first report
    EXPECT_EQ(report.status(), 3u);
    EXPECT_FALSE(server.peer.WaitForLine("request api/v1/pktcap/session/s2/capturefile/tok-2").empty());
    auto upload = ScriptPeer::Words(server.peer.WaitForLine("upload "));
    ASSERT_EQ(upload.size(), 5u);
    EXPECT_EQ(upload[2], "24") << "an empty capture is the bare pcap header";
    EXPECT_TRUE(h_.app->ListSessions().empty());
}

TEST_F(PktcapAppTest, AStreamGoesToTheGrePortAndItsEndIsReportedAsAccepted) {
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 12; ++i)
        packets.push_back({Frame(1, 2, static_cast<uint16_t>(100 + i), 80), 5, i});
    Replay(packets);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    PktcapTools tools = GetPktcapTools();
    tools.grePort = ntohs(a.sin_port);
    SetPktcapTools(tools);

    pc::PktCapRequestMsg r = PktcapAppHarness::FileRequest();
    r.set_cap_mode(2);
    r.set_stream_address("127.0.0.1");
    r.set_stream_port(9);
    r.set_cap_packets(10);
    const size_t from = h_.Sent().size();
    EXPECT_EQ(h_.Start("st", r).status(), 1u);
    pc::PktCapStatusReportMsg report;
    ASSERT_TRUE(h_.WaitReport(from, &report));
    EXPECT_EQ(report.status(), 2u);
    EXPECT_FALSE(report.file_ready());
    EXPECT_TRUE(h_.app->ListSessions().empty());
    size_t datagrams = 0;
    char buf[2048];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++datagrams;
    close(fd);
    EXPECT_EQ(datagrams, 10u);
}

TEST_F(PktcapAppTest, StopMidCaptureAndMidUploadJoinsEveryWorkItem) {
    Stall();
    EXPECT_EQ(h_.Start("s1", PktcapAppHarness::FileRequest()).status(), 1u);
    // Mid-capture: the tool is in its stall, not still starting.
    ASSERT_TRUE(test_support::Eventually([&] { return h_.tools.CaptureStalled(); }));
    const size_t sent = h_.Sent().size();
    const auto begin = std::chrono::steady_clock::now();
    h_.app->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(h_.app->ActiveExporters(), 0u);
    EXPECT_EQ(h_.Sent().size(), sent) << "a report after Stop";
    EXPECT_EQ(PktCapApp::Instance(), nullptr);
    h_.app.reset();
}

TEST_F(PktcapAppTest, AnUploadCutMidTransferIsAFileTransferError) {
    Replay(MixedTraffic());
    UploadServer server(h_.tools.Path("repo"));
    server.Mode("close-mid");
    size_t from = h_.Sent().size();
    EXPECT_EQ(h_.Start("cut", PktcapAppHarness::FileRequest()).status(), 1u);
    pc::PktCapStatusReportMsg report;
    ASSERT_TRUE(h_.WaitReport(from, &report));
    pc::HttpsRepositoryInfoMsg repo;
    repo.set_server("127.0.0.1");
    repo.set_port(server.port);
    repo.set_thumbprint(server.thumbprint);
    from = h_.Sent().size();
    EXPECT_EQ(h_.Operate(3, "cut", nullptr, "tok-cut", &repo).status(), 2u);
    ASSERT_TRUE(h_.WaitReport(from + 1, &report));
    EXPECT_EQ(report.status(), 4u);
    EXPECT_EQ(report.error_category(), 5u);
    EXPECT_EQ(report.error_text(), "file transfer error");
    EXPECT_TRUE(h_.app->ListSessions().empty());
    server.Mode("ok");
}

TEST_F(PktcapAppTest, StopMidUpload) {
    Replay({});
    UploadServer server(h_.tools.Path("repo"));
    server.Mode("stall");
    const size_t from = h_.Sent().size();
    EXPECT_EQ(h_.Start("s1", PktcapAppHarness::FileRequest()).status(), 1u);
    pc::PktCapStatusReportMsg report;
    ASSERT_TRUE(h_.WaitReport(from, &report));
    pc::HttpsRepositoryInfoMsg repo;
    repo.set_server("127.0.0.1");
    repo.set_port(server.port);
    repo.set_thumbprint(server.thumbprint);
    EXPECT_EQ(h_.Operate(3, "s1", nullptr, "tok", &repo).status(), 2u);
    ASSERT_FALSE(server.peer.WaitForLine("request ").empty());
    const auto begin = std::chrono::steady_clock::now();
    h_.app->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
    EXPECT_EQ(h_.app->ActiveUploaders(), 0u);
    h_.app.reset();
    server.Mode("ok");
}

TEST_F(PktcapAppTest, ReceivePathHeadersTypesAndHelp) {
    // Both parts: the operation's reply, then the help reply, under one correlation id.
    pc::PktCapManagerToHostMsg both;
    both.mutable_operation()->set_op_type(1);
    both.mutable_operation()->set_session_id("none");
    both.mutable_query()->set_query_type(1);
    ASSERT_TRUE(h_.Deliver(both));
    auto sent = h_.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body.status_report().error_category(), 3u);
    EXPECT_TRUE(sent[1].body.has_query_reply());
    EXPECT_EQ(sent[1].body.query_reply().help_text(), "");
    for (const SentPktcap& s : sent) {
        EXPECT_EQ(s.correlationId, PktcapAppHarness::kCorrelationId);
        EXPECT_EQ(s.routingKey, PktcapAppHarness::kReplyTo);
        EXPECT_EQ(s.messageType, PMQ_CLIENT_RPC_RESPONSE);
        EXPECT_EQ(s.typeId, kPktCapHostToManagerType);
    }
    // Without a reply-to the request is processed but not answered.
    ASSERT_TRUE(h_.Deliver(both, false));
    EXPECT_EQ(h_.Sent().size(), 2u);
    EXPECT_EQ(log_.MessagesContaining("Tx: No message header info found for response").size(), 2u);
    // Another message type, an operation without fields, and a payload that is no message.
    ASSERT_TRUE(h_.Deliver(both, true, 3));
    EXPECT_TRUE(log_.Has({"Rx: Message Type 3 not processed by PacketCapture"}));
    pc::PktCapManagerToHostMsg empty;
    empty.mutable_operation();
    ASSERT_TRUE(h_.Deliver(empty));
    EXPECT_TRUE(log_.Has({"Field op_type not exist"}));
    InboundPmqMessage junk;
    InboundPmqMessage::Fields f;
    f.appType = kPktCapAppType;
    f.correlationId = "c";
    f.replyTo = "r";
    f.messageType = PMQ_MP_RPC_REQUEST;
    f.payload = std::string("\xff\xff\xff", 3);
    ASSERT_TRUE(junk.Build(f));
    h_.app->RxCallback(&junk.message());
    EXPECT_TRUE(log_.Has({"Rx: Fail to parse packet capture CLI incoming message, length: 3"}));
    EXPECT_EQ(h_.Sent().size(), 2u);

    // An unsolicited report: its own correlation id, no routing key, a request.
    PktCapResult result;
    result.sessionId = "x";
    result.state = PKTCAP_STATE_COMPLETED;
    EXPECT_EQ(h_.app->SendReportStatus(result), 0);
    const SentPktcap report = h_.Sent().back();
    EXPECT_EQ(report.messageType, PMQ_CLIENT_RPC_REQUEST);
    EXPECT_EQ(report.routingKey, "");
    EXPECT_EQ(report.correlationId.rfind("PacketCapture-", 0), 0u);
    EXPECT_EQ(report.correlationId.size(), 14u + 36u);
    result.state = 7;
    EXPECT_EQ(h_.app->SendReportStatus(result), 1);
}

}  // namespace
}  // namespace zem::Korvel::testing
