#include "platform/hvia/hvia_pm_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/hvia/health_agent.h"
#include "platform/hvia/timestamp.h"
#include "tests/fixtures/eventually.h"

namespace zem::hvia {
namespace {

using namespace std::chrono_literals;
using Msg = tarvex::zem::hvia::AgentsMetricsMsg;

constexpr auto kWait = 5s;

// The client passes metric messages through untouched; distinct opaque handles are enough
// to follow them.
std::shared_ptr<Msg> OpaqueMessage() {
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<Msg>(owner, reinterpret_cast<Msg*>(owner.get()));
}

class HviaPmClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent().UseManualClock(true));
        agent().ClearRecords();
        client_ = std::make_unique<HviaPmClient>("korvel");
        client_->SetProcessName("zem-korvel");
    }
    void TearDown() override {
        client_.reset();
        agent().ClearRecords();
        EXPECT_TRUE(agent().UseManualClock(false));
    }
    static HealthAgent& agent() { return HealthAgent::Instance(); }

    // Collections run after the heartbeats that fall due at the same time, so waiting for
    // collection `n` also settles every heartbeat due up to then.
    void SettleWithCollections(size_t n) { ASSERT_TRUE(agent().WaitForCollections(n, kWait)); }

    std::unique_ptr<HviaPmClient> client_;
};

TEST_F(HviaPmClientTest, CallsThatNeedARunningClientFailBeforeStart) {
    EXPECT_FALSE(client_->StartProcessHeartbeat(5, 30));
    EXPECT_FALSE(client_->StartMetricCollection());
    EXPECT_TRUE(client_->RegisterCombinedMessageMetricCollection(
        "combined.message", [](void*) { return OpaqueMessage(); }, nullptr, 20));
    EXPECT_TRUE(agent().Clients().empty());
    ASSERT_TRUE(client_->Start());
    EXPECT_EQ(agent().Clients(), std::vector<std::string>{"korvel"});
    EXPECT_FALSE(agent().UseManualClock(false)) << "the clock cannot change under a running client";
    EXPECT_TRUE(client_->Stop());
    EXPECT_TRUE(agent().Clients().empty());
}

TEST_F(HviaPmClientTest, HeartbeatAtOnceThenEveryInterval) {
    ASSERT_TRUE(client_->Start());
    ASSERT_TRUE(client_->RegisterCombinedMessageMetricCollection(
        "sync", [](void*) { return OpaqueMessage(); }, nullptr, 10));
    ASSERT_TRUE(client_->StartMetricCollection());
    ASSERT_TRUE(client_->StartProcessHeartbeat(5, 30));
    ASSERT_TRUE(agent().WaitForHeartbeats(1, kWait));
    EXPECT_TRUE(agent().IsProcessAlive("zem-korvel"));

    agent().Advance(10s);
    SettleWithCollections(1);
    auto beats = agent().Heartbeats();
    ASSERT_EQ(beats.size(), 3u) << "at 0, 5 and 10 s";
    EXPECT_EQ(beats[0].process, "zem-korvel");
    EXPECT_EQ(beats[0].client, "korvel");
    EXPECT_EQ(beats[2].timeMs - beats[0].timeMs, 10000u);

    ASSERT_TRUE(client_->StopProcessHeartbeat());
    EXPECT_FALSE(agent().IsProcessAlive("zem-korvel"));
    agent().Advance(10s);
    SettleWithCollections(2);
    EXPECT_EQ(agent().Heartbeats().size(), 3u) << "no heartbeat after it stopped";
}

TEST_F(HviaPmClientTest, ProcessCountsAsDeadWhenHeartbeatsStopComing) {
    ASSERT_TRUE(client_->Start());
    ASSERT_TRUE(client_->StartProcessHeartbeat(5, 30));
    ASSERT_TRUE(agent().WaitForHeartbeats(1, kWait));
    client_->Stop();  // the process goes away without a word
    EXPECT_FALSE(agent().IsProcessAlive("zem-korvel"));
}

