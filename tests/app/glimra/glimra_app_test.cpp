// Live trace end to end on one host: the simulated management plane opens trace sessions
// through GlimraHostService, the requests reach the simulated data path over the agent's real
// data-path link, the data path's status returns as the session's reply, and its results reach
// the master zira after the barrier's capture file went to the simulated HTTPS repository.
// Data-path answers that the simulator does not script are handed to the app's data-path
// handler as the adapter would. The sweep runs on the app's manual clock.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/app/glimra/glimra_test_world.h"
#include "tests/app/pktcap/pcap_samples.h"
#include "tests/app/sbundle/sbundle_peers.h"
#include "tests/fixtures/manual_clock.h"
#include "vekclient/message/unified_msg.h"

namespace zem::Korvel::testing {
namespace {

class GlimraAppTest : public GlimraWorld {
  protected:
    // A request of session `id` whose capture file goes to `server` under `token`.
    static gl::GlimraMsg UploadRequest(uint64_t id, const std::string& token, const UploadServer& server,
                                       const std::string& name = "") {
        gl::GlimraMsg request = Request(id, name);
        request.mutable_request()->set_generate_id(token);
        request.mutable_request()->mutable_upload_target()->set_server("127.0.0.1");
        request.mutable_request()->mutable_upload_target()->set_port(server.port);
        request.mutable_request()->mutable_upload_target()->set_thumbprint(server.thumbprint);
        return request;
    }
    // The data path answers with `observations` observations and a capture file; the app is
    // brought up and session `id` (uploading to `server`) opened and answered.
    void OpenUploadSession(const UploadServer& server, uint64_t id, const std::string& token,
                           int observations) {
        hostsim::dp::GlimraDpScript script;
        script.observations = observations;
        script.capture_dir = dir_.Path("capture");
        link_.dp->SetGlimraScript(script);
        ASSERT_NO_FATAL_FAILURE(BringUp());
        ASSERT_TRUE(world_.master->WaitHostCall(Call(UploadRequest(id, token, server)), kWait));
    }
};

TEST_F(GlimraAppTest, StatusAnswersTheCallAndResultsFollowTheUpload) {
    UploadServer server(dir_.Path("repo"));
    hostsim::dp::GlimraDpScript script;
    script.status = 3;
    script.observations = 2;
    script.capture_dir = dir_.Path("capture");
    link_.dp->SetGlimraScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());

    gl::GlimraMsg request = Request(42, "trace-a");
    request.mutable_request()->set_generate_id("gen-tok-7f3a");
    gl::GlimraUploadTargetMsg* target = request.mutable_request()->mutable_upload_target();
    target->set_server("127.0.0.1");
    target->set_port(server.port);
    target->set_thumbprint(server.thumbprint);
    const uint64_t call = Call(request);
    ASSERT_NE(call, 0u);

    auto result = world_.master->WaitHostCall(call, kWait);
    ASSERT_TRUE(result) << "the session's call was not answered";
    EXPECT_EQ(result->code, 0) << result->message;
    auto status = StatusOf(*result);
    ASSERT_TRUE(status) << "the reply carries no status";
    EXPECT_EQ(status->status(), 3);
    EXPECT_EQ(status->metadata().session_id(), 42u);
    // What the data path got: the envelope as the management plane sent it.
    ASSERT_TRUE(link_.dp->WaitReceived(1, kWait));
    EXPECT_TRUE(link_.dp->Received()[0].valid());
    EXPECT_EQ(link_.dp->Received()[0].glimra_msg().request().session_name(), "trace-a");

    // The capture file reached the repository under the session's path, as a pcap file.
    EXPECT_FALSE(server.peer.WaitForLine("request api/v1/glimras/42/capturefile/gen-tok-7f3a").empty());
    auto words = ScriptPeer::Words(server.peer.WaitForLine("upload "));
    ASSERT_EQ(words.size(), 5u);
    EXPECT_EQ(words[3], "glimra-42.pcap");
    EXPECT_EQ(TcpdumpLines(words[4]).size(), 3u) << "tcpdump does not read the uploaded file";

