// The daemon-health server over real loopback sockets (a generated DaemonHealth stub as the
// peer), the agent's health record, and the reporting to the health-agent stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/health/daemon_health_service.h"
#include "framework/health/korvel_metric_page.h"
#include "platform/hvia/health_agent.h"
#include "proto/daemon.zem.pb.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/rpc/loopback.h"

// The health-agent messages come from proto/hvia.proto; the reporting tests build once it is in
// the tree.
#if __has_include("proto/hvia.pb.h")
#define ZEM_HAVE_HVIA_MESSAGES 1
#include "framework/health/health_agent_reporting.h"
#endif

namespace zem {
namespace {

using namespace std::chrono_literals;
using tarvex::zem::daemon::DaemonHealth;
using tarvex::zem::daemon::EchoMsg;

class EchoRecorder : public rpc::CallObserver<EchoMsg> {
  public:
    void Next(const EchoMsg& r) override {
        std::lock_guard<std::mutex> lock(mu);
        responses.push_back(r);
    }
    void CallStatus(const rpc::Status& s) override {
        std::lock_guard<std::mutex> lock(mu);
        status = s;
        done = true;
    }
    std::mutex mu;
    std::vector<EchoMsg> responses;
    rpc::Status status;
    std::atomic<bool> done{false};
};

// Creates a DaemonHealth stub towards `endpoint` and echoes `text` once; the reply, or nothing
// when no stub could be made or the call failed.
std::optional<EchoMsg> EchoOnce(const std::string& endpoint, const std::string& text) {
    rpc::testing::ClientSide client;
    std::atomic<int> calls{0};
    boost::optional<DaemonHealth::Stub> stub;
    rpc::StubCreationStatus created = rpc::STUB_CREATION_FAILURE;
    client.factory.create<DaemonHealth::Stub>(
        "health-test", endpoint,
        [&](const boost::optional<DaemonHealth::Stub>& s, rpc::StubCreationStatus st) {
            stub = s;
            created = st;
            ++calls;
        });
    if (!client.WaitFor([&] { return calls > 0; }) || created != rpc::STUB_CREATION_SUCCESS || !stub) {
        return std::nullopt;
    }
    EchoRecorder observer;
    EchoMsg request;
    request.set_text(text);
    stub->Echo(rpc::ClientContext(), request, &observer);
    if (!client.WaitFor([&] { return observer.done.load(); })) return std::nullopt;
    std::lock_guard<std::mutex> lock(observer.mu);
    if (observer.status.code() != rpc::Status::OK || observer.responses.size() != 1) return std::nullopt;
    return observer.responses[0];
}

TEST(DaemonHealthServerTest, EchoesTextWithTheAgentVersion) {
    rpc::testing::LoopbackProvider provider;
    DaemonHealthServer server;
    auto builder = provider.rpc().NewServerBuilder();
    ASSERT_TRUE(server.Start(*builder, "tcp://127.0.0.1:0"));
    ASSERT_EQ(server.ListeningEndpoints().size(), 1u);
    const std::string endpoint = server.ListeningEndpoints()[0].text();

    for (const std::string& text : {std::string("hello"), std::string(), std::string(70000, 'z')}) {
        SCOPED_TRACE(text.size());
        std::optional<EchoMsg> reply = EchoOnce(endpoint, text);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->text(), text);
        EXPECT_EQ(reply->version().major(), 2u);
        EXPECT_EQ(reply->version().minor(), 3u);
    }
}

TEST(DaemonHealthServerTest, StartFailsCleanlyAndStopFreesThePort) {
    rpc::testing::LoopbackProvider provider;
    DaemonHealthServer first;
    auto builder = provider.rpc().NewServerBuilder();
    ASSERT_TRUE(first.Start(*builder, "tcp://127.0.0.1:0"));
    const std::string taken = first.ListeningEndpoints()[0].text();

    struct Case {
        const char* name;
        std::string endpoint;
    };
    for (const Case& c : std::vector<Case>{{"port in use", taken}, {"not an endpoint", "tcp:/nowhere"}}) {
        SCOPED_TRACE(c.name);
        DaemonHealthServer other;
        auto b = provider.rpc().NewServerBuilder();
        EXPECT_FALSE(other.Start(*b, c.endpoint));
        EXPECT_TRUE(other.ListeningEndpoints().empty());
    }
    auto again = provider.rpc().NewServerBuilder();
    EXPECT_FALSE(first.Start(*again, "tcp://127.0.0.1:0")) << "a started server is not started twice";

    first.Stop();
    EXPECT_FALSE(EchoOnce(taken, "gone")) << "nothing answers after Stop";
    DaemonHealthServer reuse;
    auto b = provider.rpc().NewServerBuilder();
    ASSERT_TRUE(reuse.Start(*b, taken)) << "the port is free again";
    std::optional<EchoMsg> reply = EchoOnce(taken, "back");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text(), "back");
}