TEST_F(HviaPmClientTest, CombinedMetricCollection) {
    struct Case {
        const char* name;
        int mode;  // 0 message, 1 empty, 2 throws
        bool recorded;
    };
    const Case cases[] = {{"message", 0, true}, {"no message", 1, false}, {"throws", 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent().ClearRecords();
        HviaPmClient client("korvel-" + std::string(c.name));
        client.SetProcessName("zem-korvel");
        ASSERT_TRUE(client.Start());
        auto msg = OpaqueMessage();
        int context = 0;
        std::atomic<void*> seenContext{nullptr};
        std::atomic<int> calls{0};
        ASSERT_TRUE(client.RegisterCombinedMessageMetricCollection(
            "combined.message",
            [&](void* ctx) -> std::shared_ptr<Msg> {
                seenContext = ctx;
                if (calls++ > 0) return OpaqueMessage();  // later collections always succeed
                if (c.mode == 2) throw std::runtime_error("boom");
                return c.mode == 0 ? msg : nullptr;
            },
            &context, 20));
        ASSERT_TRUE(client.StartMetricCollection());
        agent().Advance(40s);  // two collections: the scripted one, then a good one
        ASSERT_TRUE(agent().WaitForCollections(c.recorded ? 2 : 1, kWait));
        auto got = agent().Collections();
        ASSERT_EQ(got.size(), c.recorded ? 2u : 1u);
        EXPECT_EQ(calls.load(), 2);
        EXPECT_EQ(seenContext.load(), &context);
        EXPECT_EQ(got[0].name, "combined.message");
        EXPECT_EQ(got[0].process, "zem-korvel");
        if (c.recorded) {
            EXPECT_EQ(got[0].message, msg);
        }
        EXPECT_NE(got.back().message, nullptr);
    }
}

TEST_F(HviaPmClientTest, CollectionRegistrationRules) {
    auto cb = [](void*) { return OpaqueMessage(); };
    EXPECT_TRUE(client_->RegisterCombinedMessageMetricCollection("a", cb, nullptr, 20));
    EXPECT_FALSE(client_->RegisterCombinedMessageMetricCollection("a", cb, nullptr, 20)) << "duplicate name";
    EXPECT_FALSE(client_->RegisterCombinedMessageMetricCollection("b", nullptr, nullptr, 20))
        << "no callback";
    ASSERT_TRUE(client_->Start());
    ASSERT_TRUE(client_->StartProcessHeartbeat(5, 30));
    ASSERT_TRUE(client_->StartMetricCollection());
    EXPECT_TRUE(client_->UnregisterMetricCollectionAll());
    agent().Advance(20s);
    ASSERT_TRUE(agent().WaitForHeartbeats(5, kWait));
    EXPECT_TRUE(agent().Collections().empty());
}

NotificationList MixedNotifications() {
    auto collect =
        std::make_shared<CollectMetricNotification>("ulvo-health-monitor.zem-korvel.korvel.all", 5);
    collect->id = "n-1";
    auto other = std::make_shared<Notification>(2, 0, 0, "n-2");
    return {collect, other};
}

TEST_F(HviaPmClientTest, NotificationsReachTheNamedHandlerOnTheClientsThread) {
    std::atomic<bool> otherThread{false};
    auto subscriptions = NotificationList{
        std::make_shared<CollectMetricNotification>("ulvo-health-monitor.zem-korvel.korvel.all", 5)};
    auto handler = std::make_shared<NotificationHandler>(
        [&, caller = std::this_thread::get_id()](const NotificationList& list) {
            otherThread = std::this_thread::get_id() != caller;
            NotificationAckList acks;
            for (const auto& n : list) {
                if (n->type == NOTIFICATION_TYPE_COLLECT_METRIC) {
                    acks.push_back(std::make_shared<CollectMetricNotificationAck>(
                        n->id, static_cast<CollectMetricNotification&>(*n).metricName, nullptr));
                }
            }
            return acks;
        },
        subscriptions, "metric-korvel-handler");
    EXPECT_EQ(handler->GetSubscriptions().size(), 1u);
    ASSERT_TRUE(client_->RegisterNotificationHandler(handler));
    EXPECT_FALSE(client_->RegisterNotificationHandler(handler)) << "already registered";
    EXPECT_FALSE(agent().DeliverNotifications("metric-korvel-handler", MixedNotifications(), kWait))
        << "not reachable before Start";
    ASSERT_TRUE(client_->Start());
    EXPECT_EQ(agent().HandlerNames(), std::vector<std::string>{"metric-korvel-handler"});

    auto acks = agent().DeliverNotifications("metric-korvel-handler", MixedNotifications(), kWait);
    ASSERT_TRUE(acks.has_value());
    ASSERT_EQ(acks->size(), 1u);
    EXPECT_EQ((*acks)[0]->id, "n-1");
    EXPECT_EQ(static_cast<CollectMetricNotificationAck&>(*(*acks)[0]).metricName,
              "ulvo-health-monitor.zem-korvel.korvel.all");
    EXPECT_TRUE(otherThread.load());
    auto answers = agent().Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].handler, "metric-korvel-handler");

    EXPECT_FALSE(agent().DeliverNotifications("no-such-handler", MixedNotifications(), kWait));
    ASSERT_TRUE(client_->UnregisterNotificationHandler(handler));
    EXPECT_FALSE(client_->UnregisterNotificationHandler(handler));
    EXPECT_FALSE(agent().DeliverNotifications("metric-korvel-handler", MixedNotifications(), kWait));
}