    // Then the observations in one response, then the barrier, both stamped.
    auto published = WaitPublished(2);
    ASSERT_EQ(published.size(), 2u);
    ASSERT_EQ(published[0].typeName, GlimraApp::kResponseTypeId);
    gl::GlimraResponseMsg response;
    ASSERT_TRUE(response.ParseFromString(published[0].body));
    ASSERT_EQ(response.trace_response().observations_size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(response.trace_response().observations(i).type(), static_cast<uint32_t>(i));
        EXPECT_EQ(response.trace_response().observations(i).transport_node_id().SerializeAsString(),
                  HostTn().SerializeAsString());
    }
    ASSERT_EQ(published[1].typeName, GlimraApp::kBarrierTypeId);
    gl::GlimraBarrierMsg barrier;
    ASSERT_TRUE(barrier.ParseFromString(published[1].body));
    EXPECT_EQ(barrier.capture_file(), "glimra-42.pcap");
    EXPECT_EQ(barrier.transport_node_id().left(), HostTn().left());

    EXPECT_FALSE(std::filesystem::exists(dir_.Path("capture/glimra-42.pcap"))) << "the local file stays";
    struct stat st {};
    ASSERT_EQ(::stat(dir_.Path("capture").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the capture directory is open to others";
    // Completed: the next sweep evicts it. The upload's thread marks the session complete just
    // after it publishes the barrier, so a sweep stepped right after the barrier may come before
    // that; the one after it evicts (a few sweeps, far below the 900 s of aging).
    bool evicted = false;
    for (int sweep = 0; sweep < 5 && !evicted; ++sweep) {
        ASSERT_GE(test_support::StepArmed(appClock(), 2s), 1u);
        evicted = Eventually([&] { return Ids().empty(); }, 2s);
    }
    ASSERT_TRUE(evicted);
    EXPECT_EQ(log_.MessagesContaining("for completion or aging").size(), 1u);
    for (const std::string& line : log_.MessagesContaining("gen-tok-7f3a")) {
        // The simulated peers log what they receive; the agent's own lines must not show it.
        if (line.find("s2comp=\"dp-sim\"") == std::string::npos) ADD_FAILURE() << "token in: " << line;
    }
    EXPECT_GE(log_.Count("Finished uploading file"), 1u);
}

// A link in place of the capture directory fails its check at Init: no capture file is uploaded
// (nor touched), and the session's results are still published.
TEST_F(GlimraAppTest, ACaptureDirectoryThatFailsItsCheckUploadsNothing) {
    UploadServer server(dir_.Path("repo"));
    std::filesystem::remove_all(dir_.Path("capture"));
    ASSERT_TRUE(std::filesystem::create_directory(dir_.Path("elsewhere")));
    ASSERT_EQ(::symlink(dir_.Path("elsewhere").c_str(), dir_.Path("capture").c_str()), 0);
    hostsim::dp::GlimraDpScript script;
    script.status = 3;
    script.observations = 1;
    script.capture_dir = dir_.Path("elsewhere");
    link_.dp->SetGlimraScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());

    gl::GlimraMsg request = Request(43, "trace-b");
    request.mutable_request()->set_generate_id("gen-tok-9c1d");
    gl::GlimraUploadTargetMsg* target = request.mutable_request()->mutable_upload_target();
    target->set_server("127.0.0.1");
    target->set_port(server.port);
    target->set_thumbprint(server.thumbprint);
    const uint64_t call = Call(request);
    ASSERT_NE(call, 0u);
    ASSERT_TRUE(world_.master->WaitHostCall(call, kWait));
    auto published = WaitPublished(2);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].typeName, GlimraApp::kResponseTypeId);
    EXPECT_EQ(published[1].typeName, GlimraApp::kBarrierTypeId);
    EXPECT_TRUE(HasLog("failed its check, capture file of session 0x2b not uploaded"));
    EXPECT_TRUE(server.peer.WaitForLine("request ", 200ms).empty()) << "a capture file was uploaded";
    EXPECT_EQ(log_.Count("Start uploading file"), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir_.Path("elsewhere/glimra-43.pcap")));
}

