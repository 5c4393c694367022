// The daemon-health server over real loopback sockets (a generated DaemonHealth stub as the
// peer) and the agent's health record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/health/daemon_health_service.h"
#include "framework/health/korvel_metric_page.h"
#include "platform/hvia/health_agent.h"
#include "proto/daemon.zem.pb.h"
#include "tests/rpc/loopback.h"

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
    EXPECT_EQ(std::string(DaemonHealthServer::kEndpoint), "tcp://127.0.0.1:4098");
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

}  // namespace
}  // namespace zem
