// The client-library communicator and the provider service over real sockets, against the
// simulated alarm client libraries: stub and stream clients, syncs answered in and out of order
// or never, event reports into the queue, the status source, host data and the node id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/alarmsprovider/alarms_paths.h"
#include "app/alarmsprovider/client_library_communicator.h"
#include "app/alarmsprovider/node_identity.h"
#include "app/alarmsprovider/provider_service.h"
#include "app/alarmsprovider/queue_manager.h"
#include "app/alarmsprovider/sn_host_conn_mgr.h"
#include "app/alarmsprovider/status_queue_manager.h"
#include "framework/config/agent_config.h"
#include "framework/util/argv_command.h"
#include "framework/util/uuid_msg.h"
#include "hostsim/alarmlib/alarmlib_sim.h"
#include "hostsim/snproxy/snproxy_sim.h"
#include "platform/rpc/connection_manager.h"
#include "platform/rpc/rpc_provider.h"
#include "platform/rpc/server_builder.h"
#include "platform/rpc/wire/frame.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/app/alarmsprovider/collector_recorder.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/connection_holder.h"
#include "tests/fixtures/dispatcher_hold.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/manual_clock.h"
#include "tests/fixtures/stub_wait.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
namespace mon = tarvex::zem::monitoring;
using hostsim::alarmlib::AlarmLibSim;
using hostsim::alarmlib::StreamMode;
using hostsim::alarmlib::SyncAnswer;
using testing::CollectorRecorder;
using zem::test_support::Eventually;

constexpr const char* kNode = "0a0b0c0d-0000-4000-8000-000000000001";

// The core's side as the communicator calls it.
struct Core : ClientLibraryCore {
    std::mutex mu;
    std::vector<std::string> sources;
    std::map<std::string, uint32_t> intervals{{"A", 60}};
    void AddSourceForSync(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mu);
        sources.push_back(id);
    }
    void GetNodeId(std::string& id) override { id = kNode; }
    void GetSnicUuid(const std::string& a, std::string& u) override { u = a == "10.0.0.1" ? kNode : ""; }
    void GetSnicAlias(const std::string& a, std::string& s) override { s = a == "10.0.0.1" ? "dpu0" : ""; }
    void GetPollIntervals(std::map<std::string, uint32_t>& m) override { m = intervals; }
    bool IsCollectionEnabled() override { return true; }
    void SendLeadershipChanged(const mon::LeadershipChangedRequestMsg&) override {}
    size_t SourceCount(const std::string& id) {
        std::lock_guard<std::mutex> lock(mu);
        return std::count(sources.begin(), sources.end(), id);
    }
};

NodeIdentity::Sources TestIdentity() {
    NodeIdentity::Sources sources;
    sources.nodeTypeFile = "/nonexistent/zem_issue";
    sources.dpuListCommand = "true";
    sources.tnUuid = [] { return std::string(kNode); };
    return sources;
}

// One completed sync as the collector would be answered.
struct SyncResult {
    std::mutex mu;
    std::vector<std::shared_ptr<SyncCtx>> done;
    std::shared_ptr<SyncCtx> Make(const std::string& source, uint32_t feature) {
        auto c = std::make_shared<SyncCtx>();
        c->sourceId = source;
        c->featureId = feature;
        c->eventTypeId = 3;
        Util::StringToUuidMsg(kNode, c->entityId);
        c->callback = [this](const std::shared_ptr<SyncCtx>& ctx) {
            std::lock_guard<std::mutex> lock(mu);
            done.push_back(ctx);
        };
        return c;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu);
        return done.size();
    }
};

// What a communicator is built on: the process provider, the core's two queues and the core.
class CommunicatorFixture : public ::testing::Test {
  protected:
    CommunicatorFixture() : provider_(testing::ManualClockProvider()), identity_(TestIdentity()) {}
    // A communicator on a manual clock, its server on a port of its own.
    std::shared_ptr<ClientLibraryCommunicator> MakeCommunicator(
        int persona, const std::string& snHostProxy = kSnHostProxyEndpoint) {
        ClientLibraryCommunicatorOptions options;
        options.endpoint = "tcp://127.0.0.1:0";
        options.providerConfig = testing::ManualClockConfig();
        options.persona = persona;
        options.snHostProxyEndpoint = snHostProxy;
        return std::make_shared<ClientLibraryCommunicator>(provider_, &queue_, &status_, &core_, options);
    }

    AsioZemProvider provider_;
    NodeIdentity identity_;
    CollectorRecorder collector_;
    QueueManager queue_{collector_, identity_, provider_};
    StatusQueueManager status_{collector_, identity_, provider_};
    Core core_;
};

class ClientLibraryTest : public CommunicatorFixture {
  protected:
    ClientLibraryTest() {
        communicator_ = MakeCommunicator(3);
        EXPECT_TRUE(communicator_->Start());
        sim_ = std::make_unique<AlarmLibSim>(communicator_->ListeningEndpoint());
    }
    ~ClientLibraryTest() override {
        sim_.reset();
        communicator_->Stop();
        communicator_.reset();
    }
    ManualTimerFactory& Clock() { return *communicator_->provider().manual_timers(); }

    // Outlives the communicator: contexts still waiting complete when it stops.
    SyncResult results;
    std::shared_ptr<ClientLibraryCommunicator> communicator_;
    std::unique_ptr<AlarmLibSim> sim_;
};

