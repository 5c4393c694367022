// The event and status queue managers on the manual clock, against a recording collector:
// grouping and numbering, the heartbeat, the 5 s drain, resending a failed report as it was,
// the full queues, and the status batches of 32.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/alarmsprovider/alarms_provider_queue.h"
#include "app/alarmsprovider/node_identity.h"
#include "app/alarmsprovider/queue_manager.h"
#include "app/alarmsprovider/status_queue_manager.h"
#include "framework/util/uuid_msg.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/app/alarmsprovider/collector_recorder.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
namespace mon = tarvex::zem::monitoring;
using testing::CollectorRecorder;

// This one id serves as the node's own uuid, so the heartbeat test expects it back in both node_id
// and endpoint_id.
constexpr const char* kNode = "0a0b0c0d-0000-4000-8000-000000000001";

// The two files do not exist and the command "true" prints nothing, so the identity rests on the
// tnUuid callback and not on the machine that runs the tests.
NodeIdentity::Sources TestIdentity() {
    NodeIdentity::Sources sources;
    sources.nodeTypeFile = "/nonexistent/zem_issue";
    sources.hostConfigFile = "/nonexistent/host-cfg.xml";
    sources.dpuListCommand = "true";
    sources.tnUuid = [] { return std::string(kNode); };
    return sources;
}

// The entity number is padded with zeros to the 12 digits of a uuid's last group: 42 gives
// "00000000-0000-0000-0000-000000000042". It must not take more than 12 characters, or the
// unsigned subtraction wraps and the string constructor throws. Even numbers get status true, odd
// ones false.
ReportedEventPtr Event(const std::string& source, uint32_t feature, uint32_t type, int entity,
                       const std::string& ulvoio = "") {
    auto e = std::make_shared<ReportedEvent>();
    e->sourceId = source;
    e->ulvoioId = ulvoio;
    e->featureId = feature;
    e->eventTypeId = type;
    e->entityId = "00000000-0000-0000-0000-" + std::string(12 - std::to_string(entity).size(), '0') +
                  std::to_string(entity);
    e->status = entity % 2 == 0;
    e->context = "ctx";
    return e;
}

// Events are spread over feature reports and, below them, event types, so the number of events in
// a message is the sum of the innermost lists. A heartbeat gives 0.
size_t Instances(const mon::CollectorMpMsg& msg) {
    size_t n = 0;
    for (const auto& f : msg.event_report_msg().feature_reports())
        for (const auto& t : f.event_type_statuses()) n += t.instance_statuses_size();
    return n;
}

// The manager is declared last because its initializer takes the collector, the identity and the
// provider. They are therefore built before it and destroyed after it.
class QueueManagerTest : public ::testing::Test {
  protected:
    QueueManagerTest() : provider_(testing::ManualClockProvider()), identity_(TestIdentity()) {}
    // One tick is 5 s on the manual clock, so Tick(12) moves it by a minute. The tests read the
    // collector straight afterwards, which relies on due timers having run when Advance returns.
    void Tick(int ticks = 1) { provider_.manual_timers()->Advance(std::chrono::seconds(5) * ticks); }

    AsioZemProvider provider_;
    NodeIdentity identity_;
    CollectorRecorder collector_;
    QueueManager manager_{collector_, identity_, provider_};
};

TEST_F(QueueManagerTest, AnIdleManagerSendsAHeartbeatEveryTwelfthTick) {
    manager_.Start();
    manager_.Start();  // one timer only
    // Eleven ticks are 55 s without a message; the twelfth completes the minute. A second timer
    // from the repeated Start would have reached twelve firings earlier.
    Tick(11);
    EXPECT_TRUE(collector_.Sent().empty());
    Tick();
    auto sent = collector_.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].pmqType, PMQ_CLIENT_PUBLISH);
    EXPECT_EQ(sent[0].msg.msg_type(), mon::COLLECTOR_MP_EVENT_REPORT);
    EXPECT_EQ(sent[0].msg.event_report_msg().sequence_number(), 1u);
    // A report with no feature reports is the heartbeat. It still takes a sequence number, as the
    // second one, a further twelve ticks later, shows with 2.
    EXPECT_EQ(sent[0].msg.event_report_msg().feature_reports_size(), 0);
    EXPECT_EQ(Util::UuidMsgToString(sent[0].msg.event_report_msg().node_id()), kNode);
    EXPECT_EQ(Util::UuidMsgToString(sent[0].msg.event_report_msg().endpoint_id()), kNode);
    Tick(12);
    ASSERT_EQ(collector_.Sent().size(), 2u);
    EXPECT_EQ(collector_.Sent()[1].msg.event_report_msg().sequence_number(), 2u);
}

