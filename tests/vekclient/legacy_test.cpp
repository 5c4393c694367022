// The messaging client's legacy message-queue transport against the simulated host's
// message-queue daemon: in-process on a temporary socket directory, and zem-mqd as a child
// process driven through its control socket. Time moves only on the manual clock.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "hostsim/mqd/mq_daemon.h"
#include "hostsim/mqd/mqd_control_client.h"
#include "platform/pmq/pmq_config.h"
#include "platform/runtime/asio_zem_provider.h"
#include "platform/runtime/manual_timer_factory.h"
#include "platform/runtime/thread_name.h"
#include "tests/fixtures/syslog_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "vekclient/core/vek_client.h"
#include "vekclient/core/vek_client_registry.h"
#include "vekclient/legacy/legacy_event_loop.h"
#include "vekclient/legacy/legacy_transport.h"
#include "vekclient/legacy/pmq_client.h"
#include "vekclient/message/legacy_bson.h"

namespace zem {
namespace {

using namespace std::chrono_literals;
using hostsim::MqDaemon;

constexpr const char* kKnownApp = "SwitchingVertical";  // waits for the acknowledgement
constexpr const char* kPlainApp = "VekClientTest";      // does not
constexpr int64_t kAckWaitUs = 30000000;
constexpr int64_t kReconnectUs = 5000000;
constexpr auto kWait = 5s;

// What the message callback saw of one delivered record.
struct Got {
    int32_t type = 0;
    int32_t cookie = 0;
    std::string appType;
    std::optional<std::string> routingKey;
    std::optional<std::string> payload;
    std::thread::id thread;
    std::string threadName;
};

class Inbox {
  public:
    void Add(const pmqClientMessage* m) {
        Got g;
        g.type = m->messageType;
        g.cookie = m->cookieId;
        g.appType = m->appType != nullptr ? m->appType : "";
        if (m->amqpRoutingKey != nullptr) g.routingKey = m->amqpRoutingKey;
        if (m->amqpPayload != nullptr) g.payload = std::string(m->amqpPayload, m->amqpPayloadLen);
        g.thread = std::this_thread::get_id();
        g.threadName = GetCurrentThreadName();
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(std::move(g));
        cv_.notify_all();
    }
    // Waits for a record that `match` accepts and copies it out.
    bool Wait(const std::function<bool(const Got&)>& match, Got* out = nullptr) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, kWait, [&] {
            for (const Got& g : got_) {
                if (match(g)) {
                    if (out != nullptr) *out = g;
                    return true;
                }
            }
            return false;
        });
    }
    bool WaitType(int32_t type, Got* out = nullptr) {
        return Wait([type](const Got& g) { return g.type == type; }, out);
    }
    size_t CountType(int32_t type) {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const Got& g : got_) n += g.type == type ? 1 : 0;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        got_.clear();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Got> got_;
};

// An outbound record with its own legacy header object and payload.
struct Outbound {
    bsonlegacy::bson header{};
    std::string payload;
    std::string routingKey;
    pmqClientMessage msg{};
    Outbound(int32_t type, int32_t cookie, std::string body, std::string key = "mp.topic")
        : payload(std::move(body)), routingKey(std::move(key)) {
        bsonlegacy::bson_init(&header);
        bsonlegacy::bson_append_string(&header, "__TypeId__", "com.tarvex.zem.customer.TestMsg");
        bsonlegacy::bson_append_long(&header, "hdr1", 666);
        bsonlegacy::bson_finish(&header);
        msg.messageType = type;
        msg.cookieId = cookie;
        msg.appType = "ignored";
        msg.amqpHeader = &header;
        msg.amqpRoutingKey = routingKey.c_str();
        msg.amqpContentType = "application/protobuf";
        msg.amqpPayload = payload.data();
        msg.amqpPayloadLen = payload.size();
    }
    ~Outbound() { bsonlegacy::bson_destroy(&header); }
    std::string HeaderBytes() const {
        return std::string(bsonlegacy::bson_data(&header), bsonlegacy::bson_size(&header));
    }
};

