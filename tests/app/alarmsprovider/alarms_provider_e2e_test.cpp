// The alarms provider end to end: the real messaging client through the simulated transport-node
// proxy to a zira playing the alarms collector, and the simulated alarm client libraries on the
// provider's server. The provider's timers run on the manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/alarmsprovider/alarms_provider.h"
#include "framework/util/uuid_msg.h"
#include "hostsim/alarmlib/alarmlib_sim.h"
#include "hostsim/mp/collector.h"
#include "hostsim/mp/host_request.h"
#include "platform/monitoring/event_source.h"
#include "platform/monitoring/event_source_control.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/snutil/sn_util.h"
#include "tests/app/alarmsprovider/collector_recorder.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/simulated_mp.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/feature/feature_registration.h"
#include "vekclient/private/vek_private_app_parts.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
namespace mon = tarvex::zem::monitoring;
namespace mp = hostsim::mp;
using hostsim::alarmlib::AlarmLibSim;
using hostsim::alarmlib::StreamMode;
using hostsim::alarmlib::SyncAnswer;
using zem::test_support::Eventually;

const std::string kMaster = "c1000000-0000-4000-8000-000000000001";
const std::string kOther = "d2000000-0000-4000-8000-000000000002";
const std::string kNode = "0a0b0c0d-0000-4000-8000-000000000001";

class AlarmsProviderE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
        RegisterFeatureVerticals();
        ASSERT_NO_FATAL_FAILURE(world_.Start(kMaster, kOther, "korvel-alarms-e2e"));
        world_.master->SetRole(collector_.AsRole());
        AlarmsProvider::Options options;
        options.identity.nodeTypeFile = dir_.Path("zem_issue");
        options.identity.dpuListCommand = "true";
        options.identity.tnUuid = [] { return kNode; };
        options.communicator.endpoint = "tcp://127.0.0.1:0";
        options.communicator.providerConfig = testing::ManualClockConfig();
        options.communicator.persona = 3;
        options.database.customizationsFile = dir_.Path("event_customizations.json");
        options.database.overrideFile = dir_.Path("override");
        options.database.clientType = 1;
        options.nodeType = 0;
        options.healthTimers = provider_.manual_timers();
        page_ = std::make_shared<zem_YQMetricKorvelMetricPage>();
        alarms_ = std::make_unique<AlarmsProvider>(
            provider_, boost::shared_ptr<tarndb::TarnDbClientInterface>(), page_, options);
        ASSERT_TRUE(alarms_->Start());
        world_.proxy->Start();
        ASSERT_TRUE(StepUntil([&] { return alarms_->health().IsConnected(); })) << "no registration ack";
        sim_ = std::make_unique<AlarmLibSim>(alarms_->communicator()->ListeningEndpoint());
    }
    void TearDown() override {
        monitoring::EventSourceControl::SetProviderEndpoint("");
        sim_.reset();
        if (alarms_) alarms_->Stop();
        alarms_.reset();
        ClearVekPrivateMakers("AlarmsProvider");
        world_.Stop();
        ResetVekClientRegistryForTest(SNUtil::kPersonaRegularHost);
    }
    bool StepUntil(const std::function<bool()>& done) {
        return Eventually([&] {
            if (done()) return true;
            world_.forwardingClock().AdvanceToNext();
            return done();
        });
    }
    ManualTimerFactory& Clock() { return *provider_.manual_timers(); }
    // Advances the provider's clock to the reset timer's next run and waits for its message.
    void AdvanceTo(std::chrono::nanoseconds at) { Clock().Advance(at - Clock().Now()); }
    void CompleteReset() {
        AdvanceTo(625ms);
        ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_RESET_REQUEST, 1, 10s));
        ASSERT_TRUE(Eventually([&] { return alarms_->syncMachine().resetDone(); }));
    }
    std::optional<mp::HostCallResult> Call(const mp::HostCall& call) {
        uint64_t id = world_.master->CallHost(call);
        return world_.master->WaitHostCall(id, 10s);
    }

    test_support::TempDir dir_{"alarms-e2e"};
    test_support::SimulatedManagementPlane world_;
    mp::Collector collector_;
    AsioZemProvider provider_ = testing::ManualClockProvider();
    KorvelMetricPagePtr page_;
    std::unique_ptr<AlarmsProvider> alarms_;
    std::unique_ptr<AlarmLibSim> sim_;
};