TEST_F(ClientLibraryTest, AStubClientIsFoundByItsAnnouncedIdSyncedAndDroppedWhenItGoes) {
    ASSERT_TRUE(sim_->AddStubClient("lib1"));
    ASSERT_TRUE(Eventually([&] { return communicator_->HasClient("ALARMSLIB_EP::lib1"); }));
    ASSERT_TRUE(sim_->WaitFor("stub lib1 FullSync"));
    EXPECT_EQ(core_.SourceCount("lib1"), 1u);
    std::set<std::string> ids;
    communicator_->GetSourceIds(ids);
    EXPECT_EQ(ids, (std::set<std::string>{"lib1"}));

    sim_->SetSyncAnswer("lib1", SyncAnswer::kFalse, "cleared");
    communicator_->Sync(results.Make("lib1", 7));
    ASSERT_TRUE(Eventually([&] { return results.Count() == 1; }));
    EXPECT_TRUE(results.done[0]->answered);
    EXPECT_FALSE(results.done[0]->result);
    EXPECT_EQ(results.done[0]->message, "cleared");
    EXPECT_TRUE(sim_->WaitFor("stub lib1 Sync feature=7 type=3 entity=" + std::string(kNode)));

    // A withheld answer is answered unanswered once the library goes away.
    sim_->SetSyncAnswer("lib1", SyncAnswer::kWithhold);
    communicator_->Sync(results.Make("lib1", 8));
    ASSERT_TRUE(sim_->WaitFor("stub lib1 Sync feature=8"));
    EXPECT_EQ(results.Count(), 1u);
    sim_->RemoveStubClient("lib1");
    ASSERT_TRUE(Eventually([&] { return !communicator_->HasClient("ALARMSLIB_EP::lib1"); }));
    ASSERT_TRUE(Eventually([&] { return results.Count() == 2; }));
    EXPECT_FALSE(results.done[1]->answered);

    // Back again: a new stub and a new full sync.
    ASSERT_TRUE(sim_->AddStubClient("lib1"));
    ASSERT_TRUE(Eventually([&] { return communicator_->HasClient("ALARMSLIB_EP::lib1"); }));
    EXPECT_TRUE(sim_->WaitFor("stub lib1 FullSync", 2));
}

// A library that takes a stub client's Sync and never answers, its connection up: the sync is
// answered unanswered once it is older than the expiry age, as a stream client's would be.
TEST_F(ClientLibraryTest, AStubSyncThatIsNeverAnsweredExpires) {
    ASSERT_TRUE(sim_->AddStubClient("lib2"));
    ASSERT_TRUE(Eventually([&] { return communicator_->HasClient("ALARMSLIB_EP::lib2"); }));
    ASSERT_TRUE(sim_->WaitFor("stub lib2 FullSync"));
    sim_->SetSyncAnswer("lib2", SyncAnswer::kWithhold);
    communicator_->Sync(results.Make("lib2", 6));
    ASSERT_TRUE(sim_->WaitFor("stub lib2 Sync feature=6"));
    Clock().Advance(ClientLibraryCommunicator::kRequestExpiry - 30s);
    EXPECT_EQ(communicator_->ExpireStaleRequests(), 0u);
    EXPECT_EQ(results.Count(), 0u) << "expired too early";
    Clock().Advance(60s);  // the sweep runs every 30 s
    ASSERT_TRUE(Eventually([&] { return results.Count() == 1; }));
    EXPECT_FALSE(results.done[0]->answered);
    EXPECT_TRUE(communicator_->HasClient("ALARMSLIB_EP::lib2")) << "the client stays";
}

TEST_F(ClientLibraryTest, StreamClientsAnswerOutOfOrderAndPendingRequestsNeverHang) {
    ASSERT_TRUE(sim_->Subscribe("py1", StreamMode::kHold));
    ASSERT_TRUE(sim_->WaitFor("stream py1 kind=1"));
    ASSERT_TRUE(sim_->WaitFor("stream py1 kind=2"));  // the full sync that follows the subscription
    EXPECT_TRUE(communicator_->IsStreamClient("ALARMSLIB_EP::py1"));
    EXPECT_EQ(core_.SourceCount("py1"), 1u);

    communicator_->Sync(results.Make("py1", 1));
    communicator_->Sync(results.Make("py1", 2));
    ASSERT_TRUE(sim_->WaitFor("stream py1 kind=3", 2));
    EXPECT_EQ(sim_->ReleaseHeld("py1"), 3u);  // newest first: out of order
    ASSERT_TRUE(Eventually([&] { return results.Count() == 2; }));
    for (const auto& r : results.done) EXPECT_TRUE(r->answered && r->result);

    // A source without client completes at once; a second subscription of an open one is refused.
    communicator_->Sync(results.Make("nobody", 1));
    EXPECT_EQ(results.Count(), 3u);
    EXPECT_FALSE(results.done[2]->answered);

    // Requests that are never answered expire, answered unanswered.
    sim_->SetStreamMode("py1", StreamMode::kNever);
    communicator_->Sync(results.Make("py1", 4));
    ASSERT_TRUE(sim_->WaitFor("stream py1 kind=3", 3));
    // Kept at 119 s, expired at 120 s (the sweep may have run at 120 s already).
    Clock().Advance(119s);
    EXPECT_EQ(communicator_->ExpireStaleRequests(), 0u) << "expired before 120 s";
    EXPECT_EQ(results.Count(), 3u);
    Clock().Advance(1s);
    communicator_->ExpireStaleRequests();
    ASSERT_TRUE(Eventually([&] { return results.Count() == 4; }));
    EXPECT_FALSE(results.done[3]->answered);

    // The call ends: the client leaves, and a waiting request is answered unanswered.
    communicator_->Sync(results.Make("py1", 5));
    ASSERT_TRUE(sim_->WaitFor("stream py1 kind=3", 4));
    sim_->Unsubscribe("py1");
    ASSERT_TRUE(Eventually([&] { return !communicator_->HasClient("ALARMSLIB_EP::py1"); }));
    ASSERT_TRUE(Eventually([&] { return results.Count() == 5; }));
    EXPECT_FALSE(results.done[4]->answered);

    // After its call ended the source id may subscribe again.
    ASSERT_TRUE(sim_->Subscribe("py1"));
    ASSERT_TRUE(Eventually([&] { return communicator_->HasClient("ALARMSLIB_EP::py1"); }));
}

