// The LLDP reporter against the LLDP helper (hostsim/lumo/zemLumo.py) over its Unix socket: a
// request answered with the helper's bytes and the request's headers, the helper's error reply,
// a silent helper, requests and replies too large for the buffers, and a stop while idle.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/lldp/lldp.h"
#include "app/zema/core/zema_app.h"
#include "framework/lumo/lumo_client.h"
#include "framework/workgroup/framework_work_group.h"
#include "platform/runtime/asio_zem_provider.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/message/legacy_bson.h"

namespace zem::Korvel {
namespace {

using namespace std::chrono_literals;
using test_support::Eventually;

const std::string kHelper = std::string(ZEM_SOURCE_DIR) + "/hostsim/lumo/zemLumo.py";

// A sent reply as the management plane would read it.
struct Reply {
    int type;
    std::string payload;
    std::optional<std::string> routingKey;
    std::vector<std::pair<std::string, std::string>> header;
};

class LldpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetVekClientRegistryForTest(3);
        boost::property_tree::ptree config;
        config.put("provider.manual_clock", true);
        provider_.emplace(config, "lldp-test");
        CreateFrameworkWorkGroup(*provider_);
    }

    void TearDown() override {
        if (worker_) worker_->Stop();
        if (group_) group_->Stop();
        worker_.reset();
        if (auto client = LumoClient::GetInstance()) client->Stop();
        LumoClient::ReleaseInstance();
        DestroyFrameworkWorkGroup();
        ResetVekClientRegistryForTest(3);
        provider_.reset();
    }

    void Start(const std::string& helperArgs, std::chrono::seconds ping = 30s) {
        LumoClient::Options options;
        options.command = "python3 " + kHelper + " --socket " + dir_.Path("LldpLumo") + " " + helperArgs;
        options.pidFile = dir_.Path("zem-lumo.pid");
        options.connectRetryInterval = 25ms;
        options.connectRetries = 400;
        LumoClient::CreateInstance(*provider_, options);
        group_ = boost::intrusive_ptr<WorkGroup>(new WorkGroup("lldp", provider_->metrics(), -1));
        group_->Start(2);
        LldpUlvo::Options lldp;
        lldp.linkName = dir_.Path("LldpLumo");
        lldp.pingInterval = ping;
        worker_ = boost::intrusive_ptr<LldpUlvo>(new LldpUlvo(&*provider_, group_, lldp));
        worker_->Start();
        worker_->SetSender([this](pmqClientMessage* msg) {
            Reply r;
            r.type = msg->messageType;
            r.payload.assign(msg->amqpPayload, msg->amqpPayloadLen);
            if (msg->amqpRoutingKey) r.routingKey = msg->amqpRoutingKey;
            bsonlegacy::bson_iterator it;
            bsonlegacy::bson_iterator_init(&it, static_cast<bsonlegacy::bson*>(msg->amqpHeader));
            while (bsonlegacy::bson_iterator_next(&it) != bsonlegacy::BSON_EOO) {
                r.header.emplace_back(bsonlegacy::bson_iterator_key(&it),
                                      bsonlegacy::bson_iterator_string(&it));
            }
            std::lock_guard<std::mutex> lock(mu_);
            replies_.push_back(r);
            return 0;
        });
        LumoClient::GetInstance()->Launch();
        ASSERT_TRUE(Eventually([&] { return worker_->PingLLdpLumo(); }, 20s)) << "the helper answers";
        syslog_.Clear();
    }

    // A management-plane request with a payload and, when given, its correlation id and reply-to.
    void Request(const std::string& payload, const char* correlationId, const char* replyTo) {
        bsonlegacy::bson header{};
        bsonlegacy::bson_init(&header);
        if (correlationId) bsonlegacy::bson_append_string(&header, "amqp_correlationId", correlationId);
        if (replyTo) bsonlegacy::bson_append_string(&header, "amqp_replyTo", replyTo);
        bsonlegacy::bson_finish(&header);
        std::string body = payload;
        pmqClientMessage msg{};
        msg.messageType = PMQ_MP_RPC_REQUEST;
        msg.amqpHeader = const_cast<char*>(bsonlegacy::bson_data(&header));
        msg.amqpPayload = body.data();
        msg.amqpPayloadLen = body.size();
        worker_->OnVekMessage(&msg);
        bsonlegacy::bson_destroy(&header);
    }