TEST_F(AlarmsProviderE2E, ResetRetriesThroughRefusedAndWithheldAnswersThenSyncsEverySource) {
    ASSERT_TRUE(sim_->AddStubClient("java-1"));
    ASSERT_TRUE(sim_->Subscribe("py-1"));
    ASSERT_TRUE(Eventually([&] { return alarms_->communicator()->ClientCount() == 2; }));

    collector_.SetResetAnswer(mp::Collector::Answer::kFalse);
    AdvanceTo(625ms);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_RESET_REQUEST, 1, 10s));
    collector_.SetResetAnswer(mp::Collector::Answer::kWithhold);
    AdvanceTo(625ms + 1250ms);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_RESET_REQUEST, 2, 10s));
    collector_.SetResetAnswer(mp::Collector::Answer::kSuccess);
    AdvanceTo(625ms + 1250ms + 2499ms);
    EXPECT_EQ(collector_.OfType(mon::COLLECTOR_MP_RESET_REQUEST).size(), 2u);
    AdvanceTo(625ms + 1250ms + 2500ms);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_RESET_REQUEST, 3, 10s));
    ASSERT_TRUE(Eventually([&] { return alarms_->syncMachine().resetDone(); }));

    auto resets = collector_.OfType(mon::COLLECTOR_MP_RESET_REQUEST);
    EXPECT_NE(resets[0].tracking, resets[1].tracking);
    EXPECT_EQ(Util::UuidMsgToString(resets[2].msg.reset_request_msg().node_id()), kNode);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_SOURCE_SYNC_REQUEST, 1, 10s));
    auto syncs = collector_.OfType(mon::COLLECTOR_MP_SOURCE_SYNC_REQUEST);
    const auto& ids = syncs[0].msg.source_sync_request_msg().source_ids();
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), (std::vector<std::string>{"java-1", "py-1"}));
    // Acknowledged: later ticks send nothing more.
    ASSERT_TRUE(Eventually([&] { return alarms_->syncMachine().inFlightSources().empty(); }));
    Clock().Advance(30s);
    EXPECT_EQ(collector_.OfType(mon::COLLECTOR_MP_SOURCE_SYNC_REQUEST).size(), 1u);
    // Stopped, nothing more is sent.
    alarms_->Stop();
    Clock().Advance(10min);
    EXPECT_EQ(collector_.OfType(mon::COLLECTOR_MP_RESET_REQUEST).size(), 3u);
}

TEST_F(AlarmsProviderE2E, EventsOfBothClientKindsReachTheCollectorGroupedAndNumbered) {
    ASSERT_NO_FATAL_FAILURE(CompleteReset());
    EXPECT_EQ(sim_->SendEvents("java-1", 150, 100, 7, 3), 2u);
    EXPECT_EQ(sim_->SendEvents("py-1", 20, 20, 8, 4), 1u);
    Clock().Advance(5s);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_EVENT_REPORT, 1, 10s));
    auto reports = collector_.OfType(mon::COLLECTOR_MP_EVENT_REPORT);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "MsgHandler");
    const auto& report = reports[0].msg.event_report_msg();
    EXPECT_EQ(report.sequence_number(), 1u);
    ASSERT_EQ(report.feature_reports_size(), 2);
    EXPECT_EQ(report.feature_reports(0).source_id(), "java-1");
    EXPECT_EQ(report.feature_reports(0).event_type_statuses(0).instance_statuses_size(), 150);
    EXPECT_EQ(report.feature_reports(1).source_id(), "py-1");
    // The heartbeat after 12 quiet ticks carries the next number.
    Clock().Advance(60s);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_EVENT_REPORT, 2, 10s));
    EXPECT_EQ(collector_.OfType(mon::COLLECTOR_MP_EVENT_REPORT)[1].msg.event_report_msg().sequence_number(),
              2u);
    EXPECT_EQ(
        collector_.OfType(mon::COLLECTOR_MP_EVENT_REPORT)[1].msg.event_report_msg().feature_reports_size(),
        0);
}

