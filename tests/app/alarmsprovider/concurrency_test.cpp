// Threads that meet in the alarms provider, for ThreadSanitizer as much as for the results:
// writers against the queue timer and full-sync restarts, identity readers, correlation ids,
// and many subscribers against node-id broadcasts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/alarmsprovider/correlation_id.h"
#include "app/alarmsprovider/health_status_collector.h"
#include "app/alarmsprovider/node_identity.h"
#include "app/alarmsprovider/queue_manager.h"
#include "platform/runtime/manual_timer_factory.h"
#include "tests/app/alarmsprovider/collector_recorder.h"
#include "tests/fixtures/syslog_capture.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;

TEST(CorrelationIdTest, IdsAreVersion4TextAndDoNotRepeatAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> ids(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < 2000; ++i) ids[t].push_back(NewCorrelationId());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), 8000u);
    const std::string id = *all.begin();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(QueueManagerConcurrencyTest, WritersTicksFullSyncRestartsAndIdentityReadersRunTogether) {
    AsioZemProvider provider = testing::ManualClockProvider();
    NodeIdentity::Sources sources;
    sources.nodeTypeFile = "/nonexistent";
    sources.dpuListCommand = "true";
    std::atomic<int> tn{0};
    sources.tnUuid = [&tn] { return "0a0b0c0d-0000-4000-8000-00000000000" + std::to_string(tn.load() % 10); };
    NodeIdentity identity(sources);
    testing::CollectorRecorder collector;
    QueueManager manager(collector, identity, provider);
    manager.Start();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> accepted{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 3000; ++i) {
                auto e = std::make_shared<ReportedEvent>();
                e->sourceId = "src-" + std::to_string(w);
                e->featureId = 1;
                e->eventTypeId = 1;
                e->entityId = "00000000-0000-0000-0000-000000000001";
                if (manager.Write(e)) ++accepted;
            }
        });
    std::thread readers([&] {
        while (!stop) {
            identity.GetNodeUuid(true);
            identity.GetEndpointId();
            ++tn;
        }
    });
    for (int round = 0; round < 20; ++round) {
        provider.manual_timers()->Advance(5s);
        if (round % 7 == 6) {  // a full sync's restart drops what is queued
            manager.Stop();
            manager.Reset();
            manager.Start();
        }
    }
    for (auto& w : writers) w.join();
    manager.Stop();
    manager.Reset();
    stop = true;
    readers.join();
    EXPECT_EQ(accepted.load(), 9000u);
    for (const auto& s : collector.Sent()) EXPECT_LE(s.msg.event_report_msg().feature_reports_size(), 3);
}

TEST(HealthStatusCollectorTest, OnlyChangesAreLoggedAtInfoAndTheFlagFollowsEachMinute) {
    zem::test_support::DebugLogCapture capture;
    ManualTimerFactory clock;
    auto page = std::make_shared<zem_YQMetricKorvelMetricPage>();
    HealthStatusCollector health(page, &clock);
    health.Stop();  // harmless before Start
    health.Start();
    std::thread setter([&] {
        health.SetConnectionStatus(true);
        health.SetConnectionStatus(true);
    });
    setter.join();
    EXPECT_EQ(capture.Count("status changed to : CONNECTED"), 1u);
    EXPECT_EQ(capture.Count("connectivity status                                CONNECTED"), 2u);
    EXPECT_FALSE(page->alarms_provider_up.load());
    clock.Advance(60s);
    EXPECT_TRUE(page->alarms_provider_up.load());
    health.SetConnectionStatus(false);
    EXPECT_EQ(capture.Count("status changed to : NOT_CONNECTED"), 1u);
    clock.Advance(60s);
    EXPECT_FALSE(page->alarms_provider_up.load());
    health.Stop();
}

}  // namespace
}  // namespace zem::Korvel