// The safety bounds: 1024 requests wait on a stream client (a further one answers the oldest,
// unanswered), and 256 clients fill the registry (a further one is refused with its line).
TEST_F(ClientLibraryTest, WaitingRequestsAndClientsAreBounded) {
    test_support::SyslogCapture log;
    ASSERT_TRUE(sim_->Subscribe("py1"));
    ASSERT_TRUE(sim_->WaitFor("stream py1 kind=2"));
    // Answered after the full sync on the same stream: nothing of py1 waits any more.
    communicator_->Sync(results.Make("py1", 9999));
    ASSERT_TRUE(Eventually([&] { return results.Count() == 1; }));
    sim_->SetStreamMode("py1", StreamMode::kNever);
    for (uint32_t f = 1; f <= 1024; ++f) communicator_->Sync(results.Make("py1", f));
    ASSERT_TRUE(sim_->WaitFor("stream py1 kind=3", 1025, 30000));
    EXPECT_EQ(results.Count(), 1u) << "fewer than 1024 requests were kept";
    communicator_->Sync(results.Make("py1", 5000));
    ASSERT_TRUE(Eventually([&] { return results.Count() == 2; }));
    EXPECT_EQ(results.done[1]->featureId, 1u) << "not the oldest was answered";
    EXPECT_FALSE(results.done[1]->answered);

    for (size_t i = 2; i <= ClientLibraryCommunicator::kMaxClients; ++i)
        ASSERT_TRUE(sim_->Subscribe("py" + std::to_string(i)));
    ASSERT_TRUE(Eventually([&] {
        return communicator_->HasClient("ALARMSLIB_EP::py" +
                                        std::to_string(ClientLibraryCommunicator::kMaxClients));
    }));
    const std::string extra = "py" + std::to_string(ClientLibraryCommunicator::kMaxClients + 1);
    ASSERT_TRUE(sim_->Subscribe(extra));
    ASSERT_TRUE(Eventually([&] { return sim_->SubscribeStatus(extra) >= 0; }));
    EXPECT_FALSE(communicator_->HasClient("ALARMSLIB_EP::" + extra));
    EXPECT_EQ(log.Count("Client registry is full (256 clients); refusing sourceId: " + extra), 1u);
}

// One connection that announces more libraries than stub creations may run at once: 32 creations
// start and each further endpoint is refused with its line; once the 32 have ended (no library
// serves them: they fail at their time-out) a library announced later gets its stub.
TEST_F(ClientLibraryTest, AtMost32StubCreationsRunAtOnce) {
    test_support::SyslogCapture log;
    const std::string scheduled = "Scheduling stub create for Endpoint (ALARMSLIB_EP::many";
    const std::string refused =
        "Too many stub creations in progress; not creating a stub for Endpoint (ALARMSLIB_EP::many";
    AsioZemProvider peer;
    peer.RunAsync(1);
    std::unique_ptr<rpc::ServerBuilder> builder = peer.rpc().NewServerBuilder();
    for (int i = 1; i <= 40; ++i) builder->AddLocalEndpointId("ALARMSLIB_EP::many" + std::to_string(i));
    std::unique_ptr<rpc::Server> server = builder->BuildStarted();
    ASSERT_TRUE(server);
    auto stub = test_support::CreateStubAndWait<AlarmLibSim::ProviderStub>(
        peer, "alarmlib-many", communicator_->ListeningEndpoint(), 10s);
    ASSERT_TRUE(stub);
    ASSERT_TRUE(Eventually([&] { return log.Count(scheduled) + log.Count(refused) == 40; })) << log.All();
    EXPECT_EQ(log.Count(scheduled), 32u);
    EXPECT_EQ(log.Count(refused), 8u);

    Clock().Advance(ClientLibraryCommunicatorOptions().stubCreationTimeout);
    ASSERT_TRUE(Eventually([&] { return log.Count("Stub creation failed for (ALARMSLIB_EP::many") == 32; }))
        << log.All();
    ASSERT_TRUE(sim_->AddStubClient("after"));
    EXPECT_TRUE(Eventually([&] { return communicator_->HasClient("ALARMSLIB_EP::after"); }));
    stub.reset();
    server->Stop();
    peer.rpc().Shutdown();
    peer.StopAndWait(true);
}

TEST_F(ClientLibraryTest, ASecondSubscriptionOfAConnectedSourceIsRefused) {
    ASSERT_TRUE(sim_->AddStubClient("dup"));
    ASSERT_TRUE(Eventually([&] { return communicator_->HasClient("ALARMSLIB_EP::dup"); }));
    ASSERT_TRUE(sim_->Subscribe("dup"));
    ASSERT_TRUE(Eventually([&] { return sim_->SubscribeStatus("dup") >= 0; }));
    EXPECT_EQ(sim_->SubscribeStatus("dup"), rpc::AppStatus::APPLICATION_ERROR);
    EXPECT_FALSE(communicator_->IsStreamClient("ALARMSLIB_EP::dup"));
}