TEST_F(GlimraAppTest, SilentDataPathGetsTimeoutStatusAndLaterStatusFindsNoSession) {
    hostsim::dp::GlimraDpScript script;
    script.answer_status = false;
    script.observations = 0;
    script.barrier = false;
    link_.dp->SetGlimraScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());
    const uint64_t call = Call(Request(0x1f));
    ASSERT_TRUE(link_.dp->WaitReceived(1, kWait));
    ASSERT_TRUE(Eventually([&] { return Ids().size() == 1; }));
    appClock().Advance(1s);
    EXPECT_FALSE(world_.master->WaitHostCall(call, 200ms)) << "answered before 2 s";
    appClock().Advance(2s);
    auto result = world_.master->WaitHostCall(call, kWait);
    ASSERT_TRUE(result);
    auto status = StatusOf(*result);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status(), GlimraApp::kTimeoutStatus);
    EXPECT_EQ(status->metadata().session_id(), 0x1fu);
    EXPECT_TRUE(Ids().empty());
    EXPECT_TRUE(HasLog("Evict session 0x1f due to timeout for RPC"));

    gl::GlimraMsg late;
    *late.mutable_status()->mutable_metadata() = Meta(0x1f);
    app_->OnDpMessage(late);
    EXPECT_TRUE(HasLog("Session 0x1f not found"));
}

// A session that is answered but never completed stays until it is 900 s old.
TEST_F(GlimraAppTest, AnUncompletedSessionAgesOutAt900Seconds) {
    hostsim::dp::GlimraDpScript script;
    script.status = 3;
    script.observations = 0;
    script.barrier = false;
    link_.dp->SetGlimraScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());
    const uint64_t call = Call(Request(0x2e));
    ASSERT_TRUE(world_.master->WaitHostCall(call, kWait)) << "the session's call was not answered";
    ASSERT_EQ(Ids().size(), 1u);
    for (int s = 2; s <= 898; s += 2) ASSERT_GE(test_support::StepArmed(appClock(), 2s), 1u) << s;
    EXPECT_EQ(Ids().size(), 1u) << "gone before 900 s";
    EXPECT_FALSE(HasLog("Evict session 0x2e"));
    ASSERT_GE(test_support::StepArmed(appClock(), 2s), 1u);
    ASSERT_TRUE(Eventually([&] { return Ids().empty(); }));
    EXPECT_TRUE(HasLog("Evict session 0x2e for completion or aging"));
}