// The monitoring library's sources report their instances to the provider's server as the
// alarm client libraries do: a raise, then the entity's withdrawal as a clear, each in the next
// event report under the source's name, feature and event type.
TEST_F(AlarmsProviderE2E, EventSourceInstancesReachTheCollectorThroughTheProvider) {
    ASSERT_NO_FATAL_FAILURE(CompleteReset());
    monitoring::EventSourceControl::SetProviderEndpoint(alarms_->communicator()->ListeningEndpoint());
    monitoring::EventSourceAPI source;
    ASSERT_TRUE(source.CreateEx({"PelgiZemKorvel", 13}));
    ASSERT_TRUE(source.Start());
    const monitoring::EntityUuid entity = {0x0a, 0x1a, 0x1a, 0x1a, 0, 0, 0x40, 0,
                                           0x80, 0,    0,    0,    0, 0, 0,    0xa1};
    const uint64_t before = monitoring::EventSourceControl::ReportedCount();
    ASSERT_TRUE(source.SetEventInstanceSample(3, entity, true, "{\"solution\":\"A\"}"));
    ASSERT_TRUE(monitoring::EventSourceControl::WaitReported());
    EXPECT_EQ(monitoring::EventSourceControl::ReportedCount(), before + 1);
    Clock().Advance(5s);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_EVENT_REPORT, 1, 10s));
    auto instance = [&](size_t n) {
        const mon::MonitoringEventReportMsg report =
            collector_.OfType(mon::COLLECTOR_MP_EVENT_REPORT)[n].msg.event_report_msg();
        EXPECT_EQ(report.feature_reports_size(), 1);
        if (report.feature_reports_size() < 1 || report.feature_reports(0).event_type_statuses_size() < 1 ||
            report.feature_reports(0).event_type_statuses(0).instance_statuses_size() < 1) {
            return mon::MonitoringEventInstanceStatusMsg();
        }
        const auto& feature = report.feature_reports(0);
        EXPECT_EQ(feature.source_id(), "PelgiZemKorvel");
        EXPECT_EQ(feature.feature_id(), 13u);
        EXPECT_EQ(feature.event_type_statuses(0).event_type_id(), 3u);
        return feature.event_type_statuses(0).instance_statuses(0);
    };
    const mon::MonitoringEventInstanceStatusMsg raised = instance(0);
    EXPECT_EQ(Util::UuidMsgToString(raised.entity_id()), "0a1a1a1a-0000-4000-8000-0000000000a1");
    EXPECT_TRUE(raised.status());
    EXPECT_EQ(raised.context(), "{\"solution\":\"A\"}");

    ASSERT_EQ(EventSource_UpdateDeletedEntities(source.Handle(), 3, &entity, 1), 0);
    ASSERT_TRUE(monitoring::EventSourceControl::WaitReported());
    Clock().Advance(5s);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_EVENT_REPORT, 2, 10s));
    const mon::MonitoringEventInstanceStatusMsg cleared = instance(1);
    EXPECT_EQ(Util::UuidMsgToString(cleared.entity_id()), "0a1a1a1a-0000-4000-8000-0000000000a1");
    EXPECT_FALSE(cleared.status());
    EXPECT_EQ(monitoring::EventSourceControl::Command("provider"),
              "endpoint=" + alarms_->communicator()->ListeningEndpoint() +
                  " accepted=" + std::to_string(before + 2) + " dropped=0\n.\n");
    monitoring::EventSourceControl::SetProviderEndpoint("");
}