TEST_F(QueueManagerTest, A2500EventBacklogLeavesAs1000And1000And500InOneTick) {
    // 2500 records stay below the half-full mark of 32768, so nothing is sent while writing, and
    // all of them are 5 s old at the first tick. That one tick keeps building reports of at most
    // 1000 until the queue is empty.
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE(manager_.Write(Event("src", 7, 3, i)));
    manager_.Start();
    Tick();
    auto sent = collector_.Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Instances(sent[0].msg), 1000u);
    EXPECT_EQ(Instances(sent[1].msg), 1000u);
    EXPECT_EQ(Instances(sent[2].msg), 500u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].msg.event_report_msg().sequence_number(), i + 1);
    EXPECT_NE(sent[0].correlationId, sent[1].correlationId);
    EXPECT_EQ(manager_.QueuedCount(), 0u);
}

TEST_F(QueueManagerTest, EventsYoungerThanFiveSecondsWaitForTheNextTick) {
    manager_.Start();
    for (int i = 0; i < 1000; ++i) manager_.Write(Event("src", 7, 3, i));
    provider_.manual_timers()->Advance(3s);
    // These ten are 2 s old at the tick at 5 s and 7 s old at the one at 10 s. The backlog test
    // shows that one tick may send several reports, so it is their age that holds them back, not
    // the 1000 before them.
    for (int i = 0; i < 10; ++i) manager_.Write(Event("src", 7, 3, 5000 + i));
    provider_.manual_timers()->Advance(2s);  // the first tick
    ASSERT_EQ(collector_.Sent().size(), 1u);
    EXPECT_EQ(Instances(collector_.Sent()[0].msg), 1000u);
    EXPECT_EQ(manager_.QueuedCount(), 10u);
    Tick();
    ASSERT_EQ(collector_.Sent().size(), 2u);
    EXPECT_EQ(Instances(collector_.Sent()[1].msg), 10u);
}

TEST_F(QueueManagerTest, AFailedReportIsResentUnchangedBeforeAnythingNew) {
    manager_.Start();
    for (int i = 0; i < 3; ++i) manager_.Write(Event("src", 7, 3, i));
    collector_.SetFail(true);
    Tick();
    // The report has been built and numbered before the send fails, so number 1 stays taken and
    // the retries go out under it.
    EXPECT_TRUE(manager_.HasUnsentReport());
    EXPECT_EQ(manager_.SequenceNumber(), 1u);
    manager_.Write(Event("src", 7, 3, 99));
    Tick(3);  // every tick retries the same report
    collector_.SetFail(false);
    Tick();
    // The resend first; the new event has waited 20 s, so it follows in the same tick.
    auto sent = collector_.Sent();
    // The four failed attempts are not in Sent(), which lists what the collector accepted. Event
    // 99 was not added to the waiting report: that one still has its 3 instances.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg.event_report_msg().sequence_number(), 1u);
    EXPECT_EQ(Instances(sent[0].msg), 3u);
    EXPECT_EQ(sent[1].msg.event_report_msg().sequence_number(), 2u);
    EXPECT_EQ(Instances(sent[1].msg), 1u);
    EXPECT_NE(sent[0].correlationId, sent[1].correlationId);
}

TEST_F(QueueManagerTest, ResetRestartsTheSequenceButKeepsAnUnsentReport) {
    manager_.Start();
    manager_.Write(Event("src", 7, 3, 1));
    collector_.SetFail(true);
    Tick();
    manager_.Write(Event("src", 7, 3, 2));
    // Reset empties the queue, so event 2 is lost, but the report already built from event 1 is
    // held outside the queue and survives.
    manager_.Reset();
    EXPECT_EQ(manager_.QueuedCount(), 0u);
    collector_.SetFail(false);
    Tick();
    manager_.Write(Event("src", 7, 3, 3));
    Tick();
    auto sent = collector_.Sent();
    // Two reports and not three: event 1 in the kept report and event 3 in the first report of the
    // new sequence.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg.event_report_msg().sequence_number(), 1u);  // the old report, its old number
    EXPECT_EQ(sent[1].msg.event_report_msg().sequence_number(), 1u);  // the sequence restarted
}