    std::vector<Reply> Replies() {
        std::lock_guard<std::mutex> lock(mu_);
        return replies_;
    }

    test_support::SyslogCapture syslog_;
    test_support::TempDir dir_{"lldp"};
    std::optional<AsioZemProvider> provider_;
    boost::intrusive_ptr<WorkGroup> group_;
    boost::intrusive_ptr<LldpUlvo> worker_;
    std::mutex mu_;
    std::vector<Reply> replies_;
};

TEST_F(LldpTest, RequestIsAnsweredWithTheHelpersBytesAndTheRequestsHeaders) {
    const std::string scripted(std::string("\x0a\x04") + "eth0" + "\x12\x02" + "sw");
    dir_.Write("reply.bin", scripted);
    Start("--rpcquery-reply " + dir_.Path("reply.bin"));
    Request("query-bytes", "6f1c2a9e-0000-4000-8000-000000000001", "mp.reply.queue");
    ASSERT_TRUE(Eventually([&] { return Replies().size() == 1; }, 10s));
    const Reply r = Replies()[0];
    EXPECT_EQ(r.type, PMQ_CLIENT_RPC_RESPONSE);
    EXPECT_EQ(r.payload, scripted);
    EXPECT_EQ(r.routingKey, std::optional<std::string>("mp.reply.queue"));
    const std::vector<std::pair<std::string, std::string>> header = {
        {"request_type", "interfaces"},
        {"amqp_correlationId", "6f1c2a9e-0000-4000-8000-000000000001"},
        {"__TypeId__", "com.tarvex.zem.lldp.LldpInterfacesMsg"}};
    EXPECT_EQ(r.header, header);

    // Without a reply-to, no routing key.
    Request("second", nullptr, nullptr);
    ASSERT_TRUE(Eventually([&] { return Replies().size() == 2; }, 10s));
    EXPECT_FALSE(Replies()[1].routingKey.has_value());
}

// The helper gets the request's payload as it came: the echoing helper sends back the exact bytes
// and logs their length; 10235 bytes fill the request buffer after "rpcquery\n", 10236 do not,
// and a reply of 10240 bytes fits the reply buffer, 10241 do not.
TEST_F(LldpTest, TheHelperGetsTheRequestsExactBytesUpToTheBufferEdges) {
    Start("--log " + dir_.Path("helper.log"));
    std::string payload("\x0a\x00\nrpcping\n\xff", 12);
    Request(payload, "6f1c2a9e-0000-4000-8000-000000000003", nullptr);
    ASSERT_TRUE(Eventually([&] { return Replies().size() == 1; }, 10s));
    EXPECT_EQ(Replies()[0].payload, payload);
    const std::string full(10235, 'f');
    Request(full, nullptr, nullptr);
    ASSERT_TRUE(Eventually([&] { return Replies().size() == 2; }, 10s));
    EXPECT_EQ(Replies()[1].payload, full);
    std::vector<std::string> lengths;
    std::ifstream log(dir_.Path("helper.log"));
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("request ", 0) == 0 && line.find(" rpcquery ") != std::string::npos)
            lengths.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(lengths, (std::vector<std::string>{"12", "10235"}));

    Request(std::string(10236, 'f'), nullptr, nullptr);
    EXPECT_EQ(syslog_.MessagesContaining("Failed to send cmd: 10245 bytes, at most 10244 fit").size(), 1u);
    EXPECT_EQ(worker_->ExecuteRpc("bulk 10240", nullptr, 0), 10240);
    EXPECT_EQ(worker_->ExecuteRpc("bulk 10241", nullptr, 0), -1);
    EXPECT_EQ(syslog_.MessagesContaining("reply of 10241 bytes, at most 10240 fit").size(), 1u);
}