TEST_F(AlarmsProviderE2E, TheCollectorsSyncsAreAnsweredByTheLibraryOrEmpty) {
    ASSERT_TRUE(sim_->AddStubClient("java-1"));
    ASSERT_TRUE(sim_->Subscribe("py-1", StreamMode::kAtOnce));
    ASSERT_TRUE(Eventually([&] { return alarms_->communicator()->ClientCount() == 2; }));
    struct Case {
        std::string source;
        SyncAnswer answer;
        bool hasResult;
        bool result;
    } cases[] = {
        {"java-1", SyncAnswer::kTrue, true, true},
        {"java-1", SyncAnswer::kFalse, true, false},
        {"py-1", SyncAnswer::kFalse, true, false},
        {"py-1", SyncAnswer::kNoResult, false, false},
        {"unknown", SyncAnswer::kTrue, false, false},
        {"", SyncAnswer::kTrue, false, false},  // incomplete: answered empty under its own id
    };
    for (const Case& c : cases) {
        sim_->SetSyncAnswer(c.source, c.answer);
        const std::string corr = mp::NewCorrelationId();
        auto result = Call(mp::Collector::SyncRequest("AlarmsProvider", corr, c.source, 7, 3, kNode));
        ASSERT_TRUE(result && result->done) << c.source;
        mon::CollectorMpMsg reply;
        ASSERT_TRUE(mp::Collector::ReplyOf(*result, &reply)) << c.source;
        EXPECT_EQ(reply.msg_type(), mon::COLLECTOR_MP_SYNC_RESPONSE) << c.source;
        EXPECT_EQ(reply.sync_response_msg().has_result(), c.hasResult) << c.source;
        EXPECT_EQ(reply.sync_response_msg().result(), c.result) << c.source;
    }
    EXPECT_EQ(sim_->CountRecords("stub java-1 Sync"), 2u);
    EXPECT_EQ(sim_->CountRecords("stream py-1 kind=3"), 2u);
    // The same through the simulator's control commands.
    sim_->SetSyncAnswer("java-1", SyncAnswer::kTrue);
    EXPECT_EQ(collector_.Run(*world_.master, "collector sync java-1 7 3 " + kNode),
              "answer: msg_type: COLLECTOR_MP_SYNC_RESPONSE sync_response_msg { result: true }\n");
    EXPECT_EQ(collector_.Run(*world_.master, "collector full-sync"),
              "answer: msg_type: COLLECTOR_MP_FULL_SYNC_RESPONSE full_sync_response_msg { result: true }\n");
    EXPECT_EQ(collector_.Run(*world_.master, "collector reset withhold"), "ok\n");
    EXPECT_EQ(collector_.Run(*world_.master, "collector bogus").rfind("error:", 0), 0u);
}