TEST_F(ClientLibraryTest, EventReportsGoIntoTheQueueWithAll32Bits) {
    EXPECT_EQ(sim_->SendEvents("lib", 250, 100, 0x20001, 0x30002), 3u);
    EXPECT_EQ(queue_.QueuedCount(), 250u);
    queue_.Start();
    provider_.manual_timers()->Advance(5s);
    auto sent = collector_.Sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& feature = sent[0].msg.event_report_msg().feature_reports(0);
    EXPECT_EQ(feature.feature_id(), 0x20001u);
    EXPECT_EQ(feature.source_id(), "lib");
    EXPECT_EQ(feature.event_type_statuses(0).event_type_id(), 0x30002u);
    EXPECT_EQ(feature.event_type_statuses(0).instance_statuses_size(), 250);
}

TEST_F(ClientLibraryTest, TheStatusSourceIsAskedForFullSyncsAndGetsTheConfiguration) {
    // Without a status source each request leaves one retry, 10 s later.
    test_support::SyslogCapture log;
    communicator_->PostStatusFullSync();
    ASSERT_TRUE(Eventually([&] { return communicator_->StatusFullSyncRetryPending(); }));
    ASSERT_EQ(test_support::StepArmed(Clock(), 10000ms), 1u);
    EXPECT_EQ(log.Count("Status FullSync failed - retrying"), 2u);
    EXPECT_TRUE(communicator_->StatusFullSyncRetryPending());

    sim_->SetStatusFullSync(true, 2);
    ASSERT_TRUE(sim_->RegisterStatusSource());
    // The pending retry (every 10 s) asks the status source once its registration has arrived.
    ASSERT_TRUE(test_support::StepEachArmedUntil(Clock(), 10s,
                                                 [&] { return sim_->WaitFor("status kind=1", 1, 20); }));
    ASSERT_TRUE(sim_->WaitFor("status kind=2"));  // the acknowledgement of the full sync
    ASSERT_TRUE(Eventually([&] { return status_.QueuedCount() == 1; }));
    EXPECT_TRUE(status_.IsStarted());

    sim_->SendStatusReports(3);
    ASSERT_TRUE(Eventually([&] { return status_.QueuedCount() == 4; }));
    communicator_->PushDataCollectionConfig({{"A", 60}, {"B", 5}}, true);
    EXPECT_TRUE(sim_->WaitFor("status kind=3 enabled=1 A=60 B=5"));
    sim_->AskConfiguration();
    EXPECT_TRUE(sim_->WaitFor("status kind=1 enabled=1 A=60"));

    // One status source at a time.
    AlarmLibSim second(communicator_->ListeningEndpoint());
    ASSERT_TRUE(second.RegisterStatusSource());
    ASSERT_TRUE(Eventually([&] { return second.StatusSourceStatus() >= 0; }));
    EXPECT_EQ(second.StatusSourceStatus(), rpc::AppStatus::APPLICATION_ERROR);
    // Once the first call has ended, a new one is accepted (retried until the end has arrived).
    sim_->EndStatusSource();
    EXPECT_TRUE(Eventually([&] {
        if (second.StatusSourceStatus() >= 0) second.RegisterStatusSource();
        communicator_->PostStatusFullSync();
        return second.WaitFor("status kind=1", 1, 50);
    }));
}

TEST_F(ClientLibraryTest, HostDataSubscribesTheCallerToNodeIdBroadcasts) {
    EXPECT_EQ(sim_->GetSmartNicInfo("10.0.0.1"),
              std::string("snic=") + kNode + " node=" + kNode + " alias=dpu0");
    EXPECT_EQ(sim_->GetSmartNicInfo(""),
              std::string("snic=00000000-0000-0000-0000-000000000000 node=") + kNode + " alias=");
    ASSERT_TRUE(sim_->Subscribe("py2"));
    ASSERT_TRUE(Eventually([&] { return communicator_->IsStreamClient("ALARMSLIB_EP::py2"); }));
    // The sim's shared connection announces no id; a stream client asks by its source id.
    communicator_->AddNodeIdSubscriber("py2");
    communicator_->BroadcastNodeId("eeeeeeee-0000-4000-8000-00000000000e");
    EXPECT_TRUE(sim_->WaitFor("stream py2 kind=4 node=eeeeeeee-0000-4000-8000-00000000000e"));
    communicator_->BroadcastNodeId("");
    EXPECT_TRUE(sim_->WaitFor("stream py2 kind=4 node=00000000-0000-0000-0000-000000000000"));
    sim_->Unsubscribe("py2");
    ASSERT_TRUE(Eventually([&] { return !communicator_->HasClient("ALARMSLIB_EP::py2"); }));
    communicator_->BroadcastNodeId(kNode);
    EXPECT_EQ(communicator_->NodeIdSubscriberCount(), 0u);
}