pmq::Record Inbound(int32_t type, const std::string& payload) {
    pmq::Record r;
    r.messageType = type;
    r.routingKey = "zira-7";
    r.contentType = "application/protobuf";
    r.payload = payload;
    return r;
}

boost::property_tree::ptree ManualClock() {
    boost::property_tree::ptree cfg;
    cfg.put("provider.manual_clock", true);
    return cfg;
}

class LegacyTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pmq::SetSocketDirectory(dir_.path().string());
        ResetVekClientRegistryForTest(3);
        ASSERT_TRUE(StartDaemon(true));
    }

    void TearDown() override {
        for (const std::string& app : apps_) {
            if (auto c = GetVekClient(app)) c->Close();
            UnRegisterVekClient(app);
        }
        StopLegacyEventLoop();
        daemon_.reset();
        SetPmqClientMaker(nullptr);
        ResetVekClientRegistryForTest(3);
        pmq::SetSocketDirectory("");
    }

    bool StartDaemon(bool autoAck) {
        MqDaemon::Options o;
        o.socketDir = dir_.path().string();
        o.autoAck = autoAck;
        std::string error;
        daemon_ = MqDaemon::Start(o, &error);
        EXPECT_NE(daemon_, nullptr) << error;
        return daemon_ != nullptr;
    }

    boost::shared_ptr<VekClient> Register(const std::string& app, int32_t port = kVekLegacyAgentPort) {
        Inbox* inbox = &inbox_;
        EXPECT_TRUE(RegisterVekClient(
            provider_, [inbox](pmqClientMessage* m) { inbox->Add(m); }, app, "korvel-" + app, 1, port,
            kAckWaitUs, kReconnectUs, nullptr));
        apps_.push_back(app);
        return GetVekClient(app);
    }

    // Registers `app` and opens its legacy connection; waits for the acknowledgement when the
    // daemon sends one.
    boost::shared_ptr<VekClient> Connected(const std::string& app, bool expectAck = true) {
        auto client = Register(app);
        EXPECT_TRUE(OpenLegacyConnection(client));
        if (expectAck) {
            EXPECT_TRUE(inbox_.WaitType(PMQ_CLIENT_REGISTRATION_ACK));
        }
        return client;
    }

    uint32_t OnlySession() {
        EXPECT_TRUE(daemon_->WaitForClients([](const auto& c) { return c.size() == 1; }, kWait));
        auto clients = daemon_->Clients();
        return clients.size() == 1 ? clients[0].session : 0;
    }

    // Time until the earliest armed timer, or -1 when none is armed.
    int64_t NextTimerUs() {
        auto due = clock().NextDue();
        if (!due) return -1;
        return std::chrono::duration_cast<std::chrono::microseconds>(*due - clock().Now()).count();
    }

    ManualTimerFactory& clock() { return *provider_.manual_timers(); }

    test_support::TempDir dir_{"legacy"};
    AsioZemProvider provider_{ManualClock(), "legacy-test"};
    std::unique_ptr<MqDaemon> daemon_;
    Inbox inbox_;
    std::vector<std::string> apps_;
};