TEST_F(HviaPmClientTest, AThrowingHandlerAnswersNothingAndTheClientGoesOn) {
    std::atomic<int> calls{0};
    auto handler = std::make_shared<NotificationHandler>(
        [&](const NotificationList&) -> NotificationAckList {
            if (calls++ == 0) throw std::runtime_error("boom");
            return {std::make_shared<NotificationAck>("ok")};
        },
        NotificationList{}, "h");
    ASSERT_TRUE(client_->RegisterNotificationHandler(handler));
    ASSERT_TRUE(client_->Start());
    auto first = agent().DeliverNotifications("h", MixedNotifications(), kWait);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->empty());
    auto second = agent().DeliverNotifications("h", MixedNotifications(), kWait);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->size(), 1u);
}

TEST_F(HviaPmClientTest, StopDropsQueuedNotificationsButFinishesTheRunningOne) {
    std::atomic<int> calls{0};
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto handler = std::make_shared<NotificationHandler>(
        [&](const NotificationList&) {
            if (calls++ == 0) entered.set_value();
            test_support::Ready(released);
            return NotificationAckList{std::make_shared<NotificationAck>("done")};
        },
        NotificationList{}, "slow");
    ASSERT_TRUE(client_->RegisterNotificationHandler(handler));
    ASSERT_TRUE(client_->Start());
    std::optional<NotificationAckList> firstAnswer;
    std::thread first([&] { firstAnswer = agent().DeliverNotifications("slow", {}, kWait); });
    ASSERT_TRUE(test_support::Ready(entered.get_future()));
    EXPECT_FALSE(agent().DeliverNotifications("slow", {}, 50ms)) << "queued behind the running one";

    std::thread stopper([&] { client_->Stop(); });
    // The client leaves the agent's list once it has stopped taking work.
    EXPECT_TRUE(test_support::Eventually([&] { return agent().Clients().empty(); }, kWait));
    release.set_value();
    stopper.join();
    first.join();
    ASSERT_TRUE(firstAnswer.has_value());
    EXPECT_EQ(firstAnswer->size(), 1u);
    EXPECT_EQ(calls.load(), 1) << "the queued notification was dropped, not handled";
}

TEST(HviaNotifications, ConstructorsFillTheFixedFields) {
    struct Case {
        int priority, want;
    };
    for (const auto& c : {Case{5, 2}, Case{2, 2}, Case{1, 1}, Case{0, 0}}) {
        CollectMetricNotification n("m", c.priority);
        EXPECT_EQ(n.type, NOTIFICATION_TYPE_COLLECT_METRIC);
        EXPECT_EQ(n.priority, c.want) << c.priority;
        EXPECT_EQ(n.timestamp, 0u);
        EXPECT_EQ(n.id, "");
        EXPECT_EQ(n.metricName, "m");
    }
    CollectMetricNotificationAck ack("id-1", "m", nullptr);
    EXPECT_EQ(ack.type, 1);
    EXPECT_EQ(ack.id, "id-1");
    EXPECT_EQ(ack.status, 1);
    EXPECT_EQ(ack.timestamp, 0u);
    EXPECT_EQ(ack.message, "");
}

TEST(HviaTimestamp, FollowsTheManualClock) {
    ASSERT_TRUE(HealthAgent::Instance().UseManualClock(true));
    uint64_t t0 = GetTimestamp();
    EXPECT_TRUE(HealthAgent::Instance().Advance(1500ms));
    EXPECT_EQ(GetTimestamp() - t0, 1500u);
    ASSERT_TRUE(HealthAgent::Instance().UseManualClock(false));
    EXPECT_FALSE(HealthAgent::Instance().Advance(1s)) << "the real clock cannot be stepped";
}

}  // namespace
}  // namespace zem::hvia