TEST(KorvelMetricPageTest, StartsZeroWithTheHealthAgentTime) {
    hvia::HealthAgent& agent = hvia::HealthAgent::Instance();
    ASSERT_TRUE(agent.UseManualClock(true));
    agent.Advance(12345ms);
    KorvelMetricPagePtr page = CreateKorvelMetricPage();
    EXPECT_EQ(page->start_time.load(), agent.NowMs());
    EXPECT_FALSE(page->tn_proxy_connected.load());
    EXPECT_FALSE(page->alarms_provider_up.load());
    EXPECT_EQ(page->support_bundle_status.load(), 0u);
    EXPECT_TRUE(agent.UseManualClock(false));

    const std::vector<std::pair<uint64_t, std::string>> texts = {
        {0, "UP"}, {1, "PROCESSING"}, {2, "LAST_COLLECTION_FAILED"}, {3, "LAST_UPLOAD_FAILED"}, {4, "UP"}};
    for (const auto& [status, text] : texts) EXPECT_EQ(SupportBundleStatusText(status), text) << status;
}

#ifdef ZEM_HAVE_HVIA_MESSAGES
using tarvex::zem::hvia::HealthMetricMsg;

constexpr auto kReportWait = 10s;

class HealthAgentReportingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(agent().UseManualClock(true));
        agent().ClearRecords();
        page_ = CreateKorvelMetricPage();
        reporting_ = std::make_unique<HealthAgentReporting>(page_, [this] { return proxyUp_.load(); });
    }
    void TearDown() override {
        reporting_.reset();
        agent().ClearRecords();
        EXPECT_TRUE(agent().UseManualClock(false));
    }
    static hvia::HealthAgent& agent() { return hvia::HealthAgent::Instance(); }

    // Delivers one collect-metric notification (and any extra ones) and returns the answers.
    hvia::NotificationAckList Ask(hvia::NotificationList extra = {}) {
        auto ask = std::make_shared<hvia::CollectMetricNotification>(HealthAgentReporting::kMetricName, 1);
        ask->id = "n-1";
        hvia::NotificationList list{ask};
        list.insert(list.end(), extra.begin(), extra.end());
        auto acks = agent().DeliverNotifications(HealthAgentReporting::kHandlerName, list, kReportWait);
        EXPECT_TRUE(acks);
        return acks ? *acks : hvia::NotificationAckList();
    }

    static std::shared_ptr<HealthMetricMsg> MetricOf(const hvia::NotificationAckList& acks) {
        if (acks.empty()) return nullptr;
        auto ack = std::dynamic_pointer_cast<hvia::CollectMetricNotificationAck>(acks[0]);
        return ack ? ack->metric : nullptr;
    }

    KorvelMetricPagePtr page_;
    std::atomic<bool> proxyUp_{false};
    std::unique_ptr<HealthAgentReporting> reporting_;
};

TEST_F(HealthAgentReportingTest, StartReportsHeartbeatsAndCombinedMessagesUntilStop) {
    test_support::SyslogCapture syslog;
    reporting_->Start();
    EXPECT_EQ(agent().Clients(), std::vector<std::string>{"korvel"});
    EXPECT_EQ(agent().HandlerNames(), std::vector<std::string>{"metric-korvel-handler"});
    ASSERT_TRUE(agent().WaitForHeartbeats(1, kReportWait));
    EXPECT_TRUE(agent().IsProcessAlive("zem-korvel"));

    for (bool up : {false, true}) {
        SCOPED_TRACE(up);
        proxyUp_ = up;
        size_t before = agent().Collections().size();
        agent().Advance(20s);
        ASSERT_TRUE(agent().WaitForCollections(before + 1, kReportWait));
        auto c = agent().Collections().back();
        EXPECT_EQ(c.name, "combined.message");
        EXPECT_EQ(c.process, "zem-korvel");
        const auto& status = c.message->status_data();
        EXPECT_EQ(status.status(), 1);
        ASSERT_EQ(status.sub_status_size(), 1);
        EXPECT_EQ(status.sub_status(0).name(), "korvel-proxy-connection");
        EXPECT_EQ(status.sub_status(0).status(), up ? 1 : 2);
        ASSERT_EQ(c.message->agent_types_size(), 1);
        EXPECT_EQ(c.message->agent_types(0), 1);
        EXPECT_EQ(c.message->version(), 2);
    }

    reporting_->Stop();
    EXPECT_TRUE(agent().Clients().empty());
    EXPECT_TRUE(agent().HandlerNames().empty());
    EXPECT_FALSE(agent().IsProcessAlive("zem-korvel"));
    EXPECT_EQ(syslog.MessagesContaining("hviaClient stopped").size(), 1u);
}