TEST_F(ClientLibraryTest, BadRequestsAreRefusedWithTheirStatus) {
    auto stub = test_support::CreateStubAndWait<mon::MonitoringProviderService::Stub>(
        sim_->main(), "test", communicator_->ListeningEndpoint(), 10s);
    ASSERT_TRUE(stub);
    struct Final : rpc::CallObserver<tarvex::zem::VoidMsg> {
        std::atomic<int> code{-1};
        void Next(const tarvex::zem::VoidMsg&) override {}
        void CallStatus(const rpc::Status& s) override { code = s.code(); }
    } missing;
    mon::MonitoringSubClientResponseMsg response;
    response.set_type(2);
    stub->SubClientResponse(rpc::ClientContext(), response, &missing);
    ASSERT_TRUE(Eventually([&] { return missing.code >= 0; }));
    EXPECT_EQ(missing.code, rpc::AppStatus::INVALID_ARGUMENT);

    struct Stream : rpc::CallObserver<mon::MonitoringSubClientRequestMsg> {
        std::atomic<int> code{-1};
        void Next(const mon::MonitoringSubClientRequestMsg&) override {}
        void CallStatus(const rpc::Status& s) override { code = s.code(); }
    } empty;
    stub->Subscribe(rpc::ClientContext(), mon::MonitoringSubscribeRequestMsg(), &empty);
    ASSERT_TRUE(Eventually([&] { return empty.code >= 0; }));
    EXPECT_EQ(empty.code, rpc::AppStatus::INVALID_ARGUMENT);

    // A report whose second feature report lacks its source id queues the first and third.
    struct Accepted : rpc::CallObserver<mon::MonitoringProcessEventReportResponseMsg> {
        std::atomic<int> accepted{-1};
        std::atomic<bool> done{false};
        void Next(const mon::MonitoringProcessEventReportResponseMsg& r) override {
            accepted = r.accepted() ? 1 : 0;
        }
        void CallStatus(const rpc::Status&) override { done = true; }
    } report;
    mon::MonitoringProcessEventReportRequestMsg request;
    for (int i = 0; i < 3; ++i) {
        auto* f = request.add_feature_reports();
        f->set_feature_id(1);
        if (i != 1) f->set_source_id("s");
        f->add_event_type_statuses()->set_event_type_id(1);
        f->mutable_event_type_statuses(0)->add_instance_statuses()->set_status(true);
    }
    stub->ProcessEventReport(rpc::ClientContext(), request, &report);
    ASSERT_TRUE(Eventually([&] { return report.done.load(); }));
    EXPECT_EQ(report.accepted, 1);
    EXPECT_EQ(queue_.QueuedCount(), 2u);
}

// On a host with SmartNICs the communicator keeps a gateway connection to the SmartNIC-host proxy
// (the SmartNIC proxy simulator's gateway), over which a library on a SmartNIC reaches the server.
// The simulated libraries as another user than root (setpriv, as user and group 65534): served,
// and their announced endpoints made stub clients, only when the configuration names that user.
class PeerUserTest : public CommunicatorFixture {
  protected:
    ~PeerUserTest() override { AgentConfiguration().erase("alarmsProvider"); }
};

TEST_F(PeerUserTest, ALibraryOfAnotherUserThanRootIsRefusedUnlessTheConfigurationNamesIt) {
    struct Case {
        const char* allowedUsers;
        bool served;
    };
    const Case cases[] = {{"", false}, {"daemon", false}, {"nobody", true}, {"daemon, 65534", true}};
    // The user must reach the simulator and its commands: a copy of both in a folder outside the
    // build tree, whose own folder may be closed to other users.
    test_support::TempDir dir{"alarms-peer", test_support::TempDir::OpenToAllRoot()};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string sim = dir.Path("zem-alarmlib-sim");
    std::filesystem::copy_file(std::string(ZEM_BINARY_DIR) + "/hostsim/alarmlib/zem-alarmlib-sim", sim);
    ASSERT_EQ(chmod(sim.c_str(), 0755), 0);
    const std::string commands = dir.Write("commands", "subscribe py9 now\nstatus-source\nstub lib9\n");
    ASSERT_EQ(chmod(commands.c_str(), 0644), 0);
    std::vector<std::string> run = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    sim};
    // Under ThreadSanitizer the simulator reads the suppressions file its options name, in the
    // checkout: it gets a copy it can read, or it stops before it starts.
    if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
        std::string options = tsan;
        const std::string key = "suppressions=";
        if (const size_t at = options.find(key); at != std::string::npos) {
            const size_t from = at + key.size();
            const size_t end = options.find(':', from);
            const size_t length = end == std::string::npos ? std::string::npos : end - from;
            const std::string copy = dir.Path("tsan.supp");
            std::filesystem::copy_file(options.substr(from, length), copy);
            ASSERT_EQ(chmod(copy.c_str(), 0644), 0);
            options.replace(from, length, copy);
            run.insert(run.begin(), {"/usr/bin/env", "TSAN_OPTIONS=" + options});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allowedUsers);
        test_support::SyslogCapture log;
        AgentConfiguration().put(ProviderService::kAllowedUsersKey, c.allowedUsers);
        auto communicator = MakeCommunicator(3);
        ASSERT_TRUE(communicator->Start());
        test_support::ChildProcess library;
        std::vector<std::string> argv = run;
        argv.insert(argv.end(), {"--provider", communicator->ListeningEndpoint(), "--commands", commands});
        ASSERT_TRUE(library.Start(argv));
        if (c.served) {
            EXPECT_TRUE(Eventually([&] { return communicator->IsStreamClient("ALARMSLIB_EP::py9"); }));
            // The endpoint it announced gets its stub client, which is synced.
            EXPECT_TRUE(Eventually([&] { return communicator->HasClient("ALARMSLIB_EP::lib9"); }))
                << log.All();
            EXPECT_EQ(log.Count("ProviderService: refused"), 0u) << log.All();
        } else {
            EXPECT_TRUE(Eventually([&] {
                return log.Has({"level=\"ERROR\"", "ProviderService: refused Subscribe from 127.0.0.1:",
                                "user 65534 is neither root nor an allowed user"});
            })) << log.All();
            // Nor does the endpoint it announced get a stub client: nothing is sent to it.
            EXPECT_TRUE(Eventually([&] {
                return log.Has({"level=\"ERROR\"",
                                "ProviderService: refused the endpoints ALARMSLIB_EP::lib9 from 127.0.0.1:",
                                "user 65534 is neither root nor an allowed user"});
            })) << log.All();
            EXPECT_FALSE(communicator->IsStreamClient("ALARMSLIB_EP::py9"));
            EXPECT_FALSE(communicator->HasClient("ALARMSLIB_EP::lib9"));
            EXPECT_EQ(log.Count("Scheduling stub create for Endpoint (ALARMSLIB_EP::lib9)"), 0u);
        }
        library.Stop(SIGTERM);
        communicator->Stop();
    }
}