TEST_F(LegacyTransportTest, OpensSendsAndReceivesOnTheEventLoopThread) {
    auto client = Connected(kPlainApp);
    const int32_t cookie = client->GetCookie();
    EXPECT_GE(cookie, 1);
    EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);
    EXPECT_TRUE(LegacyEventLoop::Instance().IsRunning());

    Outbound out(PMQ_CLIENT_PUBLISH, cookie, std::string("pub\0lish", 8));
    ASSERT_EQ(client->SendMsg(&out.msg), 0);
    pmq::SentRecord sent;
    ASSERT_TRUE(daemon_->WaitForSent([](const auto& s) { return s.record.messageType == PMQ_CLIENT_PUBLISH; },
                                     kWait, &sent));
    EXPECT_EQ(sent.clientAppType, kPlainApp);
    EXPECT_EQ(sent.record.payload, out.payload);
    EXPECT_EQ(sent.record.routingKey, "mp.topic");
    EXPECT_EQ(sent.record.contentType, "application/protobuf");
    EXPECT_EQ(sent.record.header, out.HeaderBytes());
    EXPECT_EQ(client->TxCount(), 1u);

    ASSERT_EQ(daemon_->Inject(kPlainApp, Inbound(PMQ_MP_RPC_REQUEST, std::string("req\xff", 4))), 1);
    Got got;
    ASSERT_TRUE(inbox_.WaitType(PMQ_MP_RPC_REQUEST, &got));
    EXPECT_EQ(got.payload, std::string("req\xff", 4));
    EXPECT_EQ(got.routingKey, "zira-7");
    EXPECT_EQ(got.cookie, cookie);
    EXPECT_EQ(got.appType, kPlainApp);
    // Delivered on the loop thread, the one that dispatched the acknowledgement and renamed itself.
    Got ack;
    ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_REGISTRATION_ACK, &ack));
    EXPECT_NE(got.thread, std::this_thread::get_id());
    EXPECT_EQ(got.thread, ack.thread);
    EXPECT_EQ(got.threadName, "ops:Active");
    EXPECT_EQ(client->RxCount(), 2u);

    // A record the library refuses is reported back, not counted.
    Outbound bad(PMQ_CLIENT_PUBLISH, cookie + 1000, "x");
    EXPECT_EQ(client->SendMsg(&bad.msg), PMQ_CLIENT_INVALID_COOKIE);
    EXPECT_EQ(client->TxCount(), 1u);
}

// The feature's Open is all a legacy client needs: it reaches the daemon, is acknowledged and can
// send; a client on the RPC transport never touches the daemon. Stopping the messaging layer also
// stops the legacy event loop.
TEST_F(LegacyTransportTest, OpenConnectsLegacyClientsOnly) {
    struct Case {
        const char* name;
        int32_t port;
        bool connects;
    };
    for (const Case& c : {Case{"legacy transport", kVekLegacyAgentPort, true},
                          Case{"RPC transport", kVekRpcAgentPort, false}}) {
        SCOPED_TRACE(c.name);
        inbox_.Clear();
        auto client = Register(kPlainApp, c.port);
        ASSERT_TRUE(client);
        client->Open([](const std::string&) {});
        if (c.connects) {
            ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_REGISTRATION_ACK));
            EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);
            EXPECT_GE(client->GetCookie(), 0);
            auto clients = daemon_->Clients();
            ASSERT_EQ(clients.size(), 1u);
            EXPECT_EQ(clients[0].appType, kPlainApp);
            EXPECT_EQ(clients[0].clientName, std::string("korvel-") + kPlainApp);
            Outbound out(PMQ_CLIENT_PUBLISH, client->GetCookie(), "after-open");
            ASSERT_EQ(client->SendMsg(&out.msg), 0);
            pmq::SentRecord sent;
            EXPECT_TRUE(daemon_->WaitForSent([](const auto& s) { return s.record.payload == "after-open"; },
                                             kWait, &sent));
        } else {
            EXPECT_EQ(client->GetCookie(), -1);
            EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
            EXPECT_TRUE(daemon_->Clients().empty());
            EXPECT_EQ(NextTimerUs(), -1) << "no reconnect armed";
        }
        client->Close();
        UnRegisterVekClient(kPlainApp);
        apps_.clear();
        ASSERT_TRUE(daemon_->WaitForClients([](const auto& list) { return list.empty(); }, kWait));
    }

    // A client that is no longer the registered one of its app type does not connect.
    auto stale = Register(kPlainApp);
    UnRegisterVekClient(kPlainApp);
    apps_.clear();
    stale->Open([](const std::string&) {});
    EXPECT_EQ(stale->GetCookie(), -1);
    EXPECT_TRUE(daemon_->Clients().empty());

    auto client = Register(kPlainApp);
    client->Open([](const std::string&) {});
    ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_REGISTRATION_ACK));
    ASSERT_TRUE(LegacyEventLoop::Instance().IsRunning());
    client->Close();
    StopVekClientEventLoop();
    EXPECT_FALSE(LegacyEventLoop::Instance().IsRunning());
}

