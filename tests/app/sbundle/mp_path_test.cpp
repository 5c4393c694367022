// The support bundle behind the real messaging client: the simulated management plane's zira
// calls the agent's support-bundle host service through the transport-node proxy's gateway, the
// vertical delivers each request to the client, and the client's answer completes the call.
#include <gtest/gtest.h>

#include <optional>

#include "app/sbundle/sbundle_codes.h"
#include "hostsim/mp/host_request.h"
#include "hostsim/mp/unified_message.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/app/sbundle/sbundle_harness.h"
#include "tests/app/sbundle/sbundle_peers.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"

namespace zem::Korvel::testing {
namespace {

namespace mp = hostsim::mp;

// Sends generation, status and cancel requests as the management plane would and checks the
// answers, together with the file that arrives at a running upload peer. Call packs a request into
// the unified message, sends it through world_.master and unpacks the one status answer; Status
// and StatusCode are built on it. The client's loops run on the harness's manual clock, so a
// generation request stays waiting until h_->Pass(), and the tests can look at it before any work
// starts.
constexpr const char* kMaster = "3c9d2f8e-1a4b-4c5d-8e6f-7a8b9c0d1e2f";
constexpr const char* kOther = "7e6d5c4b-3a29-4180-9f8e-7d6c5b4a3928";
constexpr const char* kHostService = "tarvex.zem.support_bundle.BundleHostService";
constexpr int kRegularHost = 3;

class SbundleMpPath : public ::testing::Test {
  protected:
    void SetUp() override {
        Logger::logLevel = LOG_LEVEL_DEBUG;
        ResetVekClientRegistryForTest(kRegularHost);
        RegisterFeatureVerticals();
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-sbundle"));
        h_ = std::make_unique<SbundleHarness>();
        // Has to come before Start: the client is built once, there, and reads the flag only then.
        // With capture left on, replies would end in the harness and no call would be answered.
        h_->captureReplies = false;
        ASSERT_NO_FATAL_FAILURE(h_->Start());
        world_.proxy->Start();
    }
    void TearDown() override {
        // The harness goes first: it stops the client while the world its replies go to still
        // exists.
        h_.reset();
        world_.Stop();
        ResetVekClientRegistryForTest(kRegularHost);
    }

    // The Master zira calls the host service with one request (in the field the bundle's host
    // unified message keeps it in) and returns the status answer carried back.
    std::optional<sb::BundleStatusResponseMsg> Call(const std::string& typeName,
                                                    const google::protobuf::Message& inner) {
        // Field numbers of the unified message: the type name goes in field 4 and the request in
        // the field listed for its type, so a cancel request sits in field 3.
        mp::UnifiedLayout layout;
        layout.type_name_field = 4;
        layout.fields = {
            {kBundleGenerationRequestType, 1}, {kBundleStatusRequestType, 2}, {kBundleCancelRequestType, 3}};
        std::optional<mp::HostCallResult> result;
        // Until the forwarding connection is up, the router does not know the agent's endpoint.
        const bool reached = test_support::Eventually(
            [&] {
                mp::HostCall call;
                call.target = kSupportBundleAppType;
                call.service = kHostService;
                call.request =
                    mp::MakeHostRequest(layout, typeName, inner.SerializeAsString(), mp::NewCorrelationId());
                result = world_.master->WaitHostCall(world_.master->CallHost(call), 10s);
                // Only code 16 is tried again, after the forwarding clock has moved to its next
                // timer. No answer within 10 s, or another code, ends the loop, so a generation
                // request that got through is not sent twice and refused because of its own first
                // copy.
                if (result && result->code == 16) {
                    world_.forwardingClock().AdvanceToNext();
                    return false;
                }
                return true;
            },
            20s);
        EXPECT_TRUE(reached && result) << "the host service was not reached";
        if (!result) return std::nullopt;
        EXPECT_EQ(result->code, 0) << result->message;
        if (result->replies.size() != 1) {
            ADD_FAILURE() << "replies: " << result->replies.size();
            return std::nullopt;
        }
        sb::BundleMpUnifiedMsg unified;
        EXPECT_TRUE(unified.ParseFromString(result->replies[0].payload()));
        EXPECT_TRUE(unified.has_bundle_status_response_msg());
        return unified.bundle_status_response_msg();
    }
    std::optional<sb::BundleStatusResponseMsg> Status(const std::string& id) {
        sb::BundleStatusRequestMsg r;
        r.set_generate_id(id);
        return Call(kBundleStatusRequestType, r);
    }
    // Gives 0 when there was no answer; Call has recorded the failure by then.
    uint32_t StatusCode(const std::string& id) {
        auto r = Status(id);
        return r ? r->status() : 0;
    }