// The slot rules and the data path's answers that need no upload, one table of steps.
TEST_F(GlimraAppTest, SlotRulesAndDataPathAnswers) {
    hostsim::dp::GlimraDpScript script;
    script.answer_status = false;
    script.observations = 0;
    script.barrier = false;
    link_.dp->SetGlimraScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());

    // An onboard session collects observations: only the first of each response counts.
    gl::GlimraMsg onboard;
    *onboard.mutable_onboard()->mutable_metadata() = Meta(7);
    app_->OnDpMessage(onboard);
    app_->OnDpMessage(onboard);
    EXPECT_TRUE(HasLog("Session 0x7 exists"));
    gl::GlimraMsg three;
    for (uint32_t t : {10u, 11u, 12u}) {
        gl::GlimraObservationMsg* obs =
            three.mutable_response()->mutable_trace_response()->add_observations();
        *obs->mutable_metadata() = Meta(7);
        obs->set_type(t);
    }
    app_->OnDpMessage(three);
    gl::GlimraMsg stamped = three;
    stamped.mutable_response()->mutable_trace_response()->mutable_observations(0)->set_type(20);
    stamped.mutable_response()
        ->mutable_trace_response()
        ->mutable_observations(0)
        ->mutable_transport_node_id()
        ->set_left(99);
    app_->OnDpMessage(stamped);

    // A request for that id replaces the onboard session and flushes its observations first.
    const uint64_t replacing = Call(Request(7, "named"));
    ASSERT_TRUE(WaitLog("Session 0x7 will be overridden by a request from MP"));
    // A request for a slot a request session holds is refused and never reaches the data path.
    ASSERT_TRUE(link_.dp->WaitReceived(1, kWait));
    Call(Request(7));
    ASSERT_TRUE(WaitLog("Failed to compose RPC response"));
    // The secondary flag makes a second session beside it.
    Call(Request(7, "", true));
    ASSERT_TRUE(link_.dp->WaitReceived(2, kWait));

    auto published = WaitPublished(2);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].typeName, GlimraApp::kOnboardTypeId);
    gl::GlimraOnboardMsg ob;
    ASSERT_TRUE(ob.ParseFromString(published[0].body));
    EXPECT_EQ(ob.transport_node_id().left(), HostTn().left());
    ASSERT_EQ(published[1].typeName, GlimraApp::kResponseTypeId);
    gl::GlimraResponseMsg flushed;
    ASSERT_TRUE(flushed.ParseFromString(published[1].body));
    ASSERT_EQ(flushed.trace_response().observations_size(), 2);
    EXPECT_EQ(flushed.trace_response().observations(0).type(), 10u);
    EXPECT_EQ(flushed.trace_response().observations(0).transport_node_id().left(), HostTn().left());
    EXPECT_EQ(flushed.trace_response().observations(1).type(), 20u);
    EXPECT_EQ(flushed.trace_response().observations(1).transport_node_id().left(), 99u) << "a set id is kept";
    std::string name;
    ASSERT_EQ(app_->GetSessionName(7, &name), 0);
    EXPECT_EQ(name, "") << "the entry keeps the name of the request that made it (the onboard message)";

    // A status with the flag finds the secondary session; one without finds the primary.
    struct StatusCase {
        bool secondary;
        int32_t code;
        uint64_t call;
    };
    const uint64_t secondaryCall = world_.master->HostCalls().back().id;
    for (const StatusCase& c : {StatusCase{true, 4, secondaryCall}, StatusCase{false, 6, replacing}}) {
        SCOPED_TRACE(c.secondary ? "secondary" : "primary");
        gl::GlimraMsg s;
        *s.mutable_status()->mutable_metadata() = Meta(7, c.secondary);
        s.mutable_status()->set_status(c.code);
        app_->OnDpMessage(s);
        auto result = world_.master->WaitHostCall(c.call, kWait);
        ASSERT_TRUE(result);
        auto status = StatusOf(*result);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->status(), c.code);
    }

    // Unknown sessions: an invalidation and a barrier are still published (stamped).
    const size_t before = PublishedToMaster().size();
    gl::GlimraMsg invalidation;
    *invalidation.mutable_invalidation()->mutable_metadata() = Meta(98);
    app_->OnDpMessage(invalidation);
    gl::GlimraMsg barrier;
    *barrier.mutable_barrier()->mutable_metadata() = Meta(99);
    app_->OnDpMessage(barrier);
    published = WaitPublished(before + 2);
    ASSERT_EQ(published.size(), before + 2);
    EXPECT_EQ(published[before].typeName, GlimraApp::kInvalidationTypeId);
    EXPECT_EQ(published[before + 1].typeName, GlimraApp::kBarrierTypeId);
    EXPECT_TRUE(HasLog("Session 0x62 not found"));

    // A barrier for a session without upload target completes it: only the barrier goes out
    // (no observations), and the sweep evicts both sessions of id 7.
    gl::GlimraMsg done;
    *done.mutable_barrier()->mutable_metadata() = Meta(7);
    app_->OnDpMessage(done);
    done.mutable_barrier()->mutable_metadata()->set_secondary(true);
    app_->OnDpMessage(done);
    published = WaitPublished(before + 4);
    EXPECT_EQ(published.size(), before + 4);
    ASSERT_GE(test_support::StepArmed(appClock(), 2s), 1u);
    ASSERT_TRUE(Eventually([&] { return Ids().empty(); }));
    EXPECT_TRUE(HasLog("Evict session 0x7 for completion or aging"));
}

// Barriers whose file name cannot name a file in the capture directory publish nothing.
TEST_F(GlimraAppTest, BarrierWithoutUsableFileNamePublishesNothing) {
    hostsim::dp::GlimraDpScript script;
    script.observations = 0;
    script.barrier = false;
    link_.dp->SetGlimraScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());
    gl::GlimraMsg request = Request(5);
    request.mutable_request()->set_generate_id("g");
    request.mutable_request()->mutable_upload_target()->set_server("127.0.0.1");
    const uint64_t call = Call(request);
    ASSERT_TRUE(world_.master->WaitHostCall(call, kWait));
    const size_t before = PublishedToMaster().size();
    for (const char* name : {"", "a/b", ".", "..", "../escape.pcap"}) {
        SCOPED_TRACE(name);
        const size_t lines = log_.Count("Failed to figure out pcap filename from barrier msg, session 0x5");
        gl::GlimraMsg barrier;
        *barrier.mutable_barrier()->mutable_metadata() = Meta(5);
        if (*name != '\0') barrier.mutable_barrier()->set_capture_file(name);
        app_->OnDpMessage(barrier);
        EXPECT_EQ(log_.Count("Failed to figure out pcap filename from barrier msg, session 0x5"), lines + 1);
    }
    EXPECT_EQ(PublishedToMaster().size(), before);
    EXPECT_EQ(Ids().size(), 1u) << "the session must stay as it was";
}