// Which record types each dispatcher hands to the application: the agent's and the sample
// client's (which opens its connection with OpenPmqConnection).
TEST_F(LegacyTransportTest, DeliversOnlyTheTypesOfItsDispatcher) {
    struct Case {
        int32_t type;
        bool agent;
        bool demo;
    };
    const Case cases[] = {{0, false, false},  {1, false, false},  {3, true, true},     {4, false, false},
                          {6, false, false},  {7, false, false},  {8, true, true},     {9, true, true},
                          {10, true, false},  {11, true, true},   {12, true, false},   {13, true, true},
                          {14, false, false}, {-1, false, false}, {1000, false, false}};
    test_support::SyslogCapture logs;
    Logger::logLevel = LOG_LEVEL_INFO;
    for (bool demo : {false, true}) {
        SCOPED_TRACE(demo ? "sample client's dispatcher" : "agent's dispatcher");
        auto client = Register(kPlainApp);
        if (demo) {
            client->OpenPmqConnection();
        } else {
            ASSERT_TRUE(OpenLegacyConnection(client));
        }
        ASSERT_GE(client->GetCookie(), 1);
        ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_REGISTRATION_ACK));
        int marker = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.type);
            inbox_.Clear();
            logs.Clear();
            const std::string sentinel = "sentinel-" + std::to_string(++marker);
            ASSERT_EQ(daemon_->Inject(kPlainApp, Inbound(c.type, "p")), 1);
            ASSERT_EQ(daemon_->Inject(kPlainApp, Inbound(PMQ_CLIENT_PAYLOAD, sentinel)), 1);
            ASSERT_TRUE(inbox_.Wait([&](const Got& g) { return g.payload == sentinel; }));
            const bool delivered =
                c.type == PMQ_CLIENT_PAYLOAD ? inbox_.CountType(c.type) == 2 : inbox_.CountType(c.type) == 1;
            EXPECT_EQ(delivered, demo ? c.demo : c.agent);
            EXPECT_EQ(logs.MessagesContaining("VEK00104").size(), (demo ? c.demo : c.agent) ? 0u : 1u);
            EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);  // nothing is closed
        }
        client->Close();
        UnRegisterVekClient(kPlainApp);
        apps_.clear();
        inbox_.Clear();
    }
}

TEST_F(LegacyTransportTest, AcknowledgementWaitOfKnownVerticals) {
    struct Case {
        const char* name;
        const char* app;
        bool ack;
        bool reconnects;
    };
    const Case cases[] = {{"known vertical, acknowledged", kKnownApp, true, false},
                          {"known vertical, never acknowledged", kKnownApp, false, true},
                          {"other app type: no wait at all", kPlainApp, false, false}};
    test_support::SyslogCapture logs;
    Logger::logLevel = LOG_LEVEL_DEBUG;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_->SetAutoAck(c.ack);
        auto client = Connected(c.app, c.ack);
        const int32_t cookie = client->GetCookie();
        const uint32_t session = OnlySession();
        const bool known = std::string(c.app) == kKnownApp;
        EXPECT_EQ(NextTimerUs(), known ? kAckWaitUs : -1);
        clock().Advance(std::chrono::microseconds(kAckWaitUs));
        if (c.reconnects) {
            // Closed and opened again in the same step.
            EXPECT_NE(client->GetCookie(), cookie);
            EXPECT_GE(client->GetCookie(), 1);
            ASSERT_TRUE(daemon_->WaitForClients(
                [&](const auto& v) { return v.size() == 1 && v[0].session != session; }, kWait));
            EXPECT_EQ(logs.MessagesContaining("didn't receive PMQ_CLIENT_REGISTRATION_ACK").size(), 1u);
            EXPECT_EQ(NextTimerUs(), kAckWaitUs);  // and waits again
        } else {
            EXPECT_EQ(client->GetCookie(), cookie);
            EXPECT_EQ(OnlySession(), session);
            EXPECT_EQ(NextTimerUs(), -1);
            if (known) {
                EXPECT_EQ(
                    logs.MessagesContaining("Already connected to vek, cookie:[" + std::to_string(cookie))
                        .size(),
                    1u);
            }
        }
        EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);
        client->Close();
        UnRegisterVekClient(c.app);
        apps_.clear();
        inbox_.Clear();
        logs.Clear();
        ASSERT_TRUE(daemon_->WaitForClients([](const auto& v) { return v.empty(); }, kWait));
    }
}