TEST_F(AlarmsProviderE2E, FullSyncRestartsTheReportsAndStatusFullSyncIsAnsweredAtOnce) {
    ASSERT_NO_FATAL_FAILURE(CompleteReset());
    ASSERT_TRUE(sim_->AddStubClient("java-1"));
    ASSERT_TRUE(sim_->WaitFor("stub java-1 FullSync"));
    sim_->SendEvents("java-1", 5);
    Clock().Advance(5s);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_EVENT_REPORT, 1, 10s));

    auto full = Call(mp::Collector::Request("AlarmsProvider", mp::NewCorrelationId(),
                                            mon::COLLECTOR_HOST_FULL_SYNC_REQUEST));
    ASSERT_TRUE(full && full->done);
    mon::CollectorMpMsg reply;
    ASSERT_TRUE(mp::Collector::ReplyOf(*full, &reply));
    EXPECT_EQ(reply.msg_type(), mon::COLLECTOR_MP_FULL_SYNC_RESPONSE);
    EXPECT_TRUE(reply.full_sync_response_msg().result());
    ASSERT_TRUE(sim_->WaitFor("stub java-1 FullSync", 2));
    sim_->SendEvents("java-1", 5);
    Clock().Advance(5s);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_EVENT_REPORT, 2, 10s));
    EXPECT_EQ(collector_.OfType(mon::COLLECTOR_MP_EVENT_REPORT)[1].msg.event_report_msg().sequence_number(),
              1u);

    sim_->SetStatusFullSync(true, 3);
    ASSERT_TRUE(sim_->RegisterStatusSource());
    auto status = Call(mp::Collector::Request("AlarmsProvider", mp::NewCorrelationId(),
                                              mon::COLLECTOR_HOST_STATUS_FULL_SYNC_REQUEST));
    ASSERT_TRUE(status && status->done);
    ASSERT_TRUE(mp::Collector::ReplyOf(*status, &reply));
    EXPECT_EQ(reply.msg_type(), mon::COLLECTOR_MP_FULL_SYNC_RESPONSE);
    EXPECT_TRUE(reply.full_sync_response_msg().result());
    // The status source answers (perhaps after the communicator's 10 s retry) and its three
    // vertical reports go out together at the next 10 s tick.
    ASSERT_TRUE(Eventually([&] {
        alarms_->communicator()->provider().manual_timers()->Advance(10s);
        return sim_->WaitFor("status kind=2", 1, 20);
    }));
    Clock().Advance(10s);
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_STATUS_REPORT, 1, 10s));
    EXPECT_EQ(
        collector_.OfType(mon::COLLECTOR_MP_STATUS_REPORT)[0].msg.status_report_msg().vertical_reports_size(),
        3);
}

// Stop ends the status reports' 10 s tick too: a report still queued then is neither sent nor
// tried again.
TEST_F(AlarmsProviderE2E, StopEndsTheStatusReportTick) {
    ASSERT_NO_FATAL_FAILURE(CompleteReset());
    sim_->SetStatusFullSync(true, 3);
    ASSERT_TRUE(sim_->RegisterStatusSource());
    auto status = Call(mp::Collector::Request("AlarmsProvider", mp::NewCorrelationId(),
                                              mon::COLLECTOR_HOST_STATUS_FULL_SYNC_REQUEST));
    ASSERT_TRUE(status && status->done);
    ASSERT_TRUE(Eventually([&] {
        alarms_->communicator()->provider().manual_timers()->Advance(10s);
        return sim_->WaitFor("status kind=2", 1, 20);
    }));
    ASSERT_TRUE(Eventually([&] { return alarms_->statusQueueManager().QueuedCount() == 1; }));
    ASSERT_TRUE(alarms_->statusQueueManager().IsStarted());

    test_support::SyslogCapture capture;
    alarms_->Stop();
    EXPECT_FALSE(alarms_->statusQueueManager().IsStarted());
    Clock().Advance(10s);
    Clock().Advance(10s);
    EXPECT_EQ(alarms_->statusQueueManager().QueuedCount(), 1u);
    EXPECT_EQ(capture.Count("Failed to send status-source report"), 0u);
    EXPECT_TRUE(collector_.OfType(mon::COLLECTOR_MP_STATUS_REPORT).empty());
}

TEST_F(AlarmsProviderE2E, AReportTheGoneCollectorMissedIsResentUnchangedWhenItIsBack) {
    ASSERT_NO_FATAL_FAILURE(CompleteReset());
    world_.master->Vanish();
    world_.other->Vanish();
    ASSERT_EQ(sim_->SendEvents("java-1", 10), 1u);
    Clock().Advance(5s);
    ASSERT_TRUE(Eventually([&] { return alarms_->queueManager().HasUnsentReport(); }));
    ASSERT_TRUE(world_.master->Start());
    ASSERT_TRUE(world_.other->Start());
    // The next ticks resend the kept report once the messaging client has its stubs again.
    ASSERT_TRUE(Eventually([&] {
        world_.forwardingClock().AdvanceToNext();
        Clock().Advance(5s);
        return !alarms_->queueManager().HasUnsentReport();
    }));
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_EVENT_REPORT, 1, 10s));
    auto reports = collector_.OfType(mon::COLLECTOR_MP_EVENT_REPORT);
    EXPECT_EQ(reports[0].msg.event_report_msg().sequence_number(), 1u);
    EXPECT_EQ(
        reports[0].msg.event_report_msg().feature_reports(0).event_type_statuses(0).instance_statuses_size(),
        10);
}