// A second barrier of a session while its upload runs: no second upload starts beside it; it
// waits, and starts once the first has completed, which does not complete the session, so the
// second's results are published too and only then does the sweep evict the session.
TEST_F(GlimraAppTest, ALaterBarrierWaitsForTheRunningUploadOfItsSession) {
    UploadServer server(dir_.Path("repo"));
    server.Mode("hold");
    ASSERT_NO_FATAL_FAILURE(OpenUploadSession(server, 21, "tok-two", 1));
    ASSERT_FALSE(server.peer.WaitForLine("holding ").empty()) << "the first upload never started";
    auto Requests = [&] {
        size_t n = 0;
        for (const std::string& line : server.peer.Lines()) n += line.rfind("request ", 0) == 0;
        return n;
    };

    for (const char* file : {"glimra-21-b.pcap", "glimra-21-c.pcap"}) {
        std::ofstream(dir_.Path("capture/") + file) << file;
        gl::GlimraMsg later;
        *later.mutable_barrier()->mutable_metadata() = Meta(21);
        later.mutable_barrier()->set_capture_file(file);
        app_->OnDpMessage(later);
        EXPECT_EQ(log_.Count(std::string("Session 0x15: upload of ") + file + " waits for the running one"),
                  1u);
    }
    for (int i = 0; i < 3; ++i) ASSERT_GE(test_support::StepArmed(appClock(), 2s), 1u);
    EXPECT_EQ(app_->OrphanUploads(), 0u);
    EXPECT_EQ(Requests(), 1u) << "a second upload runs beside the first";
    EXPECT_EQ(Ids().size(), 1u);

    server.Mode("ok");
    // The first barrier's results, then the two later barriers' (each upload after the one
    // before), every barrier after the response of its upload.
    std::vector<std::string> files;
    ASSERT_TRUE(Eventually([&] {
        files.clear();
        for (const Published& p : PublishedToMaster()) {
            gl::GlimraBarrierMsg barrier;
            if (p.typeName == GlimraApp::kBarrierTypeId && barrier.ParseFromString(p.body))
                files.push_back(barrier.capture_file());
        }
        return files.size() >= 3;
    }));
    EXPECT_EQ(files, (std::vector<std::string>{"glimra-21.pcap", "glimra-21-b.pcap", "glimra-21-c.pcap"}));
    EXPECT_EQ(Requests(), 3u);
    ASSERT_TRUE(Eventually([&] {
        test_support::StepArmed(appClock(), 2s);
        return Ids().empty();
    }));
    EXPECT_EQ(app_->OrphanUploads(), 0u);
    EXPECT_EQ(log_.Count("an upload it no longer runs has completed"), 0u);
}

// A deletion while the upload runs stops it: the file goes, nothing is published.
TEST_F(GlimraAppTest, DeletionDuringUploadStopsItAndPublishesNothing) {
    UploadServer server(dir_.Path("repo"));
    server.Mode("stall");
    ASSERT_NO_FATAL_FAILURE(OpenUploadSession(server, 9, "tok-del", 1));
    ASSERT_FALSE(server.peer.WaitForLine("request ").empty()) << "the upload never started";

    gl::GlimraMsg deletion;
    *deletion.mutable_delete_msg()->mutable_metadata() = Meta(9);
    Call(deletion, true);
    ASSERT_TRUE(WaitLog("Session 0x9 is deleted"));
    EXPECT_TRUE(Ids().empty());
    // The deletion still went to the data path.
    ASSERT_TRUE(link_.dp->WaitReceived(2, kWait));
    EXPECT_TRUE(link_.dp->Received()[1].glimra_msg().has_delete_msg());
    ASSERT_TRUE(WaitLog("Finished uploading file"));
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("capture/glimra-9.pcap")));
    // The deletion reached the data path after its upload was joined, so a completion, were it
    // wrongly called, was published before this invalidation of an unknown session; the
    // invalidation's publish is the first and only one.
    gl::GlimraMsg invalidation;
    *invalidation.mutable_invalidation()->mutable_metadata() = Meta(98);
    app_->OnDpMessage(invalidation);
    const auto published = WaitPublished(1);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].typeName, GlimraApp::kInvalidationTypeId);
}

