// Packet capture behind the real messaging client: the simulated management plane's zira calls
// the agent's packet-capture host service through the transport-node proxy's gateway, the
// vertical delivers each request to the application, its reply completes the call, and its
// reports of a capture's and an upload's end reach the zira as requests of the host.
#include <gtest/gtest.h>

#include <optional>

#include "hostsim/mp/host_request.h"
#include "hostsim/mp/unified_message.h"
#include "platform/runtime/manual_timer_factory.h"
#include "proto/packetcapture.zem.pb.h"
#include "tests/app/pktcap/pcap_samples.h"
#include "tests/app/pktcap/pktcap_app_harness.h"
#include "tests/app/sbundle/sbundle_peers.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/private/vek_client_private.h"

namespace zem::Korvel::testing {
namespace {

namespace mp = hostsim::mp;

constexpr const char* kMaster = "3c9d2f8e-1a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr const char* kOther = "7e6d5c4b-3a29-4180-9f8e-7d6c5b4a3928";
constexpr const char* kHostService = "tarvex.zem.packetcapture.PckCapHostService";
constexpr const char* kToHostType = "tarvex.zem.packetcapture.Pktcapcli$PktCapManagerToHostMsg";
constexpr int kRegularHost = 3;

class PktcapMpPath : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetVekClientRegistryForTest(kRegularHost);
        RegisterFeatureVerticals();
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-pktcap"));
        h_ = std::make_unique<PktcapAppHarness>(false);
        world_.proxy->Start();
        // Reports go out as requests: they need the stubs of both ziras.
        using Client = VekClientPrivate<tarvex::zem::packetcapture::PckCapMpService::Stub>;
        auto client = GetVekClient(kPktCapAppType);
        ASSERT_TRUE(client);
        ASSERT_TRUE(test_support::Eventually([&] {
            if (dynamic_cast<Client&>(*client).StubCount() == 2) return true;
            world_.forwardingClock().AdvanceToNext();
            return dynamic_cast<Client&>(*client).StubCount() == 2;
        })) << "no stubs for both ziras";
    }
    void TearDown() override {
        h_.reset();
        world_.Stop();
        ResetVekClientRegistryForTest(kRegularHost);
    }

    // The Master zira calls the host service with one operation; the status report it got back.
    std::optional<pc::PktCapStatusReportMsg> Call(const pc::PktCapOperationMsg& op) {
        pc::PktCapManagerToHostMsg inner;
        *inner.mutable_operation() = op;
        mp::UnifiedLayout layout;
        layout.type_name_field = 2;
        layout.fields = {{kToHostType, 1}};
        std::optional<mp::HostCallResult> result;
        // Until the forwarding connection is up, the router does not know the agent's endpoint.
        const bool reached = test_support::Eventually(
            [&] {
                mp::HostCall call;
                call.target = kPktCapAppType;
                call.service = kHostService;
                call.request = mp::MakeHostRequest(layout, kToHostType, inner.SerializeAsString(),
                                                   mp::NewCorrelationId());
                result = world_.master->WaitHostCall(world_.master->CallHost(call), 10s);
                if (result && result->code == 16) {
                    world_.forwardingClock().AdvanceToNext();
                    return false;
                }
                return true;
            },
            20s);
        EXPECT_TRUE(reached && result) << "the host service was not reached";
        if (!result || result->replies.size() != 1) {
            ADD_FAILURE() << "no single reply";
            return std::nullopt;
        }
        pc::PktCapMpUnifiedMsg unified;
        EXPECT_TRUE(unified.ParseFromString(result->replies[0].payload()));
        return unified.pkt_cap_host_to_manager_msg().status_report();
    }

    // The next report of the host that the Master received after `from` messages.
    std::optional<pc::PktCapStatusReportMsg> Report(size_t from) {
        std::optional<pc::PktCapStatusReportMsg> report;
        test_support::Eventually(
            [&] {
                auto received = world_.master->Received();
                for (size_t i = from; i < received.size(); ++i) {
                    if (received[i].type_name != kPktCapHostToManagerType) continue;
                    pc::PktCapMpUnifiedMsg unified;
                    if (!unified.ParseFromString(received[i].envelope.payload())) continue;
                    report = unified.pkt_cap_host_to_manager_msg().status_report();
                    return true;
                }
                return false;
            },
            20s);
        return report;
    }

    test_support::SyslogCapture log_;
    test_support::SimulatedManagementPlane world_;
    std::unique_ptr<PktcapAppHarness> h_;
};

TEST_F(PktcapMpPath, AZiraCapturesVnicTrafficAndHasItUploaded) {
    std::vector<Packet> packets;
    for (uint32_t i = 0; i < 30; ++i)
        packets.push_back({i % 3 == 0 ? Frame(1, 2, 40000, 80) : Frame(1, 2, 40000, 22), 3000 + i, 0});
    const std::string src = h_->tools.Path("src.pcap");
    WritePcap(src, packets);
    h_->tools.SetCapture(R"({"replay": ")" + src + R"("})");
    UploadServer server(h_->tools.Path("repo"));

    pc::PktCapOperationMsg start;
    start.set_op_type(4);
    start.set_session_id("mp-7");
    *start.mutable_request() = PktcapAppHarness::FileRequest();
    for (auto [name, value] : {std::pair{"ip", "10.0.0.1"}, std::pair{"port", "80"}}) {
        auto* p = start.mutable_request()->add_params();
        p->set_name(name);
        p->set_value(value);
    }
    const size_t from = world_.master->ReceivedCount();
    auto started = Call(start);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->session_id(), "mp-7");
    EXPECT_EQ(started->status(), 1u);
    auto ended = Report(from);
    ASSERT_TRUE(ended) << "the capture's end was not reported";
    EXPECT_EQ(ended->status(), 2u);
    EXPECT_TRUE(ended->file_ready());

    pc::PktCapOperationMsg upload;
    upload.set_op_type(3);
    upload.set_session_id("mp-7");
    upload.set_upload_token("tok-mp-7");
    upload.mutable_https_repo_info()->set_server("127.0.0.1");
    upload.mutable_https_repo_info()->set_port(server.port);
    upload.mutable_https_repo_info()->set_thumbprint(server.thumbprint);
    const size_t uploadFrom = world_.master->ReceivedCount();
    auto accepted = Call(upload);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status(), 2u);
    auto done = Report(uploadFrom);
    ASSERT_TRUE(done) << "the upload's end was not reported";
    EXPECT_EQ(done->status(), 3u);
    EXPECT_FALSE(server.peer.WaitForLine("request api/v1/pktcap/session/mp-7/capturefile/tok-mp-7").empty());
    auto stored = ScriptPeer::Words(server.peer.WaitForLine("upload "));
    ASSERT_EQ(stored.size(), 5u);
    auto lines = TcpdumpLines(stored[4]);
    ASSERT_EQ(lines.size(), 10u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("10.0.0.1.40000 > 10.0.0.2.80"), std::string::npos);
    EXPECT_TRUE(log_.MessagesContaining("tok-mp-7").empty());
}

}  // namespace
}  // namespace zem::Korvel::testing