TEST_F(LegacyTransportTest, CloseFromTheDaemonIsDeliveredAndReconnectsAfterOneSecond) {
    auto client = Connected(kPlainApp);
    const int32_t cookie = client->GetCookie();
    const uint32_t session = OnlySession();
    ASSERT_EQ(daemon_->CloseApp(kPlainApp), 1);
    Got close;
    ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_CLOSE, &close));
    EXPECT_EQ(close.cookie, cookie);
    EXPECT_EQ(close.threadName, "ops:Inactive");
    EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
    EXPECT_EQ(client->GetCookie(), -1);
    EXPECT_EQ(NextTimerUs(), 1000000);
    inbox_.Clear();
    clock().Advance(1s);
    EXPECT_GE(client->GetCookie(), 1);
    EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);
    ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_REGISTRATION_ACK));
    ASSERT_TRUE(daemon_->WaitForClients(
        [&](const auto& v) { return v.size() == 1 && v[0].session != session; }, kWait));
}

TEST_F(LegacyTransportTest, DaemonRestartReconnects) {
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "daemon killed" : "daemon stopped");
        auto client = Connected(kPlainApp);
        if (crash) {
            daemon_->Kill();
        } else {
            daemon_->Stop();
        }
        // Either way the library reports the end of the connection with a close record.
        ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_CLOSE));
        daemon_.reset();
        EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
        clock().Advance(1s);
        // Nobody listens: the failure stays in the cookie and the reconnect delay is armed.
        EXPECT_EQ(client->GetCookie(), PMQ_CLIENT_CONNECT_FAIL);
        EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
        EXPECT_EQ(NextTimerUs(), kReconnectUs);
        Outbound early(PMQ_CLIENT_PUBLISH, client->GetCookie(), "early");
        EXPECT_NE(client->SendMsg(&early.msg), 0);

        ASSERT_TRUE(StartDaemon(true));
        inbox_.Clear();
        clock().Advance(std::chrono::microseconds(kReconnectUs));
        ASSERT_GE(client->GetCookie(), 1);
        ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_REGISTRATION_ACK));
        Outbound again(PMQ_CLIENT_PUBLISH, client->GetCookie(), "after restart");
        ASSERT_EQ(client->SendMsg(&again.msg), 0);
        pmq::SentRecord sent;
        ASSERT_TRUE(daemon_->WaitForSent([](const auto& s) { return s.record.payload == "after restart"; },
                                         kWait, &sent));
        client->Close();
        UnRegisterVekClient(kPlainApp);
        apps_.clear();
        inbox_.Clear();
    }
}