TEST_F(HealthAgentReportingTest, NotificationAnswersFollowThePage) {
    struct Case {
        const char* name;
        bool proxyUp;
        bool alarmsUp;
        uint64_t bundle;
        int overall;
        std::string reasons;
        int alarmsStatus;
        std::string bundleText;
    };
    const std::vector<Case> cases = {
        {"all down", false, false, 0, 2, "TN proxy", 2, "UP"},
        {"proxy up, alarms down", true, false, 1, 1, "", 2, "PROCESSING"},
        {"all up", true, true, 2, 1, "", 1, "LAST_COLLECTION_FAILED"},
        {"upload failed", true, true, 3, 1, "", 1, "LAST_UPLOAD_FAILED"},
        {"unknown bundle state", true, true, 9, 1, "", 1, "UP"},
    };
    reporting_->Start();
    agent().Advance(1234ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxyUp_ = c.proxyUp;
        page_->alarms_provider_up = c.alarmsUp;
        page_->support_bundle_status = c.bundle;
        auto acks = Ask();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0]->id, "n-1");
        auto metric = MetricOf(acks);
        ASSERT_TRUE(metric);
        EXPECT_EQ(metric->name(), HealthAgentReporting::kMetricName);
        EXPECT_EQ(metric->interval(), 20);
        EXPECT_EQ(metric->status(), c.overall);
        EXPECT_EQ(metric->reasons(), c.reasons);
        EXPECT_EQ(metric->has_localizable_msg(), !c.reasons.empty());
        if (!c.reasons.empty()) {
            EXPECT_EQ(metric->localizable_msg().kind(), 3);
            EXPECT_EQ(metric->localizable_msg().message_id(), "connection_down");
            ASSERT_EQ(metric->localizable_msg().args_size(), 1);
            EXPECT_EQ(metric->localizable_msg().args(0).text(), "TN proxy");
        }
        EXPECT_EQ(metric->timestamp(), agent().NowMs());
        ASSERT_EQ(metric->sub_metrics_size(), 4);
        EXPECT_EQ(metric->sub_metrics(0).name(), "zem-korvel.korvel.tnproxyConnectionStatus");
        EXPECT_EQ(metric->sub_metrics(0).status(), c.proxyUp ? 1 : 2);
        EXPECT_EQ(metric->sub_metrics(1).name(), "zem-korvel.korvel.uptime");
        EXPECT_EQ(metric->sub_metrics(1).value().value(), agent().NowMs() - page_->start_time.load());
        EXPECT_EQ(metric->sub_metrics(2).name(), "zem-korvel.alarmsProvider.status");
        EXPECT_EQ(metric->sub_metrics(2).status(), c.alarmsStatus);
        EXPECT_EQ(metric->sub_metrics(2).has_localizable_msg(), !c.alarmsUp);
        if (!c.alarmsUp) {
            ASSERT_EQ(metric->sub_metrics(2).localizable_msg().args_size(), 1);
            EXPECT_EQ(metric->sub_metrics(2).localizable_msg().args(0).text(), "Alarms provider to phc");
        }
        EXPECT_EQ(metric->sub_metrics(3).name(), "zem-korvel.supportBundleApp.status");
        EXPECT_EQ(metric->sub_metrics(3).text_value(), c.bundleText);
        EXPECT_EQ(page_->tn_proxy_connected.load(), c.proxyUp);
    }
}

TEST_F(HealthAgentReportingTest, ProxyChangesAreLoggedAndOtherNotificationsDropped) {
    test_support::SyslogCapture syslog;
    Logger::logLevel = LOG_LEVEL_INFO;
    reporting_->Start();

    // The page starts down: a first answer with the proxy down logs no change.
    Ask();
    EXPECT_TRUE(syslog.MessagesContaining("TN proxy connection has changed").empty());
    proxyUp_ = true;
    Ask();
    Ask();
    proxyUp_ = false;
    Ask();
    EXPECT_EQ(syslog.MessagesContaining("TN proxy connection has changed to : UP.").size(), 1u);
    EXPECT_EQ(syslog.MessagesContaining("TN proxy connection has changed to : DOWN.").size(), 1u);

    // A type-2 notification next to a collect-metric one: one answer, one error line.
    auto other = std::make_shared<hvia::Notification>(2, 0, 0, "n-2");
    auto acks = Ask({other, nullptr});
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]->id, "n-1");
    auto lines = syslog.MessagesContaining("Unsupported notification type 2");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("errorCode=\"OPS00007\""), std::string::npos);
}

#else
TEST(HealthAgentReportingTest, NeedsTheHealthAgentMessages) {
    GTEST_SKIP() << "proto/hvia.proto is not in the tree";
}
#endif

}  // namespace
}  // namespace zem