// A caller of the test's own that speaks the wire protocol itself, one SourceSync call on each of
// `count` connections: the bytes of the file `opening` (its announcement and channel), then those
// of `call` (the call). It never closes with bytes of the server's unread, so its close ends the
// connection and never resets it:
// - "corked": opens every connection and reads the server's announcement on each; then writes
//   the file `ready` in the folder `flags` and waits for the file `go` there; then on each connection
//   corks the socket and sends the whole of both, so that they and the connection's end leave in
//   one segment, and closes;
// - "large": sends the opening, reads the announcement and the channel's acceptance, sends the
//   call and closes (the server has nothing more to send before the call is served);
// - "stay": sends both and reads until the call's final status;
// - "refused": as "stay", then waits for the server to close the connection.
constexpr const char* kRawCaller = R"(
import socket, struct, sys
port, mode, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
opening, call = open(sys.argv[4], "rb").read(), open(sys.argv[5], "rb").read()

def read_until(s, types):
    data, wanted = b"", list(types)
    while wanted:
        while wanted and len(data) >= 4 and len(data) >= 4 + struct.unpack(">I", data[:4])[0]:
            if data[4] == wanted[0]:
                wanted.pop(0)
            data = data[4 + struct.unpack(">I", data[:4])[0]:]
        if wanted:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("closed before a frame of type %d" % wanted[0])
            data += chunk

if mode == "corked":
    import os, time
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(30)
        read_until(s, [0x01])
        held.append(s)
    here = sys.argv[6]
    open(os.path.join(here, "ready"), "w").close()
    for _ in range(3000):
        if os.path.exists(os.path.join(here, "go")):
            break
        time.sleep(0.01)
    for s in held:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
        s.sendall(opening + call)
        s.close()
    sys.exit(0)

for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(30)
    if mode == "large":
        s.sendall(opening)
        read_until(s, [0x01, 0x03])
        s.sendall(call)
    else:
        s.sendall(opening + call)
        read_until(s, [0x01, 0x03, 0x22])
        if mode == "refused":
            while s.recv(65536):
                pass
    s.close()
)";

// The announcement and the channel of a fresh connection to the provider service.
std::string RawOpening() {
    namespace wire = rpc::wire;
    wire::Open open;
    open.service = mon::MonitoringProviderService::service_full_name();
    return wire::EncodeFrame(wire::FrameType::kHello, 0, 0, wire::EncodeHello(wire::Hello())) +
           wire::EncodeFrame(wire::FrameType::kOpen, 1, 0, wire::EncodeOpen(open));
}

// One SourceSync call on that channel: its start, its request (with `padding` bytes of a field
// the message does not know, which the service reads past) and its end.
std::string RawSourceSyncCall(const std::string& sourceId, size_t padding) {
    namespace wire = rpc::wire;
    mon::MonitoringSourceSyncMsg request;
    request.set_source_id(sourceId);
    if (padding > 0)
        request.GetReflection()->MutableUnknownFields(&request)->AddLengthDelimited(
            15, std::string(padding, 'p'));
    return wire::EncodeFrame(wire::FrameType::kCallStart, 1, 1, std::string("SourceSync")) +
           wire::EncodeFrame(wire::FrameType::kRequest, 1, 1, request.SerializeAsString()) +
           wire::EncodeFrame(wire::FrameType::kRequestEnd, 1, 1, wire::EncodeStatus(0, ""));
}