TEST_F(QueueManagerTest, FeatureReportsAreGroupedByFeatureInstanceAndSource) {
    struct Case {
        const char* name;
        std::vector<ReportedEventPtr> events;
        std::vector<std::pair<std::string, std::string>> reports;  // (source, ulvoio) in order
    };
    // The expected order is sorted, not the order of arrival: source "b" is written before "a" and
    // "dpu-2" before "dpu-1", yet both come out second. Two event types of one source share a
    // single feature report.
    const std::vector<Case> cases = {
        {"one source, two types", {Event("a", 7, 3, 1), Event("a", 7, 4, 2)}, {{"a", ""}}},
        {"two sources, one feature", {Event("b", 7, 3, 1), Event("a", 7, 3, 2)}, {{"a", ""}, {"b", ""}}},
        {"two DPU instances",
         {Event("a", 7, 3, 1, "dpu-2"), Event("a", 7, 3, 2, "dpu-1")},
         {{"a", "dpu-1"}, {"a", "dpu-2"}}},
    };
    manager_.Start();
    for (const Case& c : cases) {
        // All cases run on one started manager, so what the previous case sent has to go before
        // the reports are counted.
        collector_.Clear();
        for (const auto& e : c.events) manager_.Write(e);
        Tick();
        auto sent = collector_.OfType(mon::COLLECTOR_MP_EVENT_REPORT);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        const auto& report = sent[0].msg.event_report_msg();
        ASSERT_EQ(report.feature_reports_size(), static_cast<int>(c.reports.size())) << c.name;
        for (size_t i = 0; i < c.reports.size(); ++i) {
            EXPECT_EQ(report.feature_reports(i).source_id(), c.reports[i].first) << c.name;
            EXPECT_EQ(report.feature_reports(i).ulvoio_id(), c.reports[i].second) << c.name;
            EXPECT_EQ(report.feature_reports(i).feature_id(), 7u) << c.name;
        }
    }
}

TEST_F(QueueManagerTest, FeatureAndEventTypeIdsKeepAll32Bits) {
    manager_.Start();
    // Both ids need more than 16 bits: cut to 16 they would arrive as 0x2345 and 0x0003.
    manager_.Write(Event("a", 0x12345u, 0x10003u, 1));
    Tick();
    auto sent = collector_.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.event_report_msg().feature_reports(0).feature_id(), 0x12345u);
    EXPECT_EQ(sent[0].msg.event_report_msg().feature_reports(0).event_type_statuses(0).event_type_id(),
              0x10003u);
}

TEST_F(QueueManagerTest, AHalfFullQueueFlushesOnTheWriterAndAFullOneRefuses) {
    // The flush mark is half of the 65536 capacity. At 32767 records the writer still just queues;
    // the next write sends one report of 1000 itself, although the timer was not started.
    for (int i = 0; i < 32767; ++i) manager_.Write(Event("src", 7, 3, i));
    EXPECT_TRUE(collector_.Sent().empty());
    ASSERT_TRUE(manager_.Write(Event("src", 7, 3, 32767)));  // the 32768th: sent at once, timer stopped
    EXPECT_EQ(collector_.Sent().size(), 1u);
    EXPECT_EQ(Instances(collector_.Sent()[0].msg), 1000u);

    collector_.SetFail(true);
    // The loop watches the count instead of making a fixed number of writes, because events moved
    // into the report that failed no longer count as queued.
    while (manager_.QueuedCount() < AlarmsProviderQueue::kCapacity)
        ASSERT_TRUE(manager_.Write(Event("src", 7, 3, 1)));
    EXPECT_FALSE(manager_.Write(Event("src", 7, 3, 2)));
    EXPECT_TRUE(manager_.HasUnsentReport());
}

TEST(AlarmsProviderQueueTest, BoundedFifoThatDropsThe65537thRecord) {
    AlarmsProviderQueue queue;
    EXPECT_FALSE(queue.Pop());
    EXPECT_FALSE(queue.Peek());
    for (uint64_t i = 0; i < queue.Capacity(); ++i) queue.Push(Event("s", 1, 1, static_cast<int>(i)));
    EXPECT_TRUE(queue.IsFull());
    // A push on the full queue is dropped without a sign to the caller, and the new record is the
    // one that goes. Had the oldest been overwritten, the second Pop below would return entity 2
    // instead of 1.
    queue.Push(Event("s", 1, 1, -1));
    EXPECT_EQ(queue.Size(), 65536u);
    auto first = queue.Peek();
    ASSERT_TRUE(first);
    EXPECT_EQ(queue.Pop().value(), *first);
    EXPECT_EQ((*queue.Pop())->entityId, Event("s", 1, 1, 1)->entityId);
    // The queue hands out shared pointers, so a record taken before Reset stays valid after the
    // queue has let go of its own reference.
    ReportedEventPtr held = *queue.Peek();
    queue.Reset();
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(held->sourceId, "s");
}

// ---- Status queue.