    // Declared first, so the capture begins before the world and the client exist and ends after
    // them.
    test_support::SyslogCapture log_;
    test_support::SimulatedManagementPlane world_;
    std::unique_ptr<SbundleHarness> h_;
};

TEST_F(SbundleMpPath, ManagementPlaneRequestEndsIn3WithTheBundleAtTheUploadServer) {
    UploadServer server(h_->Dir("upload"));
    sb::BundleGenerationRequestMsg request;
    request.set_request("size=4096");
    request.set_generate_id("mp-1");
    request.mutable_manager_info()->set_address("127.0.0.1");
    request.mutable_manager_info()->set_port(server.port);
    request.mutable_manager_info()->set_thumbprint(server.thumbprint);
    auto accepted = Call(kBundleGenerationRequestType, request);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->generate_id(), "mp-1");
    // The answer already says collecting, while the record read next is still at accepted: the
    // loops are paused on the manual clock and have not picked the request up.
    EXPECT_EQ(accepted->status(), SBUNDLE_COLLECTING);
    EXPECT_EQ(StatusCode("mp-1"), SBUNDLE_ACCEPTED);
    // A second request while this one is active is refused with its id.
    sb::BundleGenerationRequestMsg other = request;
    other.set_generate_id("mp-2");
    auto refused = Call(kBundleGenerationRequestType, other);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status(), SBUNDLE_BUSY);
    EXPECT_EQ(refused->generate_id(), "mp-1");

    // One pass covers both collecting and uploading and returns when both loops pause again, so
    // the status read next is the final one.
    h_->Pass();
    auto done = Status("mp-1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status(), SBUNDLE_UPLOADED_MANAGER);
    auto upload = ScriptPeer::Words(server.peer.WaitForLine("upload "));
    ASSERT_EQ(upload.size(), 5u);
    EXPECT_EQ(done->message(), "Bundle " + upload[3] + " uploaded to manager 127.0.0.1\n");
    // The request sets no filter, number or flag, so DEFAULT, 0 and false are expected. The
    // repeated line is 33 bytes long: 4096 bytes hold 124 of them (4092) and the first 4 bytes of
    // another.
    EXPECT_EQ(ReadFile(upload[4]), ExpectedBundle("size=4096", "DEFAULT", 0, false, 4096));
    // Every answer completed its call: nothing is left open in the vertical.
    EXPECT_TRUE(log_.MessagesContaining("errorCode:OPS60004").empty());
}

TEST_F(SbundleMpPath, WithAFileServerTheRequestEndsIn2AndCancelsAreAnswered) {
    const std::string passwordFile = h_->Write("password", kPassword);
    FileServer files(h_->Dir("files"), passwordFile);
    sb::BundleGenerationRequestMsg request;
    request.set_request("size=2048");
    request.set_generate_id("mp-fs");
    auto* f = request.mutable_file_server_info();
    f->set_address("127.0.0.1");
    f->set_port(files.port);
    f->set_directory("/in");
    f->mutable_protocol()->set_protocol(sb::FileTransferProtocolMsg::SFTP);
    f->mutable_protocol()->set_ssh_fingerprint(files.fingerprint);
    f->mutable_protocol()->mutable_auth_info()->set_username("bob");
    f->mutable_protocol()->mutable_auth_info()->set_password(kPassword);
    ASSERT_TRUE(Call(kBundleGenerationRequestType, request));
    h_->Pass();
    auto done = Status("mp-fs");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status(), SBUNDLE_UPLOADED_FILE_SERVER);
    EXPECT_EQ(done->message().compare(0, 2, "FS"), 0);
    auto upload = ScriptPeer::Words(files.peer.WaitForLine("upload sftp"));
    ASSERT_EQ(upload.size(), 4u);
    EXPECT_EQ(ReadFile(upload[3]), ExpectedBundle("size=2048", "DEFAULT", 0, false, 2048));

    // A waiting request cancelled by the management plane.
    request.set_generate_id("mp-cancel");
    // The earlier request has finished, so this one is accepted. No pass follows, so it is still
    // waiting when the cancel arrives.
    ASSERT_TRUE(Call(kBundleGenerationRequestType, request));
    sb::BundleGenerationCancellationRequestMsg cancel;
    cancel.set_generate_id("mp-cancel");
    auto cancelled = Call(kBundleCancelRequestType, cancel);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status(), SBUNDLE_CANCELLED);
    EXPECT_EQ(StatusCode("mp-cancel"), SBUNDLE_CANCELLED);
    // Comes last, so that the lines logged for the upload and for the cancelled request, which
    // carried the password too, are both searched.
    for (const std::string& line : log_.Messages())
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

}  // namespace
}  // namespace zem::Korvel::testing