TEST_F(LegacyTransportTest, CloseTearsDownTheConnectionAndAnyPendingReconnect) {
    auto client = Connected(kKnownApp);
    client->Close();
    EXPECT_EQ(client->GetCookie(), -1);
    EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
    EXPECT_EQ(NextTimerUs(), -1);  // the acknowledgement wait is gone too
    ASSERT_TRUE(daemon_->WaitForClients([](const auto& v) { return v.empty(); }, kWait));
    // A close of our own is not reported back as a close record.
    daemon_->Inject(kKnownApp, Inbound(PMQ_CLIENT_PAYLOAD, "nobody"));
    EXPECT_EQ(inbox_.CountType(PMQ_CLIENT_CLOSE), 0u);

    // Without a cookie Close changes no state, yet a pending retry after a failed connect ends.
    daemon_.reset();
    client->SetConnectionState(kVekStateConnected);
    client->ConnectVekStateTrans();
    EXPECT_EQ(client->GetCookie(), PMQ_CLIENT_CONNECT_FAIL);
    EXPECT_EQ(NextTimerUs(), kReconnectUs);
    client->Close();
    EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);
    EXPECT_EQ(NextTimerUs(), -1);
}

TEST_F(LegacyTransportTest, PendingReconnectOfAnUnregisteredClientDoesNothing) {
    test_support::SyslogCapture logs;
    Logger::logLevel = LOG_LEVEL_WARNING;
    auto client = Connected(kPlainApp);
    ASSERT_EQ(daemon_->CloseApp(kPlainApp), 1);
    ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_CLOSE));
    UnRegisterVekClient(kPlainApp);
    apps_.clear();
    clock().Advance(1s);
    EXPECT_TRUE(daemon_->Clients().empty());
    EXPECT_EQ(logs.MessagesContaining("has been destroyed already").size(), 1u);
}

TEST_F(LegacyTransportTest, RpcClientsNeverOpenALegacyConnection) {
    auto client = Register(kPlainApp, kVekRpcAgentPort);
    EXPECT_FALSE(OpenLegacyConnection(client));
    client->ConnectVekStateTrans();
    EXPECT_EQ(client->GetCookie(), -1);
    EXPECT_TRUE(daemon_->Clients().empty());
    // The locally built close notice (cookie -1) matches, is delivered and arms nothing.
    client->SetConnectionState(kVekStateConnected);
    pmqClientMessage close{};
    close.messageType = PMQ_CLIENT_CLOSE;
    close.appType = kPlainApp;
    close.cookieId = -1;
    client->OnPmqMessage(&close, false);
    EXPECT_EQ(inbox_.CountType(PMQ_CLIENT_CLOSE), 1u);
    EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
    EXPECT_EQ(NextTimerUs(), -1);
}

// Dispatcher checks on records built in the process (as SendMsgToVertical hands them over).
TEST_F(LegacyTransportTest, CloseWithAForeignCookieIsDroppedAndReleased) {
    test_support::SyslogCapture logs;
    Logger::logLevel = LOG_LEVEL_INFO;
    auto client = Connected(kPlainApp);
    const int32_t cookie = client->GetCookie();
    for (int32_t foreign : {-1, 0, cookie + 1}) {
        SCOPED_TRACE(foreign);
        pmqClientMessage close{};
        close.messageType = PMQ_CLIENT_CLOSE;
        close.appType = kPlainApp;
        close.cookieId = foreign;
        close.rxBuffer = std::malloc(32);  // leak checkers see it unless released
        client->OnPmqMessage(&close, false);
        EXPECT_EQ(close.rxBuffer, nullptr);
    }
    EXPECT_EQ(inbox_.CountType(PMQ_CLIENT_CLOSE), 0u);
    EXPECT_EQ(logs.MessagesContaining("VEK00101").size(), 3u);
    EXPECT_EQ(client->GetCookie(), cookie);
    EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);
}