mon::MonitoringStatusReportMsg Report(const std::string& vertical, uint32_t kind = 0) {
    mon::MonitoringStatusReportMsg r;
    r.add_vertical_reports()->set_vertical(vertical);
    r.set_kind(kind);
    return r;
}

// The collector, identity and clock come from the base fixture. Its event manager exists here too
// but is not started, so what the collector records comes from the status manager.
class StatusQueueManagerTest : public QueueManagerTest {
  protected:
    void TenSeconds() { provider_.manual_timers()->Advance(10s); }
    StatusQueueManager status_{collector_, identity_, provider_};
};

TEST_F(StatusQueueManagerTest, FortyReportsLeaveAs32Then8TenSecondsApart) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(status_.Write(Report("v" + std::to_string(i))));
    status_.Start();
    // With two timers the first ten seconds would already bring both batches, 32 and 8, and the
    // count of 1 below would fail.
    status_.Start();
    TenSeconds();
    ASSERT_EQ(collector_.Sent().size(), 1u);
    TenSeconds();
    auto sent = collector_.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].msg.msg_type(), mon::COLLECTOR_MP_STATUS_REPORT);
    EXPECT_EQ(sent[0].msg.status_report_msg().vertical_reports_size(), 32);
    EXPECT_EQ(sent[1].msg.status_report_msg().vertical_reports_size(), 8);
    EXPECT_EQ(sent[0].msg.status_report_msg().vertical_reports(0).vertical(), "v0");
    EXPECT_EQ(sent[1].msg.status_report_msg().vertical_reports(0).vertical(), "v32");
    EXPECT_EQ(sent[0].msg.status_report_msg().sequence_number(), 1u);
    EXPECT_EQ(sent[1].msg.status_report_msg().sequence_number(), 2u);
    // Unlike the event manager, an idle status manager adds no empty report when its timer fires.
    TenSeconds();
    EXPECT_EQ(collector_.Sent().size(), 2u);
}

TEST_F(StatusQueueManagerTest, AFullQueueRefusesReportsButSendsHeartbeatsAtOnce) {
    for (uint32_t i = 0; i < StatusQueueManager::kCapacity; ++i) ASSERT_TRUE(status_.Write(Report("v")));
    EXPECT_FALSE(status_.Write(Report("v")));
    // The heartbeat passes by the full queue and is sent during Write, without Start. It draws
    // from the same sequence as the batches, hence number 1.
    EXPECT_TRUE(status_.Write(Report("hb", 1)));
    auto sent = collector_.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.status_report_msg().kind(), 1u);
    EXPECT_EQ(sent[0].msg.status_report_msg().sequence_number(), 1u);
}

TEST_F(StatusQueueManagerTest, AFailedSendLeavesQueueAndSequenceAsTheyWere) {
    for (int i = 0; i < 3; ++i) status_.Write(Report("v" + std::to_string(i)));
    status_.Start();
    collector_.SetFail(true);
    TenSeconds();
    // A batch leaves the queue only once it has been sent, so there is no separate report to
    // resend; the next firing builds the batch again from the same records.
    EXPECT_EQ(status_.QueuedCount(), 3u);
    EXPECT_EQ(status_.SequenceNumber(), 0u);
    EXPECT_TRUE(status_.Write(Report("hb", 2)));  // a failed heartbeat gives its number back too
    EXPECT_EQ(status_.SequenceNumber(), 0u);
    collector_.SetFail(false);
    TenSeconds();
    auto sent = collector_.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // Neither the failed batch nor the failed heartbeat used up a number, so the collector sees
    // the sequence begin at 1 without a gap.
    EXPECT_EQ(sent[0].msg.status_report_msg().sequence_number(), 1u);
    EXPECT_EQ(sent[0].msg.status_report_msg().vertical_reports(0).vertical(), "v0");
}

TEST_F(StatusQueueManagerTest, ResetKeepsOrRestartsTheSequence) {
    status_.Start();
    status_.Write(Report("v"));
    TenSeconds();
    status_.Write(Report("w"));
    // Reset(false) drops "w" and keeps counting: "v" had 1, so "x" gets 2. Reset(true) starts
    // over, so "y" gets 1.
    status_.Reset(false);
    EXPECT_EQ(status_.QueuedCount(), 0u);
    status_.Write(Report("x"));
    TenSeconds();
    status_.Reset(true);
    status_.Write(Report("y"));
    TenSeconds();
    auto sent = collector_.Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].msg.status_report_msg().sequence_number(), 2u);
    EXPECT_EQ(sent[2].msg.status_report_msg().sequence_number(), 1u);
    status_.Stop();
    status_.Stop();
    EXPECT_FALSE(status_.IsStarted());
}

}  // namespace
}  // namespace zem::Korvel