// Stop during an upload: it ends within a few seconds and publishes nothing; frames after Stop
// reach nothing.
TEST_F(GlimraAppTest, StopDuringUploadWaitsForItAndLaterFramesAreDropped) {
    UploadServer server(dir_.Path("repo"));
    server.Mode("stall");
    ASSERT_NO_FATAL_FAILURE(OpenUploadSession(server, 11, "tok-stop", 0));
    ASSERT_FALSE(server.peer.WaitForLine("request ").empty());
    const auto start = std::chrono::steady_clock::now();
    app_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_TRUE(HasLog("Finished uploading file"));
    EXPECT_TRUE(app_->ListSessions().empty());
    log_.AtLevel(LOG_LEVEL_DEBUG);
    const size_t received = log_.Count("receive a message from zem-agent");
    tarvex::zem::lcp::LcpDpMsg onboard;
    onboard.set_valid(true);
    *onboard.mutable_glimra_msg()->mutable_onboard()->mutable_metadata() = Meta(12);
    ASSERT_TRUE(link_.dp->Send(onboard));
    // The barrier: a later frame on the same link has been received, so the onboard frame was
    // handed on (or dropped) before it.
    *onboard.mutable_glimra_msg()->mutable_onboard()->mutable_metadata() = Meta(13);
    ASSERT_TRUE(link_.dp->Send(onboard));
    ASSERT_TRUE(Eventually([&] { return log_.Count("receive a message from zem-agent") >= received + 2; }));
    EXPECT_TRUE(app_->ListSessions().empty());
    EXPECT_TRUE(PublishedToMaster().empty());
}

// Without a data-path adapter the sweep still runs: a request is answered by the time-out
// instead of staying until Stop.
TEST_F(GlimraAppTest, WithoutAnAdapterRequestsAreStillAnsweredByTheSweep) {
    app_ = GlimraApp::CreateInstance(&app_provider_, nullptr);
    app_->Start();
    world_.proxy->Start();
    ASSERT_TRUE(Eventually([&] {
        auto client = GetVekClient("glimra");
        if (client && client->IsAppInitCompleted() && HasLog("Glimra App is initialized")) return true;
        world_.forwardingClock().AdvanceToNext();
        appClock().Advance(2s);
        return false;
    }));
    EXPECT_TRUE(HasLog("Failed to init due to _lcpAdapter is NULL"));
    const uint64_t call = Call(Request(3));
    ASSERT_TRUE(WaitLog("Failed to send request msg to DP"));
    appClock().Advance(2s);
    appClock().Advance(2s);
    auto result = world_.master->WaitHostCall(call, kWait);
    ASSERT_TRUE(result);
    auto status = StatusOf(*result);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status(), GlimraApp::kTimeoutStatus);
    EXPECT_TRUE(Ids().empty());
}

// The table holds at most kMaxEntries ids; a further onboard message is refused and not
// published, and the ids already there stay.
TEST_F(GlimraAppTest, TheTableIsCapped) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    for (uint64_t id = 1; id <= GlimraApp::kMaxEntries + 1; ++id) {
        gl::GlimraMsg onboard;
        *onboard.mutable_onboard()->mutable_metadata() = Meta(id);
        app_->OnDpMessage(onboard);
    }
    EXPECT_EQ(Ids().size(), GlimraApp::kMaxEntries);
    EXPECT_EQ(log_.Count("Session table is full"), 1u);
    std::string name;
    EXPECT_EQ(app_->GetSessionName(GlimraApp::kMaxEntries + 1, &name), -1);
    EXPECT_EQ(WaitPublished(GlimraApp::kMaxEntries).size(), GlimraApp::kMaxEntries);
}