// The payload dump is written only at trace level and the envelope lines only from debug on.
TEST_F(LegacyTransportTest, PayloadDumpAndEnvelopeStayBehindTheirLevels) {
    struct Case {
        int level;
        size_t length;
        size_t rows;
        bool envelope;
    };
    const Case cases[] = {{LOG_LEVEL_TRACE, 0, 0, true},  {LOG_LEVEL_TRACE, 3, 1, true},
                          {LOG_LEVEL_TRACE, 16, 1, true}, {LOG_LEVEL_TRACE, 17, 2, true},
                          {LOG_LEVEL_DEBUG, 17, 0, true}, {LOG_LEVEL_INFO, 17, 0, false}};
    test_support::SyslogCapture logs;
    auto client = Register(kPlainApp);
    const std::string bytes = "abcdefghijklmnop\x01";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", " << c.length << " bytes");
        Logger::logLevel = c.level;
        logs.Clear();
        std::string payload = bytes.substr(0, c.length);
        pmqClientMessage m{};
        m.messageType = PMQ_CLIENT_PAYLOAD;
        m.appType = kPlainApp;
        m.amqpRoutingKey = "rk";
        m.amqpPayload = payload.data();
        m.amqpPayloadLen = payload.size();
        client->OnPmqMessage(&m, false);
        EXPECT_EQ(logs.MessagesContaining("Payload: ").size(), c.rows);
        EXPECT_EQ(logs.MessagesContaining("Received Message from VEK [3]").size(), c.envelope ? 1u : 0u);
        EXPECT_EQ(logs.MessagesContaining("Message Routing Key rk").size(), c.envelope ? 1u : 0u);
        if (c.length == 3) {
            ASSERT_EQ(logs.MessagesContaining("Payload: ").size(), 1u);
            EXPECT_NE(logs.MessagesContaining("Payload: ")[0].find(
                          "Payload: 61 62 63" + std::string(40, ' ') + " abc" + std::string(13, ' ')),
                      std::string::npos)
                << logs.MessagesContaining("Payload: ")[0];
        }
    }
    EXPECT_EQ(inbox_.CountType(PMQ_CLIENT_PAYLOAD), std::size(cases));
}

// The library may hand out 0 as a cookie; such a connection must be closed like any other.
class ZeroCookieLibrary : public PmqClient {
  public:
    struct Calls {
        std::mutex mu;
        int inits = 0;
        std::vector<int> closed;
    };
    explicit ZeroCookieLibrary(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    int InitNETClient(const char*, const char*, int, pmqClientReceiveCallback) override {
        std::lock_guard<std::mutex> lock(calls_->mu);
        ++calls_->inits;
        return 0;
    }
    int CloseClient(int cookie) override {
        std::lock_guard<std::mutex> lock(calls_->mu);
        calls_->closed.push_back(cookie);
        return 0;
    }
    int SendToTOLM(pmqClientMessage*) override { return 0; }

  private:
    std::shared_ptr<Calls> calls_;
};

TEST_F(LegacyTransportTest, CookieZeroIsAConnectionLikeAnyOther) {
    for (bool viaAckWait : {false, true}) {
        SCOPED_TRACE(viaAckWait ? "acknowledgement wait expires" : "feature closes");
        auto calls = std::make_shared<ZeroCookieLibrary::Calls>();
        SetPmqClientMaker([calls] { return boost::shared_ptr<PmqClient>(new ZeroCookieLibrary(calls)); });
        auto client = Register(kKnownApp);
        ASSERT_TRUE(OpenLegacyConnection(client));
        EXPECT_EQ(client->GetCookie(), 0);
        EXPECT_EQ(client->GetConnectionState(), kVekStateConnected);
        if (viaAckWait) {
            clock().Advance(std::chrono::microseconds(kAckWaitUs));
            std::lock_guard<std::mutex> lock(calls->mu);
            EXPECT_EQ(calls->closed, std::vector<int>{0});
            EXPECT_EQ(calls->inits, 2);
        } else {
            client->Close();
            std::lock_guard<std::mutex> lock(calls->mu);
            EXPECT_EQ(calls->closed, std::vector<int>{0});
            EXPECT_EQ(calls->inits, 1);
            EXPECT_EQ(client->GetCookie(), -1);
            EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
        }
        // A close record for cookie 0 matches it too.
        if (viaAckWait) {
            pmqClientMessage close{};
            close.messageType = PMQ_CLIENT_CLOSE;
            close.appType = kKnownApp;
            close.cookieId = 0;
            client->OnPmqMessage(&close, false);
            EXPECT_EQ(client->GetCookie(), -1);
            EXPECT_EQ(inbox_.CountType(PMQ_CLIENT_CLOSE), 1u);
        }
        UnRegisterVekClient(kKnownApp);
        apps_.clear();
        inbox_.Clear();
        SetPmqClientMaker(nullptr);
    }
}

// zem-mqd as a child process, the management plane's end attached on its control socket.
class LegacyDaemonProcessTest : public LegacyTransportTest {
  protected:
    void SetUp() override {
        pmq::SetSocketDirectory(dir_.path().string());
        ResetVekClientRegistryForTest(3);
        controlPath_ = dir_.Path("control.sock");
    }
    void TearDown() override {
        LegacyTransportTest::TearDown();
        StopChild(SIGKILL);
    }