// The user is told by the client's socket while it is established and still its process's: a
// caller of another user that closes at once is refused every time, whether its whole call
// lands with its end (its socket is closing by the first frame: no inode, root's once the end is
// acknowledged) or it closes while a large call is still being read (its end acknowledged long
// before the call is served); one that stays is refused too; root is served.
TEST_F(PeerUserTest, ACallerThatClosesAtOnceIsRefusedLikeOneThatStays) {
    test_support::TempDir dir{"alarms-close", test_support::TempDir::OpenToAllRoot()};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string opening = dir.Write("opening.bin", RawOpening());
    ASSERT_EQ(chmod(opening.c_str(), 0644), 0);
    auto communicator = MakeCommunicator(3);
    ASSERT_TRUE(communicator->Start());
    const std::string endpoint = communicator->ListeningEndpoint();
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    const std::string flags = dir.Path("flags");
    ASSERT_EQ(mkdir(flags.c_str(), 0777), 0);
    ASSERT_EQ(chmod(flags.c_str(), 0777), 0);
    struct Case {
        const char* source;
        bool root;
        const char* mode;
        int connections;
        size_t padding;
    };
    const Case cases[] = {
        {"src-corked", false, "corked", 40, 0},
        {"src-large", false, "large", 20, 4u << 20},
        {"src-staying", false, "refused", 3, 0},
        {"src-root", true, "stay", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        test_support::SyslogCapture log;
        const std::string call =
            dir.Write(std::string(c.source) + ".bin", RawSourceSyncCall(c.source, c.padding));
        ASSERT_EQ(chmod(call.c_str(), 0644), 0);
        Util::ChildRequest caller;
        if (!c.root) caller.args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        caller.args.insert(caller.args.end(), {"/usr/bin/python3", "-c", kRawCaller, port, c.mode,
                                               std::to_string(c.connections), opening, call, flags});
        caller.timeout = std::chrono::seconds(60);
        caller.stderrMode = Util::ChildStderr::Merge;
        Util::ChildResult ran;
        std::thread running([&] { ran = Util::RunChild(caller); });
        if (std::string(c.mode) == "corked") {
            // The provider's thread is held while the corked callers' bytes arrive and their
            // sockets close, so that each connection's user is read only once its process has
            // let its socket go.
            const bool ready = Eventually([&] { return std::filesystem::exists(flags + "/ready"); });
            test_support::HeldDispatcher held(communicator->provider());
            std::ofstream(flags + "/go").close();
            std::this_thread::sleep_for(200ms);
            held.Release();
            EXPECT_TRUE(ready && held.held());
        }
        running.join();
        ASSERT_TRUE(ran.Succeeded()) << ran.out;
        const std::string refused = "ProviderService: refused SourceSync from 127.0.0.1:";
        const std::string served = "Forward source sync request";
        // Every call is answered one way or the other (a closed caller's too).
        ASSERT_TRUE(Eventually([&] {
            return log.Count(refused) + log.Count(served) == static_cast<size_t>(c.connections);
        })) << log.All();
        if (c.root) {
            EXPECT_EQ(log.Count(served), static_cast<size_t>(c.connections)) << log.All();
            EXPECT_TRUE(Eventually(
                [&] { return core_.SourceCount(c.source) == static_cast<size_t>(c.connections); }));
        } else {
            EXPECT_EQ(log.Count(served), 0u) << log.All();
            EXPECT_EQ(core_.SourceCount(c.source), 0u);
        }
    }
    communicator->Stop();
}

// Another user holds ten more connections than the provider's listener takes, silent, with only
// their announcement, with a channel open, or in the middle of a call's frame, and opens a new
// one for each that is closed; meanwhile each of root's calls, every 5 s of the clock, is served.
TEST_F(PeerUserTest, AnotherUserHoldingPastTheBoundNeverShutsRootOut) {
    test_support::TempDir dir{"alarms-hold", test_support::TempDir::OpenToAllRoot()};
    const std::string opening = dir.Write("opening.bin", RawOpening());
    const std::string call = dir.Write("call.bin", RawSourceSyncCall("src-root", 0));
    auto communicator = MakeCommunicator(3);
    ASSERT_TRUE(communicator->Start());
    const std::string endpoint = communicator->ListeningEndpoint();
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    namespace wire = rpc::wire;
    const std::string hello =
        wire::EncodeFrame(wire::FrameType::kHello, 0, 0, wire::EncodeHello(wire::Hello()));
    const std::string held = RawOpening() + RawSourceSyncCall("src-held", 0).substr(0, 20);
    test_support::ConnectionHolder holder(static_cast<uint16_t>(std::stoi(port)), 65534,
                                          ClientLibraryCommunicator::kMaxClients + 10,
                                          {"", hello, RawOpening(), held});
    ASSERT_TRUE(holder.started());
    // The holder, a real process, takes what it may first.
    std::this_thread::sleep_for(500ms);
    test_support::SyslogCapture log;
    ManualTimerFactory& clock = *communicator->provider().manual_timers();
    constexpr int kCalls = 4;
    for (int i = 0; i < kCalls; ++i) {
        for (int s = 0; s < 5; ++s) clock.Advance(1s);
        Util::ChildRequest caller;
        caller.args = {"/usr/bin/python3", "-c", kRawCaller, port, "stay", "1", opening, call};
        caller.timeout = std::chrono::seconds(30);
        caller.stderrMode = Util::ChildStderr::Merge;
        const Util::ChildResult ran = Util::RunChild(caller);
        EXPECT_TRUE(ran.Succeeded()) << "call " << i << ": " << ran.out;
    }
    EXPECT_TRUE(Eventually([&] { return core_.SourceCount("src-root") == static_cast<size_t>(kCalls); }))
        << log.All();
    communicator->Stop();
}

class SnHostConnTest : public CommunicatorFixture {
  protected:
    SnHostConnTest() {
        hostsim::snproxy::SnProxySimOptions o;
        o.info_endpoint = "tcp://127.0.0.1:0";
        o.gateway_endpoint = "tcp://127.0.0.1:0";
        sim_ = std::make_unique<hostsim::snproxy::SnProxySim>(o);
        EXPECT_TRUE(sim_->Start());
        gateway_ = sim_->gateway_endpoint().text();
    }
    ~SnHostConnTest() override {
        if (communicator_) communicator_->Stop();
        communicator_.reset();
        sim_->Stop();
    }
    void StartCommunicator(int persona) {
        communicator_ = MakeCommunicator(persona, gateway_);
        ASSERT_TRUE(communicator_->Start());
    }
    ManualTimerFactory& Clock() { return *communicator_->provider().manual_timers(); }
    bool ProviderRouted() {
        for (const std::string& id : sim_->GatewayIds())
            if (id == "AlarmsProvider") return true;
        return false;
    }

    test_support::SyslogCapture log_;
    std::unique_ptr<hostsim::snproxy::SnProxySim> sim_;
    std::string gateway_;
    std::shared_ptr<ClientLibraryCommunicator> communicator_;
};

TEST_F(SnHostConnTest, ALibraryOnASmartNicReachesTheProviderThroughTheProxy) {
    StartCommunicator(1);
    SnHostConnMgr& conn = communicator_->snHostConnMgr();
    ASSERT_TRUE(Eventually([&] { return conn.IsConnected(); })) << log_.All();
    EXPECT_TRUE(log_.Has({"Requesting connection to SnHostProxy " + gateway_}));
    EXPECT_EQ(log_.Count("Alarms provider connects to SnHostProxy."), 1u);
    EXPECT_TRUE(log_.Has({"SnHostConnMgr connected with (" + gateway_ + ")"}));
    EXPECT_TRUE(conn.connInfo().gateway);
    ASSERT_TRUE(Eventually([&] { return ProviderRouted(); })) << sim_->Describe();

    // A SmartNIC's library dials its side of the proxy and calls "zem://AlarmsProvider".
    AsioZemProvider snic(boost::property_tree::ptree(), "snic");
    snic.RunAsync(1);
    {
        rpc::ConnectionManager links(snic.rpc());
        rpc::ConnectionParams params;
        params.rpc_options = rpc::RpcConnectionOptions::Gateway(true, false);
        std::atomic<bool> up{false};
        params.connect_handler = [&](const rpc::ConnectionInfo&) { up = true; };
        ASSERT_TRUE(links.RequestConnection(sim_->gateway_endpoint(), params));
        ASSERT_TRUE(Eventually([&] { return up.load(); }));
        auto stub = test_support::CreateStubAndWait<AlarmLibSim::ProviderStub>(snic, "snic-lib",
                                                                               "zem://AlarmsProvider", 10s);
        ASSERT_TRUE(stub);
        mon::MonitoringSourceSyncMsg request;
        request.set_source_id("snic-source");
        struct Done : rpc::CallObserver<tarvex::zem::VoidMsg> {
            std::atomic<bool> done{false};
            std::atomic<bool> ok{false};
            void Next(const tarvex::zem::VoidMsg&) override {}
            void CallStatus(const rpc::Status& s) override {
                ok = s.ok();
                done = true;
            }
        } observer;
        stub->SourceSync(rpc::ClientContext(), request, &observer);
        ASSERT_TRUE(Eventually([&] { return observer.done.load(); }));
        EXPECT_TRUE(observer.ok.load());
        EXPECT_EQ(core_.SourceCount("snic-source"), 1u);
    }
    snic.StopAndWait(true);

    // A second request while the connection is kept changes nothing.
    conn.Connect();
    EXPECT_EQ(log_.Count("Connection to SnHostProxy already exists."), 1u);
    EXPECT_TRUE(conn.IsConnected());

    communicator_->Stop();
    EXPECT_EQ(log_.Count("Alarms provider disconnets from SnHostProxy."), 1u);
    EXPECT_TRUE(Eventually([&] { return !ProviderRouted(); })) << sim_->Describe();
}

TEST_F(SnHostConnTest, AfterTheProxyGoesTheConnectionIsDialledAgainOneToFiveSecondsApart) {
    StartCommunicator(1);
    SnHostConnMgr& conn = communicator_->snHostConnMgr();
    ASSERT_TRUE(Eventually([&] { return conn.IsConnected(); })) << log_.All();

    sim_->StopGateway();
    ASSERT_TRUE(Eventually([&] { return !conn.IsConnected(); }));
    EXPECT_TRUE(log_.Has({"SnHostConnMgr connection closed with SnHostProxy, EP: " + gateway_, "reason: "}));
    EXPECT_EQ(log_.Count("connInfo_ not set yet"), 0u);

    // Each failed attempt waits longer, up to 5 s, and never gives up.
    for (auto delay : {1000ms, 2000ms, 4000ms, 5000ms, 5000ms}) {
        ASSERT_EQ(test_support::StepArmed(Clock(), delay), 1u) << "at " << delay.count() << " ms";
        EXPECT_FALSE(conn.IsConnected());
    }
    ASSERT_TRUE(sim_->StartGateway());
    ASSERT_EQ(test_support::StepArmed(Clock(), 5000ms), 1u);
    ASSERT_TRUE(Eventually([&] { return conn.IsConnected(); })) << log_.All();
    EXPECT_EQ(log_.Count("SnHostConnMgr connected with (" + gateway_ + ")"), 2u);
    EXPECT_TRUE(Eventually([&] { return ProviderRouted(); })) << sim_->Describe();

    // Once up again the schedule starts over at 1 s.
    sim_->StopGateway();
    ASSERT_TRUE(Eventually([&] { return !conn.IsConnected(); }));
    ASSERT_TRUE(sim_->StartGateway());
    ASSERT_EQ(test_support::StepArmed(Clock(), 1000ms), 1u);
    EXPECT_TRUE(Eventually([&] { return conn.IsConnected(); })) << log_.All();
}

TEST_F(SnHostConnTest, OtherPersonasNeverDialAndAnUnkeptConnectionFailsToClose) {
    StartCommunicator(3);
    EXPECT_EQ(log_.Count("Requesting connection to SnHostProxy"), 0u);
    EXPECT_FALSE(communicator_->snHostConnMgr().IsConnected());
    communicator_->snHostConnMgr().Disconnect();
    EXPECT_EQ(log_.Count("Alarms provider fails to disconnet from SnHostProxy."), 1u);
    communicator_->Stop();
    EXPECT_EQ(log_.Count("disconnets from SnHostProxy"), 0u);
}

}  // namespace
}  // namespace zem::Korvel