// Uploads end and publish while deletions release sessions, the sweep runs and the CLI reads
// the table from other threads (the race the table lock and the out-of-lock waits guard).
TEST_F(GlimraAppTest, UploadsCompleteWhileDeletionsSweepsAndListingsRun) {
    UploadServer server(dir_.Path("repo"));
    hostsim::dp::GlimraDpScript script;
    script.observations = 1;
    script.capture_dir = dir_.Path("capture");
    link_.dp->SetGlimraScript(script);
    ASSERT_NO_FATAL_FAILURE(BringUp());
    constexpr uint64_t kSessions = 8;
    std::vector<uint64_t> calls;
    for (uint64_t id = 100; id < 100 + kSessions; ++id) {
        calls.push_back(
            Call(UploadRequest(id, "tok-" + std::to_string(id), server, "s" + std::to_string(id))));
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string name;
        while (!done) {
            for (const auto& [id, n] : app_->ListSessions()) app_->GetSessionName(id, &name);
        }
    });
    std::thread sweeper([&] {
        while (!done) {
            app_->SweepSessions();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Answered at once by the data path's status; the uploads are then under way.
    for (uint64_t call : calls) EXPECT_TRUE(world_.master->WaitHostCall(call, kWait));
    for (uint64_t id = 100; id < 100 + kSessions; id += 2) {
        gl::GlimraMsg deletion;
        *deletion.mutable_delete_msg()->mutable_metadata() = Meta(id);
        Call(deletion, true);
    }
    // Every session either was deleted or delivered its response and barrier.
    EXPECT_TRUE(Eventually([&] {
        const size_t barriers = log_.Count("is deleted") + log_.Count("not exists") + [&] {
            size_t n = 0;
            for (const Published& p : PublishedToMaster()) n += p.typeName == GlimraApp::kBarrierTypeId;
            return n;
        }();
        return barriers >= kSessions;
    }));
    done = true;
    reader.join();
    sweeper.join();
    app_->Stop();
    EXPECT_EQ(app_->OrphanUploads(), 0u);
}

// An app that was never started still waits for the uploads of its sessions when destroyed
// (a running thread must not outlive it).
TEST_F(GlimraAppTest, DestroyingAnUnstartedAppStopsItsUploads) {
    UploadServer server(dir_.Path("repo"));
    server.Mode("stall");
    std::filesystem::create_directories(dir_.Path("capture"));
    ASSERT_TRUE(hostsim::dp::DpSim::WriteSamplePcap(dir_.Path("capture/f.pcap"), 2));
    app_ = GlimraApp::CreateInstance(&app_provider_, link_.adapter);
    gl::GlimraMsg request = UploadRequest(21, "tok-21", server);
    InboundPmqMessage inbound;
    InboundPmqMessage::Fields f;
    f.appType = GlimraApp::kName;
    f.typeName = kRequestType;
    f.correlationId = mp::NewCorrelationId();
    f.replyTo = kMaster;
    f.messageType = PMQ_MP_RPC_REQUEST;
    f.cookieId = -1;
    f.payload = request.SerializeAsString();
    ASSERT_TRUE(inbound.Build(f));
    app_->OnVekMessage(&inbound.message());
    ASSERT_EQ(Ids().size(), 1u);
    gl::GlimraBarrierMsg barrier;
    *barrier.mutable_metadata() = Meta(21);
    barrier.set_capture_file("f.pcap");
    EXPECT_EQ(app_->HandleDpBarrier(barrier), 0);
    ASSERT_FALSE(server.peer.WaitForLine("request ").empty()) << "the upload never started";
    const auto start = std::chrono::steady_clock::now();
    GlimraApp::DestroyInstance();
    app_ = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_FALSE(std::filesystem::exists(dir_.Path("capture/f.pcap")));
}

TEST_F(GlimraAppTest, SecondCreateInstanceKeepsTheFirst) {
    GlimraApp* first = GlimraApp::CreateInstance(&app_provider_, link_.adapter);
    EXPECT_EQ(GlimraApp::CreateInstance(&app_provider_, nullptr), first);
    EXPECT_EQ(GlimraApp::GetInstance(), first);
    EXPECT_TRUE(HasLog("App instance is already present"));
}

}  // namespace
}  // namespace zem::Korvel::testing