    void Spawn() {
        std::string bin = std::string(ZEM_BINARY_DIR) + "/hostsim/mqd/zem-mqd";
        ASSERT_EQ(::access(bin.c_str(), X_OK), 0) << bin << " is not built";
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::execl(bin.c_str(), bin.c_str(), "--socket-dir", dir_.path().c_str(), "--control",
                    controlPath_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char ch;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1 &&
               ::read(out[0], &ch, 1) == 1) {
            line.push_back(ch);
        }
        ::close(out[0]);
        ASSERT_EQ(line, "zem-mqd ready\n");
    }

    void StopChild(int sig) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string controlPath_;
    pid_t pid_ = -1;
};

TEST_F(LegacyDaemonProcessTest, ExchangesRecordsWithTheFarEndAndSurvivesADaemonRestart) {
    ASSERT_NO_FATAL_FAILURE(Spawn());
    auto client = Connected(kKnownApp);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first daemon" : "restarted daemon");
        hostsim::MqdControlClient far;
        std::string error;
        ASSERT_TRUE(far.Connect(controlPath_, &error)) << error;
        ASSERT_TRUE(far.Attach());
        Outbound out(PMQ_CLIENT_RPC_REQUEST, client->GetCookie(), "request " + std::to_string(round));
        ASSERT_EQ(client->SendMsg(&out.msg), 0);
        pmq::SentRecord sent;
        ASSERT_TRUE(far.NextSent(&sent, 5000));
        EXPECT_EQ(sent.clientAppType, kKnownApp);
        EXPECT_EQ(sent.record.messageType, PMQ_CLIENT_RPC_REQUEST);
        EXPECT_EQ(sent.record.payload, out.payload);
        EXPECT_EQ(sent.record.header, out.HeaderBytes());
        ASSERT_EQ(far.Inject(kKnownApp, Inbound(PMQ_MP_RPC_RESPONSE, "answer " + std::to_string(round))), 1);
        Got got;
        ASSERT_TRUE(inbox_.WaitType(PMQ_MP_RPC_RESPONSE, &got));
        EXPECT_EQ(got.payload, "answer " + std::to_string(round));
        EXPECT_NE(got.thread, std::this_thread::get_id());
        if (round == 1) break;

        // SIGTERM: the daemon closes every client before it ends.
        inbox_.Clear();
        StopChild(SIGTERM);
        ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_CLOSE));
        EXPECT_EQ(client->GetConnectionState(), kVekStateNotConnected);
        ASSERT_NO_FATAL_FAILURE(Spawn());
        clock().Advance(1s);
        ASSERT_GE(client->GetCookie(), 1);
        ASSERT_TRUE(inbox_.WaitType(PMQ_CLIENT_REGISTRATION_ACK));
        inbox_.Clear();
    }
}

}  // namespace
}  // namespace zem