TEST_F(AlarmsProviderE2E, ANodeIdChangeReachesTheSubscribedStreamClients) {
    ASSERT_TRUE(sim_->Subscribe("py-1"));
    ASSERT_TRUE(Eventually([&] { return alarms_->communicator()->IsStreamClient("ALARMSLIB_EP::py-1"); }));
    alarms_->communicator()->AddNodeIdSubscriber("py-1");
    alarms_->OnNodeIdChange("eeeeeeee-0000-4000-8000-00000000000e");
    provider_.Poll();  // the broadcast is posted to the provider's dispatcher
    EXPECT_TRUE(sim_->WaitFor("stream py-1 kind=4 node=eeeeeeee-0000-4000-8000-00000000000e"));
    std::string cached;
    alarms_->communicator()->GetCachedNodeId(cached);
    EXPECT_EQ(cached, "eeeeeeee-0000-4000-8000-00000000000e");
}

TEST_F(AlarmsProviderE2E, TheMetricsFlagFollowsTheConnectionAtTheNextMinute) {
    Clock().Advance(60s);
    EXPECT_TRUE(page_->alarms_provider_up.load());
    pmqClientMessage close{};
    close.messageType = PMQ_CLIENT_CLOSE;
    alarms_->OnMessage(&close);
    EXPECT_FALSE(alarms_->health().IsConnected());
    EXPECT_TRUE(page_->alarms_provider_up.load());
    Clock().Advance(60s);
    EXPECT_FALSE(page_->alarms_provider_up.load());
}

// A library's leadership change reaches the collector, stamped with this node's ids, only on a
// unified appliance (its node-type file names manager and controller); elsewhere it is logged
// as unexpected and goes nowhere.
TEST_F(AlarmsProviderE2E, ALeadershipChangeIsForwardedOnlyOnAUnifiedAppliance) {
    test_support::SyslogCapture log;
    dir_.Write("zem_issue", "node-type: zem-ulvo\n");
    sim_->LeadershipChanged("java-1", 7, true, {3, 4});
    ASSERT_TRUE(
        Eventually([&] { return log.Count("Received unexpected LeadershipChangedRequest message") == 1; }));
    EXPECT_TRUE(collector_.OfType(mon::COLLECTOR_MP_LEADERSHIP_CHANGED_REQUEST).empty());

    dir_.Write("zem_issue", "node-type: zem-manager zem-controller\n");
    sim_->LeadershipChanged("java-1", 7, true, {3, 4});
    ASSERT_TRUE(collector_.WaitFor(mon::COLLECTOR_MP_LEADERSHIP_CHANGED_REQUEST, 1, 10s));
    const auto got = collector_.OfType(mon::COLLECTOR_MP_LEADERSHIP_CHANGED_REQUEST)[0];
    EXPECT_EQ(got.method, "RpcMsgHandler");
    const auto& change = got.msg.leadership_changed_request_msg();
    EXPECT_EQ(change.source_id(), "java-1");
    EXPECT_EQ(change.feature_id(), 7u);
    EXPECT_TRUE(change.is_leader());
    EXPECT_EQ(std::vector<uint32_t>(change.event_type_ids().begin(), change.event_type_ids().end()),
              (std::vector<uint32_t>{3, 4}));
    EXPECT_TRUE(change.has_node_id());
    EXPECT_TRUE(change.has_endpoint_id());
    EXPECT_EQ(log.Count("Received unexpected LeadershipChangedRequest message"), 1u);
}

}  // namespace
}  // namespace zem::Korvel