TEST_F(LldpTest, ErrorReplyAndOversizedExchangesSendNothing) {
    dir_.Write("reply.bin", "error: rpc command failed: no lldp data");
    Start("--rpcquery-reply " + dir_.Path("reply.bin"));
    Request("q", "6f1c2a9e-0000-4000-8000-000000000002", nullptr);
    EXPECT_EQ(syslog_.MessagesContaining("Execute rpc cmd=rpcquery error").size(), 1u);
    EXPECT_EQ(syslog_.MessagesContaining("Failed to communicate With lldp Lumo").size(), 1u);

    // A request larger than the helper's buffer is refused before anything is sent.
    Request(std::string(LldpUlvo::kSendBufferSize, 'x'), nullptr, nullptr);
    EXPECT_EQ(syslog_.MessagesContaining("Failed to send cmd").size(), 1u);
    // A reply announcing more than the receive buffer is read past and refused; the link still works.
    EXPECT_EQ(worker_->ExecuteRpc("bulk 20000", nullptr, 0), -1);
    EXPECT_GT(worker_->ExecuteRpc("rpcping", nullptr, 0), 0);
    EXPECT_EQ(worker_->LastReply(), "pong");
    // The barrier: a later good reply is the first and only one the send loop delivers.
    dir_.Write("reply.bin", "good");
    Request("q", nullptr, nullptr);
    ASSERT_TRUE(Eventually([&] { return !Replies().empty(); }, 10s));
    ASSERT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Replies()[0].payload, "good");
}

// Once the helper is gone, the status loop's ping fails and says so.
TEST_F(LldpTest, APingThatFailsIsLoggedByTheStatusLoop) {
    Start("", 1s);
    EXPECT_EQ(worker_->ExecuteRpc("die", nullptr, 0), -1);
    EXPECT_TRUE(Eventually([&] { return !syslog_.MessagesContaining("PingLLdpLumo failed").empty(); }, 10s));
    EXPECT_FALSE(syslog_.MessagesContaining("Failed to ping LldpLumo").empty());
}

TEST_F(LldpTest, SilentHelperFailsEachRequestAfterThreeSeconds) {
    Start("--rpcquery-silent");
    const auto t0 = std::chrono::steady_clock::now();
    Request("q", nullptr, nullptr);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(syslog_.MessagesContaining("No data received, timeout").size(), 1u);
    EXPECT_TRUE(Replies().empty());
}

TEST_F(LldpTest, StopWhileIdleEndsBothLoopsAtOnce) {
    Start("", 30s);
    const auto t0 = std::chrono::steady_clock::now();
    worker_->Stop();
    group_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(syslog_.MessagesContaining("CheckLumoStatusLoop is stopped").size(), 1u);
    EXPECT_EQ(syslog_.MessagesContaining("SendResponseLoop is stopped").size(), 1u);
    group_.reset();
    worker_.reset();
}

TEST_F(LldpTest, OtherMessageTypesAreIgnored) {
    Start("");
    pmqClientMessage msg{};
    msg.messageType = PMQ_CLIENT_PAYLOAD;
    worker_->OnVekMessage(&msg);
    EXPECT_EQ(syslog_.MessagesContaining("Received other message types from MP").size(), 1u);
}

// The reporter's slot registers with the host-switch agent under its module id; the agent's host
// configurations then reach the callback, and a second registration of the id is refused.
TEST(LldpHostConfigSlotTest, RegistersWithTheHostSwitchAgent) {
    test_support::SyslogCapture log;
    AsioZemProvider provider{boost::property_tree::ptree(), "lldp-slot-test"};
    ZemaApp* app = ZemaApp::CreateInstance(&provider, nullptr);
    std::vector<std::string> seen;
    Lldp::RegisterHostCfgMsgCallBackSlot()(1, [&](const void* config) {
        seen.push_back(
            static_cast<const tarvex::zem::switching::HostConfigMsg*>(config)->transport_node_id());
    });
    Lldp::RegisterHostCfgMsgCallBackSlot()(1, [&](const void*) { seen.push_back("second"); });
    tarvex::zem::switching::HostConfigMsg config;
    config.set_transport_node_id("tn-1");
    app->NotifyHostCfgMsgCallbacks(config);
    EXPECT_EQ(seen, std::vector<std::string>{"tn-1"});
    EXPECT_EQ(log.Count("Module_id 1 has registered HostCfgMsg callback"), 1u);
    ZemaApp::DestroyInstance();
    Lldp::RegisterHostCfgMsgCallBackSlot()(1, [](const void*) {});
    EXPECT_EQ(log.Count("Host-configuration callback not registered: no host-switch agent"), 1u);
}

}  // namespace
}  // namespace zem::Korvel
